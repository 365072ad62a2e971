// UTF-8 validity, for the places that must refuse other bytes (names, path segments).
#ifndef QUARNDB_UTIL_UTF8_H_
#define QUARNDB_UTIL_UTF8_H_

#include <string_view>

namespace quarndb::util {

// Whether `s` is valid UTF-8 (shortest forms, no surrogates, nothing past U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_UTF8_H_
