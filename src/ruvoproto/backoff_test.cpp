#include "ruvoproto/backoff.h"

#include <gtest/gtest.h>

namespace quorvex::ruvoproto {
namespace {

using namespace std::chrono_literals;

// A random source that yields k (0..8191) in the bits the back-off uses.
std::function<std::uint64_t()> fixedK(std::uint64_t k) {
  return [k] { return k << 32; };
}

TEST(Backoff, DelayGrowsBySixteenthsToJustAboveOneSecond) {
  Backoff b(fixedK(8191));  // jitter -4.095 s: every sleep is cut to zero
  EXPECT_EQ(b.Next(false), 0ns);
  EXPECT_EQ(b.Delay(), 17ms);
  b.Next(false);
  EXPECT_EQ(b.Delay(), 18062500ns);
  int additions = 2;
  while (b.Delay() < 1s) {
    EXPECT_EQ(b.Next(false), 0ns);
    additions++;
  }
  EXPECT_EQ(additions, 69);
  EXPECT_EQ(b.Delay(), 1049099261ns);
  b.Next(false);
  EXPECT_EQ(b.Delay(), 1049099261ns);  // tops out
}

TEST(Backoff, SleepIsDelayPlusJitter) {
  struct Case {
    std::uint64_t k;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0, 17ms + 4096ms},         {4096, 17ms}, {4096 + 17, 0ns}, {8191, 0ns},
      {8192 + 4000, 17ms + 96ms},  // reduced modulo 8192
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    Backoff b(fixedK(c.k));
    EXPECT_EQ(b.Next(false), 0ns);  // the first failure only sets the delay
    EXPECT_EQ(b.Next(false), c.want);
  }
}

TEST(Backoff, WorkingDataCycleStartsOver) {
  Backoff b(fixedK(4096));
  for (int i = 0; i < 10; i++) b.Next(false);
  EXPECT_GT(b.Delay(), 17ms);
  EXPECT_EQ(b.Next(true), 0ns);
  EXPECT_EQ(b.Delay(), 17ms);
  EXPECT_EQ(b.Next(false), 17ms);
}

}  // namespace
}  // namespace quorvex::ruvoproto
