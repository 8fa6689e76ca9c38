#include "serializer/bundle_wire.h"

#include <climits>
#include <string>

namespace quorvex::serializer {

// Required fields are checked here rather than by ParseFromArray, which would
// also log every bad bundle to standard error.
error DecodeBundle(std::string_view bytes, pb::Bundle& bundle) {
  if (bytes.size() > INT_MAX || !bundle.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return NewError("proto: cannot parse invalid wire-format data");
  }
  if (!bundle.IsInitialized()) {
    return NewError("proto: required field not set: " + bundle.InitializationErrorString());
  }
  return nullptr;
}

BundleMetric FieldsOf(const pb::Metric& m) {
  BundleMetric f;
  f.name = m.name();
  f.type = m.metrictype();
  if (m.has_valuedbl()) f.dbl = m.valuedbl();
  if (m.has_valuei64()) f.i64 = m.valuei64();
  if (m.has_valueui64()) f.u64 = m.valueui64();
  if (m.has_valuei32()) f.i32 = m.valuei32();
  if (m.has_valueui32()) f.u32 = m.valueui32();
  return f;
}

}  // namespace quorvex::serializer
