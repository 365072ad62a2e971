// Watchers against a scripted server: subscriptions on the wire, records, stream replacement,
// and how Stop, Unwatch and Close end a task wherever it waits.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "tests/fakeserver.h"
#include <quarndb/client/client.h>
#include <quarndb/client/clientwatcher.h>
#include <quarndb/util/encdec.h>

namespace quarndb {
namespace {

using testing::FakeServer;
using testing::StreamScript;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<client::Client> Connect(const std::string& url) {
  auto c = client::NewClient({client::ClientOptionsFromURL(url)});
  EXPECT_TRUE(c.ok());
  return *c;
}

std::string Message(const std::string& db, const std::string& coll, const std::string& id, int op) {
  ::Notification n;
  n.set_subid("ignored");
  n.set_db(db);
  n.set_coll(coll);
  n.set_docid(id);
  n.set_op(op);
  return n.SerializeAsString();
}

// Waits until `cond` holds, up to `limit`.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds limit = 3s) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WatcherWire, SubscriptionAndRecords) {
  FakeServer srv;
  StreamScript script;
  script.chunks = {Message("d", "c", "d1", 3), ::Notification().SerializeAsString()};
  srv.SetStream("Subscribe", "d/c", script);
  auto cli = Connect(srv.url());
  auto w = cli->Watch(7, "d", "c");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->subID.size(), 27u);
  auto first = w->notifications->PopFor(3s);
  auto second = w->notifications->PopFor(3s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, (Notification{"d", "c", 3, "d1"}));
  EXPECT_EQ(*second, Notification{});  // absent fields: empty texts and 0
  EXPECT_EQ(util::EncodeJSON(*first).value(), R"({"db":"d","coll":"c","evt":3,"id":"d1"})");

  auto reqs = srv.RequestsOf<SubscribeReq>("Subscribe");
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].subid(), w->subID);
  EXPECT_EQ(reqs[0].cliid(), cli->ID());
  EXPECT_EQ(reqs[0].db(), "d");
  EXPECT_EQ(reqs[0].coll(), "c");
  EXPECT_EQ(reqs[0].event(), 7);
  EXPECT_FALSE(srv.Requests("Subscribe")[0].deadline);
}

TEST(WatcherWire, TwoWatchesAreTwoSubscriptions) {
  FakeServer srv;
  auto cli = Connect(srv.url());
  auto a = cli->Watch(EvtAny, "d", "c");
  auto b = cli->Watch(EvtAny, "d", "c");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->subID, b->subID);
  EXPECT_NE(a->notifications, b->notifications);
  ASSERT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 2; }));
  auto reqs = srv.RequestsOf<SubscribeReq>("Subscribe");
  std::set<std::string> ids;
  for (const auto& r : reqs) ids.insert(r.subid());
  EXPECT_EQ(ids, (std::set<std::string>{a->subID, b->subID}));
}

// After 4096 receives the stream is replaced by a new Subscribe with the same request; what
// the old stream still carries arrives before the new stream's records, and the old stream
// is closed.
TEST(WatcherWire, StreamIsReplacedAfterNotChanSizeIterations) {
  FakeServer srv;
  StreamScript script;
  for (int i = 0; i < 5000; ++i) script.chunks.push_back(Message("d", "c", std::to_string(i), 2));
  srv.SetStream("Subscribe", "d/c", script);
  auto cli = Connect(srv.url());
  auto w = cli->Watch(EvtStore, "d", "c");
  ASSERT_TRUE(w.ok());
  for (int i = 0; i < 5000; ++i) {
    auto n = w->notifications->PopFor(5s);
    ASSERT_TRUE(n) << i;
    ASSERT_EQ(n->ID, std::to_string(i));
  }
  auto next = w->notifications->PopFor(5s);  // the first record of the second stream
  ASSERT_TRUE(next);
  EXPECT_EQ(next->ID, "0");
  auto reqs = srv.RequestsOf<SubscribeReq>("Subscribe");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].SerializeAsString(), reqs[1].SerializeAsString());
  ASSERT_FALSE(cli->Unwatch(w->subID));
  EXPECT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 0; }));
}

TEST(WatcherWire, UnwatchStopsAReceiveAndAFullQueue) {
  FakeServer srv;
  StreamScript busy;
  for (int i = 0; i < 5000; ++i) busy.chunks.push_back(Message("d", "busy", "x", 2));
  srv.SetStream("Subscribe", "d/busy", busy);
  auto cli = Connect(srv.url());
  auto quiet = cli->Watch(EvtAny, "d", "quiet");  // waits in a receive
  auto full = cli->Watch(EvtAny, "d", "busy");    // waits to put into a full queue
  ASSERT_TRUE(quiet.ok() && full.ok());
  ASSERT_TRUE(Eventually([&] { return full->notifications->size() == 4096; }));
  ASSERT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 2; }));

  const auto start = Clock::now();
  ASSERT_FALSE(cli->Unwatch(quiet->subID));
  ASSERT_FALSE(cli->Unwatch(full->subID));
  EXPECT_LT(Clock::now() - start, 500ms);
  EXPECT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 0; }));  // both cancelled

  // Records already queued stay readable; nothing more arrives.
  EXPECT_EQ(full->notifications->size(), 4096u);
  EXPECT_TRUE(full->notifications->TryPop());
  EXPECT_FALSE(quiet->notifications->PopFor(50ms));

  auto again = cli->Unwatch(quiet->subID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "watcher not found");
  EXPECT_EQ(cli->Unwatch("no-such-id").message(), "watcher not found");
}

TEST(WatcherWire, RefusedSubscriptionIsRetriedEverySecond) {
  FakeServer srv;
  StreamScript refused;
  refused.end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not now");
  srv.SetStream("Subscribe", "d/c", refused);
  auto cli = Connect(srv.url());
  auto w = cli->Watch(EvtAny, "d", "c");
  ASSERT_TRUE(w.ok());
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(srv.Requests("Subscribe").size(), 3u);  // at 0, 1 and 2 seconds
  // Close ends the pause at once.
  const auto start = Clock::now();
  ASSERT_FALSE(cli->Close());
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(WatcherWire, UnreachableServer) {
  std::string url;
  {
    FakeServer gone;  // a port that nobody listens on any more
    url = gone.url();
  }
  auto cli = Connect(url);
  auto w = cli->Watch(EvtAny, "d", "c");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->subID.size(), 27u);
  EXPECT_FALSE(w->notifications->PopFor(100ms));
  const auto start = Clock::now();
  cli.reset();  // destroying the client joins the watcher's task
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(WatcherWire, WatchAfterCloseEndsWithoutSubscribing) {
  FakeServer srv;
  auto cli = Connect(srv.url());
  ASSERT_FALSE(cli->Close());
  ASSERT_FALSE(cli->Close());  // harmless
  auto w = cli->Watch(EvtAny, "d", "c");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->subID.size(), 27u);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(srv.Requests("Subscribe").empty());
  EXPECT_FALSE(cli->Unwatch(w->subID));  // still in the table
}

TEST(WatcherWire, NewWatcherEndsWithItsContextAndIsNotRegistered) {
  FakeServer srv;
  auto cli = Connect(srv.url());
  auto [ctx, cancel] = util::Context::WithCancel(util::Context::Background());
  auto w = client::NewWatcher(ctx, cli, EvtAny, "d", "c");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->notChan, w->watcher->NotChan());
  ASSERT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 1; }));
  EXPECT_EQ(cli->Unwatch(w->subID).message(), "watcher not found");
  cancel();
  EXPECT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 0; }));
  w->watcher->Stop();
  w->watcher->Stop();  // a second Stop is harmless
  EXPECT_EQ(srv.Requests("Subscribe").size(), 1u);
}

TEST(WatcherWire, StoppedWatcherOutlivesItsClient) {
  FakeServer srv;
  auto cli = Connect(srv.url());
  auto w = client::NewWatcher(util::Context::Background(), cli, EvtAny, "d", "c");
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 1; }));
  cli.reset();  // stops and joins the task; the watcher object stays usable
  EXPECT_TRUE(Eventually([&] { return srv.OpenSubscriptions() == 0; }));
  w->watcher->Stop();
  EXPECT_FALSE(w->notChan->TryPop());
}

}  // namespace
}  // namespace quarndb
