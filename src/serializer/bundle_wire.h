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

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

  // Defined here, like the helpers below, so that the whole reader is one loop
  // in its caller: a call per field costs a good part of a bundle's reading.
  [[nodiscard]] bool Decode(std::string_view bytes) {
    in_ = bytes.data();
    end_ = in_ + bytes.size();
    n_ = 0;
    while (in_ != end_) {
      std::uint64_t t;
      if (!tag(t) || t != (2 << 3 | 2) || n_ == kMax) return false;
      std::string_view body;
      if (!sized(body)) return false;
      BundleMetric& m = metrics_[n_++];
      m = BundleMetric{};
      if (!metric(body, m)) return false;
    }
    return true;
  }

  // The metrics of the last bundle decoded; they view its bytes.
  std::span<const BundleMetric> Metrics() const { return {metrics_, n_}; }

 private:
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (in_ == end_) return false;
      const auto b = static_cast<unsigned char>(*in_++);
      if (shift == 63 && b > 1) return false;  // beyond 64 bits, or an eleventh byte
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if (b < 0x80) return true;
    }
    return false;
  }

  // Every tag of the schema takes one byte; a longer (over-long) encoding is left
  // to the generated parser.
  bool tag(std::uint64_t& t) {
    if (in_ == end_ || static_cast<unsigned char>(*in_) >= 0x80) return false;
    t = static_cast<unsigned char>(*in_++);
    return true;
  }

  // A length in at most three bytes (below 2 MiB): longer ones are left to the
  // generated parser, which has its own limits.
  bool sized(std::string_view& out) {
    const char* start = in_;
    std::uint64_t n;
    if (!varint(n) || in_ - start > 3 || n > static_cast<std::uint64_t>(end_ - in_)) return false;
    out = std::string_view(in_, static_cast<std::size_t>(n));
    in_ += n;
    return true;
  }

  // The wire format stores fixed-width values little-endian, whatever the host's
  // byte order.
  bool fixed64(std::uint64_t& v) {
    if (end_ - in_ < 8) return false;
    std::memcpy(&v, in_, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    in_ += 8;
    return true;
  }

  bool metric(std::string_view body, BundleMetric& m) {
    const char* const outer_end = end_;
    end_ = in_;
    in_ = body.data();
    bool named = false, typed = false;
    bool ok = true;
    while (ok && in_ != end_) {
      std::uint64_t t, v = 0;
      if (!tag(t)) {
        ok = false;
        break;
      }
      switch (t) {
        case 1 << 3 | 2: ok = sized(m.name), named = true; break;
        case 2 << 3 | 0: ok = varint(v), m.type = static_cast<std::int32_t>(v), typed = true; break;
        case 3 << 3 | 1: ok = fixed64(v), m.dbl = std::bit_cast<double>(v); break;
        case 4 << 3 | 0: ok = varint(v), m.i64 = static_cast<std::int64_t>(v); break;
        case 5 << 3 | 0: ok = varint(v), m.u64 = v; break;
        case 6 << 3 | 0: ok = varint(v), m.i32 = static_cast<std::int32_t>(v); break;
        case 7 << 3 | 0: ok = varint(v), m.u32 = static_cast<std::uint32_t>(v); break;
        case 8 << 3 | 2: {
          std::string_view unused;  // valueStr
          ok = sized(unused);
          break;
        }
        case 9 << 3 | 0: ok = varint(v); break;  // whence_ms
        default: ok = false;
      }
    }
    in_ = end_;
    end_ = outer_end;
    return ok && named && typed;
  }

  const char* in_ = nullptr;
  const char* end_ = nullptr;
  BundleMetric metrics_[kMax];
  std::size_t n_ = 0;
};

}  // namespace quorvex::serializer
