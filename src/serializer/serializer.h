// Parse turns one metric data record (a broker message payload) into export
// records. The first tab-separated field names the kind:
//
//   M   one metric:  M \t timestamp \t check id \t name \t type \t value
//   B2  a base64 protobuf bundle of one check's metrics (see bundle.h)
//   H1  accepted and dropped
//
// The check id field "a`b`x_<account>_y::z`<uuid>" gives the account id and the
// check UUID. Records go to the topic "kafka/topic" (read for every record; a
// Parser resolves it once) unless a measurement tag "__kestrava" names another
// ("dev" meaning "kestrava_dev").
//
// Every malformed record yields an errors::Error (InvalidValue, or Parser for a
// metric name that does not parse) whose message ends with the record, no
// records and a dropped count; nothing is thrown. A record longer than 1 KiB is
// quoted by its first KiB and "... (N bytes)" with its length (platform::Excerpt):
// error texts go into log lines, and a record may be many megabytes.
//
// Thread-safety: no state between calls; any number of threads may parse at once.
// Ownership: the result owns its records; the input is only read during the call.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "platform/context.h"
#include "serializer/metric_data.h"

namespace quorvex::serializer {

struct ParseResult {
  std::vector<MetricData> Records;
  std::size_t Dropped = 0;  // metrics received that yield no record
  errors::ErrorPtr Err;     // nullptr on success
};

// ctx is the handling context of the message (deadline, service name). Parsing
// never waits, so it does not consult it.
[[nodiscard]] ParseResult Parse(const platform::Ctx& ctx, std::string_view record);

// Parse for one worker's stream of records, with the default topic resolved
// once, when the parser is made, rather than read from the configuration for
// every record (which takes the configuration's lock and looks the key up in
// every layer). Use it where the configuration does not change while records
// are parsed. Thread-safety: const; any number of threads may share one.
class Parser {
 public:
  explicit Parser(std::string default_topic) : topic_(std::move(default_topic)) {}

  ParseResult Parse(std::string_view record) const;

 private:
  std::string topic_;
};

// An export record in encoded form: all the Kafka output needs of it.
struct EncodedRecord {
  std::string_view Topic;
  std::string_view Key;   // empty from an encoder made without keys
  std::string_view JSON;  // what MetricData::String gives
};

// Parse for callers that only pass the records on (to Kafka, to an output):
// each record comes as its topic, key and JSON text, written into buffers the
// encoder keeps and reuses, so that a record costs no allocation once they have
// grown. Records, dropped counts and errors are those of Parse; the default
// topic is resolved once, as by Parser.
// Thread-safety: none; one encoder per thread.
class Encoder {
 public:
  // keys: whether the records carry their keys (MetricData::Key); an output that
  // sends none saves writing them.
  explicit Encoder(std::string default_topic, bool keys = true);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  struct Result {
    std::span<const EncodedRecord> Records;  // valid until the next Parse
    std::size_t Dropped = 0;
    errors::ErrorPtr Err;
  };
  Result Parse(std::string_view record);

 private:
  class Sink;

  std::string topic_;
  std::unique_ptr<Sink> sink_;
  std::vector<EncodedRecord> records_;
};

}  // namespace quorvex::serializer
