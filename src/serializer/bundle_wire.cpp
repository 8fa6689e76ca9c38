#include "serializer/bundle_wire.h"

#include <bit>
#include <climits>
#include <cstring>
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

// The helpers below are inline: the reader is one loop over the bytes, which
// costs a call per field otherwise.

bool UsualBundle::Decode(std::string_view bytes) {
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

inline bool UsualBundle::varint(std::uint64_t& v) {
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
inline bool UsualBundle::tag(std::uint64_t& t) {
  if (in_ == end_ || static_cast<unsigned char>(*in_) >= 0x80) return false;
  t = static_cast<unsigned char>(*in_++);
  return true;
}

// A length in at most three bytes (below 2 MiB): longer ones are left to the
// generated parser, which has its own limits.
inline bool UsualBundle::sized(std::string_view& out) {
  const char* start = in_;
  std::uint64_t n;
  if (!varint(n) || in_ - start > 3 || n > static_cast<std::uint64_t>(end_ - in_)) return false;
  out = std::string_view(in_, static_cast<std::size_t>(n));
  in_ += n;
  return true;
}

// The wire format stores fixed-width values little-endian, whatever the host's
// byte order.
inline bool UsualBundle::fixed64(std::uint64_t& v) {
  if (end_ - in_ < 8) return false;
  std::memcpy(&v, in_, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  in_ += 8;
  return true;
}

inline bool UsualBundle::metric(std::string_view body, BundleMetric& m) {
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

}  // namespace quorvex::serializer
