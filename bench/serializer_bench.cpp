// The per-record cost of the data path: Parse + String of M records, B2 bundles
// of 20 numeric metrics, and ParseMetricName alone. BM_SplitTabs is the
// reference: a bare loop over the same M records that only cuts them at tabs.
// Compare rates (items_per_second) as ratios to it, taken in the same run.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target serializer_bench
//   build/bench/src/serializer/serializer_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "metricname/metricname.h"
#include "platform/base64.h"
#include "serializer/pb/bundle.pb.h"
#include "serializer/serializer.h"

namespace {

using namespace quorvex;

constexpr std::string_view kCheck = "v1`c`vant_12345_prod::x`3c8a9f0e-2b1d-4e6f-9a7b-1c2d3e4f5a6b";

// A metric name as hosts send them: three stream tags and the topic tag.
std::string metricName(int i) {
  return fmt::format("cpu_user_{}|ST[host:web-{:02}.example.com,env:prod,region:us-east-1]|MT{{__kestrava:metrics}}",
                     i % 7, i % 50);
}

const std::vector<std::string>& mRecords() {
  static const std::vector<std::string> records = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 64; i++) {
      v.push_back(fmt::format("M\t1700000000.{:03}\t{}\t{}\tn\t{}.{}", i, kCheck, metricName(i), 1000 + i * 37, i));
    }
    return v;
  }();
  return records;
}

const std::vector<std::string>& b2Records() {
  static const std::vector<std::string> records = [] {
    std::vector<std::string> v;
    for (int r = 0; r < 16; r++) {
      pb::Bundle b;
      for (int i = 0; i < 20; i++) {
        pb::Metric* m = b.add_metrics();
        m->set_name(metricName(r * 20 + i));
        m->set_metrictype('n');
        m->set_valuedbl(r * 100.5 + i);
        m->set_whence_ms(1700000000000 + i);
      }
      v.push_back(fmt::format("B2\t1\t1700000000.{:03}\t{}\t\t\t\t\t{}", r, kCheck,
                              platform::Base64Encode(b.SerializeAsString())));
    }
    return v;
  }();
  return records;
}

void BM_SplitTabs(benchmark::State& state) {
  const auto& records = mRecords();
  std::size_t i = 0, fields = 0;
  for (auto _ : state) {
    std::string_view s = records[i++ % records.size()];
    std::string_view f[6];
    std::size_t n = 0;
    while (n < 5) {
      std::size_t at = s.find('\t');
      if (at == std::string_view::npos) break;
      f[n++] = s.substr(0, at);
      s.remove_prefix(at + 1);
    }
    f[n++] = s;
    fields += n;
    benchmark::DoNotOptimize(f);
  }
  benchmark::DoNotOptimize(fields);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SplitTabs);

void BM_ParseStringM(benchmark::State& state) {
  const auto& records = mRecords();
  auto ctx = platform::Background();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = serializer::Parse(ctx, records[i++ % records.size()]);
    for (const auto& m : r.Records) benchmark::DoNotOptimize(m.String());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseStringM);

void BM_ParseB2(benchmark::State& state) {
  const auto& records = b2Records();
  auto ctx = platform::Background();
  std::size_t i = 0, metrics = 0;
  for (auto _ : state) {
    auto r = serializer::Parse(ctx, records[i++ % records.size()]);
    metrics += r.Records.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(metrics));
}
BENCHMARK(BM_ParseB2);

void BM_ParseStringB2(benchmark::State& state) {
  const auto& records = b2Records();
  auto ctx = platform::Background();
  std::size_t i = 0, metrics = 0;
  for (auto _ : state) {
    auto r = serializer::Parse(ctx, records[i++ % records.size()]);
    for (const auto& m : r.Records) benchmark::DoNotOptimize(m.String());
    metrics += r.Records.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(metrics));
}
BENCHMARK(BM_ParseStringB2);

void BM_ParseMetricName(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 64; i++) names.push_back(metricName(i));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(metricname::ParseMetricName(names[i++ % names.size()]));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseMetricName);

}  // namespace

BENCHMARK_MAIN();
