// Stats: the service's own statistics, a map from statistic name to Metric.
// A Metric is a counter ("L", unsigned 64-bit), a text ("s") or a log-linear
// histogram ("H"), stamped with the Unix second of its last change.
//
// JSONMetrics writes the stats document: one compact JSON object whose members are
// the names in ascending byte order, each {"_type":..,"_ts":..,"_value":..} with
// "_ts" left out when 0, a histogram's value being the base64 text of its binary
// form, strings escaped by platform::JsonWriter (HTML escaping on).
//
// A Counter is a handle on one counter entry for a hot path: its additions are
// atomic and take no lock, and they join the entry before anything reads,
// replaces or removes entries, so every reader sees the same counts and stamps
// as if each addition had gone through Add.
//
// Thread-safety: every operation may be called from any thread. One reader/writer
// lock guards the map: changes take it exclusively, Get and JSONMetrics shared.
// A histogram is recorded into only under the write lock and serialized only under
// the read lock. Values handed out by Get share the histogram with the map and are
// for reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "loglinear/histogram.h"
#include "platform/mutex.h"
#include "platform/string_map.h"

namespace quorvex::stats {

// What Get hands out: the counter, the text or the (shared) histogram.
using Value = std::variant<std::uint64_t, std::string, std::shared_ptr<const loglinear::Histogram>>;

struct Metric {
  std::uint64_t Timestamp = 0;  // "_ts": Unix seconds of the last change
  std::variant<std::uint64_t, std::string, std::shared_ptr<loglinear::Histogram>> Val;  // "_value"

  // "_type": "L", "s" or "H".
  std::string_view Type() const;
};

namespace detail {
struct PendingCount;
}

// Adds to one counter entry of a Stats. Meant for one thread's hot path (any
// thread may add, but handles shared by many threads share a cache line). A
// default-constructed Counter counts nothing.
class Counter {
 public:
  Counter() = default;
  void Add(std::uint64_t n);
  void Increment() { Add(1); }

 private:
  friend class Stats;
  explicit Counter(std::shared_ptr<detail::PendingCount> pending) : pending_(std::move(pending)) {}
  std::shared_ptr<detail::PendingCount> pending_;
};

class Stats {
 public:
  // A handle that adds to the counter entry name as Add does. The handle may
  // outlive the Stats; its additions are then lost.
  Counter NewCounter(std::string_view name);

  // The entry's value, or nothing when there is no entry.
  std::optional<Value> Get(std::string_view name) const;
  void Remove(std::string_view name);
  // Removes the entry when pred holds for its value, in one exclusive hold, so no
  // change can slip in between the check and the removal. True when removed.
  bool RemoveIf(std::string_view name, const std::function<bool(const Value&)>& pred);

  // The entry becomes a counter of n plus the old count (a text or histogram under
  // the name is replaced by a counter of n).
  void Add(std::string_view name, std::uint64_t n);
  void Increment(std::string_view name) { Add(name, 1); }
  void Set(std::string_view name, std::uint64_t v);
  void SetText(std::string_view name, std::string text);
  // A new empty histogram, replacing whatever was there.
  void NewHistogram(std::string_view name);
  // Records d in seconds into the histogram under name, creating it when absent;
  // a counter or text under the name is left unchanged.
  void RecordDuration(std::string_view name, std::chrono::nanoseconds d);
  // As RecordDuration, for a plain value.
  void RecordValue(std::string_view name, double v);

  // The stats document of all entries.
  std::string JSONMetrics() const;
  // Every entry's name and value as of one moment, names in ascending byte order.
  std::vector<std::pair<std::string, Value>> Entries() const;

 private:
  template <class Record>
  void record(std::string_view name, Record rec);
  void addLocked(std::string_view name, std::uint64_t n, std::uint64_t ts) const REQUIRES(mu_);
  // Moves what the Counter handles added into the entries. Const (with the
  // entries mutable): readers call it first, and the counts it moves already
  // belong to the statistics.
  void fold() const;

  mutable platform::SharedMutex mu_;
  mutable platform::StringMap<Metric> entries_ GUARDED_BY(mu_);

  mutable platform::Mutex pending_mu_;  // taken before mu_ when both are
  // The handles' cells; a cell whose handles are all gone is dropped once folded.
  mutable std::vector<std::shared_ptr<detail::PendingCount>> pending_ GUARDED_BY(pending_mu_);
};

}  // namespace quorvex::stats
