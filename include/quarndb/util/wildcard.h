/// @file
/// Wildcard matching of names: * stands for any run of characters (also none), ? for exactly
/// one character; every other character, letters of either case included, matches only itself.
/// There is no escape character and there are no character classes. A pattern matches the
/// whole name, not a part of it. Characters are Unicode code points; each byte that is not
/// valid UTF-8 counts as one U+FFFD.
///
/// Matching takes at most O(len(pattern) x len(name)) steps, whatever the pattern, so patterns
/// that arrive from outside are safe to use.
///
/// Thread-safety: free of state; call from any thread.
#ifndef QUARNDB_UTIL_WILDCARD_H_
#define QUARNDB_UTIL_WILDCARD_H_

#include <string_view>

namespace quarndb::util {

/// Whether `name` matches `pattern`. The empty pattern matches only the empty name; the
/// pattern "*" matches every name.
bool MatchWildcard(std::string_view pattern, std::string_view name);

namespace internal {

/// The matcher under MatchWildcard, on code points: whether `str` matches `pattern`. With
/// `simple` true, a ? that meets the end of `str` matches nothing instead of failing.
bool deepMatchRune(std::u32string_view str, std::u32string_view pattern, bool simple);

}  // namespace internal

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_WILDCARD_H_
