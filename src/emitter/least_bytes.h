// LeastBytes: the partition choice of the producer. Each message goes to the
// partition of its topic that has so far been given the fewest bytes (the lowest
// such partition on a tie); keys play no part. The bytes of a message are its key
// and value lengths.
//
// The counts are kept per calling thread: every worker balances what it sends
// itself, so no lock or shared counter is touched per message, and since each
// thread's bytes per partition differ by at most one message, all of them
// together differ by at most one message per thread.
//
// Topic names come from the records, so the counts are bounded: past kMaxTopics
// distinct topics in one thread every count of that thread starts again from zero.
//
// Thread-safety: Choose may be called from any thread (librdkafka calls it from
// the producing threads and from its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvex::emitter {

class LeastBytes {
 public:
  static constexpr std::size_t kMaxTopics = 4096;

  LeastBytes();
  LeastBytes(const LeastBytes&) = delete;
  LeastBytes& operator=(const LeastBytes&) = delete;

  // The partition in [0, partitions) for a message of `bytes` bytes to topic,
  // which is then counted against it in the calling thread's counts.
  std::int32_t Choose(std::string_view topic, std::int32_t partitions, std::size_t bytes);

 private:
  // Tells this producer's counts from those of another (or of an earlier one at
  // the same address) in a thread's table.
  const std::uint64_t id_;
};

}  // namespace quorvex::emitter
