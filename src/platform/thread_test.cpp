#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvex::platform {
namespace {

TEST(StartThread, RunsTheBodyOnAThreadTheCallerJoins) {
  std::atomic<bool> ran{false};
  auto t = StartThread("a test", [&] { ran = true; });
  ASSERT_TRUE(t) << ErrorText(t.error());
  t->join();
  EXPECT_TRUE(ran);
}

// A refused start is an error naming the job, and no thread exists to join or to
// leak; starts after the refusals work again.
TEST(StartThread, ARefusedStartIsAnErrorValueNamingTheJob) {
  FailThreadStartsForTesting("heartbeat", 2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; i++) {
    auto refused = StartThread("heartbeat ticker", [&] { ran++; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(ErrorText(refused.error()),
              "unable to start a thread for heartbeat ticker: Resource temporarily unavailable");
    // Told apart from other errors, also behind a wrapping one.
    EXPECT_TRUE(IsThreadStartFailure(refused.error()));
    EXPECT_TRUE(IsThreadStartFailure(WrapError("starting: " + ErrorText(refused.error()), refused.error())));
  }
  auto other = StartThread("data sender", [&] { ran++; });  // another job is not refused
  auto again = StartThread("heartbeat ticker", [&] { ran++; });
  FailThreadStartsForTesting("", 0);
  ASSERT_TRUE(other && again);
  other->join();
  again->join();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(IsThreadStartFailure(NewError("unable to start a thread for x: y")));
  EXPECT_FALSE(IsThreadStartFailure(nullptr));
}

}  // namespace
}  // namespace quorvex::platform
