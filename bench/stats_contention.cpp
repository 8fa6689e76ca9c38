// Statistics are touched by every message and every admin request, from many
// threads at once. These measure the cost of a counter change and of recording a
// latency, alone and with 4 threads on the same names; the single-thread runs are
// the reference for the contended ones, and a bare histogram recording is the
// reference for RecordDuration. items_per_second sums all threads: the figure to
// compare between 1 and 4 threads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "loglinear/histogram.h"
#include "stats/stats.h"

namespace {

using quorvex::stats::Stats;

// Names shaped like the real ones (metric text plus stream tags).
const std::string kReceived =
    "received|ST[component:quorvex,service:quorvex,host:bench-host-01,kind:message,operation:ruvo,units:operations]";
const std::string kRequests = "requests|ST[component:quorvex,service:quorvex,host:bench-host-01,kind:GET,operation:stats]";
const std::string kLatency = "latency|ST[component:quorvex,service:quorvex,host:bench-host-01,kind:GET,operation:stats]";

Stats& shared() {
  static Stats s;
  return s;
}

void BM_StatsAdd(benchmark::State& state) {
  Stats& s = shared();
  for (auto _ : state) s.Add(kReceived, 3);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsAdd)->Threads(1)->Threads(4)->UseRealTime();

void BM_StatsIncrement(benchmark::State& state) {
  Stats& s = shared();
  for (auto _ : state) s.Increment(kRequests);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsIncrement)->Threads(1)->Threads(4)->UseRealTime();

void BM_StatsRecordDuration(benchmark::State& state) {
  Stats& s = shared();
  std::int64_t ns = 1000;
  for (auto _ : state) {
    s.RecordDuration(kLatency, std::chrono::nanoseconds(ns));
    ns = ns * 7 % 1'000'000'007;  // wander over many bins, as real latencies do
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsRecordDuration)->Threads(1)->Threads(4)->UseRealTime();

void BM_HistogramRecordIntScales(benchmark::State& state) {
  quorvex::loglinear::Histogram h;
  std::int64_t ns = 1000;
  for (auto _ : state) {
    h.RecordIntScales(ns, -9, 1);
    ns = ns * 7 % 1'000'000'007;
  }
  benchmark::DoNotOptimize(h.BinCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramRecordIntScales);

}  // namespace

BENCHMARK_MAIN();
