// Metric names with tag sets, as metric data records carry them:
//
//   cpu|ST[host:a,env:prod]|MT{__kestrava:dev}
//
// ParseMetricName splits the bare name from its stream tag sets ("|ST") and
// measurement tag sets ("|MT"). A tag is category ":" value; either may be
// quoted ("k:1"), may escape \" and \\ inside quotes, and may be base64 written
// as b"Zm9v". Text between tag sets that is no marker is dropped. The canonical
// name rebuilds the name from the raw tag texts with normalised brackets.
//
// Thread-safety: no shared state; any number of threads may parse at once.
// Ownership: results own their texts; the input is only read during the call.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "metricname/scanner.h"
#include "platform/error.h"

namespace quorvex::metricname {

// One tag, decoded: quotes and base64 wrapping removed.
struct Tag {
  std::string Category;
  std::string Value;

  bool operator==(const Tag&) const = default;
};

struct MetricName {
  std::string CanonicalName;
  std::string Name;                  // without any tag set
  std::vector<Tag> StreamTags;       // every "|ST" set, input order, duplicates kept
  std::vector<Tag> MeasurementTags;  // every "|MT" set, input order, duplicates kept
};

// One tag, decoded, as views (see NameReader). A Tag is viewed where views are
// asked for.
struct TagView {
  TagView() = default;
  TagView(std::string_view category, std::string_view value) : Category(category), Value(value) {}
  TagView(const Tag& t) : Category(t.Category), Value(t.Value) {}

  Tag Owned() const { return {std::string(Category), std::string(Value)}; }

  std::string_view Category;
  std::string_view Value;
};

// A metric name without its canonical form, as views.
struct MetricNameView {
  std::string_view Name;
  std::vector<TagView> StreamTags;
  std::vector<TagView> MeasurementTags;
};

// Parses one input text. A parser is used once.
class MetricParser {
 public:
  // canonical false leaves CanonicalName empty, for callers that never read it
  // (the per-record path saves building a copy of the whole name).
  explicit MetricParser(std::string_view input, bool canonical = true) : s_(input), canonical_(canonical) {}

  // The usual names (no quotes, escapes, base64, NUL or bytes above 0x7F, every
  // set well formed) take a plain pass over the bytes; any other goes to the
  // general parse, which gives the same result for every input.
  [[nodiscard]] std::expected<MetricName, error> Parse();
  // The general parse alone, for any input: the reference the plain pass is
  // checked against.
  [[nodiscard]] std::expected<MetricName, error> ParseGeneral();

 private:
  // Parses one set whose marker was just read: appends its canonical text (when
  // wanted) and its tags, or returns the error that ends the parse.
  [[nodiscard]] error parseTagSet(tagType t, std::string& canonical, std::vector<Tag>& tags);

  metricScanner s_;
  bool canonical_;
};

// Parses name after name for a caller that only reads them (no canonical
// name), copying nothing where it can: the usual names, whose tags need no
// unquoting or decoding, are viewed where they stand in the input; any other
// is parsed by MetricParser into the reader's own texts and viewed there. The
// lists keep their room from one name to the next.
// Thread-safety: none; one reader per thread.
class NameReader {
 public:
  // The error is MetricParser's. The views of Name() are valid until the next
  // Read and while input lives; after an error they hold nothing useful.
  [[nodiscard]] error Read(std::string_view input);
  const MetricNameView& Name() const { return view_; }

 private:
  MetricNameView view_;
  MetricName owned_;  // a name that is not a slice of its input
};

// The parsed name, or a plain error whose text says what was read where
// something else was expected. No partial result on error.
[[nodiscard]] std::expected<MetricName, error> ParseMetricName(std::string_view text);
// ParseMetricName by the general parse alone (MetricParser::ParseGeneral).
[[nodiscard]] std::expected<MetricName, error> ParseMetricNameGeneral(std::string_view text);

}  // namespace quorvex::metricname
