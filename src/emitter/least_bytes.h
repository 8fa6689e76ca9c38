// LeastBytes: the partition choice of the producer. Each message goes to the
// partition of its topic that this producer has so far given the fewest bytes
// (the lowest such partition on a tie); keys play no part. The bytes of a message
// are its key and value lengths.
//
// Every message passes here, from every producing thread: the counts are atomic
// and each thread remembers the counts of the topic it used last, so a message
// takes no lock. Threads choosing at the same moment may pick the same partition:
// the bytes per partition then differ by at most one message per thread.
//
// Topic names come from the records, so the counts are bounded: past kMaxTopics
// distinct topics every count starts again from zero.
//
// Thread-safety: Choose may be called from any thread (librdkafka calls it from
// the producing threads and from its own).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"
#include "platform/string_map.h"

namespace quorvex::emitter {

class LeastBytes {
 public:
  static constexpr std::size_t kMaxTopics = 4096;

  LeastBytes();
  LeastBytes(const LeastBytes&) = delete;
  LeastBytes& operator=(const LeastBytes&) = delete;

  // The partition in [0, partitions) for a message of `bytes` bytes to topic,
  // which is then counted against it. REQUIRES: partitions > 0.
  std::int32_t Choose(std::string_view topic, std::int32_t partitions, std::size_t bytes);

 private:
  // Bytes given to each partition of one topic.
  struct Counts {
    explicit Counts(std::size_t partitions) : bytes(partitions) {}
    std::vector<std::atomic<std::uint64_t>> bytes;
  };
  // The topic's counts with room for at least `partitions`; grown (the counts
  // kept) when the topic gained partitions.
  std::shared_ptr<Counts> countsOf(std::string_view topic, std::size_t partitions);

  // Tells this producer's counts from those of another (or of an earlier one at
  // the same address) in a thread's memory of its last topic.
  const std::uint64_t id_;
  platform::Mutex mu_;
  platform::StringMap<std::shared_ptr<Counts>> topics_ GUARDED_BY(mu_);
};

}  // namespace quorvex::emitter
