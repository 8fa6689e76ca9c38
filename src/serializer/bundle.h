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
// Thread-safety: none for a BundleReader, which keeps only room (the decoded
// bytes' buffer) from one record to the next, never a result; one per thread.
#pragma once

#include <string>
#include <string_view>

#include "serializer/bundle_wire.h"
#include "serializer/record_fields.h"
#include "serializer/serializer.h"

namespace quorvex::serializer {

// What a B2 reader keeps from one record to the next: room, never a result.
// One per thread; ParseB2 uses it.
struct BundleReader {
  std::string decoded;  // the bundle's bytes, its room kept for the next record
  UsualBundle usual;
};

// topic gives the default topic of the records, which go to sink; the result
// holds the dropped count and the error (after which the sink's records are void).
[[nodiscard]] ParseResult ParseB2(std::string_view record, ConfiguredTopic& topic, RecordSink& sink, BundleReader& reader);

}  // namespace quorvex::serializer
