/*
 * Checks the options by applying them to a fresh ClientRecord and reading its fields, with no
 * server involved. The cases cover address parsing, override order, a TLS load that fails, and the
 * text and cause of a wrapped error.
 */
#include <gtest/gtest.h>

#include <quarndb/client/clientoptions.h>
#include <quarndb/client/errors.h>

namespace quarndb::client {
namespace {

std::string AddressOf(std::initializer_list<ClientOption> opts) {
  ClientRecord rec;
  for (const ClientOption& o : opts) o(rec);
  return rec.srvAddr;
}

TEST(ClientOptionsFromURL, Table) {
  struct Case {
    const char* url;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"quarndb://127.0.0.1:57888", "127.0.0.1:57888"},
      {"quarndb://10.0.0.5", "10.0.0.5:57008"},
      {"quarndb://10.0.0.5:1234/a/b?q=1", "10.0.0.5:1234"},
      {"anything://dbhost", "dbhost:57008"},
      {"127.0.0.1:57888", "127.0.0.1:57008"},  // not a URL
      {"quarndb://host:notaport", "127.0.0.1:57008"},
      {"quarndb://host/%zz", "127.0.0.1:57008"},
      {"relative/path", ":57008"},
      {"quarndb://[::1]:5000", "[::1]:5000"},  // dialable IPv6 form
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AddressOf({ClientOptionsFromURL(c.url)}), c.want);
  }
}

TEST(ClientOptions, LaterOptionOverridesEarlier) {
  EXPECT_EQ(
      AddressOf({ClientOptionsFromURL("quarndb://a:1"), ClientOptionsFromURL("quarndb://b:2")}),
      "b:2");
  ClientRecord rec;
  WithTimeout(std::chrono::seconds(3))(rec);
  WithTimeout(std::chrono::seconds(-1))(rec);
  EXPECT_EQ(rec.timeout, std::chrono::seconds(-1));
}

TEST(WithTLSAuth, MissingFilesAreKeptAsTheError) {
  ClientRecord rec;
  // The CA file is read first, so its path is the one expected in the error.
  WithTLSAuth("/nonexistent/client.crt", "/nonexistent/client.key", "/nonexistent/ca.crt")(rec);
  EXPECT_TRUE(rec.secure);
  EXPECT_FALSE(rec.tlscfg.has_value());
  ASSERT_TRUE(rec.tlsErr);
  EXPECT_NE(rec.tlsErr.message().find("/nonexistent/ca.crt"), std::string::npos);
}

TEST(WrapErr, FormatsAndKeepsTheCause) {
  util::Error cause = util::Error::New("boom");
  // Two arguments fill the two %s; %d is not a placeholder and is copied as written.
  util::Error err = WrapErr(cause, "cannot reach %s at %s (%d)", {"db", "host:1"});
  EXPECT_EQ(err.message(), "quarncli: cannot reach db at host:1 (%d)");
  EXPECT_TRUE(IsQuarnClientError(err));
  EXPECT_EQ(err.Unwrap(), cause);
  EXPECT_TRUE(util::Is(err, cause));
}

}  // namespace
}  // namespace quarndb::client
