// LeastBytes: the partition choice of the producer. Each message goes to the
// partition of its topic that this producer has so far given the fewest bytes
// (the lowest such partition on a tie); keys play no part. The bytes of a message
// are its key and value lengths.
//
// Topic names come from the records, so the counts are bounded: past kMaxTopics
// distinct topics every count starts again from zero.
//
// Thread-safety: Choose may be called from any thread (librdkafka calls it from
// the producing threads and from its own); one mutex guards the counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"

namespace quorvex::emitter {

class LeastBytes {
 public:
  static constexpr std::size_t kMaxTopics = 4096;

  // The partition in [0, partitions) for a message of `bytes` bytes to topic,
  // which is then counted against it. REQUIRES: partitions > 0.
  std::int32_t Choose(std::string_view topic, std::int32_t partitions, std::size_t bytes);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  platform::Mutex mu_;
  // Bytes given to each partition, per topic; grows when a topic gains partitions.
  std::unordered_map<std::string, std::vector<std::uint64_t>, Hash, std::equal_to<>> bytes_ GUARDED_BY(mu_);
};

}  // namespace quorvex::emitter
