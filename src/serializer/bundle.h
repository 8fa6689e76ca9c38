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
// Thread-safety: none; one reader per thread. A reader keeps only room (the
// decoded bytes' buffer) from one record to the next, never a result.
#pragma once

#include <string>
#include <string_view>

#include "serializer/bundle_wire.h"
#include "serializer/record_fields.h"
#include "serializer/serializer.h"

namespace quorvex::serializer {

class BundleReader {
 public:
  // topic gives the default topic of the records, which go to sink; the result
  // holds the dropped count and the error (after which the sink's records are void).
  [[nodiscard]] ParseResult Read(std::string_view record, ConfiguredTopic& topic, RecordSink& sink);

 private:
  std::string decoded_;  // the bundle's bytes, its room kept for the next record
  UsualBundle usual_;
};

}  // namespace quorvex::serializer
