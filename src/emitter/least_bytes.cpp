#include "emitter/least_bytes.h"

namespace quorvex::emitter {
namespace {

std::atomic<std::uint64_t> next_id{1};

}  // namespace

LeastBytes::LeastBytes() : id_(next_id.fetch_add(1)) {}

std::shared_ptr<LeastBytes::Counts> LeastBytes::countsOf(std::string_view topic, std::size_t partitions) {
  platform::MutexLock lock(mu_);
  auto it = topics_.find(topic);
  if (it == topics_.end()) {
    if (topics_.size() >= kMaxTopics) topics_.clear();
    it = topics_.emplace(std::string(topic), std::make_shared<Counts>(partitions)).first;
  } else if (it->second->bytes.size() < partitions) {
    // A topic that gained partitions: the new ones start empty and so are chosen
    // until they catch up. (One that lost some, which Kafka does not do but
    // metadata can briefly show, keeps its counts for when they come back.)
    auto grown = std::make_shared<Counts>(partitions);
    for (std::size_t i = 0; i < it->second->bytes.size(); ++i) grown->bytes[i].store(it->second->bytes[i].load());
    it->second = std::move(grown);
  }
  return it->second;
}

std::int32_t LeastBytes::Choose(std::string_view topic, std::int32_t partitions, std::size_t bytes) {
  if (partitions <= 0) return 0;
  const auto n = static_cast<std::size_t>(partitions);
  struct Last {
    std::uint64_t owner = 0;
    std::string topic;
    std::shared_ptr<Counts> counts;
  };
  // A thread sends nearly every message to the topic of its previous one.
  thread_local Last last;
  if (last.owner != id_ || last.topic != topic || last.counts->bytes.size() < n) {
    last.counts = countsOf(topic, n);
    last.owner = id_;
    last.topic.assign(topic);
  }
  auto& counts = last.counts->bytes;
  std::size_t best = 0;
  std::uint64_t least = counts[0].load(std::memory_order_relaxed);
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t b = counts[i].load(std::memory_order_relaxed);
    if (b < least) {
      least = b;
      best = i;
    }
  }
  counts[best].fetch_add(bytes, std::memory_order_relaxed);
  return static_cast<std::int32_t>(best);
}

}  // namespace quorvex::emitter
