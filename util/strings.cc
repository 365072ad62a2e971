/*
 * Shortens text at a break character, and decodes, encodes and validates UTF-8. DecodeRune holds
 * the rules for well-formed sequences, and ValidUTF8 walks the text by the widths it reports. A
 * malformed sequence yields kRuneError with width 1, so a caller stepping by width moves on by one
 * byte. AppendRune goes the other way.
 */
#include "util/utf8.h"
#include <quarndb/util/strings.h>

namespace quarndb::util {

std::string StrEllipsis(std::string_view s, size_t max) {
  // Text of exactly `max` bytes is shortened too.
  if (s.size() < max) return std::string(s);
  std::string_view head = s.substr(0, max);
  // The break character is dropped with what follows: "hello world" with max 8 looks at "hello wo"
  // and gives "hello...".
  size_t cut = head.find_last_of(" .,:;-");
  if (cut == std::string_view::npos) {
    // No break character: cut at max - 1, so the result stays within max + 2 bytes, but never
    // inside a multi-byte character.
    cut = max > 0 ? max - 1 : 0;
    while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) {
      --cut;
    }
  }
  std::string out(s.substr(0, cut));
  out += "...";
  return out;
}

// `i` must be below s.size(), since the first byte is read unchecked.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  *width = 1;
  if (c0 < 0x80) return c0;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text is
  // never read past it.
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kRuneError;
    *width = 2;
    // For example C3 A9 gives (3 << 6) | 0x29 = U+00E9.
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    // Reject overlong forms (E0 80..9F) and surrogates (ED A0..BF).
    if ((c0 == 0xE0 && b(1) < 0xA0) || (c0 == 0xED && b(1) > 0x9F)) return kRuneError;
    *width = 3;
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    // Reject overlong forms (F0 80..8F) and code points past U+10FFFF (F4 90..BF).
    if ((c0 == 0xF0 && b(1) < 0x90) || (c0 == 0xF4 && b(1) > 0x8F)) return kRuneError;
    *width = 4;
    return (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  // Stray continuation bytes, C0, C1 and F5..FF end here.
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // For example U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    // The text may hold a properly encoded kRuneError, so the value alone proves nothing; width 1
    // marks the malformed case.
    if (DecodeRune(s, i, &width) == kRuneError && width == 1) return false;
    i += width;
  }
  return true;
}

}  // namespace quarndb::util
