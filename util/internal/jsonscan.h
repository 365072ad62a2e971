// The scanner under the JSON text toolkit: validating, non-recursive steps over raw JSON text.
// Internal to util; callers use util/json.h.
#ifndef QUARNDB_UTIL_INTERNAL_JSONSCAN_H_
#define QUARNDB_UTIL_INTERNAL_JSONSCAN_H_

#include <cstddef>
#include <cstring>
#include <forward_list>
#include <string>
#include <string_view>
#include <vector>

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

// ScanJSONScalar for every input, with the fault named when it fails.
size_t ScanJSONScalarSlow(std::string_view s, size_t i, ScanFail* fail);

// Checks the number or literal (true, false, null) that starts at s[i]. Returns the index just
// past it, or kScanFailed; any other byte at s[i] fails as "unexpected character". Literals and
// numbers without an exponent are read here, in line; the rest by ScanJSONScalarSlow.
[[gnu::always_inline]] inline size_t ScanJSONScalar(std::string_view s, size_t i, ScanFail* fail) {
  const size_t n = s.size();
  const char* const p = s.data();
  // Always in line, as the readers that call this count on it.
  const auto digit = [&](size_t k) __attribute__((always_inline)) {
    return k < n && p[k] >= '0' && p[k] <= '9';
  };
  if (i < n) {
    switch (p[i]) {
      case 't':
        if (n - i >= 4 && std::memcmp(p + i, "true", 4) == 0) return i + 4;
        break;
      case 'f':
        if (n - i >= 5 && std::memcmp(p + i, "false", 5) == 0) return i + 5;
        break;
      case 'n':
        if (n - i >= 4 && std::memcmp(p + i, "null", 4) == 0) return i + 4;
        break;
      default: {
        const size_t first = i + (p[i] == '-' ? 1 : 0);
        size_t k = first;
        while (digit(k)) ++k;
        if (k == first || (p[first] == '0' && k > first + 1)) break;
        if (k < n && p[k] == '.') {
          const size_t fraction = ++k;
          while (digit(k)) ++k;
          if (k == fraction) break;
        }
        if (k < n && (p[k] == 'e' || p[k] == 'E')) break;
        return k;
      }
    }
  }
  return ScanJSONScalarSlow(s, i, fail);
}

// Checks the one value that starts at s[i] (no white space before it) against `check` (at most
// kMaxJSONDepth levels of nesting in any case). Returns the index just past it, or kScanFailed.
// A `visitor` is told of the members of the objects it asks for (nesting counted from this
// value), as JSONValidate describes.
size_t ScanJSONValue(std::string_view s, size_t i, ScanFail* fail, const JSONCheck& check = {},
                     JSONMemberVisitor* visitor = nullptr);

// JSONValidate by ScanJSONValue alone, byte by byte.
Error ValidateByBytes(std::string_view json, const JSONCheck& check = {},
                      JSONMemberVisitor* visitor = nullptr);

// Appends the unescaped contents of `quoted`, a string already checked by ScanJSONString
// (quotes included). Lone surrogate escapes become U+FFFD.
void UnescapeJSONString(std::string_view quoted, std::string& out);

// The member names of the objects open during a check, kept only when duplicates are refused.
// Names without escapes are views of the checked text; only escaped ones are copied.
class MemberNames {
 public:
  MemberNames() { names_.reserve(64); }

  void Open() { starts_.push_back(names_.size()); }

  // Records the checked name `quoted` (quotes included) found at `offset`.
  void Add(std::string_view quoted, bool escaped, size_t offset) {
    if (!escaped) {
      names_.push_back({quoted.substr(1, quoted.size() - 2), offset});
      return;
    }
    std::string& text = unescaped_.emplace_front();
    UnescapeJSONString(quoted, text);
    names_.push_back({text, offset});
  }

  // Closes the innermost object. Returns false, with `*offset` at the later of two names, when
  // it holds a name twice: of the names given twice the smallest, at its second place.
  bool Close(size_t* offset);

 private:
  struct Name {
    std::string_view text;
    size_t offset = 0;
  };
  std::vector<Name> names_;                   // of every open object, innermost last
  std::vector<size_t> starts_;                // where each open object's names begin in names_
  std::vector<size_t> order_;                 // scratch for Close
  std::forward_list<std::string> unescaped_;  // texts of escaped names (stable addresses)
};

// Members of objects nested at most this deep can be reported to a JSONMemberVisitor.
inline constexpr size_t kMaxVisitDepth = 8;

// "invalid JSON: <what> at offset N" (or "... character 'x' at offset N").
std::string ScanFailMessage(std::string_view s, const ScanFail& fail);

}  // namespace quarndb::util::internal

#endif  // QUARNDB_UTIL_INTERNAL_JSONSCAN_H_
