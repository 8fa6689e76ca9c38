// The pieces that M and B2 records share: cutting a record at tabs, reading the
// check id field, reading a value text, and making the export record of one
// metric (name, stream tags, topic). Internal to the serializer module.
//
// Thread-safety: pure functions over their arguments. Views returned point into
// the caller's input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "platform/error.h"
#include "serializer/metric_data.h"
#include "serializer/serializer.h"

namespace quorvex::serializer {

// A record that failed: no records, dropped metrics and the error.
[[nodiscard]] inline ParseResult Failed(errors::ErrorPtr err, std::size_t dropped = 1) {
  return {{}, dropped, std::move(err)};
}

// An error message: what, then the record.
std::string WithRecord(std::string_view what, std::string_view record);

// What a metric's type character makes of it, in M records (the first
// character of the type field) and bundles (the low 8 bits of metricType) alike.
enum class MetricKind {
  Numeric,  // i I l L n: one record with the value
  Dropped,  // s (text), h H (histograms), 0 and NUL: no record, counted dropped
  Unknown,  // any other: the record fails
};
inline MetricKind KindOf(char type) {
  switch (type) {
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'n':
      return MetricKind::Numeric;
    case 's':  // text
    case 'h':  // histograms
    case 'H':
    case '0':
    case '\0':
      return MetricKind::Dropped;
    default:
      return MetricKind::Unknown;
  }
}

// Cuts s at sep into at most out.size() pieces (the last one keeps the rest,
// separators included) and returns how many were found. Sixteen bytes at a time
// where the machine has vector compares.
std::size_t SplitN(std::string_view s, char sep, std::span<std::string_view> out);
// The same, one byte at a time on every machine: the reference SplitN is
// checked against.
std::size_t SplitNGeneral(std::string_view s, char sep, std::span<std::string_view> out);

struct CheckID {
  std::int32_t AccountID = 0;  // the low 32 bits of the account id read
  std::string_view CheckUUID;
};

// What is wrong with a check id field; each has its own message.
enum class CheckIDFault {
  UUID,             // fewer than four backquote parts
  Segments,         // no "::" in the third part
  AccountIDPieces,  // fewer than three underscore pieces before "::"
  AccountID,        // the account id is not a decimal 64-bit integer
};

// Reads "a`b`x_<account>_y::z`<uuid>". The usual fields take shortcuts: the
// segments read from one block, a short account id without the number reader.
[[nodiscard]] std::expected<CheckID, CheckIDFault> ReadCheckID(std::string_view field);
// The same without the shortcuts: the reference ReadCheckID is checked against.
[[nodiscard]] std::expected<CheckID, CheckIDFault> ReadCheckIDGeneral(std::string_view field);

// The message of a fault for a record kind ("M" or "B2"), the record appended.
std::string CheckIDMessage(CheckIDFault fault, std::string_view kind, std::string_view record);

// Reads the value text of a numeric M record: trimmed, case ignored; "inf",
// "+inf", "nan" and "infinity" read as the largest finite double, their negative
// forms as its negative, "null" and "[[null]]" as no value. Anything else must be
// a decimal number within the double range; otherwise a plain error says why.
// The usual values ("0", "-12", "0.25") take a short exact reader first.
[[nodiscard]] std::expected<std::optional<double>, error> ReadValue(std::string_view text);
// The same without the short reader: the reference ReadValue is checked against.
[[nodiscard]] std::expected<std::optional<double>, error> ReadValueGeneral(std::string_view text);

// The default topic: either given (resolved once by a Parser) or the configured
// one ("kafka/topic"), read from the configuration on first use only: a record
// whose measurement tag names its topic never needs it, and a bundle reads it at
// most once.
class ConfiguredTopic {
 public:
  ConfiguredTopic() = default;
  // topic is viewed, not copied: it outlives this object.
  explicit ConfiguredTopic(std::string_view topic) : topic_(topic), known_(true) {}

  std::string_view Get() { return known_ ? topic_ : read(); }

 private:
  std::string_view read();

  std::string read_;  // the configuration's value, once read
  std::string_view topic_;
  bool known_ = false;
};

// The topic of a metric: the value of its first measurement tag "__kestrava"
// ("dev" meaning "kestrava_dev"), else the default one. Views measurement or
// topic.
std::string_view ChooseTopic(std::span<const metricname::TagView> measurement, ConfiguredTopic& topic);

// Where the M and B2 readers put the export records they make: a record is
// begun for each metric, then kept with its value or discarded.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // Begins the record of one metric: parses name (the metric name with its tag
  // sets) for its stream tags and topic. The name parser's error when the name
  // does not parse; the record is then discarded.
  [[nodiscard]] virtual error Begin(ConfiguredTopic& topic, const CheckID& id, std::string_view name, std::string_view timestamp) = 0;
  // Keeps the record begun last, with its value.
  virtual void Keep(std::optional<double> value) = 0;
  // Discards the record begun last.
  virtual void Discard() = 0;
};

// The sink of Parse: MetricData records.
class MetricDataSink final : public RecordSink {
 public:
  explicit MetricDataSink(std::vector<MetricData>& out) : out_(out) {}
  error Begin(ConfiguredTopic& topic, const CheckID& id, std::string_view name, std::string_view timestamp) override;
  void Keep(std::optional<double> value) override { out_.back().Value = value; }
  void Discard() override { out_.pop_back(); }

 private:
  std::vector<MetricData>& out_;
  metricname::NameReader name_;
};

}  // namespace quorvex::serializer
