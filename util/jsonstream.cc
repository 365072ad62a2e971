#include "util/jsonstream.h"

#include <cstring>
#include <optional>

#include "util/base64.h"
#include "util/internal/jsonscan.h"

namespace quarndb::util {

namespace {
using internal::kScanFailed;
using internal::ScanFail;
using internal::SkipJSONSpace;

Error StreamError(const std::string& what) { return Error::New("invalid result stream: " + what); }

// The bytes of the JSON string starting with the quote at text[*i], which it moves past the
// closing quote; nullopt when the string is malformed or its text is not valid base64.
std::optional<std::string> DecodeElement(std::string_view text, size_t* i) {
  const size_t open = *i;
  // Most elements are plain base64 up to the next quote. A text the decoder accepts holds only
  // letters, digits, +, / and =, so it is also a valid JSON string without escapes.
  const void* quote = std::memchr(text.data() + open + 1, '"', text.size() - open - 1);
  if (quote != nullptr) {
    const size_t close = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
    Result<std::string> bytes = Base64Decode(text.substr(open + 1, close - open - 1));
    if (bytes.ok()) {
      *i = close + 1;
      return std::move(*bytes);
    }
  }
  // Escapes (or a fault): check the string properly and decode its unescaped text.
  ScanFail fail;
  bool escaped = false;
  const size_t end = internal::ScanJSONString(text, open, &fail, &escaped);
  if (end == kScanFailed || !escaped) return std::nullopt;
  std::string unescaped;
  internal::UnescapeJSONString(text.substr(open, end - open), unescaped);
  Result<std::string> bytes = Base64Decode(unescaped);
  if (!bytes.ok()) return std::nullopt;
  *i = end;
  return std::move(*bytes);
}

// ReadResultStream for a well-formed array of valid base64 strings, in one pass that decodes
// each element as it is found. nullopt for anything else, including every error: the caller
// then finds the error the careful way, so which error wins stays the same.
std::optional<std::vector<std::string>> ReadWellFormedArray(std::string_view text) {
  size_t i = SkipJSONSpace(text, 0);
  if (i == text.size() || text[i] != '[') return std::nullopt;
  std::vector<std::string> out;
  i = SkipJSONSpace(text, i + 1);
  if (i < text.size() && text[i] != ']') {
    while (true) {
      if (i == text.size() || text[i] != '"') return std::nullopt;
      std::optional<std::string> bytes = DecodeElement(text, &i);
      if (!bytes) return std::nullopt;
      out.push_back(std::move(*bytes));
      i = SkipJSONSpace(text, i);
      if (i == text.size() || text[i] != ',') break;
      i = SkipJSONSpace(text, i + 1);
    }
  }
  if (i == text.size() || text[i] != ']') return std::nullopt;
  if (SkipJSONSpace(text, i + 1) != text.size()) return std::nullopt;
  return out;
}

// Validates the whole text first, then decodes the elements: the path that names errors.
Result<std::vector<std::string>> ReadCarefully(std::string_view text) {
  // Checking the whole text first gives the JSON error for any malformed text, wherever it is.
  ScanFail fail;
  size_t i = SkipJSONSpace(text, 0);
  const size_t end = internal::ScanJSONValue(text, i, &fail);
  if (end == kScanFailed) return Error::New(internal::ScanFailMessage(text, fail));
  if (SkipJSONSpace(text, end) != text.size()) {
    return Error::New("invalid JSON: text after the value at offset " +
                      std::to_string(SkipJSONSpace(text, end)));
  }
  std::vector<std::string> out;
  if (text[i] == 'n') return out;  // null: no documents
  if (text[i] != '[') return StreamError("the value is neither an array nor null");
  i = SkipJSONSpace(text, i + 1);
  std::string unescaped;
  for (size_t index = 0; text[i] != ']'; ++index) {
    if (index > 0) i = SkipJSONSpace(text, i + 1);  // past the comma
    if (text[i] != '"') {
      return StreamError("element " + std::to_string(index) + " is not a string");
    }
    bool escaped = false;
    const size_t str_end = internal::ScanJSONString(text, i, &fail, &escaped);
    std::string_view b64 = text.substr(i + 1, str_end - i - 2);
    if (escaped) {
      unescaped.clear();
      internal::UnescapeJSONString(text.substr(i, str_end - i), unescaped);
      b64 = unescaped;
    }
    Result<std::string> bytes = Base64Decode(b64);
    if (!bytes.ok()) {
      return StreamError("element " + std::to_string(index) + ": " + bytes.error().message());
    }
    out.push_back(std::move(*bytes));
    i = SkipJSONSpace(text, str_end);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> ReadResultStream(std::string_view text) {
  if (std::optional<std::vector<std::string>> out = ReadWellFormedArray(text)) {
    return std::move(*out);
  }
  return ReadCarefully(text);
}

}  // namespace quarndb::util
