#include "emitter/least_bytes.h"

#include <algorithm>

namespace quorvex::emitter {

std::int32_t LeastBytes::Choose(std::string_view topic, std::int32_t partitions, std::size_t bytes) {
  if (partitions <= 0) return 0;
  platform::MutexLock lock(mu_);
  auto it = bytes_.find(topic);
  if (it == bytes_.end()) {
    if (bytes_.size() >= kMaxTopics) bytes_.clear();
    it = bytes_.emplace(std::string(topic), std::vector<std::uint64_t>()).first;
  }
  auto& counts = it->second;
  // A topic that gained partitions: the new ones start empty and so are chosen
  // until they catch up. One that lost some (it cannot in Kafka, but metadata can
  // be briefly wrong) keeps its counts for when they come back.
  if (counts.size() < static_cast<std::size_t>(partitions)) counts.resize(static_cast<std::size_t>(partitions), 0);
  const auto end = counts.begin() + partitions;
  const auto least = std::min_element(counts.begin(), end);
  *least += bytes;
  return static_cast<std::int32_t>(least - counts.begin());
}

}  // namespace quorvex::emitter
