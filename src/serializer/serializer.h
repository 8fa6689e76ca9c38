// Parse turns one metric data record (a broker message payload) into export
// records. The first tab-separated field names the kind:
//
//   M   one metric:  M \t timestamp \t check id \t name \t type \t value
//   B2  a base64 protobuf bundle of one check's metrics (see bundle.h)
//   H1  accepted and dropped
//
// The check id field "a`b`x_<account>_y::z`<uuid>" gives the account id and the
// check UUID. Records go to the topic "kafka/topic" (read for every record) unless
// a measurement tag "__kestrava" names another ("dev" meaning "kestrava_dev").
//
// Every malformed record yields an errors::Error (InvalidValue, or Parser for a
// metric name that does not parse) whose message ends with the whole record, no
// records and a dropped count; nothing is thrown.
//
// Thread-safety: no state between calls; any number of threads may parse at once.
// Ownership: the result owns its records; the input is only read during the call.
#pragma once

#include <cstddef>
#include <string_view>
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

}  // namespace quorvex::serializer
