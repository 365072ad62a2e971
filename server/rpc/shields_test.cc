// The shields on their own: which locks conflict, who may release them, and how a waiting
// request ends.
#include "server/rpc/shields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quarndb::server {
namespace {

using namespace std::chrono_literals;
using Clock = Shields::Clock;
using Names = std::vector<std::string>;

// Asks for the locks and gives up at once when they are not free.
util::Result<std::string> TryAcquire(Shields& s, const Names& ex, const Names& sh,
                                     const std::string& db = "d", const std::string& cli = "c1") {
  return s.Acquire(cli, db, ex, sh, Clock::now(), false, {});
}

TEST(Shields, WhichLocksConflict) {
  struct Case {
    const char* name;
    Names held_ex, held_sh, ex, sh;
    std::string db;
    bool granted;
  };
  const Case kCases[] = {
      {"shared with shared", {}, {"users"}, {}, {"users"}, "d", true},
      {"shared over exclusive", {"users"}, {}, {}, {"users"}, "d", false},
      {"exclusive over shared", {}, {"users"}, {"users"}, {}, "d", false},
      {"exclusive over exclusive", {"users"}, {}, {"users"}, {}, "d", false},
      {"another name", {"users"}, {}, {"users_a1"}, {}, "d", true},
      {"the same name in another database", {"users"}, {}, {"users"}, {}, "other", true},
      {"one name of several taken", {"users"}, {}, {"jobs", "users"}, {}, "d", false},
      {"a name asked both ways is exclusive", {}, {"users"}, {"users"}, {"users"}, "d", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Shields s;
    util::Result<std::string> held = TryAcquire(s, c.held_ex, c.held_sh);
    ASSERT_TRUE(held.ok()) << held.error().message();
    util::Result<std::string> next = TryAcquire(s, c.ex, c.sh, c.db, "c2");
    EXPECT_EQ(next.ok(), c.granted);
    if (!next.ok()) {
      EXPECT_EQ(util::StatusCode(next.error()), util::kDeadlineExceeded);
    }
  }
}

TEST(Shields, ReleaseFreesTheLocksAndWakesAWaiter) {
  Shields s;
  util::Result<std::string> a = TryAcquire(s, {"users"}, {});
  ASSERT_TRUE(a.ok());
  auto waiter = std::async(std::launch::async, [&] {
    return s.Acquire("c2", "d", {}, {"users"}, Clock::now() + 10s, false, {});
  });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);  // still held
  // Only the client that took the shield may release it; unknown shields release nothing.
  EXPECT_EQ(util::StatusCode(s.Release("c2", *a)), util::kPermissionDenied);
  EXPECT_FALSE(s.Release("c1", "never-granted"));
  EXPECT_FALSE(s.Release("c1", *a));
  util::Result<std::string> b = waiter.get();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(*b, *a);
  EXPECT_FALSE(s.Release("c1", *a));  // released twice: still no error

  // The shared lock that b holds keeps a writer out until b is released too.
  EXPECT_FALSE(TryAcquire(s, {"users"}, {}).ok());
  EXPECT_FALSE(s.Release("c2", *b));
  EXPECT_TRUE(TryAcquire(s, {"users"}, {}).ok());
}

// Locks freed after the waiting call has ended go to nobody: the call's shield would never be
// released, and every later request for the same names would wait for its lease to run out.
TEST(Shields, LocksFreedAfterTheCallEndedAreNotGranted) {
  Shields s;
  util::Result<std::string> a = TryAcquire(s, {"users"}, {});
  ASSERT_TRUE(a.ok());
  std::atomic<bool> ended{false};
  auto waiter = std::async(std::launch::async, [&] {
    return s.Acquire("c2", "d", {"users"}, {}, Clock::now() + 10s, false,
                     [&] { return ended.load(); });
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ended = true;  // the call ends, and just after that the holder lets go
  EXPECT_FALSE(s.Release("c1", *a));
  util::Result<std::string> b = waiter.get();
  EXPECT_EQ(util::StatusCode(b.ok() ? util::Error() : b.error()), util::kCancelled);
  EXPECT_TRUE(TryAcquire(s, {"users"}, {}).ok());  // nobody holds the locks
}

TEST(Shields, AWaitEndsAtItsDeadlineCancellationOrShutdown) {
  Shields s;
  ASSERT_TRUE(TryAcquire(s, {"users"}, {}).ok());
  const auto start = Clock::now();
  util::Result<std::string> late =
      s.Acquire("c2", "d", {"users"}, {}, Clock::now() + 150ms, false, {});
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(util::StatusCode(late.error()), util::kDeadlineExceeded);
  // The server's own cap on waiting is reported as ABORTED.
  util::Result<std::string> capped =
      s.Acquire("c2", "d", {"users"}, {}, Clock::now() + 50ms, true, {});
  EXPECT_EQ(util::StatusCode(capped.error()), util::kAborted);
  util::Result<std::string> gone =
      s.Acquire("c2", "d", {"users"}, {}, Clock::now() + 10s, false, [] { return true; });
  EXPECT_EQ(util::StatusCode(gone.error()), util::kCancelled);

  auto waiter = std::async(std::launch::async, [&] {
    return s.Acquire("c2", "d", {"users"}, {}, Clock::now() + 10s, false, {});
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  s.Shutdown();
  EXPECT_EQ(util::StatusCode(waiter.get().error()), util::kCancelled);
  EXPECT_EQ(util::StatusCode(TryAcquire(s, {"free"}, {}).error()), util::kCancelled);
}

TEST(Shields, LeasesExpireOnlyWhenOld) {
  Shields s;
  ASSERT_TRUE(TryAcquire(s, {"users"}, {"jobs"}).ok());
  EXPECT_TRUE(s.ExpireLeases(1h).empty());
  EXPECT_FALSE(TryAcquire(s, {"users"}, {}, "d", "c2").ok());
  std::vector<std::string> expired = s.ExpireLeases(1h, Clock::now() + 2h);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0], "shield of database d (1 exclusive, 1 shared locks)");
  EXPECT_TRUE(TryAcquire(s, {"users", "jobs"}, {}, "d", "c2").ok());
}

}  // namespace
}  // namespace quarndb::server

namespace quarndb::server {
namespace {

// What the console shows: each shield's database, client and lock names, oldest first, and
// nothing once released.
TEST(Shields, ListShowsHeldLocksOldestFirst) {
  Shields s;
  util::Result<std::string> first = TryAcquire(s, {"users", "users_a1"}, {"jobs"}, "d", "c1");
  ASSERT_TRUE(first.ok());
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(TryAcquire(s, {}, {"jobs"}, "other", "c2").ok());
  std::vector<Shields::Info> held = s.List();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].db, "d");
  EXPECT_EQ(held[0].owner, "c1");
  EXPECT_EQ(held[0].exclusive, (Names{"users", "users_a1"}));
  EXPECT_EQ(held[0].shared, Names{"jobs"});
  EXPECT_GE(held[0].held, held[1].held);
  EXPECT_EQ(held[1].db, "other");
  ASSERT_FALSE(s.Release("c1", *first));
  ASSERT_EQ(s.List().size(), 1u);
  EXPECT_EQ(s.List()[0].owner, "c2");
}

}  // namespace
}  // namespace quarndb::server
