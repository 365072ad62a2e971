// Standard base64 (RFC 4648 alphabet, with = padding), as JSON writes byte strings.
//
// Thread-safety: free of state; call from any thread.
#ifndef QUARNDB_UTIL_BASE64_H_
#define QUARNDB_UTIL_BASE64_H_

#include <string>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::util {

// The base64 text of `bytes`, padded to a multiple of four characters.
std::string Base64Encode(std::string_view bytes);

// The bytes of the base64 text `text`. The text must be a multiple of four characters of the
// standard alphabet, with one or two = only at the end. Errors name the first bad offset:
// "illegal base64 data at input byte 5".
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_BASE64_H_
