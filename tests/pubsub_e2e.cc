// Shields and watchers of the library against the reference server running in this process.
#include <dirent.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "quarndb.grpc.pb.h"
#include "server/server.h"
#include <quarndb/client/client.h>
#include <quarndb/client/clientwatcher.h>

namespace quarndb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Checks the client library's locks and change subscriptions against a server started inside the
// test process, so that a test can act through clients and then look at the server's own counters
// and log. Each test starts an Srv on a loopback port and connects clients to its url(). Traffic
// that has to bypass the library goes through Store or a raw stub at addr(). Watcher tests that
// store documents first wait until Subscriptions() counts the stream, because Watch may return
// before the server knows of it. Effects that arise on other threads are polled with Eventually.
struct Srv {
  std::ostringstream log;  // read only after the server stopped
  // Declared after log and so destroyed before it, because the server keeps a pointer to log. Null
  // when the start failed; url() and addr() need it set.
  std::unique_ptr<server::Server> s;

  explicit Srv(server::ServerOptions opt = {}, int port = 0) {
    // Port 0 lets the system pick a free port, so url() and addr() ask the server for the real
    // one. A fixed port serves to start again on an earlier address.
    opt.listen = "127.0.0.1:" + std::to_string(port);
    opt.log_level = server::LogLevel::kWarn;
    opt.log = &log;
    auto started = server::Server::Start(opt);
    // ASSERT macros cannot be used in a constructor, so a failed start is only recorded here.
    EXPECT_TRUE(started.ok()) << started.error().message();
    if (started.ok()) s = std::move(*started);
  }
  std::string url() const { return "quarndb://127.0.0.1:" + std::to_string(s->port()); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(s->port()); }
};

std::shared_ptr<client::Client> Connect(const std::string& url) {
  auto c = client::NewClient({client::ClientOptionsFromURL(url)});
  EXPECT_TRUE(c.ok());
  return *c;
}

// Stores documents with the given identifiers through a raw stub, in one SetMany call.
void Store(const std::string& addr, const std::string& coll, int from, int to) {
  auto stub =
      QuarnDBService::NewStub(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  auto stream = stub->SetMany(&ctx);
  SetManyReq req;
  req.set_db("db");
  req.set_coll(coll);
  // The range is half open: from 0 and to 5 store d0 to d4.
  for (int i = from; i < to; ++i) req.add_objs(R"({"_id":"d)" + std::to_string(i) + R"("})");
  // A failed ASSERT returns from Store only; the calling test goes on.
  ASSERT_TRUE(stream->Write(req));
  stream->WritesDone();
  SetManyRes res;
  // Replies are drained until the server ends the stream, since Finish is meant to be called once
  // no message is left to read.
  while (stream->Read(&res)) {
  }
  ASSERT_TRUE(stream->Finish().ok());
}

// Tries cond about every 10 ms. The condition is tested before the clock, so it runs at least once
// and once more after the last sleep.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Counts this process's threads, which Linux lists as one directory each; the test on the dot
// skips "." and "..". Gives 0 when the directory cannot be opened.
int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(ShieldServer, ContendedDocument) {
  Srv srv;
  auto a = Connect(srv.url()), b = Connect(srv.url());
  // A successful Lock yields a callable that releases the lock; this one is called only after the
  // waiter below has been seen waiting.
  auto held = a->DB("db")->Shield()->DocExclusive("users", "a1").Lock();
  ASSERT_TRUE(held.ok()) << held.error().message();

  // The second Lock fails before its deadline with ABORTED (held by another shield, not a slow
  // network) and holds nothing.
  auto timed = b->DB("db")->Shield()->DocExclusive("users", "a1").WithTimeout(1s).Lock();
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(util::StatusCode(timed.error()), util::kAborted) << timed.error().message();
  EXPECT_TRUE(IsShieldHeld(timed.error()));
  // Other names are free.
  auto other = b->DB("db")->Shield()->DocExclusive("users", "a2").Lock();
  ASSERT_TRUE(other.ok());
  (*other)();

  // Without deadline it waits until the first client unlocks.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = b->DB("db")->Shield()->DocShared("users", "a1").Lock();
    got = l.ok();
    if (l.ok()) (*l)();
  });
  std::this_thread::sleep_for(300ms);
  // EXPECT rather than ASSERT: returning here would destroy a joinable std::thread, which
  // terminates the process.
  EXPECT_FALSE(got);
  (*held)();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(ShieldServer, SharedLocksCoexistAndIdentifiersBelongToTheirClient) {
  Srv srv;
  auto a = Connect(srv.url()), b = Connect(srv.url());
  auto sa = a->DB("db")->Shield()->CollShared("users").WithTimeout(2s).Lock();
  auto sb = b->DB("db")->Shield()->CollShared("users").WithTimeout(2s).Lock();
  ASSERT_TRUE(sa.ok() && sb.ok());
  // An exclusive lock waits for both.
  auto ex = a->DB("db")->Shield()->CollExclusive("users").WithTimeout(200ms).Lock();
  EXPECT_FALSE(ex.ok());

  // Raw releases: a foreign client identifier is refused, an unknown identifier succeeds.
  auto stub =
      QuarnDBService::NewStub(grpc::CreateChannel(srv.addr(), grpc::InsecureChannelCredentials()));
  ShieldReq take;
  take.set_cliid("owner");
  take.set_db("db");
  take.add_exclusive("t");
  ShieldRes granted;
  {
    // A ClientContext serves a single call, hence the block here and a new one in each round of
    // the loop.
    grpc::ClientContext ctx;
    ASSERT_TRUE(stub->Shield(&ctx, take, &granted).ok());
  }
  EXPECT_GE(granted.shieldid().size(), 27u);
  struct Case {
    std::string cli, id;
    grpc::StatusCode want;
  };
  // The order matters: the foreign release comes while the lock is still held, and the last two
  // cases send the same identifier twice, so repeating a release must answer OK too.
  for (const Case& c : {Case{"intruder", granted.shieldid(), grpc::StatusCode::PERMISSION_DENIED},
                        Case{"owner", "never-granted", grpc::StatusCode::OK},
                        Case{"owner", granted.shieldid(), grpc::StatusCode::OK},
                        Case{"owner", granted.shieldid(), grpc::StatusCode::OK}}) {
    SCOPED_TRACE(c.cli + " " + c.id);
    grpc::ClientContext ctx;
    UnshieldReq req;
    req.set_cliid(c.cli);
    req.set_shieldid(c.id);
    UnshieldRes res;
    EXPECT_EQ(stub->Unshield(&ctx, req, &res).error_code(), c.want);
  }
  (*sa)();
  (*sb)();
  // Possible only once both shared locks are gone and the exclusive attempt that timed out above
  // has left nothing behind.
  EXPECT_TRUE(a->DB("db")->Shield()->CollExclusive("users").WithTimeout(1s).Lock().ok());
}

TEST(ShieldServer, LocksPastTheLeaseAreReleased) {
  server::ServerOptions opt;
  opt.shield_lease_ms = 200;
  Srv srv(opt);
  auto a = Connect(srv.url()), b = Connect(srv.url());
  ASSERT_TRUE(a->DB("db")->Shield()->CollExclusive("c").Lock().ok());  // never unlocked
  // The first client never unlocks, so only the 200 ms lease can free the name within these 3 s.
  EXPECT_TRUE(b->DB("db")->Shield()->CollExclusive("c").WithTimeout(3s).Lock().ok());
  ASSERT_FALSE(srv.s->Stop());
  EXPECT_NE(srv.log.str().find("held past its lease"), std::string::npos) << srv.log.str();
}

TEST(WatcherServer, TenThousandStoresInOrderAcrossStreamReplacements) {
  Srv srv;
  auto cli = Connect(srv.url());
  auto w = cli->Watch(EvtStore, "db", "c");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(Eventually([&] { return srv.s->Subscriptions().streams == 1; }));
  constexpr int kN = 10000;
  std::thread writer([&] {
    // Twenty calls of 500 documents, one after another. Store returns only when its stream has
    // finished, which fixes the order d0 to d9999 that the loop below expects.
    for (int i = 0; i < kN; i += 500) Store(srv.addr(), "c", i, i + 500);
    Store(srv.addr(), "other", 0, 10);  // another collection: not seen
  });
  for (int i = 0; i < kN; ++i) {
    auto n = w->notifications->PopFor(10s);
    ASSERT_TRUE(n) << "missing notification " << i;
    ASSERT_EQ(n->ID, "d" + std::to_string(i));
    ASSERT_EQ(n->Evt, EvtStore);
    ASSERT_EQ(n->DB, "db");
    ASSERT_EQ(n->Coll, "c");
  }
  writer.join();
  // By now the writer has also stored ten documents in the other collection, so silence shows both
  // that they were filtered out and that nothing was delivered twice.
  EXPECT_FALSE(w->notifications->PopFor(300ms));
  ASSERT_FALSE(cli->Unwatch(w->subID));
}

// What a watcher's status callback was told, as text: Broken(code) and "resumed ".
std::string Broken(util::Code code) { return "broken(" + std::to_string(code) + ") "; }

struct StatusLog {
  std::mutex mu;
  std::string text;  // guarded by mu
  std::chrono::nanoseconds down{0};

  // The callback captures this, so the StatusLog has to outlive the watcher's use of it.
  client::WatchStatusFunc Func() {
    return [this](const client::StreamStatus& s) {
      std::scoped_lock lock(mu);
      if (s.kind == client::StreamStatus::Kind::kResumed) {
        text += "resumed ";
        down = s.down;
      } else {
        text += Broken(util::StatusCode(s.err));
      }
    };
  }
  std::string Text() {
    std::scoped_lock lock(mu);
    return text;
  }
};

TEST(WatcherServer, ResubscribesAfterARestartAndSaysSo) {
  auto first = std::make_unique<Srv>();
  // Saved now because the second server must listen on the same port after the first is destroyed;
  // the client knows only that address.
  const int port = first->s->port();
  auto cli = Connect(first->url());
  StatusLog status;
  auto w = cli->Watch(EvtAny, "db", "c", status.Func());
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(Eventually([&] { return first->s->Subscriptions().streams == 1; }));
  Store(first->addr(), "c", 0, 1);
  ASSERT_TRUE(w->notifications->PopFor(5s));
  EXPECT_EQ(status.Text(), "");  // the first stream is not reported
  first.reset();
  ASSERT_TRUE(Eventually([&] { return !status.Text().empty(); }));
  std::this_thread::sleep_for(1500ms);  // failed re-subscriptions in the meantime: one report
  EXPECT_EQ(status.Text(), Broken(util::kUnavailable));

  Srv second({}, port);
  ASSERT_TRUE(second.s);
  ASSERT_TRUE(Eventually([&] { return second.s->Subscriptions().streams == 1; }, 10s));
  ASSERT_TRUE(Eventually([&] { return status.Text() == Broken(util::kUnavailable) + "resumed "; }))
      << status.Text();
  // Set under the same lock that adds "resumed ", so it is in place once the text shows it. The
  // 1500 ms sleep lay wholly between the break and the second server's start.
  EXPECT_GE(status.down, 1500ms);
  Store(second.addr(), "c", 1, 2);
  auto n = w->notifications->PopFor(5s);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ID, "d1");
  ASSERT_FALSE(cli->Unwatch(w->subID));
  EXPECT_EQ(status.Text(), Broken(util::kUnavailable) + "resumed ");  // stopping is no break
}

// A server that refuses the subscription: one break, and no resumption from the streams that
// the server ends at once, however many there are.
TEST(WatcherServer, RefusedSubscriptionIsOneBreak) {
  Srv srv;
  auto cli = Connect(srv.url());
  StatusLog status;
  auto w =
      client::NewWatcher(util::Context::Background(), cli, EvtAny, "bad/name", "c", status.Func());
  // Creating the watcher succeeds even with a name the server refuses; the refusal arrives later,
  // through the status callback.
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(Eventually([&] { return !status.Text().empty(); }));
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(status.Text(), Broken(util::kInvalidArgument));
}

TEST(WatcherServer, StoppedWatcherLeavesNoStreamAndItsBacklogExpires) {
  server::ServerOptions opt;
  opt.sub_grace_ms = 300;
  Srv srv(opt);
  auto cli = Connect(srv.url());
  auto w = cli->Watch(EvtAny, "db", "c");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(Eventually([&] { return srv.s->Subscriptions().streams == 1; }));
  ASSERT_FALSE(cli->Unwatch(w->subID));
  EXPECT_FALSE(cli->Unwatch(w->subID).message().empty());  // a second Unwatch: not found
  ASSERT_TRUE(Eventually([&] { return srv.s->Subscriptions().streams == 0; }, 2s));
  Store(srv.addr(), "c", 0, 5);
  // One notification for each of d0 to d4. This has to be read before the 300 ms grace runs out
  // and the subscription is dropped with its queue.
  EXPECT_EQ(srv.s->Subscriptions().queued, 5u);  // kept for a stream that never comes
  ASSERT_TRUE(Eventually([&] { return srv.s->Subscriptions().subscriptions == 0; }, 3s));
  ASSERT_FALSE(srv.s->Stop());
  EXPECT_NE(srv.log.str().find("5 notifications dropped"), std::string::npos) << srv.log.str();
}

TEST(WatcherServer, CloseWithHundredWatchers) {
  Srv srv;
  auto cli = Connect(srv.url());
  // Makes the client connect first, so that threads started for the connection are already part of
  // the count taken next.
  ASSERT_FALSE(cli->Ping());
  const int before = Threads();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(cli->Watch(EvtAny, "db", "c").ok());
  ASSERT_TRUE(Eventually([&] { return srv.s->Subscriptions().streams == 100; }, 10s));
  EXPECT_GE(Threads(), before + 100);
  const auto start = Clock::now();
  ASSERT_FALSE(cli->Close());
  // For 100 watchers this leaves 20 ms each if they were stopped in turn, so Close cannot wait
  // long on any single one.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(Eventually([&] { return srv.s->Subscriptions().streams == 0; }));
  // The watchers' threads are gone (the in-process server's handler threads end with their
  // streams; a few idle ones may stay).
  EXPECT_TRUE(Eventually([&] { return Threads() <= before + 10; })) << Threads() - before;
}

}  // namespace
}  // namespace quarndb
