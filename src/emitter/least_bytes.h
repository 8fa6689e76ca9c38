// LeastBytes: the partition choice of the producer for one topic. Each message
// goes to the partition this producer has so far given the fewest bytes, the
// lowest such partition on a tie; keys play no part. The bytes of a message are
// its key and value lengths.
//
// The partitions are kept in a binary min-heap ordered by (bytes, partition), so a
// choice costs O(log partitions) and is exactly the one a scan of every count
// would make (ChooseGeneral, the reference the tests and a fuzz target compare
// it with).
//
// Thread-safety: none; the writer's producing thread is its only user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvex::emitter {

class LeastBytes {
 public:
  // The partitions a choice is made among, [0, partitions). New partitions start
  // with no bytes, so they are chosen until they catch up. A smaller count (which
  // Kafka does not make, but metadata can briefly show) keeps the counts of the
  // partitions left out for when they come back. REQUIRES: partitions >= 0.
  void Resize(std::int32_t partitions);
  std::int32_t Partitions() const { return static_cast<std::int32_t>(heap_.size()); }

  // The partition for a message of `bytes` bytes, which is then counted against
  // it. REQUIRES: Partitions() > 0.
  std::int32_t Choose(std::size_t bytes);

  // Bytes given to each partition so far (those left out by a smaller count too).
  std::span<const std::uint64_t> Bytes() const { return bytes_; }

 private:
  bool before(std::int32_t a, std::int32_t b) const;
  void siftDown(std::size_t at);

  std::vector<std::uint64_t> bytes_;  // by partition
  std::vector<std::int32_t> heap_;    // the partitions [0, Partitions())
};

// The same choice by a scan of every count: the lowest partition in
// [0, partitions) among those with the fewest bytes, counted against it.
// REQUIRES: 0 < partitions <= bytes.size().
std::int32_t ChooseGeneral(std::span<std::uint64_t> bytes, std::int32_t partitions, std::size_t message_bytes);

}  // namespace quorvex::emitter
