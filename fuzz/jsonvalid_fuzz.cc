// Fuzzes the validator, compactor, indenter, quoting and the result-stream reader, and checks
// the validator against nlohmann's parser and its token-by-token form against its byte-by-byte
// one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/internal/jsontokens.h"
#include "util/jsonstream.h"
#include <quarndb/util/json.h>

namespace {

// Deepest nesting of brackets outside strings (a bound, not exact for invalid text).
int Depth(std::string_view s) {
  int depth = 0, max = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max = std::max(max, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return max;
}

// Takes every member down to the deepest level a visitor may ask for, and checks its span.
class NullVisitor final : public quarndb::util::JSONMemberVisitor {
 public:
  int Depth() const override { return 8; }
  void Member(const quarndb::util::JSONMember& m) override {
    if (m.value.begin >= m.value.end || m.name.size() < 2) std::abort();
  }
};

// Records what a check tells it, to compare the token reader's reports with the scanner's.
class Recorder final : public quarndb::util::JSONMemberVisitor {
 public:
  int Depth() const override { return 8; }
  void Member(const quarndb::util::JSONMember& m) override {
    seen += std::to_string(m.depth) + (m.escaped ? "e" : "-") + std::string(m.name) +
            std::to_string(m.value.begin) + "," + std::to_string(m.value.end) + ";";
  }
  std::string seen;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  using namespace quarndb::util;

  const bool valid = JSONValid(json);
  // The token reader, with every block kernel, agrees with the byte-by-byte scanner.
  if (internal::JSONValidWith(json, std::nullopt) != valid) std::abort();
  for (auto kernel : internal::kBlockKernels) {
    if (internal::HasBlockKernel(kernel) && internal::JSONValidWith(json, kernel) != valid) {
      std::abort();
    }
  }
  // nlohmann skips a leading byte order mark, takes a NUL byte for the end of the input,
  // rejects escapes of lone surrogates (which the JSON grammar allows) and has no depth limit;
  // elsewhere both agree.
  const bool maybe_surrogate =
      json.find("\\ud") != std::string_view::npos || json.find("\\uD") != std::string_view::npos;
  if (!json.starts_with("\xEF\xBB\xBF") && json.find('\0') == std::string_view::npos &&
      !maybe_surrogate && Depth(json) < kMaxJSONDepth) {
    if (valid != nlohmann::json::accept(json)) {
      // nlohmann also refuses numbers beyond the range of a double (error 406).
      bool overflow = false;
      try {
        (void)nlohmann::json::parse(json);
      } catch (const nlohmann::json::out_of_range& e) {
        overflow = e.id == 406;
      } catch (const nlohmann::json::exception&) {
      }
      if (!(valid && overflow)) std::abort();
    }
  }
  if (valid) {
    Result<std::string> compact = JSONCompact(json);
    Result<std::string> pretty = JSONIndent(json);
    if (!compact.ok() || !pretty.ok()) std::abort();
    if (!JSONValid(*compact) || !JSONValid(*pretty)) std::abort();
    Result<std::string> again = JSONCompact(*pretty);
    if (!again.ok() || *again != *compact) std::abort();
  }
  // A visitor changes nothing in what a check answers, strict or not.
  for (const JSONCheck& check : {JSONCheck{}, JSONCheck::Strict()}) {
    NullVisitor visitor;
    const Error plain = JSONValidate(json, check);
    const Error visited = JSONValidate(json, check, visitor);
    if ((plain ? plain.message() : "") != (visited ? visited.message() : "")) std::abort();
  }
  // The check for names given twice, with a visitor, answers the same from token to token.
  for (bool unique : {false, true}) {
    Recorder by_bytes;
    const bool want = internal::JSONValidMembersWith(json, std::nullopt, unique, &by_bytes);
    for (auto kernel : internal::kBlockKernels) {
      if (!internal::HasBlockKernel(kernel)) continue;
      Recorder by_tokens;
      if (internal::JSONValidMembersWith(json, kernel, unique, &by_tokens) != want) std::abort();
      if (want && by_tokens.seen != by_bytes.seen) std::abort();
    }
  }
  // Quoting any bytes gives a valid JSON string.
  if (!JSONValid(JSONQuote(json))) std::abort();
  (void)ReadResultStream(json);
  return 0;
}
