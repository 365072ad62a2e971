#include <string>

#include <quarndb/util/strings.h>
#include <quarndb/util/wildcard.h>

namespace quarndb::util {

namespace {

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t width = 0;
    out += DecodeRune(s, i, &width);
    i += width;
  }
  return out;
}

}  // namespace

namespace internal {

// Greedy matching with a single backtrack point: on a mismatch, the most recent * takes one
// more code point and matching resumes just after it. Earlier stars never need to take more,
// because whatever they could absorb the latest star can absorb too, so each code point of
// `str` is the start of at most one retry per pattern position: O(len(str) x len(pattern)).
bool deepMatchRune(std::u32string_view str, std::u32string_view pattern, bool simple) {
  constexpr size_t kNone = std::u32string_view::npos;
  size_t s = 0;
  size_t p = 0;
  size_t star_p = kNone;  // position of the latest * in the pattern
  size_t star_s = 0;      // where in `str` the run of that * ends for now
  while (s < str.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star_p = p++;
      star_s = s;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == str[s])) {
      ++p;
      ++s;
    } else if (star_p != kNone) {
      p = star_p + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  // `str` is used up: what is left of the pattern must match nothing.
  for (; p < pattern.size(); ++p) {
    if (pattern[p] != U'*' && !(simple && pattern[p] == U'?')) return false;
  }
  return true;
}

}  // namespace internal

bool MatchWildcard(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  return internal::deepMatchRune(ToRunes(name), ToRunes(pattern), false);
}

}  // namespace quarndb::util
