// Shields against a scripted server: lock names, deadlines, refusals and the release loop.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "tests/fakeserver.h"
#include <quarndb/client/client.h>

namespace quarndb {
namespace {

using testing::FakeServer;
using namespace std::chrono_literals;

// Log lines the client hands to its logger.
struct Lines {
  // A release may log from another thread than the one reading, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> got;
  // The returned function keeps a pointer to this object. Declare the Lines before the client and
  // the unlock function that log through it, so that it outlives them.
  client::LogFunc Func() {
    return [this](std::string_view l) {
      std::scoped_lock lock(mu);
      got.emplace_back(l);
    };
  }
  std::vector<std::string> Get() {
    std::scoped_lock lock(mu);
    return got;
  }
};

// The 10 min default for `retryLimit` is far longer than a test runs, so a release that keeps
// failing ends by Close unless a test passes a shorter limit. Without `lines` no logger is set.
std::shared_ptr<client::Client> ShieldClient(const FakeServer& srv, Lines* lines = nullptr,
                                             std::chrono::nanoseconds retryLimit = 10min) {
  std::vector<client::ClientOption> opts{
      client::ClientOptionsFromURL(srv.url()), client::WithTimeout(10s),
      [retryLimit](client::ClientRecord& r) { r.unlockRetryLimit = retryLimit; }};
  if (lines) opts.push_back(client::WithLogger(lines->Func()));
  auto c = client::NewClient(opts);
  EXPECT_TRUE(c.ok());
  return *c;
}

// Copies the field in order and with duplicates, so a comparison also catches reordered or merged
// names.
std::vector<std::string> Names(const google::protobuf::RepeatedPtrField<std::string>& f) {
  return {f.begin(), f.end()};
}

// Each case fills a builder, locks once and compares the single request the server recorded. A
// document's name is its collection and id joined by an underscore: DocExclusive("users", "a1") is
// sent as users_a1, while an empty collection name is sent as an empty text.
TEST(ShieldWire, LockRequests) {
  struct Case {
    std::string name;
    std::function<void(Shield&)> build;
    std::vector<std::string> exclusive, shared;
    std::optional<std::chrono::seconds> deadline;  // none: the request carries no deadline
  };
  const std::vector<Case> cases = {
      {"names",
       [](Shield& s) { s.DocExclusive("users", "a1").CollShared("logs").CollExclusive(""); },
       {"users_a1", ""},
       {"logs"},
       std::nullopt},
      {"repeated and in both lists",
       [](Shield& s) {
         // Nothing is merged or checked for conflicts: x goes out twice as exclusive and once as
         // shared. The empty document id still adds the separator, so x_ stays distinct from the
         // collection x.
         s.CollExclusive("x").CollExclusive("x").DocShared("x", "").CollShared("x");
       },
       {"x", "x"},
       {"x_", "x"},
       std::nullopt},
      {"collection names escaped, so they never read as a document's",
       [](Shield& s) {
         // Only the collection part is escaped, the document id is not: "a_b" with "c_d" gives
         // a\_b_c_d, where the first bare underscore is the separator. The collection users_a1 is
         // sent as users\_a1 and so differs from document a1 of users.
         s.CollExclusive("users_a1").DocExclusive("a_b", "c_d").DocShared("back\\slash", "x");
       },
       {"users\\_a1", "a\\_b_c_d"},
       {"back\\\\slash_x"},
       std::nullopt},
      {"empty builder", [](Shield&) {}, {}, {}, std::nullopt},
      {"own time-out", [](Shield& s) { s.CollShared("c").WithTimeout(3s); }, {}, {"c"}, 3s},
      {"zero time-out", [](Shield& s) { s.WithTimeout(0s); }, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the count of Shield requests at exactly one.
    FakeServer srv;
    auto cli = ShieldClient(srv);  // the client's 10 s time-out is not handed on
    auto shield = cli->DB("db1")->Shield();
    c.build(*shield);
    auto unlock = shield->Lock();
    ASSERT_TRUE(unlock.ok()) << unlock.error().message();
    auto reqs = srv.Requests("Shield");
    ASSERT_EQ(reqs.size(), 1u);
    const auto& req = static_cast<const ShieldReq&>(*reqs[0].request);
    EXPECT_EQ(req.cliid(), cli->ID());
    EXPECT_EQ(req.db(), "db1");
    EXPECT_EQ(Names(req.exclusive()), c.exclusive);
    EXPECT_EQ(Names(req.shared()), c.shared);
    if (c.deadline) {
      ASSERT_TRUE(reqs[0].deadline);
      // The recorded deadline is compared as time left. For 3 s anything above 2 s and up to 3.2 s
      // passes, which leaves room for a slow call.
      EXPECT_GT(*reqs[0].deadline, *c.deadline - 1s);
      EXPECT_LE(*reqs[0].deadline, *c.deadline + 200ms);
    } else {
      EXPECT_FALSE(reqs[0].deadline);
    }
  }
}

TEST(ShieldWire, RefusedLockGivesTheStatusAndNoFunction) {
  FakeServer srv;
  srv.SetStatus("Shield", grpc::Status(grpc::StatusCode::ABORTED, "held elsewhere"));
  auto unlock = ShieldClient(srv)->DB("d")->Shield()->CollExclusive("c").Lock();
  ASSERT_FALSE(unlock.ok());
  EXPECT_EQ(util::StatusCode(unlock.error()), util::kAborted);
  EXPECT_EQ(unlock.error().message(), "rpc error: code = Aborted desc = held elsewhere");
  // No lock was granted, so there is nothing to give back.
  EXPECT_TRUE(srv.Requests("Unshield").empty());
}

TEST(ShieldWire, UnlockSendsTheShieldIdWithoutDeadlineEachTime) {
  FakeServer srv;
  ShieldRes granted;
  granted.set_shieldid("s-42");
  srv.SetReply("Shield", granted);
  auto cli = ShieldClient(srv);
  auto shield = cli->DB("d")->Shield();
  // The 3 s bound the Lock call only; the releases below must carry no deadline.
  auto unlock = shield->WithTimeout(3s).CollExclusive("c").Lock();
  ASSERT_TRUE(unlock.ok());
  shield.reset();  // the function does not depend on the builder
  (*unlock)();
  (*unlock)();
  auto reqs = srv.Requests("Unshield");
  // The function is not used up by its first call: each call sends a release of its own.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    const auto& req = static_cast<const UnshieldReq&>(*r.request);
    EXPECT_EQ(req.shieldid(), "s-42");
    EXPECT_EQ(req.cliid(), cli->ID());
    EXPECT_FALSE(r.deadline);
  }

  // A reply without shieldId: the release carries none either.
  srv.SetReply("Shield", ShieldRes());
  auto bare = cli->DB("d")->Shield()->Lock();
  ASSERT_TRUE(bare.ok());
  (*bare)();
  reqs = srv.Requests("Unshield");
  // The server's record keeps the two earlier releases, so this one is at index 2.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(static_cast<const UnshieldReq&>(*reqs[2].request).shieldid(), "");
}

TEST(ShieldWire, FailedReleasesAreRetriedEvery100ms) {
  FakeServer srv;
  // Three failures and then a success make four attempts with three pauses of 100 ms between them,
  // hence the 300 ms and the count of 4 below.
  srv.FailNext("Unshield", grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy"), 3);
  Lines lines;
  auto unlock = ShieldClient(srv, &lines)->DB("d")->Shield()->Lock();
  ASSERT_TRUE(unlock.ok());
  const auto start = std::chrono::steady_clock::now();
  (*unlock)();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(srv.Requests("Unshield").size(), 4u);
  EXPECT_TRUE(lines.Get().empty());  // it succeeded in the end: nothing to say
}

TEST(ShieldWire, ReleaseGivesUpWhenClosedOrAfterTheRetryLimit) {
  // This status is retried just as UNAVAILABLE is, so in both blocks the loop ends only through
  // Close or the limit.
  const grpc::Status refused(grpc::StatusCode::FAILED_PRECONDITION, "no");
  {
    SCOPED_TRACE("closed");
    FakeServer srv;
    srv.SetStatus("Unshield", refused);
    Lines lines;
    auto cli = ShieldClient(srv, &lines);
    auto unlock = cli->DB("d")->Shield()->Lock();
    ASSERT_TRUE(unlock.ok());
    // The unlock function blocks while it retries, so it needs its own thread for Close to be
    // called meanwhile.
    std::thread t([&] { (*unlock)(); });
    // Wait for a few refused attempts (polling: sanitizer builds on a busy machine are slow).
    for (int i = 0; i < 200 && srv.Requests("Unshield").size() < 3; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_FALSE(cli->Close());
    t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 1s);
    EXPECT_GE(srv.Requests("Unshield").size(), 3u);
    auto got = lines.Get();
    // The refused attempts are not logged one by one: a single line at the end gives the reason
    // for stopping and the last error.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("the client was closed"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("desc = no"), std::string::npos) << got[0];

    // After Close one attempt is still sent, and no retry.
    const size_t before = srv.Requests("Unshield").size();
    (*unlock)();
    EXPECT_EQ(srv.Requests("Unshield").size(), before + 1);
  }
  {
    SCOPED_TRACE("retry limit");
    FakeServer srv;
    srv.SetStatus("Unshield", refused);
    Lines lines;
    // With 100 ms between attempts, 250 ms leaves room for about three. The test asks for two, so
    // a slow machine passes as well.
    auto unlock = ShieldClient(srv, &lines, 250ms)->DB("d")->Shield()->Lock();
    ASSERT_TRUE(unlock.ok());
    (*unlock)();
    EXPECT_GE(srv.Requests("Unshield").size(), 2u);
    auto got = lines.Get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("giving up"), std::string::npos) << got[0];
  }
}

}  // namespace
}  // namespace quarndb
