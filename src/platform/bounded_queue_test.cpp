/*
 * Checks a bounded queue's order, capacity, closing and waiting, using a second thread where a
 * call has to block and a short sleep so that it normally blocks before the main thread releases
 * it.
 */
#include "platform/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvex::platform {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, FifoAndCapacity) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_EQ(*q.Pop(), 2);
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.Push(1);
  q.Close();
  // There is room for three more items, so this refusal comes from the close alone.
  EXPECT_FALSE(q.Push(2));
  EXPECT_EQ(*q.Pop(), 1);
  EXPECT_FALSE(q.Pop());
}

TEST(BoundedQueue, PushWaitsWhileFull) {
  BoundedQueue<int> q(1);
  q.Push(1);
  std::thread t([&] { EXPECT_TRUE(q.Push(2)); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*q.Pop(), 1);
  t.join();
  EXPECT_EQ(*q.Pop(), 2);
}

TEST(BoundedQueue, CloseWakesWaitingPop) {
  BoundedQueue<int> q(1);
  std::thread t([&] { EXPECT_FALSE(q.Pop()); });
  std::this_thread::sleep_for(10ms);
  q.Close();
  t.join();
}

TEST(BoundedQueue, PopEndsWithContext) {
  BoundedQueue<int> q(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = ctx] { EXPECT_FALSE(q.Pop(c)); });
  std::this_thread::sleep_for(10ms);
  cancel();
  t.join();
  auto [short_ctx, c2] = WithTimeout(Background(), 5ms);
  // A deadline fires no callback, so this wait ends by timing out at the deadline itself.
  EXPECT_FALSE(q.Pop(short_ctx));
  q.Push(5);
  EXPECT_FALSE(q.Push(6, short_ctx));  // full and the deadline has passed
  c2();
}

}  // namespace
}  // namespace quorvex::platform
