/// @file
/// Small text helpers shared by the library: shortening texts for display and reading UTF-8
/// one code point at a time.
///
/// Thread-safety: free of state; call from any thread.
#ifndef QUARNDB_UTIL_STRINGS_H_
#define QUARNDB_UTIL_STRINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quarndb::util {

/// The replacement character that stands for a byte that is not valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

/// `s` shortened to about `max` bytes. A text shorter than `max` bytes comes back unchanged.
/// A text of `max` bytes or more is cut before the last of the break characters " .,:;-" within
/// its first `max` bytes, and "..." is appended; the result is then at most max + 2 bytes and
/// never ends inside a multi-byte character. When those first `max` bytes hold no break
/// character, the cut falls at max - 1 bytes (moved back to the start of a character that would
/// be split), so the bound of max + 2 bytes still holds for any max above 0.
std::string StrEllipsis(std::string_view s, size_t max);

/// Decodes the code point that starts at byte `i` of `s` (i < s.size()). Sets `*width` to the
/// number of bytes it takes. A byte that does not start a valid, shortest-form UTF-8 sequence
/// of a code point other than a surrogate decodes as kRuneError with width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);

/// Appends the UTF-8 encoding of `r` to `out`; surrogates and values past U+10FFFF are written
/// as kRuneError.
void AppendRune(std::string& out, char32_t r);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_STRINGS_H_
