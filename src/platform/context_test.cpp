/*
 * Checks how contexts end and what they pass down: cancellation flows from parent to child but not
 * back, an earlier deadline is inherited, and the nearest value wins. The deadline and
 * cross-thread cases run against the real clock.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvex::platform {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Background();
  EXPECT_EQ(bg->Err(), nullptr);
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenThroughValues) {
  auto [parent, cancel] = WithCancel(Background());
  auto valued = WithValue(parent, 7, std::string("x"));
  // The value context has no cancel state of its own, so child links through it to parent's.
  auto [child, childCancel] = WithCancel(valued);
  int called = 0;
  auto sub = child->OnDone([&] { called++; });
  cancel();
  EXPECT_TRUE(Is(parent->Err(), Canceled()));
  EXPECT_TRUE(Is(valued->Err(), Canceled()));
  EXPECT_TRUE(Is(child->Err(), Canceled()));
  EXPECT_EQ(called, 1);
  cancel();  // idempotent
  // The child already ended through its parent, so its own cancel finds an error set and runs no
  // callback.
  childCancel();
  EXPECT_EQ(called, 1);
  // Registering on an ended context runs the callback at once.
  auto late = child->OnDone([&] { called++; });
  EXPECT_EQ(called, 2);
}

TEST(Context, ChildCancelLeavesParentLive) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, childCancel] = WithCancel(parent);
  childCancel();
  EXPECT_NE(child->Err(), nullptr);
  EXPECT_EQ(parent->Err(), nullptr);
  cancel();
}

TEST(Context, DeadlinePassesAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [later, cancelLater] = WithTimeout(ctx, 1h);
  EXPECT_EQ(later->Deadline(), ctx->Deadline());
  EXPECT_EQ(ctx->Err(), nullptr);
  // Returns after about 20 ms, not 5 s, since the wait is cut to the inherited deadline.
  EXPECT_TRUE(later->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), DeadlineExceeded()));
  cancel();  // a cancel after the deadline keeps the deadline error
  EXPECT_TRUE(Is(ctx->Err(), DeadlineExceeded()));
  cancelLater();
}

TEST(Context, ValuesShadowOuterValues) {
  auto a = WithValue(Background(), 1, std::string("outer"));
  auto b = WithValue(a, 1, std::string("inner"));
  auto c = WithValue(b, 2, 42);
  EXPECT_EQ(*ValueAs<std::string>(c, 1), "inner");
  EXPECT_EQ(*ValueAs<int>(c, 2), 42);
  EXPECT_EQ(ValueAs<std::string>(c, 2), nullptr);  // wrong type
  EXPECT_EQ(ValueAs<std::string>(a, 3), nullptr);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // Returns whichever thread gets ahead, because the wait checks for a recorded error under the
  // lock before it sleeps.
  ctx->Wait();
  EXPECT_NE(ctx->Err(), nullptr);
  t.join();
}

}  // namespace
}  // namespace quorvex::platform
