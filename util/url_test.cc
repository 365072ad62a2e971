/*
 * Runs ParseURLHost over a table of accepted and refused texts, comparing the host name and port
 * of those that parse.
 */
#include "util/url.h"

#include <gtest/gtest.h>

namespace quarndb::util {
namespace {

// `host` and `port` count only when `ok` is true; refused rows leave them empty.
struct URLCase {
  const char* text;
  bool ok;
  const char* host;
  const char* port;
};

TEST(ParseURLHost, Table) {
  constexpr URLCase kCases[] = {
      {"quarndb://127.0.0.1:57888", true, "127.0.0.1", "57888"},
      {"quarndb://10.0.0.5", true, "10.0.0.5", ""},
      {"quarndb://10.0.0.5:1234/some/path?x=1&y=2#frag", true, "10.0.0.5", "1234"},
      {"http://user:pw@dbhost:99/", true, "dbhost", "99"},
      {"quarndb://[::1]:5000", true, "::1", "5000"},
      {"quarndb://host:", true, "host", ""},
      {"plainpath", true, "", ""},
      {"quarndb:opaque", true, "", ""},
      {"127.0.0.1:57888", false, "", ""},
      {"quarndb://host:port", false, "", ""},
      {"quarndb://host:12/%zz", false, "", ""},
      {"quarndb://ho%2", false, "", ""},
      {":57888", false, "", ""},
      {"quarndb://[::1", false, "", ""},
      {"quarndb://host\n", false, "", ""},
  };
  for (const URLCase& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<URLHost> u = ParseURLHost(c.text);
    // The error message is read only when parsing failed. A wrong outcome ends the test here, so
    // the result is never dereferenced without a value.
    ASSERT_EQ(u.ok(), c.ok) << (u.ok() ? "" : u.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(u->hostname, c.host);
    EXPECT_EQ(u->port, c.port);
  }
}

}  // namespace
}  // namespace quarndb::util
