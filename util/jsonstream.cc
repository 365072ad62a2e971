#include "util/jsonstream.h"

#include "util/base64.h"
#include "util/internal/jsonscan.h"

namespace quarndb::util {

namespace {
using internal::kScanFailed;
using internal::ScanFail;
using internal::SkipJSONSpace;

Error StreamError(const std::string& what) { return Error::New("invalid result stream: " + what); }
}  // namespace

Result<std::vector<std::string>> ReadResultStream(std::string_view text) {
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

}  // namespace quarndb::util
