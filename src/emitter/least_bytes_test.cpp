#include "emitter/least_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace quorvex::emitter {
namespace {

TEST(LeastBytesTest, GivesEachMessageToThePartitionWithFewestBytes) {
  struct Step {
    std::string topic;
    std::int32_t partitions;
    std::size_t bytes;
    std::int32_t want;
  };
  // One producer's history: equal messages go round, a big one holds its
  // partition back until the others catch up, topics count separately, and a
  // new partition is filled first.
  const std::vector<Step> steps{
      {"a", 3, 10, 0}, {"a", 3, 10, 1}, {"a", 3, 10, 2}, {"a", 3, 10, 0},  // a: 20 10 10
      {"a", 3, 100, 1},                                                    // a: 20 110 10
      {"a", 3, 10, 2}, {"a", 3, 10, 0}, {"a", 3, 10, 2},                   // a: 30 110 30
      {"b", 2, 5, 0},  {"b", 2, 5, 1},                                     // b counts alone
      {"a", 3, 50, 0},                                                     // a: 80 110 30
      {"a", 4, 10, 3}, {"a", 4, 10, 3}, {"a", 4, 10, 3},                   // a grew: 80 110 30 30
      {"a", 4, 10, 2},                                                     // a tie goes to the lower
  };
  LeastBytes lb;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i << " topic " << s.topic);
    EXPECT_EQ(lb.Choose(s.topic, s.partitions, s.bytes), s.want);
  }
}

TEST(LeastBytesTest, StaysWithinFewerPartitionsThanItCounted) {
  LeastBytes lb;
  EXPECT_EQ(lb.Choose("t", 3, 10), 0);
  EXPECT_EQ(lb.Choose("t", 3, 10), 1);
  // Metadata briefly shows one partition: partition 2 (the emptiest) is not valid.
  EXPECT_EQ(lb.Choose("t", 1, 10), 0);
  EXPECT_EQ(lb.Choose("t", 3, 10), 2);
}

TEST(LeastBytesTest, ForgetsCountsRatherThanGrowWithoutBound) {
  LeastBytes lb;
  EXPECT_EQ(lb.Choose("first", 2, 100), 0);
  for (std::size_t i = 1; i < LeastBytes::kMaxTopics; ++i) lb.Choose("t" + std::to_string(i), 2, 1);
  // The next new topic starts a fresh count, so "first" starts over at partition 0.
  EXPECT_EQ(lb.Choose("one-too-many", 2, 1), 0);
  EXPECT_EQ(lb.Choose("first", 2, 1), 0);
}

// Threads choosing at once may pick the same partition: all of them together
// stay within one message per thread of each other, however the sizes vary.
TEST(LeastBytesTest, ThreadsTogetherStayBalanced) {
  constexpr int kThreads = 4, kPartitions = 5;
  constexpr std::size_t kLargest = 300;
  LeastBytes lb;
  std::array<std::atomic<std::uint64_t>, kPartitions> total{};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < 20000; ++i) {
          const std::size_t bytes = 20 + (i * 7919 + static_cast<std::size_t>(t) * 104729) % (kLargest - 20);
          total[static_cast<std::size_t>(lb.Choose("t", kPartitions, bytes))] += bytes;
        }
      });
    }
  }
  std::vector<std::uint64_t> bytes(total.begin(), total.end());
  const auto [least, most] = std::minmax_element(bytes.begin(), bytes.end());
  EXPECT_LE(*most - *least, kThreads * kLargest) << testing::PrintToString(bytes);
}

TEST(LeastBytesTest, ProducersCountApart) {
  LeastBytes a, b;
  EXPECT_EQ(a.Choose("t", 2, 10), 0);
  EXPECT_EQ(b.Choose("t", 2, 10), 0);
  EXPECT_EQ(a.Choose("t", 2, 10), 1);
}

}  // namespace
}  // namespace quorvex::emitter
