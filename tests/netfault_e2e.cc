// The library, the dump tool and watchers over a faulty network: a TCP proxy between them and
// the reference server throttles, cuts and stalls the connection. Time-outs are scaled down to
// seconds through the options the binaries fix at minutes.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "cli/cli.h"
#include "cli/manifest.h"
#include "dump/run.h"
#include "quarndb.grpc.pb.h"
#include "server/server.h"
#include "tests/certs.h"
#include "tests/tcpproxy.h"
#include <quarndb/client/client.h>

namespace quarndb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TcpProxy;
using testing::TempDir;

std::unique_ptr<server::Server> StartServer(int64_t minPingMs = 10000) {
  server::ServerOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.seed = QUARNDB_DEMO_SEED;
  opt.log_level = server::LogLevel::kOff;
  opt.min_ping_interval_ms = minPingMs;
  auto srv = server::Server::Start(opt);
  EXPECT_TRUE(srv.ok()) << srv.error().message();
  return srv.ok() ? std::move(*srv) : nullptr;
}

std::string Addr(const server::Server& s) { return "127.0.0.1:" + std::to_string(s.port()); }

// Stores `n` documents of about 1 KiB of random text each (little for deflate to squeeze) in
// `db`/`coll`, through a raw stub straight to the server.
void Fill(const std::string& addr, const std::string& db, const std::string& coll, int n) {
  auto stub =
      QuarnDBService::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto stream = stub->SetMany(&ctx);
  SetManyReq req;
  req.set_db(db);
  req.set_coll(coll);
  std::mt19937 rng(7);
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < n; ++i) {
    std::string text(1024, ' ');
    for (char& ch : text) ch = kAlphabet[rng() % 62];
    req.add_objs(R"({"_id":"d)" + std::to_string(i) + R"(","t":")" + text + R"("})");
  }
  ASSERT_TRUE(stream->Write(req));
  stream->WritesDone();
  SetManyRes res;
  while (stream->Read(&res)) {
  }
  ASSERT_TRUE(stream->Finish().ok());
}

// Every file under `dir` with its content, by path relative to `dir`.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(e.path(), dir)] =
        e.is_regular_file() ? testing::ReadAll(e.path()) : std::string("<dir>");
  }
  return files;
}

// The dump after a run that failed in the backup of OrbSync: every archive as `before` held it,
// but OrbMetadata.zip, which that run had backed up and replaced; no temporary file.
void ExpectOnlyMetadataReplaced(const std::string& dir, std::map<std::string, std::string> before) {
  std::map<std::string, std::string> now = Snapshot(dir);
  ASSERT_EQ(now.count("OrbMetadata.zip"), 1u);
  EXPECT_GT(now["OrbMetadata.zip"].size(), 0u);
  now.erase("OrbMetadata.zip");
  before.erase("OrbMetadata.zip");
  EXPECT_TRUE(now == before);
}

class DumpOverProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = StartServer();
    ASSERT_TRUE(srv);
    Fill(Addr(*srv), "OrbSync", "big", 600);  // an archive of some 500 kB
  }
  void TearDown() override { dump::DB.reset(); }

  dump::Settings Settings(const std::string& url) {
    dump::Settings s;
    s.endpoint = url;
    s.dataDir = work / "data";
    s.dumpDir = work / "dump";
    s.timeout = 1s;
    s.idle = 1s;
    return s;
  }

  std::unique_ptr<server::Server> srv;
  TempDir work;
  std::ostringstream out;
};

TEST_F(DumpOverProxy, BackupStreamingLongerThanTheTimeOutCompletes) {
  TcpProxy proxy(srv->port());
  ASSERT_TRUE(proxy.started());
  proxy.Throttle(200 << 10);  // about 3 s for the whole dump: three times the time-out
  const auto start = Clock::now();
  util::Error err = dump::Run(Settings(proxy.url()), out, std::cerr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_GT(Clock::now() - start, 2s);
  EXPECT_EQ(out.str(), "Backup completed\n");
  EXPECT_GT(fs::file_size(work / "dump/OrbSync.zip"), 400u << 10);
}

TEST_F(DumpOverProxy, CutOrStallMidStreamKeepsThePreviousArchive) {
  ASSERT_FALSE(dump::Run(Settings("quarndb://" + Addr(*srv)), out, std::cerr));
  const auto before = Snapshot(work / "dump");
  ASSERT_EQ(before.size(), 5u);
  struct Case {
    const char* name;
    bool stall;
    const char* code;
  };
  for (const Case c :
       {Case{"cut", false, "Unavailable"}, Case{"stall", true, "DeadlineExceeded"}}) {
    SCOPED_TRACE(c.name);
    dump::DB.reset();
    TcpProxy proxy(srv->port());
    ASSERT_TRUE(proxy.started());
    // Past the handshake and the first, small archive: inside the backup of OrbSync.
    (c.stall ? proxy.StallAfter(128 << 10) : proxy.CutAfter(128 << 10));
    const auto start = Clock::now();
    util::Error err = dump::Run(Settings(proxy.url()), out, std::cerr);
    ASSERT_TRUE(err);
    EXPECT_EQ(
        err.message().rfind(std::string("Backup of OrbSync failedrpc error: code = ") + c.code, 0),
        0u)
        << err.message();
    EXPECT_LT(Clock::now() - start, 5s);
    ExpectOnlyMetadataReplaced(work / "dump", before);
  }
}

// The quarndb-dump binary, on its fixed address (the proxy listens there), in `cwd`.
int RunDumpBinary(const std::string& cwd, std::string* err) {
  const std::string errPath = cwd + "/.stderr";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (!freopen("/dev/null", "w", stdout) || !freopen(errPath.c_str(), "w", stderr)) _exit(127);
    execl(QUARNDB_DUMP_BIN, QUARNDB_DUMP_BIN, static_cast<char*>(nullptr));
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  *err = testing::ReadAll(errPath);
  fs::remove(errPath);
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST_F(DumpOverProxy, BinaryStopsWithStatusTwoAndKeepsThePreviousArchive) {
  std::string err;
  {
    TcpProxy proxy(srv->port(), 57888);
    ASSERT_TRUE(proxy.started()) << "127.0.0.1:57888 is busy";
    ASSERT_EQ(RunDumpBinary(work.path(), &err), 0) << err;
  }
  const auto before = Snapshot(work / "dump");
  ASSERT_EQ(before.size(), 5u);
  struct Case {
    const char* name;
    bool stall;
  };
  for (const Case c : {Case{"cut", false}, Case{"stall", true}}) {
    SCOPED_TRACE(c.name);
    TcpProxy proxy(srv->port(), 57888);
    ASSERT_TRUE(proxy.started());
    (c.stall ? proxy.StallAfter(128 << 10) : proxy.CutAfter(128 << 10));
    const auto start = Clock::now();
    EXPECT_EQ(RunDumpBinary(work.path(), &err), 2);
    EXPECT_EQ(err.rfind("panic: Backup of OrbSync failedrpc error: code = ", 0), 0u) << err;
    // The stall bound of the binary is 10 s.
    if (c.stall) {
      EXPECT_NE(err.find("DeadlineExceeded"), std::string::npos) << err;
      EXPECT_LT(Clock::now() - start, 14s);
    }
    ExpectOnlyMetadataReplaced(work / "dump", before);
  }
}

TEST_F(DumpOverProxy, CliBackupOfAStalledStreamFailsWithinItsIdleTimeout) {
  TcpProxy proxy(srv->port());
  ASSERT_TRUE(proxy.started());
  proxy.StallAfter(128 << 10);
  const std::string dir = work / "bak";
  std::ostringstream cout, cerr;
  const auto start = Clock::now();
  const int status =
      cli::RunCli({"quarndb", "backup", "-o", dir, "--addr",
                   "127.0.0.1:" + std::to_string(proxy.port()), "--idle-timeout", "1s", "OrbSync"},
                  {cout, cerr, false});
  EXPECT_EQ(status, 1) << cerr.str();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(cerr.str().find("DeadlineExceeded"), std::string::npos) << cerr.str();
  // Nothing that looks like a complete backup: no archive, and a manifest (if any) that lists
  // no database.
  if (fs::exists(dir)) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".zip")) << e.path();
    }
    if (fs::exists(dir + "/manifest.json")) {
      auto m = cli::ReadManifest(dir + "/manifest.json");
      ASSERT_TRUE(m.ok());
      EXPECT_TRUE(m->databases.empty());
    }
  }
}

// What a watcher's status callback was told, in order: "broken(<code>) " and "resumed ".
struct StatusLog {
  std::mutex mu;
  std::string text;  // guarded by mu

  client::WatchStatusFunc Func() {
    return [this](const client::StreamStatus& s) {
      std::scoped_lock lock(mu);
      if (s.kind == client::StreamStatus::Kind::kResumed) {
        text += "resumed ";
      } else {
        text += "broken(" + std::to_string(util::StatusCode(s.err)) + ") ";
      }
    };
  }
  std::string Text() {
    std::scoped_lock lock(mu);
    return text;
  }
};

void StoreOne(const std::string& addr, const std::string& id) {
  auto stub =
      QuarnDBService::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  SetReq req;
  req.set_db("db");
  req.set_coll("c");
  req.set_obj(R"({"_id":")" + id + R"("})");
  SetRes res;
  ASSERT_TRUE(stub->Set(&ctx, req, &res).ok());
}

// A server that permits a ping a second, a proxy in front of it, and a client pinging every
// second through the proxy that watches db/c: its subscription runs when a test starts.
class WatcherOverProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = StartServer(/*minPingMs=*/1000);
    ASSERT_TRUE(srv);
    proxy = std::make_unique<TcpProxy>(srv->port());
    ASSERT_TRUE(proxy->started());
    auto made = client::NewClient(
        {client::ClientOptionsFromURL(proxy->url()), client::WithKeepalive(1s, 1s)});
    ASSERT_TRUE(made.ok());
    cli = *made;
    auto watched = cli->Watch(EvtAny, "db", "c", status.Func());
    ASSERT_TRUE(watched.ok());
    w = *watched;
    ASSERT_TRUE(testing::Eventually([&] { return srv->Subscriptions().streams == 1; }, 5s));
  }

  std::unique_ptr<server::Server> srv;
  std::unique_ptr<TcpProxy> proxy;
  StatusLog status;
  std::shared_ptr<client::Client> cli;
  std::optional<client::WatchResult> w;
};

TEST_F(WatcherOverProxy, ReportsWritesAgainAfterASilentlyDeadPath) {
  StoreOne(Addr(*srv), "before");
  ASSERT_TRUE(w->notifications->PopFor(5s));

  // The path stops carrying traffic; nothing is closed or reset.
  proxy->StallNow();
  const auto stalled = Clock::now();
  ASSERT_TRUE(
      testing::Eventually([&] { return status.Text().find("resumed") != std::string::npos; }, 15s))
      << status.Text();
  EXPECT_LT(Clock::now() - stalled, 10s);
  EXPECT_EQ(status.Text().rfind("broken(", 0), 0u) << status.Text();
  EXPECT_GE(proxy->Accepted(), 2);
  StoreOne(Addr(*srv), "after");
  std::optional<Notification> n;
  while ((n = w->notifications->PopFor(5s)) && n->ID != "after") {
  }
  ASSERT_TRUE(n) << "the write after the stall was not reported";
  ASSERT_FALSE(cli->Unwatch(w->subID));
}

TEST_F(WatcherOverProxy, KeepaliveAtTheServersMinimumKeepsAnIdleWatcher) {
  // Idle for many ping intervals: the server answers every ping (17 bytes each) and never
  // closes the connection.
  const int64_t before = proxy->Forwarded();
  std::this_thread::sleep_for(8s);
  EXPECT_GE(proxy->Forwarded() - before, 5 * 17);
  EXPECT_EQ(status.Text(), "");
  EXPECT_EQ(proxy->Accepted(), 1);
  StoreOne(Addr(*srv), "idle");
  auto n = w->notifications->PopFor(5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ID, "idle");
  ASSERT_FALSE(cli->Unwatch(w->subID));
}

}  // namespace
}  // namespace quarndb
