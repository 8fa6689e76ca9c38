// The wire format of a bundle (pb/bundle.proto) as the B2 reader takes it: the
// metrics' names, types and numeric values. Two decoders give the same fields:
// libprotobuf's generated parser, for any bundle, and a hand reader of the
// usual bundles (a few metrics and nothing else), which declines anything
// unusual and leaves it to the generated parser. Internal to the serializer
// module.
//
// Thread-safety: none; one UsualBundle per thread. Views point into the bytes
// given, or into the pb::Bundle they were taken from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"
#include "serializer/pb/bundle.pb.h"

namespace quorvex::serializer {

// What the reader takes of one metric of a bundle; absent fields stay empty.
struct BundleMetric {
  std::string_view name;
  std::int32_t type = 0;
  std::optional<double> dbl;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<std::int32_t> i32;
  std::optional<std::uint32_t> u32;

  bool operator==(const BundleMetric&) const = default;
};

// The general decoder: libprotobuf's generated parser, required fields
// enforced. The error words what is wrong; bundle then holds nothing useful.
[[nodiscard]] error DecodeBundle(std::string_view bytes, pb::Bundle& bundle);

// The fields of a decoded metric; the name views m.
BundleMetric FieldsOf(const pb::Metric& m);

// Reads the usual bundles by hand: nothing but at most kMax metrics, each with
// its name, type and values, every field with its declared wire type, every tag
// in one byte and every length in at most three. Such a bundle decodes here to
// the fields the generated parser gives (a later occurrence of a field
// overrides an earlier one), without building messages on an arena. Anything
// else (status, metadata, period, timeout, unknown fields, a missing required
// field, malformed or unusual encodings, more metrics) makes Decode false, and
// the generated parser decodes the bundle and words its errors.
class UsualBundle {
 public:
  static constexpr std::size_t kMax = 16;

  [[nodiscard]] bool Decode(std::string_view bytes);
  // The metrics of the last bundle decoded; they view its bytes.
  std::span<const BundleMetric> Metrics() const { return {metrics_, n_}; }

 private:
  bool varint(std::uint64_t& v);
  bool tag(std::uint64_t& t);
  bool sized(std::string_view& out);
  bool fixed64(std::uint64_t& v);
  bool metric(std::string_view body, BundleMetric& m);

  const char* in_ = nullptr;
  const char* end_ = nullptr;
  BundleMetric metrics_[kMax];
  std::size_t n_ = 0;
};

}  // namespace quorvex::serializer
