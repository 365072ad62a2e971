// The broker on its own: which notifications a subscription gets, and what becomes of its
// backlog when streams come and go.
#include "server/rpc/broker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quarndb::server {
namespace {

using namespace std::chrono_literals;
using End = Broker::End;

// The ids of what stream `a` can take now (waits at most a few milliseconds).
std::vector<std::string> Take(const Broker::Attachment& a, End* end_out = nullptr) {
  End end = End::kOpen;
  std::vector<std::string> ids;
  for (const ChangeEvent& e : a.sub->Next(a.gen, 5ms, end)) ids.push_back(e.id);
  if (end_out) *end_out = end;
  return ids;
}

const std::vector<ChangeEvent> kEvents = {{"d", "c", "s1", EvtStore},
                                          {"d", "c", "x1", EvtDelete},
                                          {"d", "other", "s2", EvtStore},
                                          {"e", "c", "s3", EvtStore},
                                          {"e", "other", "x2", EvtDelete}};

TEST(Broker, FiltersByDatabaseCollectionAndEvent) {
  struct Case {
    const char* name;
    std::string db, coll;
    int32_t event;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"everything", "", "", EvtAny, {"s1", "x1", "s2", "s3", "x2"}},
      {"one database", "d", "", EvtAny, {"s1", "x1", "s2"}},
      {"one collection in every database", "", "c", EvtAny, {"s1", "x1", "s3"}},
      {"one collection", "d", "c", EvtAny, {"s1", "x1"}},
      {"deletes only", "", "", EvtDelete, {"x1", "x2"}},
      {"stores of one collection", "e", "c", EvtStore, {"s3"}},
      {"an event code nothing sends", "", "", 7, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Broker b;
    Broker::Attachment a = *b.Attach("sub", c.db, c.coll, c.event);
    b.Publish(kEvents);
    EXPECT_EQ(Take(a), c.want);
  }
}

TEST(Broker, BacklogWaitsForTheNextStreamWithTheSameId) {
  std::vector<std::string> warnings;
  Broker b(Broker::Options{.grace = 1h, .max_queued = 100, .warn = [&](const std::string& w) {
                             warnings.push_back(w);
                           }});
  Broker::Attachment first = *b.Attach("sub", "", "", EvtAny);
  b.Publish({{"d", "c", "1", EvtStore}, {"d", "c", "2", EvtStore}});
  End end;
  std::vector<ChangeEvent> taken = first.sub->Next(first.gen, 5ms, end);
  ASSERT_EQ(taken.size(), 2u);
  // The stream wrote only the first; the second goes back to the front of the queue.
  b.Detach(first, {taken[1]});
  b.Publish({{"d", "c", "3", EvtStore}});
  EXPECT_EQ(b.GetStats().streams, 0u);
  EXPECT_EQ(b.GetStats().queued, 2u);
  Broker::Attachment second = *b.Attach("sub", "", "", EvtAny);
  EXPECT_EQ(Take(second), (std::vector<std::string>{"2", "3"}));

  // A third stream takes over: the second ends, and what it could not send is dropped with a
  // warning instead of being delivered twice.
  b.Publish({{"d", "c", "4", EvtStore}});
  Broker::Attachment third = *b.Attach("sub", "", "", EvtAny);
  End old_end;
  EXPECT_TRUE(Take(second, &old_end).empty());
  EXPECT_EQ(old_end, End::kReplaced);
  b.Detach(second, {{"d", "c", "lost", EvtStore}});
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("could not be sent"), std::string::npos) << warnings[0];
  EXPECT_EQ(Take(third), std::vector<std::string>{"4"});
}

TEST(Broker, FullQueueDropsTheOldestWithOneWarning) {
  std::vector<std::string> warnings;
  Broker b(Broker::Options{
      .grace = 1h, .max_queued = 3, .warn = [&](const std::string& w) { warnings.push_back(w); }});
  Broker::Attachment a = *b.Attach("sub", "", "", EvtAny);
  std::vector<ChangeEvent> five;
  for (int i = 1; i <= 5; ++i) five.push_back({"d", "c", std::to_string(i), EvtStore});
  b.Publish(five);
  EXPECT_EQ(Take(a), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(Broker, SubscriptionsEnd) {
  Broker b(Broker::Options{.grace = 1min, .max_queued = 100, .warn = {}});
  // Unsubscribe ends the stream and drops the backlog at once.
  Broker::Attachment a = *b.Attach("a", "", "", EvtAny);
  b.Publish({{"d", "c", "1", EvtStore}});
  EXPECT_TRUE(b.Unsubscribe("a"));
  EXPECT_FALSE(b.Unsubscribe("a"));
  End end;
  EXPECT_TRUE(Take(a, &end).empty());
  EXPECT_EQ(end, End::kUnsubscribed);

  // Without a stream a subscription lives through its grace period, and no longer.
  Broker::Attachment idle = *b.Attach("idle", "", "", EvtAny);
  b.Detach(idle, {});
  b.Expire(Broker::Clock::now() + 30s);
  EXPECT_EQ(b.GetStats().subscriptions, 1u);
  b.Expire(Broker::Clock::now() + 2min);
  EXPECT_EQ(b.GetStats().subscriptions, 0u);
  // An attached one never expires.
  Broker::Attachment busy = *b.Attach("busy", "", "", EvtAny);
  b.Expire(Broker::Clock::now() + 2min);
  EXPECT_EQ(b.GetStats().subscriptions, 1u);

  // Shutdown ends open streams, and later ones end at once.
  b.Shutdown();
  EXPECT_TRUE(Take(busy, &end).empty());
  EXPECT_EQ(end, End::kShutdown);
  EXPECT_TRUE(Take(*b.Attach("late", "", "", EvtAny), &end).empty());
  EXPECT_EQ(end, End::kShutdown);
}

TEST(Broker, SubscriptionsPerClientAndInAllCountThoseWithoutStream) {
  Broker b(Broker::Options{.grace = 1h, .max_per_client = 2, .max_total = 3, .warn = {}});
  // Two of client A, the streams gone: they still count until they expire.
  for (const char* id : {"a1", "a2"}) b.Detach(*b.Attach(id, "", "", EvtAny, "A"), {});
  util::Result<Broker::Attachment> refused = b.Attach("a3", "", "", EvtAny, "A");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(util::StatusCode(refused.error()), util::kResourceExhausted);
  // A stream for a subscription that exists is no new subscription.
  EXPECT_TRUE(b.Attach("a1", "", "", EvtAny, "A").ok());
  // Client B meets the limit in all.
  EXPECT_TRUE(b.Attach("b1", "", "", EvtAny, "B").ok());
  refused = b.Attach("b2", "", "", EvtAny, "B");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(util::StatusCode(refused.error()), util::kResourceExhausted);
  // Ending one makes room again.
  EXPECT_TRUE(b.Unsubscribe("a2"));
  EXPECT_TRUE(b.Attach("a3", "", "", EvtAny, "A").ok());
}

TEST(Broker, BacklogBytesAreBounded) {
  std::vector<std::string> warnings;
  const std::vector<ChangeEvent> one = {{"d", "c", std::string(100, 'x'), EvtStore}};
  Broker b(Broker::Options{.grace = 1h,
                           .max_queued_bytes = 4096,
                           .warn = [&](const std::string& w) { warnings.push_back(w); }});
  Broker::Attachment reader = *b.Attach("reader", "", "", EvtAny, "A");
  Broker::Attachment idle = *b.Attach("idle", "", "", EvtAny, "B");
  b.Detach(idle, {});
  // The reader keeps up; the idle one fills the backlog until it no longer fits and is ended.
  for (int i = 0; i < 100; ++i) {
    b.Publish(one);
    EXPECT_EQ(Take(reader).size(), 1u);
    EXPECT_LE(b.GetStats().queued_bytes, 4096u);
  }
  EXPECT_EQ(b.GetStats().subscriptions, 1u);
  ASSERT_EQ(warnings.size(), 1u) << testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("idle"), std::string::npos);
  // Its next stream starts a new subscription, with an empty backlog.
  Broker::Attachment again = *b.Attach("idle", "", "", EvtAny, "B");
  EXPECT_TRUE(Take(again).empty());

  // A stream whose subscription overflows ends with kOverflow.
  EXPECT_TRUE(b.Unsubscribe("reader"));
  EXPECT_TRUE(b.Unsubscribe("idle"));
  Broker::Attachment slow = *b.Attach("slow", "", "", EvtAny, "C");
  for (int i = 0; i < 100; ++i) b.Publish(one);
  End end = End::kOpen;
  for (int i = 0; i < 10 && end == End::kOpen; ++i) Take(slow, &end);
  EXPECT_EQ(end, End::kOverflow);
  EXPECT_LE(b.GetStats().queued_bytes, 4096u);
}

}  // namespace
}  // namespace quarndb::server

namespace quarndb::server {
namespace {

// What the console shows: each subscription's client, filter, stream and backlog.
TEST(Broker, ListShowsFiltersStreamsAndBacklogs) {
  Broker b(Broker::Options{.grace = 1h, .warn = {}});
  Broker::Attachment a = *b.Attach("s1", "d", "c", EvtStore, "cli-a");
  ASSERT_TRUE(b.Attach("s2", "", "", EvtAny, "cli-b").ok());
  b.Publish(kEvents);
  b.Detach(a, {});
  std::vector<Broker::SubInfo> subs = b.List();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].client, "cli-a");
  EXPECT_EQ(subs[0].db, "d");
  EXPECT_EQ(subs[0].coll, "c");
  EXPECT_EQ(subs[0].event, EvtStore);
  EXPECT_FALSE(subs[0].attached);
  EXPECT_EQ(subs[0].queued, 1u);
  EXPECT_GT(subs[0].queued_bytes, 0u);
  EXPECT_TRUE(subs[1].attached);
  EXPECT_EQ(subs[1].queued, kEvents.size());
  ASSERT_TRUE(b.Unsubscribe("s1"));
  EXPECT_EQ(b.List().size(), 1u);
}

}  // namespace
}  // namespace quarndb::server
