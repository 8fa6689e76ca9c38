// The statistics in the Prometheus text exposition format (version 0.0.4), for
// scrapers that read Prometheus rather than the stats document.
//
// A statistic "metric|ST[category:value,...]" becomes a sample of the family
//
//   quorvex_<metric>[_<unit>][_total | _info]
//
// with every stream tag but "units" as a label. Names and label names keep
// [A-Za-z0-9_] and turn anything else into "_"; label values are escaped
// (backslash, double quote, line feed). The unit comes from the "units" tag:
// nanoseconds, microseconds, milliseconds (or ns, us, µs, ms, s) become seconds,
// and the values are scaled to match; any other unit is written as it is
// ("bytes", "operations"). "latency" histograms carry no units tag but hold
// seconds, and are named so.
//
//   counter ("L")       counter, "_total"; except the runtime figures that are set
//                       rather than added to ("alloc", "total_alloc", "tasks",
//                       "log_backlog"), which are gauges
//   text ("s")          gauge "_info" of value 1, the text in a label named after
//                       the metric
//   histogram ("H")     histogram: one bucket per log-linear bin, "le" being the
//                       bin's upper bound, counts cumulative; values that could
//                       not be binned count in "+Inf" only; "_sum" is estimated
//                       from the bins' midpoints (a log-linear histogram keeps no
//                       exact sum) and leaves those values out
//
// A family name has one type. Should names restored from an older stats file
// claim one family name with different types, the type that comes first in the
// order counter, gauge, histogram, info keeps it and the other samples are left
// out; so is a second sample with the same name and labels.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stats/stats.h"

namespace quorvex::stats {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition of entries (name and value, as Stats::Entries gives them):
// families in ascending name order, each with "# HELP" and "# TYPE".
std::string PrometheusText(const std::vector<std::pair<std::string, Value>>& entries);

}  // namespace quorvex::stats
