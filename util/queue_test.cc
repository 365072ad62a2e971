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

// Close wakes every reader at once: each gets what is still queued, then nothing, without
// waiting out its time; writers fail from then on.
TEST(Queue, CloseWakesEveryReader) {
  Queue<int> q(4);
  ASSERT_TRUE(q.Push(1));
  std::optional<int> first, second, third;
  std::thread a([&] {
    first = q.Pop();
    second = q.Pop();
  });
  std::thread b([&] { third = q.PopFor(std::chrono::hours(1)); });
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  q.Close();
  a.join();
  b.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Whichever reader came first got the one item; every other wait ended with nothing.
  int got = 0;
  for (const std::optional<int>& r : {first, second, third}) {
    if (r) {
      EXPECT_EQ(*r, 1);
    }
    got += r.has_value();
  }
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(q.closed());
  EXPECT_FALSE(q.Push(2));
  EXPECT_FALSE(q.Pop());
  EXPECT_FALSE(q.TryPop());
}

}  // namespace
}  // namespace quarndb::util
