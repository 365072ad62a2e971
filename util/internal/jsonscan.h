// The scanner under the JSON text toolkit: validating, non-recursive steps over raw JSON text.
// Internal to util; callers use util/json.h.
#ifndef QUARNDB_UTIL_INTERNAL_JSONSCAN_H_
#define QUARNDB_UTIL_INTERNAL_JSONSCAN_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <quarndb/util/json.h>

namespace quarndb::util::internal {

inline constexpr size_t kScanFailed = std::string_view::npos;

// Where and why a scan stopped.
struct ScanFail {
  size_t offset = 0;
  const char* what = "";  // "unexpected character", "unexpected end of input", ...
};

inline bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t SkipJSONSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// Checks the string that starts with the quote at s[i]. Returns the index just past its
// closing quote, or kScanFailed with `*fail` set. Sets `*escaped` when it holds a backslash.
// With `paired_surrogates`, a \u escape of half a surrogate pair must be the high half directly
// followed by the low half.
size_t ScanJSONString(std::string_view s, size_t i, ScanFail* fail, bool* escaped = nullptr,
                      bool paired_surrogates = false);

// Checks the one value that starts at s[i] (no white space before it) against `check` (at most
// kMaxJSONDepth levels of nesting in any case). Returns the index just past it, or kScanFailed.
// A `visitor` is told of the members of the objects it asks for (nesting counted from this
// value), as JSONValidate describes.
size_t ScanJSONValue(std::string_view s, size_t i, ScanFail* fail, const JSONCheck& check = {},
                     JSONMemberVisitor* visitor = nullptr);

// Appends the unescaped contents of `quoted`, a string already checked by ScanJSONString
// (quotes included). Lone surrogate escapes become U+FFFD.
void UnescapeJSONString(std::string_view quoted, std::string& out);

// "invalid JSON: <what> at offset N" (or "... character 'x' at offset N").
std::string ScanFailMessage(std::string_view s, const ScanFail& fail);

}  // namespace quarndb::util::internal

#endif  // QUARNDB_UTIL_INTERNAL_JSONSCAN_H_
