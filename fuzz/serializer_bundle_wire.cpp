// The hand reader of the usual bundles against libprotobuf's generated parser,
// on raw wire-format bytes: whatever the hand reader takes, the generated
// parser takes too, with the same metrics and the same fields (a double to
// the bit). What the hand reader declines is the generated parser's alone.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <google/protobuf/arena.h>

#include "serializer/bundle_wire.h"

namespace {

bool same(const quorvex::serializer::BundleMetric& a, const quorvex::serializer::BundleMetric& b) {
  auto bits = [](const std::optional<double>& d) {
    return d ? std::optional<std::uint64_t>(std::bit_cast<std::uint64_t>(*d)) : std::nullopt;
  };
  return a.name == b.name && a.type == b.type && bits(a.dbl) == bits(b.dbl) && a.i64 == b.i64 && a.u64 == b.u64 &&
         a.i32 == b.i32 && a.u32 == b.u32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvex::serializer;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Used again from one input to the next, as a reader keeps it.
  static UsualBundle usual;
  if (!usual.Decode(bytes)) return 0;
  google::protobuf::Arena arena;
  auto* bundle = google::protobuf::Arena::CreateMessage<quorvex::pb::Bundle>(&arena);
  if (DecodeBundle(bytes, *bundle)) std::abort();
  // The hand reader takes bundles of metrics only.
  if (bundle->has_status() || bundle->metadata_size() != 0 || bundle->has_period() || bundle->has_timeout()) std::abort();
  const auto metrics = usual.Metrics();
  if (static_cast<std::size_t>(bundle->metrics_size()) != metrics.size()) std::abort();
  for (std::size_t i = 0; i < metrics.size(); i++) {
    if (!same(FieldsOf(bundle->metrics(static_cast<int>(i))), metrics[i])) std::abort();
  }
  return 0;
}
