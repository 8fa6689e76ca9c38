#include "stats/prometheus.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "metricname/metricname.h"
#include "platform/text.h"

namespace quorvex::stats {
namespace {

// Also the precedence when names of different types meet in one family.
enum class Kind { Counter, Gauge, Histogram, Info };

std::string_view typeName(Kind k) {
  switch (k) {
    case Kind::Counter:
      return "counter";
    case Kind::Histogram:
      return "histogram";
    default:
      return "gauge";
  }
}

// Statistics that hold the latest reading rather than a running count.
bool isGauge(std::string_view metric) {
  return metric == "alloc" || metric == "total_alloc" || metric == "tasks" || metric == "log_backlog";
}

// [A-Za-z0-9_] kept, anything else (byte by byte) "_".
std::string sanitize(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

// A tag category as a label name: one Prometheus accepts, not reserved ("__"
// prefix) and not one histograms or summaries give a meaning ("le", "quantile").
std::string labelName(std::string_view category) {
  std::string n = sanitize(category);
  if (n.empty() || (n[0] >= '0' && n[0] <= '9') || n.starts_with("__") || n == "le" || n == "quantile") {
    n.insert(0, "tag_");
  }
  return n;
}

// The name suffix of a unit and the decimal scale that turns its values into it.
struct Unit {
  std::string suffix;
  int scale = 0;
};

Unit unitOf(std::string_view units) {
  static constexpr std::pair<std::string_view, int> kTime[] = {
      {"nanoseconds", -9}, {"ns", -9}, {"microseconds", -6}, {"us", -6}, {"\u00b5s", -6},
      {"milliseconds", -3}, {"ms", -3}, {"seconds", 0}, {"s", 0},
  };
  std::string lower = platform::ToLowerASCII(units);
  for (const auto& [name, scale] : kTime) {
    if (lower == name) return {"seconds", scale};
  }
  return {sanitize(units), 0};
}

// m × 10^e, correctly rounded.
double decimal(long long m, int e) {
  std::string text = fmt::format("{}e{}", m, e);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string formatCount(std::uint64_t v, int scale) {
  return scale == 0 ? std::to_string(v) : formatFloat(static_cast<double>(v) * decimal(1, scale));
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quotes) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// A later label of a name already present is dropped: the exposition allows one.
void addLabel(Labels& labels, std::string name, std::string value) {
  for (const auto& l : labels) {
    if (l.first == name) return;
  }
  labels.emplace_back(std::move(name), std::move(value));
}

// "{a="x",b="y"" without the closing brace, so a bucket can add its "le"; empty
// when there are no labels.
std::string openLabels(const Labels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    out += out.empty() ? "{" : ",";
    out += name;
    out += "=\"";
    appendEscaped(out, value, true);
    out += '"';
  }
  return out;
}

std::string closedLabels(const Labels& labels) {
  std::string out = openLabels(labels);
  if (!out.empty()) out += '}';
  return out;
}

struct Family {
  Kind kind;
  std::string help;
  std::set<std::string> seen;  // label sets already written
  std::string samples;
};

// The sample lines of one histogram in family name.
std::string histogramSamples(const std::string& name, const Labels& labels, const loglinear::Histogram* h, int scale) {
  struct Bucket {
    double le;
    std::uint64_t count;
  };
  std::vector<Bucket> buckets;
  std::uint64_t unbinned = 0;
  double sum = 0;
  for (const auto& b : h ? h->Bins() : std::vector<loglinear::Bin>()) {
    int mag = std::abs(int{b.Val});
    if (b.Val == 0) {
      buckets.push_back({0, b.Count});
      continue;
    }
    if (mag < 10 || mag > 99) {  // the bin of values that could not be binned
      unbinned = saturatingAdd(unbinned, b.Count);
      continue;
    }
    // The bin holds magnitudes from mag up to mag + 1, times 10^e.
    int e = b.Exp - 1 + scale;
    double le = b.Val > 0 ? decimal(mag + 1, e) : decimal(-mag, e);
    // Its midpoint, (mag + 0.5) × 10^e, as one correctly rounded decimal.
    double mid = decimal(b.Val > 0 ? (2 * mag + 1) * 5 : -(2 * mag + 1) * 5, e - 1);
    sum += mid * static_cast<double>(b.Count);
    buckets.push_back({le, b.Count});
  }
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) { return a.le < b.le; });

  std::string open = openLabels(labels);
  std::string le = open.empty() ? "{le=\"" : open + ",le=\"";
  std::string closed = closedLabels(labels);
  std::string out;
  std::uint64_t cumulative = 0;
  for (const auto& b : buckets) {
    cumulative = saturatingAdd(cumulative, b.count);
    out += fmt::format("{}_bucket{}{}\"}} {}\n", name, le, formatFloat(b.le), cumulative);
  }
  cumulative = saturatingAdd(cumulative, unbinned);
  out += fmt::format("{}_bucket{}+Inf\"}} {}\n", name, le, cumulative);
  out += fmt::format("{}_sum{} {}\n", name, closed, formatFloat(sum));
  out += fmt::format("{}_count{} {}\n", name, closed, cumulative);
  return out;
}

}  // namespace

std::string PrometheusText(const std::vector<std::pair<std::string, Value>>& entries) {
  std::map<std::string, Family> families;
  for (const auto& [stat, value] : entries) {
    std::string metric;
    Labels tags;
    std::string units;
    if (auto parsed = metricname::ParseMetricName(stat)) {
      metric = parsed->Name;
      for (const auto* set : {&parsed->StreamTags, &parsed->MeasurementTags}) {
        for (const auto& t : *set) {
          if (t.Category == "units" && units.empty()) {
            units = t.Value;
          } else if (t.Category != "units") {
            tags.emplace_back(t.Category, t.Value);
          }
        }
      }
    } else {
      // A name the tag syntax cannot read (restored from a stats file): its
      // plain part names the family and the whole name stays readable.
      metric = stat.substr(0, stat.find('|'));
      tags.emplace_back("stat", stat);
    }

    Kind kind = std::holds_alternative<std::string>(value) ? Kind::Info
                : std::holds_alternative<std::uint64_t>(value) ? (isGauge(metric) ? Kind::Gauge : Kind::Counter)
                                                               : Kind::Histogram;
    if (units.empty() && kind == Kind::Histogram && metric == "latency") units = "seconds";
    Unit unit = units.empty() ? Unit{} : unitOf(units);

    std::string name = "quorvex_" + sanitize(metric);
    if (!unit.suffix.empty() && !name.ends_with("_" + unit.suffix)) name += "_" + unit.suffix;
    if (kind == Kind::Counter && !name.ends_with("_total")) name += "_total";
    if (kind == Kind::Info && !name.ends_with("_info")) name += "_info";

    auto [it, added] = families.try_emplace(name, Family{kind, {}, {}, {}});
    Family& f = it->second;
    if (kind > f.kind) continue;
    if (kind < f.kind) f = Family{kind, {}, {}, {}};
    if (f.help.empty()) {
      f.help = "quorvex statistic ";
      appendEscaped(f.help, metric, false);
      if (!units.empty()) appendEscaped(f.help.append(" in "), unit.suffix, false);
    }

    Labels labels;
    if (kind == Kind::Info) addLabel(labels, labelName(metric), std::get<std::string>(value));
    for (auto& [category, v] : tags) addLabel(labels, labelName(category), std::move(v));
    if (!f.seen.insert(closedLabels(labels)).second) continue;

    switch (kind) {
      case Kind::Info:
        f.samples += name + closedLabels(labels) + " 1\n";
        break;
      case Kind::Counter:
      case Kind::Gauge:
        f.samples += name + closedLabels(labels) + " " + formatCount(std::get<std::uint64_t>(value), unit.scale) + "\n";
        break;
      case Kind::Histogram:
        f.samples += histogramSamples(name, labels,
                                      std::get<std::shared_ptr<const loglinear::Histogram>>(value).get(), unit.scale);
        break;
    }
  }

  std::string out;
  for (const auto& [name, f] : families) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, f.help, name, typeName(f.kind));
    out += f.samples;
  }
  return out;
}

}  // namespace quorvex::stats
