// The web console's JSON API against the reference server in this process: what it refuses
// (foreign Host, another origin, no console header, no token, bodies past the limits) and the
// answers of its document routes. The browser tests (tests/console) drive the page itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/http/console.h"
#include "server/logger.h"
#include "server/rpc/broker.h"
#include "server/rpc/shields.h"
#include "server/server.h"
#include "server/storage/store.h"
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
      {"query that is not an object", "POST", "/api/query?db=d&coll=c", page, "[]", 400},
      {"query that is a number", "POST", "/api/query?db=d&coll=c", page, "5", 400},
      {"flag that is not a boolean", "POST", "/api/query?db=d&coll=c", page, R"({"all":0})", 400},
      {"descending as text", "POST", "/api/query?db=d&coll=c", page, R"({"desc":"yes"})", 400},
      {"invalid regular expression", "POST", "/api/query?db=d&coll=c", page,
       R"({"conds":[{"fld":"n","op":"$regex","val":"a("}]})", 400},
      {"valid regular expression", "POST", "/api/query?db=d&coll=c", page,
       R"({"conds":[{"fld":"n","op":"$regex","val":"^a"}],"all":false,"desc":true})", 200},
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
  const std::string cookie = "quarndb_console_" + std::to_string(con.port);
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
      {"cookie", "/api/dbs", {{"Cookie", "x=1; " + cookie + "=" + token}}, 200},
      // Another console of this host keeps its token in a cookie of its own name.
      {"cookie of another console", "/api/dbs", {{"Cookie", "quarndb_console_1=" + token}}, 401},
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
                cookie + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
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
  const HostCase cases[] = {{"127.0.0.1", true},
                            {"127.1.2.3", true},
                            {"localhost", true},
                            {"::1", true},
                            {"[::1]", true},
                            {"0.0.0.0", false},
                            {"::", false},
                            {"10.0.0.1", false},
                            {"128.0.0.1", false},
                            {"localhost.", false},
                            {"evil.test", false},
                            {"::ffff:127.0.0.1", true},
                            {"[::ffff:7f00:2]", true},
                            {"::ffff:10.0.0.1", false},
                            {"", false}};
  for (const HostCase& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(http::IsLoopbackHost(c.host), c.loopback);
  }
}

// ---- connections from a peer that does not play by the rules ----

// A console over a store of its own, started with `limits`.
struct Bare {
  std::ostringstream out;
  Store store;
  Broker broker;
  Shields shields;
  Logger log{LogLevel::kInfo, &out};
  ServerOptions options;
  std::unique_ptr<http::Console> console;

  explicit Bare(const http::ConsoleLimits& limits, const std::string& addr = "127.0.0.1:0") {
    options.max_message_bytes = kMaxMessage;
    options.max_restore_bytes = kMaxRestore;
    auto c = http::Console::Start({&store, &broker, &shields, &log, &options},
                                  {.addr = addr, .token = {}}, limits);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    console = std::move(*c);
  }
  int port() const { return console->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
};

// A raw TCP connection to the console on loopback.
struct Raw {
  int fd = -1;
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  // Sends all of `s`; false once the peer refuses more.
  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes or `ms` pass; `closed` tells which.
  std::string ReadAll(int ms, bool* closed = nullptr) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    if (closed) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Four connections each send 25,000 header lines of 8 KB (the longest line the HTTP library
// takes) with a foreign Host: each is refused after its first 32 KiB, and the process's memory
// stays where it was.
TEST(ConsoleBounds, HeaderFlood) {
  Bare con({});
  ASSERT_TRUE(con.console);
  const int64_t before = ResidentBytes();
  std::vector<std::thread> floods;
  for (int t = 0; t < 4; ++t) {
    floods.emplace_back([&, t] {
      // Eight lines sent again and again: the sender allocates nothing while it floods (under
      // a sanitizer, freed buffers would stay resident and count as growth).
      std::string block;
      for (int i = 0; i < 8; ++i) {
        block += "X-Flood-" + std::to_string(t) + "-" + std::to_string(i) + ": " +
                 std::string(8000, 'a') + "\r\n";
      }
      Raw raw(con.port());
      bool open = raw.Send("GET /api/dbs HTTP/1.1\r\nHost: evil.test\r\n");
      for (int i = 0; i < 25000 / 8 && open; ++i) open = raw.Send(block);
      if (open) raw.Send("\r\n");
      raw.ReadAll(3000);
    });
  }
  for (std::thread& t : floods) t.join();
  const int64_t grown = ResidentBytes() - before;
  EXPECT_LE(grown, 64 << 20) << "resident memory grew by " << grown << " bytes";
  std::cout << "resident memory growth under a flood of 4 x 25,000 header lines: " << grown / 1024
            << " KiB\n";
  httplib::Client cli("127.0.0.1", con.port());
  httplib::Result r = cli.Get("/api/dbs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// 32 connections send their heads a byte at a time: a proper request is still answered at once,
// and each slow head is refused once its deadline passes.
TEST(ConsoleBounds, SlowConnections) {
  Bare con({.head_ms = 2500});
  ASSERT_TRUE(con.console);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 32; ++i) slow.push_back(std::make_unique<Raw>(con.port()));
  const std::string head = "GET /api/dbs HTTP/1.1\r\nHost: " + con.host() + "\r\n";
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (size_t i = 0; i < head.size() && !done; ++i) {
      for (auto& r : slow) r->Send(head.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  int64_t worst_ms = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    httplib::Client cli("127.0.0.1", con.port());
    const auto start = std::chrono::steady_clock::now();
    httplib::Result r = cli.Get("/api/dbs");
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    worst_ms = std::max(worst_ms, ms);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_LT(worst_ms, 1000);
  std::cout << "slowest answer with 32 slow connections held: " << worst_ms << " ms\n";
  for (auto& r : slow) {
    bool closed = false;
    std::string got = r->ReadAll(5000, &closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
    EXPECT_TRUE(closed);
  }
  done = true;
  trickle.join();
}

// Past the cap on open connections the one that waited longest without a request is closed.
TEST(ConsoleBounds, OldestIdleClosedFirst) {
  Bare con({.connections = 8});
  ASSERT_TRUE(con.console);
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Raw>(con.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  httplib::Client cli("127.0.0.1", con.port());
  httplib::Result r = cli.Get("/api/dbs");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  bool closed = false;
  idle.front()->ReadAll(2000, &closed);
  EXPECT_TRUE(closed) << "the oldest idle connection is still open";
  idle.back()->ReadAll(200, &closed);
  EXPECT_FALSE(closed) << "the newest idle connection was closed";
}

// Framing the pre-reader refuses at once, before any guard or handler sees the request.
TEST(ConsoleBounds, MalformedFraming) {
  Bare con({.body_grace_ms = 500, .body_rate = 1 << 20});
  ASSERT_TRUE(con.console);
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {"negative length", "Content-Length: -5\r\n", "", "HTTP/1.1 400"},
      {"length with letters", "Content-Length: 5x\r\n", "", "HTTP/1.1 400"},
      {"length past 64 bits", "Content-Length: 99999999999999999999\r\n", "", "HTTP/1.1 400"},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n", "", "HTTP/1.1 400"},
      {"empty length", "Content-Length: \r\n", "", "HTTP/1.1 400"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "", "HTTP/1.1 411"},
      {"too many header lines", Repeat("X-Line: 1\r\n", 200), "", "HTTP/1.1 431"},
      {"head past its size", "X-Big: " + std::string(40 << 10, 'b') + "\r\n", "", "HTTP/1.1 431"},
      {"past every limit", "Content-Length: 1000000000000\r\n", "", "HTTP/1.1 413"},
      {"body that stops", "Content-Length: 10\r\n", "{", "HTTP/1.1 408"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(con.port());
    const auto start = std::chrono::steady_clock::now();
    raw.Send("POST /api/query?db=d&coll=c HTTP/1.1\r\nHost: " + con.host() +
             "\r\nX-QuarnDB-Console: 1\r\n" + c.headers + "\r\n" + c.body);
    bool closed = false;
    std::string got = raw.ReadAll(5000, &closed);
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }
}

// A body too large for the pre-reader is read by a handler under the same deadline: one that
// stops arriving ends its connection instead of holding the handler.
TEST(ConsoleBounds, LargeBodyThatStops) {
  Bare con({.small_body = 4, .body_grace_ms = 500, .body_rate = 1 << 20});
  ASSERT_TRUE(con.console);
  Raw raw(con.port());
  const auto start = std::chrono::steady_clock::now();
  raw.Send("POST /api/query?db=d&coll=c HTTP/1.1\r\nHost: " + con.host() +
           "\r\nX-QuarnDB-Console: 1\r\nContent-Length: 100\r\n\r\n{");
  bool closed = false;
  raw.ReadAll(5000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  httplib::Client cli("127.0.0.1", con.port());
  httplib::Result r = cli.Get("/api/dbs");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// A path with a line break cannot forge a line of the log; the console answers on an
// IPv4-mapped IPv6 address named as such.
TEST(ConsoleBounds, LogsQuotedAndMappedAddresses) {
  Bare con({}, "[::ffff:127.0.0.1]:0");
  ASSERT_TRUE(con.console);
  httplib::Client cli("127.0.0.1", con.port());
  const std::string port = std::to_string(con.port());
  for (const std::string& host :
       {"[::ffff:127.0.0.1]:" + port, "[::ffff:7f00:1]:" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE(host);
    httplib::Result r = cli.Get("/api/dbs", {{"Host", host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  httplib::Result r = cli.Get("/api/x%0A2026-01-01T00:00:00Z%20ERROR%20forged");
  ASSERT_TRUE(r);
  con.console->Stop();
  const std::string log = con.out.str();
  EXPECT_EQ(log.find("\n2026-01-01T00:00:00Z ERROR forged"), std::string::npos) << log;
  EXPECT_NE(log.find("\\n2026-01-01T00:00:00Z ERROR forged"), std::string::npos) << log;
}

}  // namespace
}  // namespace quarndb::server
