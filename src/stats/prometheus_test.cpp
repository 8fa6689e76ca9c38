/*
 * Pins the Prometheus exposition byte for byte. Each table case hands PrometheusText a list of
 * entries and compares the whole returned string, so family order, HELP and TYPE lines, label
 * order and number formatting all count. A separate test drives a live Stats and checks that
 * Entries delivers the kind of list the table writes by hand: names ascending, each with its
 * value. The tests share no state, so they can run in any order.
 */
#include "stats/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace quorvex::stats {
namespace {

using Entries = std::vector<std::pair<std::string, Value>>;

// Fills a fresh histogram through the callback while it is still mutable, then returns it as the
// pointer-to-const alternative of Value, the form Stats::Entries hands out. A callback that
// records nothing gives an empty histogram, which still has to produce a "+Inf" bucket, a sum and
// a count of 0.
Value hist(const std::function<void(loglinear::Histogram&)>& record) {
  auto h = std::make_shared<loglinear::Histogram>();
  record(*h);
  return std::shared_ptr<const loglinear::Histogram>(h);
}

// Two cases lean on arithmetic or order that the strings do not explain. A recorded 15 with units
// ms lands in the bin from 15 to 16, so its bound is 0.016 s and its midpoint 15.5 ms gives the
// sum 0.0155. Counter "a" gains "_total" and so meets histogram "a_total" under one family name;
// counters come first, so only the counter is written.
TEST(Prometheus, EachKindOfStatisticBecomesItsFamily) {
  struct Case {
    const char* name;
    // Listed in ascending name order, as Stats::Entries would return them. The order matters where
    // two samples end up with equal labels: "a-b" sorts before "a_b", so its value 1 stays and the
    // 2 is dropped.
    Entries entries;
    std::string want;
  } cases[] = {
      {"counter with its stream tags as labels and its units in the name",
       {{"sent|ST[component:quorvex,host:h,kind:message,operation:send,units:operations]", std::uint64_t{42}}},
       "# HELP quorvex_sent_operations_total quorvex statistic sent in operations\n"
       "# TYPE quorvex_sent_operations_total counter\n"
       "quorvex_sent_operations_total{component=\"quorvex\",host=\"h\",kind=\"message\",operation=\"send\"} 42\n"},
      {"runtime figures are gauges, with or without units",
       {{"alloc|ST[kind:server,units:bytes]", std::uint64_t{7}}, {"tasks|ST[kind:server]", std::uint64_t{3}}},
       "# HELP quorvex_alloc_bytes quorvex statistic alloc in bytes\n"
       "# TYPE quorvex_alloc_bytes gauge\n"
       "quorvex_alloc_bytes{kind=\"server\"} 7\n"
       "# HELP quorvex_tasks quorvex statistic tasks\n"
       "# TYPE quorvex_tasks gauge\n"
       "quorvex_tasks{kind=\"server\"} 3\n"},
      {"text as an info gauge, label values escaped",
       {{"commit_id|ST[kind:server]", std::string("abc")},
        {"note|ST[\"k\":\"a\\\"b\"]", std::string("x\\y\nz\"")}},
       "# HELP quorvex_commit_id_info quorvex statistic commit_id\n"
       "# TYPE quorvex_commit_id_info gauge\n"
       "quorvex_commit_id_info{commit_id=\"abc\",kind=\"server\"} 1\n"
       "# HELP quorvex_note_info quorvex statistic note\n"
       "# TYPE quorvex_note_info gauge\n"
       "quorvex_note_info{note=\"x\\\\y\\nz\\\"\",k=\"a\\\"b\"} 1\n"},
      {"latency in seconds: zero bin, one ordinary bin, unbinnable values in +Inf only",
       {{"latency|ST[kind:get,operation:health]", hist([](loglinear::Histogram& h) {
           // 1500000 times 10^-9 is 0.0015 s. Its bin runs from 0.0015 to 0.0016, hence the bound
           // "0.0016" and, from the midpoint, the sum 0.00155.
           h.RecordIntScales(1500000, -9, 1);
           // Zero has a bin of its own with the bound "0"; it raises the counts but adds nothing
           // to the sum.
           h.RecordValues(0, 1);
           // NaN fits no bin, so these two samples show up only in "+Inf" and the count: the
           // buckets run 1, 2, then 4.
           h.RecordValues(std::numeric_limits<double>::quiet_NaN(), 2);
         })}},
       "# HELP quorvex_latency_seconds quorvex statistic latency in seconds\n"
       "# TYPE quorvex_latency_seconds histogram\n"
       "quorvex_latency_seconds_bucket{kind=\"get\",operation=\"health\",le=\"0\"} 1\n"
       "quorvex_latency_seconds_bucket{kind=\"get\",operation=\"health\",le=\"0.0016\"} 2\n"
       "quorvex_latency_seconds_bucket{kind=\"get\",operation=\"health\",le=\"+Inf\"} 4\n"
       "quorvex_latency_seconds_sum{kind=\"get\",operation=\"health\"} 0.00155\n"
       "quorvex_latency_seconds_count{kind=\"get\",operation=\"health\"} 4\n"},
      {"status codes: counts cumulative, sum from bin midpoints",
       {{"status_code|ST[kind:error]", hist([](loglinear::Histogram& h) {
           // The bin from 500 to 510 has the midpoint 505, so 300 samples contribute 151500; the
           // single 404 counts as 405, which makes 151905.
           h.RecordValues(500, 300);
           // Recorded last but written first, because buckets follow the value and not the order
           // of recording. The next bucket then includes it: 1 + 300 = 301.
           h.RecordValues(404, 1);
         })}},
       "# HELP quorvex_status_code quorvex statistic status_code\n"
       "# TYPE quorvex_status_code histogram\n"
       "quorvex_status_code_bucket{kind=\"error\",le=\"410\"} 1\n"
       "quorvex_status_code_bucket{kind=\"error\",le=\"510\"} 301\n"
       "quorvex_status_code_bucket{kind=\"error\",le=\"+Inf\"} 301\n"
       "quorvex_status_code_sum{kind=\"error\"} 151905\n"
       "quorvex_status_code_count{kind=\"error\"} 301\n"},
      {"negative bins come first, bounded above by their smaller magnitude",
       {{"v", hist([](loglinear::Histogram& h) {
           h.RecordValues(0.3, 1);
           // The bin reaches from -0.31 to -0.3, so its upper bound is the number nearer zero. The
           // midpoints -0.305 and 0.305 cancel, which is why the sum is 0.
           h.RecordValues(-0.3, 1);
         })}},
       "# HELP quorvex_v quorvex statistic v\n"
       "# TYPE quorvex_v histogram\n"
       "quorvex_v_bucket{le=\"-0.3\"} 1\n"
       "quorvex_v_bucket{le=\"0.31\"} 2\n"
       "quorvex_v_bucket{le=\"+Inf\"} 2\n"
       "quorvex_v_sum 0\n"
       "quorvex_v_count 2\n"},
      {"time units become seconds, values scaled",
       {{"busy|ST[units:nanoseconds]", std::uint64_t{1500000000}},
        {"wait|ST[units:ms]", hist([](loglinear::Histogram& h) { h.RecordIntScales(15, 0, 1); })}},
       "# HELP quorvex_busy_seconds_total quorvex statistic busy in seconds\n"
       "# TYPE quorvex_busy_seconds_total counter\n"
       "quorvex_busy_seconds_total 1.5\n"
       "# HELP quorvex_wait_seconds quorvex statistic wait in seconds\n"
       "# TYPE quorvex_wait_seconds histogram\n"
       "quorvex_wait_seconds_bucket{le=\"0.016\"} 1\n"
       "quorvex_wait_seconds_bucket{le=\"+Inf\"} 1\n"
       "quorvex_wait_seconds_sum 0.0155\n"
       "quorvex_wait_seconds_count 1\n"},
      {"an empty histogram, reserved and invalid label names renamed",
       {{"r|ST[le:1,__x:2,9z:3,a.b:4]", hist([](loglinear::Histogram&) {})}},
       "# HELP quorvex_r quorvex statistic r\n"
       "# TYPE quorvex_r histogram\n"
       "quorvex_r_bucket{tag_le=\"1\",tag___x=\"2\",tag_9z=\"3\",a_b=\"4\",le=\"+Inf\"} 0\n"
       "quorvex_r_sum{tag_le=\"1\",tag___x=\"2\",tag_9z=\"3\",a_b=\"4\"} 0\n"
       "quorvex_r_count{tag_le=\"1\",tag___x=\"2\",tag_9z=\"3\",a_b=\"4\"} 0\n"},
      {"one family per name and type: the counter keeps a name a histogram also claims",
       {{"a", std::uint64_t{1}}, {"a_total", hist([](loglinear::Histogram& h) { h.RecordValues(1, 1); })}},
       "# HELP quorvex_a_total quorvex statistic a\n"
       "# TYPE quorvex_a_total counter\n"
       "quorvex_a_total 1\n"},
      {"names that only differ in characters Prometheus lacks: the first stays",
       {{"d|ST[a-b:1]", std::uint64_t{1}}, {"d|ST[a_b:1]", std::uint64_t{2}}, {"d|ST[a_b:2]", std::uint64_t{3}}},
       "# HELP quorvex_d_total quorvex statistic d\n"
       "# TYPE quorvex_d_total counter\n"
       "quorvex_d_total{a_b=\"1\"} 1\n"
       "quorvex_d_total{a_b=\"2\"} 3\n"},
      {"a name the tag syntax cannot read keeps it whole in a label",
       {{"bad|ST[unterminated", std::uint64_t{5}}},
       "# HELP quorvex_bad_total quorvex statistic bad\n"
       "# TYPE quorvex_bad_total counter\n"
       "quorvex_bad_total{stat=\"bad|ST[unterminated\"} 5\n"},
      {"nothing at all", {}, ""},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since every case fails on the same line. EXPECT
    // rather than ASSERT lets the remaining cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrometheusText(c.entries), c.want);
  }
}

// Adds the names as b, a, c, so the ascending result comes from the sort in Entries and not from
// insertion order.
TEST(Prometheus, EntriesOfStatsAreSortedSnapshots) {
  Stats s;
  s.Add("b|ST[units:operations]", 2);
  s.SetText("a", "t");
  s.RecordValue("c", 1);
  auto entries = s.Entries();
  // Must stop the test on a mismatch, because the lines below index into the vector.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[1].first, "b|ST[units:operations]");
  EXPECT_EQ(std::get<std::uint64_t>(entries[1].second), 2u);
  // Asking for the pointer to const also checks the conversion from the map's mutable histogram.
  // One recorded value fills one bin.
  EXPECT_EQ(std::get<std::shared_ptr<const loglinear::Histogram>>(entries[2].second)->BinCount(), 1u);
}

}  // namespace
}  // namespace quorvex::stats
