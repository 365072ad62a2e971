// The web console's JSON API against the reference server in this process: what it refuses
// (foreign Host, another origin, no console header, no token, bodies past the limits) and the
// answers of its document routes. The browser tests (tests/console) drive the page itself.
#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <string>
#include <thread>

#include "server/http/console.h"
#include "server/server.h"
#include <quarndb/client/client.h>

namespace quarndb::server {
namespace {

constexpr int64_t kMaxMessage = 16 << 10;
constexpr int64_t kMaxRestore = 32 << 10;

struct Console {
  std::ostringstream log;
  std::unique_ptr<Server> server;
  int port = 0;

  explicit Console(const std::string& addr, const std::string& token = {}) {
    ServerOptions opt;
    opt.listen = "127.0.0.1:0";
    opt.http = addr;
    opt.http_token = token;
    opt.max_message_bytes = kMaxMessage;
    opt.max_restore_bytes = kMaxRestore;
    opt.log = &log;
    auto s = Server::Start(opt);
    if (!s.ok()) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server = std::move(*s);
    port = server->console_port();
  }
  std::string self() const { return "127.0.0.1:" + std::to_string(port); }
};

struct Case {
  const char* name;
  const char* method;
  std::string path;
  httplib::Headers headers;
  std::string body;
  int want;
};

httplib::Result Send(int port, const Case& c) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(10);
  const std::string type = "application/json";
  if (std::string_view(c.method) == "GET") return cli.Get(c.path, c.headers);
  if (std::string_view(c.method) == "DELETE") return cli.Delete(c.path, c.headers);
  if (std::string_view(c.method) == "PUT") return cli.Put(c.path, c.headers, c.body, type);
  return cli.Post(c.path, c.headers, c.body, type);
}

TEST(ConsoleAPI, RefusalsAndAnswers) {
  Console con("127.0.0.1:0");
  ASSERT_TRUE(con.server);
  const httplib::Headers page = {{"X-QuarnDB-Console", "1"}};
  const std::string big(kMaxMessage + 1, ' ');
  const Case cases[] = {
      {"databases", "GET", "/api/dbs", {}, "", 200},
      {"page", "GET", "/", {}, "", 200},
      {"localhost names the console too",
       "GET",
       "/api/dbs",
       {{"Host", "localhost:" + std::to_string(con.port)}},
       "",
       200},
      {"foreign Host (DNS rebinding)", "GET", "/api/dbs", {{"Host", "evil.test"}}, "", 421},
      {"foreign Host with our port",
       "GET",
       "/",
       {{"Host", "evil.test:" + std::to_string(con.port)}},
       "",
       421},
      {"create without the console header",
       "POST",
       "/api/doc?db=d&coll=c",
       {},
       R"({"_id":"a"})",
       403},
      {"create from another origin",
       "POST",
       "/api/doc?db=d&coll=c",
       {{"X-QuarnDB-Console", "1"}, {"Origin", "http://evil.test"}},
       R"({"_id":"a"})",
       403},
      {"read from another site", "GET", "/api/dbs", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"create from the console's origin",
       "POST",
       "/api/doc?db=d&coll=c",
       {{"X-QuarnDB-Console", "1"}, {"Origin", "http://" + con.self()}},
       R"({"_id":"a","n":1})",
       201},
      {"read it back", "GET", "/api/doc?db=d&coll=c&id=a", {}, "", 200},
      {"document past the message limit", "POST", "/api/doc?db=d&coll=c", page, big, 413},
      {"restore past its limit", "POST", "/api/restore?db=r", page,
       std::string(kMaxRestore + 1, 'x'), 413},
      {"restore of something that is not an archive", "POST", "/api/restore?db=r", page, "PK", 400},
      {"restore over documents asks first", "POST", "/api/restore?db=d", page, "PK", 409},
      {"bad database name", "GET", "/api/docs?db=a%2Fb&coll=c", {}, "", 400},
      {"unknown database", "GET", "/api/docs?db=nope&coll=c", {}, "", 404},
      {"unknown document", "GET", "/api/doc?db=d&coll=c&id=zz", {}, "", 404},
      {"not a JSON object", "POST", "/api/doc?db=d&coll=c", page, "[1]", 400},
      {"edit that changes the _id", "PUT", "/api/doc?db=d&coll=c&id=a", page, R"({"_id":"b"})",
       400},
      {"edit of a missing document", "PUT", "/api/doc?db=d&coll=c&id=zz", page, R"({"_id":"zz"})",
       404},
      {"edit", "PUT", "/api/doc?db=d&coll=c&id=a", page, R"({"_id":"a","n":2})", 200},
      {"conditions that are not a list", "POST", "/api/query?db=d&coll=c", page,
       R"({"conds":{"fld":"n"}})", 400},
      {"query with a limit past the page size", "POST", "/api/query?db=d&coll=c", page,
       R"({"limit":5000})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Result r = Send(con.port, c);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.want) << r->body;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    EXPECT_NE(r->get_header_value("Content-Security-Policy").find("script-src 'self'"),
              std::string::npos);
    if (r->status >= 400) {
      EXPECT_EQ(r->body.rfind("{\"error\":", 0), 0u) << r->body;
    }
  }
  // The edit landed and the refused writes did not.
  httplib::Client cli("127.0.0.1", con.port);
  httplib::Result doc = cli.Get("/api/doc?db=d&coll=c&id=a");
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->body.find(R"("doc":{"_id":"a","n":2})"), std::string::npos) << doc->body;
  httplib::Result q =
      cli.Post("/api/query?db=d&coll=c", page,
               R"({"conds":[{"fld":"n","op":"$gte","val":2}],"sort":"n"})", "application/json");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, 200);
  EXPECT_EQ(q->body.rfind(R"({"total":1,)", 0), 0u) << q->body;
  EXPECT_FALSE(cli.Get("/api/docs?db=r&coll=c")->status == 200) << "a refused restore made r";
}

// On an address that is not loopback every request needs the token, from a header or from the
// cookie that /login sets; the token is shown by console_url() and never written to the log.
TEST(ConsoleAPI, TokenOffLoopback) {
  const std::string token = "a-token-of-our-own-0123456789";
  Console con("0.0.0.0:0", token);
  ASSERT_TRUE(con.server);
  EXPECT_NE(con.server->console_url().find("/login?token=" + token), std::string::npos);
  struct TokenCase {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int want;
  };
  const TokenCase cases[] = {
      {"no token", "/api/dbs", {}, 401},
      {"no token for the page either", "/", {}, 401},
      {"wrong token", "/api/dbs", {{"Authorization", "Bearer a-token-of-our-own-0123456780"}}, 401},
      {"token", "/api/dbs", {{"Authorization", "Bearer " + token}}, 200},
      {"cookie", "/api/dbs", {{"Cookie", "x=1; quarndb_console=" + token}}, 200},
      {"wrong login", "/login?token=nope", {}, 401},
      {"login", "/login?token=" + token, {}, 303},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client cli("127.0.0.1", con.port);
    httplib::Result r = cli.Get(c.path, c.headers);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.want) << r->body;
    if (c.want == 303) {
      EXPECT_EQ(r->get_header_value("Set-Cookie"),
                "quarndb_console=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
  }
  con.server.reset();
  EXPECT_NE(con.log.str().find("token required"), std::string::npos) << con.log.str();
  EXPECT_EQ(con.log.str().find(token), std::string::npos) << "the token was logged";

  // Without a token of the operator's, a random one is made.
  Console random("0.0.0.0:0");
  ASSERT_TRUE(random.server);
  EXPECT_GE(random.server->console_url().size(),
            std::string("http://0.0.0.0:1/login?token=").size() + 32);

  // A port alone means loopback, where no token is needed.
  Console bare("0");
  ASSERT_TRUE(bare.server);
  EXPECT_EQ(bare.server->console_url(), "http://" + bare.self() + "/");
}

// The locks view lists what a client of the library holds, and forgets it once released.
TEST(ConsoleAPI, LocksOfALibraryClient) {
  Console con("127.0.0.1:0");
  ASSERT_TRUE(con.server);
  auto client = client::NewClient(
      {client::ClientOptionsFromURL("quarndb://127.0.0.1:" + std::to_string(con.server->port()))});
  ASSERT_TRUE(client.ok()) << client.error().message();
  util::Result<UnlockFunc> unlock =
      (*client)->DB("shop")->Shield()->DocExclusive("users", "a1").CollShared("jobs").Lock();
  ASSERT_TRUE(unlock.ok()) << unlock.error().message();
  httplib::Client cli("127.0.0.1", con.port);
  httplib::Result held = cli.Get("/api/locks");
  ASSERT_TRUE(held);
  EXPECT_NE(held->body.find(R"("db":"shop",)"), std::string::npos) << held->body;
  EXPECT_NE(held->body.find(R"("exclusive":["users_a1"],"shared":["jobs"])"), std::string::npos)
      << held->body;
  (*unlock)();
  for (int i = 0; i < 100 && cli.Get("/api/locks")->body.find("users_a1") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(cli.Get("/api/locks")->body, R"({"shields":[],"subscriptions":[]})");
}

// Which addresses need no token.
TEST(ConsoleAPI, LoopbackHosts) {
  struct HostCase {
    std::string_view host;
    bool loopback;
  };
  const HostCase cases[] = {{"127.0.0.1", true},  {"127.1.2.3", true},
                            {"localhost", true},  {"::1", true},
                            {"[::1]", true},      {"0.0.0.0", false},
                            {"::", false},        {"10.0.0.1", false},
                            {"128.0.0.1", false}, {"localhost.", false},
                            {"evil.test", false}, {"::ffff:127.0.0.1", false},
                            {"", false}};
  for (const HostCase& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(http::IsLoopbackHost(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace quarndb::server
