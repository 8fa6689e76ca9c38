#include "stats/stats.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace quorvex::stats {
namespace {

std::uint64_t now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(secs.count());
}

// The Unix second from the kernel's coarse clock: a fraction of a full clock read,
// and a second is all a stamp keeps.
std::uint64_t coarseNow() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return now();
  return static_cast<std::uint64_t>(ts.tv_sec);
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

namespace detail {
struct PendingCount {
  explicit PendingCount(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> stamp{0};  // Unix second of the latest addition
  // An addition since the last fold, even of zero: it stamps the entry too.
  std::atomic<bool> touched{false};
};
}  // namespace detail

void Counter::Add(std::uint64_t n) {
  if (!pending_) return;
  pending_->count.fetch_add(n, std::memory_order_relaxed);
  // Written only when the second changes: the line stays in this core's cache.
  const std::uint64_t ts = coarseNow();
  if (pending_->stamp.load(std::memory_order_relaxed) != ts) pending_->stamp.store(ts, std::memory_order_relaxed);
  if (!pending_->touched.load(std::memory_order_relaxed)) pending_->touched.store(true, std::memory_order_relaxed);
}

Counter Stats::NewCounter(std::string_view name) {
  auto pending = std::make_shared<detail::PendingCount>(std::string(name));
  bool crowded = false;
  {
    platform::MutexLock lock(pending_mu_);
    pending_.push_back(pending);
    crowded = pending_.size() % 64 == 0;
  }
  // Handles made and dropped with no reader in between would pile up: now and
  // then their cells are folded in and let go here.
  if (crowded) fold();
  return Counter(std::move(pending));
}

void Stats::fold() const {
  platform::MutexLock plock(pending_mu_);
  if (pending_.empty()) return;
  platform::WriterLock lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    detail::PendingCount& p = **it;
    // With no handle left nothing can add after the exchange below. The fence
    // pairs with the release of the last handle, so its additions are seen.
    const bool orphaned = it->use_count() == 1;
    std::atomic_thread_fence(std::memory_order_acquire);
    const bool touched = p.touched.exchange(false);
    const std::uint64_t n = p.count.exchange(0);
    if (touched || n != 0) addLocked(p.name, n, p.stamp.load(std::memory_order_relaxed));
    it = orphaned ? pending_.erase(it) : it + 1;
  }
}

std::string_view Metric::Type() const {
  static constexpr std::string_view kTypes[] = {"L", "s", "H"};
  return kTypes[Val.index()];
}

std::optional<Value> Stats::Get(std::string_view name) const {
  fold();
  platform::ReaderLock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return std::visit([](const auto& v) { return Value(v); }, it->second.Val);
}

void Stats::Remove(std::string_view name) {
  fold();
  platform::WriterLock lock(mu_);
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
}

bool Stats::RemoveIf(std::string_view name, const std::function<bool(const Value&)>& pred) {
  fold();
  platform::WriterLock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  if (!pred(std::visit([](const auto& v) { return Value(v); }, it->second.Val))) return false;
  entries_.erase(it);
  return true;
}

void Stats::Add(std::string_view name, std::uint64_t n) {
  std::uint64_t ts = now();
  platform::WriterLock lock(mu_);
  addLocked(name, n, ts);
}

void Stats::addLocked(std::string_view name, std::uint64_t n, std::uint64_t ts) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    entries_.emplace(std::string(name), Metric{ts, n});
    return;
  }
  // Updated in place: a counter keeps its slot, anything else becomes one.
  Metric& m = it->second;
  if (auto* count = std::get_if<std::uint64_t>(&m.Val)) {
    *count += n;
  } else {
    m.Val.emplace<std::uint64_t>(n);
  }
  m.Timestamp = ts;
}

void Stats::Set(std::string_view name, std::uint64_t v) {
  fold();
  std::uint64_t ts = now();
  platform::WriterLock lock(mu_);
  entries_.insert_or_assign(std::string(name), Metric{ts, v});
}

void Stats::SetText(std::string_view name, std::string text) {
  fold();
  std::uint64_t ts = now();
  platform::WriterLock lock(mu_);
  entries_.insert_or_assign(std::string(name), Metric{ts, std::move(text)});
}

void Stats::NewHistogram(std::string_view name) {
  auto h = std::make_shared<loglinear::Histogram>();
  fold();
  std::uint64_t ts = now();
  platform::WriterLock lock(mu_);
  entries_.insert_or_assign(std::string(name), Metric{ts, std::move(h)});
}

template <class Record>
void Stats::record(std::string_view name, Record rec) {
  std::uint64_t ts = now();
  platform::WriterLock lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    it = entries_.emplace(std::string(name), Metric{ts, std::make_shared<loglinear::Histogram>()}).first;
  }
  auto* h = std::get_if<std::shared_ptr<loglinear::Histogram>>(&it->second.Val);
  if (!h) return;  // a counter or text keeps its value
  it->second.Timestamp = ts;
  rec(**h);
}

void Stats::RecordDuration(std::string_view name, std::chrono::nanoseconds d) {
  record(name, [d](loglinear::Histogram& h) { h.RecordIntScales(d.count(), -9, 1); });
}

void Stats::RecordValue(std::string_view name, double v) {
  record(name, [v](loglinear::Histogram& h) { h.RecordValues(v, 1); });
}

std::string Stats::JSONMetrics() const {
  fold();
  platform::ReaderLock lock(mu_);
  std::vector<const std::pair<const std::string, Metric>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  // std::string compares as unsigned bytes, which is the document's member order.
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  platform::JsonWriter w;
  w.BeginObject();
  for (const auto* e : sorted) {
    const Metric& m = e->second;
    w.Key(e->first).BeginObject();
    w.Key("_type").String(m.Type());
    if (m.Timestamp != 0) w.Key("_ts").Uint(m.Timestamp);
    w.Key("_value");
    std::visit(Overloaded{
                   [&](std::uint64_t v) { w.Uint(v); },
                   [&](const std::string& s) { w.String(s); },
                   [&](const std::shared_ptr<loglinear::Histogram>& h) { w.Raw(h->MarshalJSON()); },
               },
               m.Val);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

std::vector<std::pair<std::string, Value>> Stats::Entries() const {
  std::vector<std::pair<std::string, Value>> out;
  fold();
  {
    platform::ReaderLock lock(mu_);
    out.reserve(entries_.size());
    for (const auto& [name, m] : entries_) {
      out.emplace_back(name, std::visit([](const auto& v) { return Value(v); }, m.Val));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace quorvex::stats
