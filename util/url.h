// The part of URL parsing the client needs: host name and port of a URL text, and whether the
// text is a valid URL at all.
//
// Thread-safety: pure functions; call from any thread.
#ifndef QUARNDB_UTIL_URL_H_
#define QUARNDB_UTIL_URL_H_

#include <string>
#include <string_view>

#include <quarndb/util/result.h>

namespace quarndb::util {

struct URLHost {
  std::string hostname;  // without port and without the brackets of an IPv6 literal
  std::string port;      // digits only; empty when the URL names none
};

// Parses `text` as a URL ("scheme://user@host:port/path?query#fragment" and its shorter forms)
// and returns its host name and port. A text without a "//" authority has an empty host name.
// Fails on control characters, a scheme that starts with ':', a colon in the first path segment
// of a text without scheme (such as "127.0.0.1:57888"), a port that is not a number, an
// unterminated IPv6 literal, or a bad percent-escape.
[[nodiscard]] Result<URLHost> ParseURLHost(std::string_view text);

}  // namespace quarndb::util

#endif  // QUARNDB_UTIL_URL_H_
