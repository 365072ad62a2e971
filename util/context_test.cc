/*
 * Checks how cancellation and deadlines pass from a parent context to its child: a cancel runs the
 * hooks of both once, and an expired deadline makes a context done without making it cancelled.
 */
#include <gtest/gtest.h>

#include <quarndb/util/context.h>

namespace quarndb::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelRunsHooksOnceAndReachesChildren) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithDeadline(parent, Context::Clock::now() + 1h);
  int parentHooks = 0, childHooks = 0, removed = 0;
  parent->AddHook([&] { ++parentHooks; });
  child->AddHook([&] { ++childHooks; });
  uint64_t id = child->AddHook([&] { ++removed; });
  child->RemoveHook(id);
  EXPECT_FALSE(child->Done());
  ASSERT_TRUE(child->Deadline());

  cancelParent();
  // Cancelling twice must be harmless; the hook counters below still read 1.
  cancelParent();
  EXPECT_TRUE(parent->Done());
  EXPECT_TRUE(child->Cancelled());
  EXPECT_EQ(parentHooks, 1);
  EXPECT_EQ(childHooks, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  child->AddHook([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(Context::Background()->Done());
}

TEST(Context, DeadlineEndsWithoutCancelling) {
  // A deadline one second in the past has already expired, so the test needs no waiting.
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx->Done());
  EXPECT_FALSE(ctx->Cancelled());
  // The earlier of the parent's and the child's deadline applies.
  auto [child, c2] = Context::WithDeadline(ctx, Context::Clock::now() + 1h);
  EXPECT_TRUE(child->Done());
}

}  // namespace
}  // namespace quarndb::util
