#include "emitter/least_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quorvex::emitter {
namespace {

TEST(LeastBytesTest, GivesEachMessageToThePartitionWithFewestBytes) {
  struct Step {
    std::int32_t partitions;
    std::size_t bytes;
    std::int32_t want;
  };
  // One topic's history: equal messages go round, a big one holds its partition
  // back until the others catch up, a new partition is filled first, ties go to
  // the lower partition, and a count that briefly shrinks keeps the others'.
  const std::vector<Step> steps{
      {3, 10, 0}, {3, 10, 1}, {3, 10, 2}, {3, 10, 0},  // 20 10 10
      {3, 100, 1},                                     // 20 110 10
      {3, 10, 2}, {3, 10, 0}, {3, 10, 2},              // 30 110 30
      {3, 50, 0},                                      // 80 110 30
      {4, 10, 3}, {4, 10, 3}, {4, 10, 3},              // grew: 80 110 30 30
      {4, 10, 2},                                      // tie: the lower
      {1, 10, 0},                                      // 90 (110 40 30 kept)
      {4, 10, 3},                                      // 90 110 40 40
      {4, 0, 2},                                       // an empty message still goes somewhere
  };
  LeastBytes lb;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    lb.Resize(steps[i].partitions);
    EXPECT_EQ(lb.Choose(steps[i].bytes), steps[i].want);
  }
  EXPECT_EQ(std::vector<std::uint64_t>(lb.Bytes().begin(), lb.Bytes().end()),
            (std::vector<std::uint64_t>{90, 110, 40, 40}));
}

// The heap makes the choice a scan of every count makes, over many partitions,
// message sizes from a few bytes to far more than the rest together, and counts
// that change on the way.
TEST(LeastBytesTest, ChoosesAsAScanOfEveryCountDoes) {
  LeastBytes lb;
  std::vector<std::uint64_t> counts(200, 0);
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::int32_t partitions = 64;
  for (int i = 0; i < 200000; ++i) {
    if (i % 20000 == 19999) partitions = static_cast<std::int32_t>(1 + next() % 200);
    const std::size_t bytes = next() % 8 == 0 ? next() % 100000 : 150 + next() % 120;
    lb.Resize(partitions);
    const std::int32_t want = ChooseGeneral(counts, partitions, bytes);
    ASSERT_EQ(lb.Choose(bytes), want) << "message " << i << " of " << bytes << " bytes, " << partitions
                                      << " partitions";
  }
}

}  // namespace
}  // namespace quorvex::emitter
