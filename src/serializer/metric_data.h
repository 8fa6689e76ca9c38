// Export records: one metric of a metric data record, as it goes to Kafka.
//
// Data is the role the Kafka output consumes (key, topic, JSON text); MetricData
// is the one implementation. Its JSON text is compact, with the members
// "account_id", "check_uuid", "metric", "stream_tags" (left out when empty),
// "timestamp" and "value" in that order; strings follow the service's JSON
// escaping (platform/json.h) and "value" is a number or null.
//
// Thread-safety: a MetricData is not changed after parsing made it, so any
// number of threads may read it. It owns all its texts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "metricname/metricname.h"

namespace quorvex::serializer {

class Data {
 public:
  virtual ~Data() = default;
  virtual std::string_view GetKey() const = 0;
  virtual std::string_view GetTopic() const = 0;
  // The JSON text: the Kafka message value.
  virtual std::string String() const = 0;
};

class MetricData final : public Data {
 public:
  std::string Key;    // check UUID, "`", the metric name as the record gives it (tag sets included)
  std::string Topic;  // the Kafka topic
  std::int32_t AccountID = 0;
  std::string CheckUUID;
  std::string MetricName;                   // without tag sets
  std::vector<metricname::Tag> StreamTags;  // [category, value] pairs, input order
  std::string Timestamp;                    // as the record gives it
  std::optional<double> Value;              // absent is written as null

  std::string_view GetKey() const override { return Key; }
  std::string_view GetTopic() const override { return Topic; }
  // Never empty: a value that JSON cannot hold (infinite or NaN) is written as
  // the largest finite double of its sign, the way "inf" and "nan" texts are read.
  std::string String() const override;
  // Appends the JSON text to out (the hot path builds each record in one buffer).
  void AppendJson(std::string& out) const;
};

// The members of an export record's JSON text, viewed: what MetricData holds,
// or what a parser has at hand before (or instead of) making a MetricData.
struct ExportFields {
  std::int32_t AccountID = 0;
  std::string_view CheckUUID;
  std::string_view MetricName;
  std::span<const metricname::TagView> StreamTags;
  std::string_view Timestamp;
  std::optional<double> Value;
  // Set when every text above is known to need no escaping (see PlainJsonText):
  // they are then copied as they are, unchecked.
  bool Plain = false;
};

// Appends the JSON text of an export record (MetricData::String) to out.
void AppendExportJson(std::string& out, const ExportFields& f);
// The same text from the general JSON writer, piece by piece, every text
// escaped as it is checked, Plain ignored: the reference the fast writer above
// is checked against.
void AppendExportJsonGeneral(std::string& out, const ExportFields& f);
// The general writer's text for a record, the reference for every path that
// writes one.
std::string ExportJsonGeneral(const MetricData& r);

// Whether s goes into a JSON string as it is: printable ASCII other than '"',
// '\\' and the HTML characters the service escapes. Every slice of such a text is
// one too.
bool PlainJsonText(std::string_view s);
// Whether all of texts are (one check for all).
bool PlainJsonText(std::initializer_list<std::string_view> texts);

// The value JSON can carry for v: v itself when finite, else the largest finite
// double with v's sign (+Inf and NaN become 1.7976931348623157e308).
double Exportable(double v);

}  // namespace quorvex::serializer
