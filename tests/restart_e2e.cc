// The library across restarts of its server: the reference server binary on a data directory is
// killed (SIGKILL) and started again on the same address while clients keep calling. Outages are
// scaled down to seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.h"
#include "tests/certs.h"
#include "tests/serverprocess.h"
#include "tests/tcpproxy.h"
#include <quarndb/atomicruleset.h>
#include <quarndb/client/client.h>
#include <quarndb/document.h>
#include <quarndb/setoptions.h>

namespace quarndb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServerProcess;
using testing::TcpProxy;

std::shared_ptr<client::Client> Connect(const ServerProcess& srv,
                                        std::vector<client::ClientOption> opts) {
  opts.insert(opts.begin(), client::ClientOptionsFromURL(srv.url()));
  auto made = client::NewClient(opts);
  EXPECT_TRUE(made.ok());
  return made.ok() ? *made : nullptr;
}

// What a set of calls met: how many succeeded and failed, the first few errors, and when each
// success came.
class Tally {
 public:
  void Add(const util::Error& err, const char* what = "call") {
    std::scoped_lock lock(mu_);
    if (!err) {
      ++ok_;
      successes_.push_back(Clock::now());
      return;
    }
    ++failed_;
    if (errors_.size() < 5) errors_.push_back(std::string(what) + ": " + err.message());
  }
  int ok() {
    std::scoped_lock lock(mu_);
    return ok_;
  }
  int failed() {
    std::scoped_lock lock(mu_);
    return failed_;
  }
  std::string errors() {
    std::scoped_lock lock(mu_);
    std::string all;
    for (const std::string& e : errors_) all += e + "\n";
    return all;
  }
  // The first success at or after `t`.
  std::optional<Clock::time_point> FirstSuccessAfter(Clock::time_point t) {
    std::scoped_lock lock(mu_);
    for (Clock::time_point s : successes_) {
      if (s >= t) return s;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  int ok_ = 0;
  int failed_ = 0;
  std::vector<std::string> errors_;
  std::vector<Clock::time_point> successes_;
};

// Threads that each run one kind of call in a loop, about every 10 ms, until destroyed.
class Load {
 public:
  void Run(std::function<void()> call) {
    threads_.emplace_back([this, call = std::move(call)] {
      while (!stop_.load()) {
        call();
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void Stop() {
    stop_.store(true);
    for (std::jthread& t : threads_) t.join();
    threads_.clear();
  }
  ~Load() { Stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

std::string Ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

struct Outage {
  const char* name;
  std::chrono::milliseconds length;
};
constexpr Outage kOutages[] = {{"2 s", 2000ms}, {"6 s", 6000ms}};

// Every policy, odd values included, leaves a channel that answers: the channel's service
// configuration is built from the policy, and one the framework refuses would fail every call.
TEST(Restart, AnyRetryPolicyLeavesAWorkingClient) {
  ServerProcess srv(QUARNDB_SERVER_BIN);
  ASSERT_TRUE(srv.Start());
  struct Case {
    const char* name;
    client::RetryPolicy policy;
  };
  const Case cases[] = {
      {"default", {}},
      {"one attempt", {.maxAttempts = 1}},
      {"many attempts, zero waits",
       {.maxAttempts = 50, .initialBackoff = 0ns, .maxBackoff = 0ns, .multiplier = 0}},
      {"ceiling below the first wait, fractional multiplier",
       {.maxAttempts = 3, .initialBackoff = 1500ms, .maxBackoff = 1ms, .multiplier = 1.25}},
      {"negative", {.maxAttempts = -1, .initialBackoff = -1s, .maxBackoff = -1s, .multiplier = -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cli = Connect(srv, {client::WithTimeout(5s), client::WithWaitForReady(),
                             client::WithRetryPolicy(c.policy)});
    EXPECT_FALSE(cli->Ping()) << cli->Ping().message();
    EXPECT_TRUE(cli->ListDBs().ok());
  }
}

// With the default options a client keeps failing its calls while the server is away, but is
// connected again within about a second of the server's return, whatever the outage's length.
TEST(Restart, DefaultClientSucceedsAgainWithinASecondOfTheServersReturn) {
  ServerProcess srv(QUARNDB_SERVER_BIN);
  ASSERT_TRUE(srv.Start());
  auto cli = Connect(srv, {client::WithTimeout(5s)});
  auto db = cli->DB("db");
  auto coll = db->Collection("c");
  ASSERT_TRUE(coll.ok());
  for (const Outage& o : kOutages) {
    SCOPED_TRACE(o.name);
    Tally tally;
    Load load;
    load.Run([&] { tally.Add((*coll)->SetJSON(WriteOptions(), R"({"_id":"w","n":1})").error()); });
    ASSERT_TRUE(testing::Eventually([&] { return tally.ok() > 0; }, 5s));
    std::optional<Clock::time_point> back = srv.Restart(o.length);
    ASSERT_TRUE(back);
    ASSERT_TRUE(
        testing::Eventually([&] { return tally.FirstSuccessAfter(*back).has_value(); }, 20s));
    const Clock::duration late = *tally.FirstSuccessAfter(*back) - *back;
    EXPECT_LT(late, 1600ms) << "first success " << Ms(late) << " after the server's return";
    EXPECT_GT(tally.failed(), 0) << "calls made while the server was away fail at once";
  }
}

// Reads and stores that name their document are carried across restarts by the two options,
// under several threads of mixed calls, through a proxy that also resets every connection once
// it has carried 2 KiB from the server (mid-reply, as a rule); atomic rules are never
// repeated, so a counter they raise never ends above the raises acknowledged plus those that
// failed.
TEST(Restart, WaitForReadyAndRetriesCarrySafeCallsAcrossRestarts) {
  ServerProcess srv(QUARNDB_SERVER_BIN);
  ASSERT_TRUE(srv.Start());
  TcpProxy proxy(srv.port());
  ASSERT_TRUE(proxy.started());
  proxy.CutAfter(2 << 10);
  auto made = client::NewClient({client::ClientOptionsFromURL(proxy.url()),
                                 client::WithTimeout(15s), client::WithWaitForReady(),
                                 client::WithRetryPolicy(client::RetryPolicy{})});
  ASSERT_TRUE(made.ok());
  auto cli = *made;
  auto coll = *cli->DB("db")->Collection("c");
  ASSERT_FALSE(coll->SetJSON(WriteOptions(), R"({"_id":"ctr","n":0})").error());
  ASSERT_FALSE(coll->SetJSON(WriteOptions(), R"({"_id":"r","v":"x"})").error());

  Tally safe;
  std::atomic<int> acked{0}, lost{0};
  {
    Load load;
    load.Run(
        [&] { safe.Add(coll->SetJSON(WriteOptions(), R"({"_id":"s","n":2})").error(), "set"); });
    load.Run([&] { safe.Add(coll->Get("r").error(), "get"); });
    load.Run([&] { safe.Add(coll->Find()->MatchAll().Run().error(), "find"); });
    load.Run([&] { safe.Add(coll->Count().error(), "count"); });
    load.Run([&] {
      const std::vector<std::string> docs = {R"({"_id":"m1"})", R"({"_id":"m2"})"};
      safe.Add(coll->SetManyJSON(WriteOptions(), docs).error(), "setmany");
      safe.Add(coll->Delete("m1"), "delete");
      safe.Add(coll->GetMany(getby::IDs, {"r", "m2"}).error(), "getmany");
      safe.Add(cli->ListDBs().error(), "listdbs");
    });
    load.Run([&] {
      util::Error err = coll->Atomic("ctr")->WithRule("n", atom::ModAdd, util::Value::Int(1)).Run();
      (err ? lost : acked).fetch_add(1);
    });
    for (const Outage& o : kOutages) {
      SCOPED_TRACE(o.name);
      ASSERT_TRUE(srv.Restart(o.length));
      const int before = safe.ok();
      ASSERT_TRUE(testing::Eventually([&] { return safe.ok() > before + 100; }, 20s));
    }
  }
  EXPECT_EQ(safe.failed(), 0) << safe.errors();
  EXPECT_GT(proxy.Accepted(), 5) << "the proxy reset connections";
  util::Result<std::shared_ptr<Document>> ctr = coll->Get("ctr");
  ASSERT_TRUE(ctr.ok()) << ctr.error().message();
  const int64_t count = static_cast<int64_t>((*ctr)->Field("n").num);
  EXPECT_GE(count, acked.load());
  EXPECT_LE(count, acked.load() + lost.load())
      << "an atomic rule set was applied more often than it was sent";
}

// A watcher subscribes again soon after its server's return: a write made 2 s after the restart
// is reported, after a short outage and a longer one.
TEST(Restart, WatcherReportsAWriteMadeTwoSecondsAfterTheRestart) {
  ServerProcess srv(QUARNDB_SERVER_BIN);
  ASSERT_TRUE(srv.Start());
  auto cli = Connect(srv, {client::WithTimeout(5s)});
  auto writer = Connect(srv, {client::WithTimeout(5s), client::WithWaitForReady()});
  auto w = cli->Watch(EvtAny, "db", "c");
  ASSERT_TRUE(w.ok());
  auto coll = *writer->DB("db")->Collection("c");
  // The subscription is in place once a write is reported.
  ASSERT_TRUE(testing::Eventually(
      [&] {
        EXPECT_FALSE(coll->SetJSON(WriteOptions(), R"({"_id":"first"})").error());
        return w->notifications->PopFor(200ms).has_value();
      },
      10s));
  for (const Outage& o : kOutages) {
    SCOPED_TRACE(o.name);
    std::optional<Clock::time_point> back = srv.Restart(o.length);
    ASSERT_TRUE(back);
    std::this_thread::sleep_for(*back + 2s - Clock::now());
    const std::string id = std::string("after ") + o.name;
    ASSERT_FALSE(coll->SetJSON(WriteOptions(), R"({"_id":")" + id + R"("})").error());
    std::optional<Notification> n;
    while ((n = w->notifications->PopFor(5s)) && n->ID != id) {
    }
    EXPECT_TRUE(n) << "the write 2 s after the restart was not reported";
  }
  ASSERT_FALSE(cli->Unwatch(w->subID));
}

// The command line: work that runs long (backup, export, import, watch) waits for a server that
// is away within --timeout; a one-shot command still fails at once where nothing listens.
TEST(Restart, CliLongWorkWaitsForTheServerAndOneShotCommandsDoNot) {
  ServerProcess srv(QUARNDB_SERVER_BIN);
  ASSERT_TRUE(srv.Start());
  {
    auto cli = Connect(srv, {client::WithTimeout(5s)});
    ASSERT_FALSE(
        (*cli->DB("db")->Collection("c"))->SetJSON(WriteOptions(), R"({"_id":"a"})").error());
  }
  srv.Kill();
  testing::TempDir work;
  const std::string addr = srv.url().substr(std::string("quarndb://").size());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {"ping", {"quarndb", "ping", "--addr", addr}, 1, 3000ms},
      {"backup",
       {"quarndb", "backup", "-o", work / "bak", "--addr", addr, "--timeout", "20s", "db"},
       0,
       15000ms},
      {"export", {"quarndb", "export", "db", "c", work / "c.jsonl", "--addr", addr}, 0, 15000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    const auto start = Clock::now();
    // The server comes back 2 s after the command started.
    std::jthread comeback;
    if (c.status == 0) {
      comeback = std::jthread([&] {
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(srv.Start());
      });
    }
    EXPECT_EQ(cli::RunCli(c.args, {out, err, false}), c.status) << err.str();
    EXPECT_LT(Clock::now() - start, c.within);
    if (c.status != 0) {
      EXPECT_NE(err.str().find("Unavailable"), std::string::npos) << err.str();
    }
    if (comeback.joinable()) comeback.join();
    srv.Kill();
  }
}

}  // namespace
}  // namespace quarndb
