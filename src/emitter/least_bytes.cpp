#include "emitter/least_bytes.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvex::emitter {
namespace {

// Producers a thread keeps counts for; the one used longest ago gives way (its
// counts start from zero should it come back). A service has one producer.
constexpr std::size_t kMaxProducers = 8;

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One producer's counts in one thread.
struct Counts {
  std::uint64_t owner = 0;
  // Bytes given to each partition, per topic; grows when a topic gains partitions.
  std::unordered_map<std::string, std::vector<std::uint64_t>, Hash, std::equal_to<>> topics;
  // The topic of the previous message, which is nearly always the next one's too.
  std::string last_topic;
  std::vector<std::uint64_t>* last = nullptr;

  std::vector<std::uint64_t>& of(std::string_view topic) {
    if (last && topic == last_topic) return *last;
    auto it = topics.find(topic);
    if (it == topics.end()) {
      if (topics.size() >= LeastBytes::kMaxTopics) topics.clear();
      it = topics.emplace(std::string(topic), std::vector<std::uint64_t>()).first;
    }
    last_topic.assign(topic);
    last = &it->second;  // map nodes stay put until the map is cleared
    return *last;
  }
};

// Most recently used first.
thread_local std::deque<Counts> t_counts;

Counts& countsOf(std::uint64_t owner) {
  if (!t_counts.empty() && t_counts.front().owner == owner) return t_counts.front();
  auto it = std::find_if(t_counts.begin(), t_counts.end(), [owner](const Counts& c) { return c.owner == owner; });
  Counts counts;
  if (it != t_counts.end()) {
    counts = std::move(*it);
    t_counts.erase(it);
  } else {
    counts.owner = owner;
    if (t_counts.size() >= kMaxProducers) t_counts.pop_back();
  }
  t_counts.push_front(std::move(counts));
  return t_counts.front();
}

std::atomic<std::uint64_t> next_id{1};

}  // namespace

LeastBytes::LeastBytes() : id_(next_id.fetch_add(1)) {}

std::int32_t LeastBytes::Choose(std::string_view topic, std::int32_t partitions, std::size_t bytes) {
  if (partitions <= 0) return 0;
  auto& counts = countsOf(id_).of(topic);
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
