// The B2 record reader: a whole bundle of one check's metrics.
//
//   B2 \t - \t timestamp \t check id \t - \t - \t - \t - \t base64(Bundle)
//
// The bundle is a serialized pb::Bundle (pb/bundle.proto). Every numeric metric
// (types i I l L n) becomes one export record with the record's timestamp; text,
// histogram and empty types are dropped. A metric whose name does not parse, or
// whose type is unknown, fails the whole bundle and counts all its metrics as
// dropped.
//
// Thread-safety: no state between calls.
#pragma once

#include <string_view>

#include "serializer/record_fields.h"
#include "serializer/serializer.h"

namespace quorvex::serializer {

// topic gives the default topic of the records, which go to sink; the result
// holds the dropped count and the error (after which the sink's records are void).
[[nodiscard]] ParseResult ParseB2(std::string_view record, ConfiguredTopic& topic, RecordSink& sink);

}  // namespace quorvex::serializer
