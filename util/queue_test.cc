#include <gtest/gtest.h>

#include <thread>

#include <quarndb/util/queue.h>

namespace quarndb::util {
namespace {

using namespace std::chrono_literals;

TEST(Queue, AbortPushReleasesAWaitingWriterAndKeepsTheItems) {
  Queue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  bool pushed = true;
  std::thread writer([&] { pushed = q.Push(3); });  // waits: the queue is full
  std::this_thread::sleep_for(20ms);
  q.AbortPush();
  writer.join();
  EXPECT_FALSE(pushed);
  EXPECT_FALSE(q.Push(4));  // later pushes fail at once
  EXPECT_EQ(q.Pop(), 1);    // what was queued stays readable
  EXPECT_EQ(q.TryPop(), std::optional<int>(2));
  EXPECT_FALSE(q.PopFor(10ms));
}

}  // namespace
}  // namespace quarndb::util
