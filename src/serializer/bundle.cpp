#include "serializer/bundle.h"

#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <span>
#include <vector>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include "platform/base64.h"
#include "platform/text.h"
#include "serializer/pb/bundle.pb.h"
#include "serializer/record_fields.h"

namespace quorvex::serializer {
namespace {

[[nodiscard]] ParseResult fail(errors::ErrorPtr err, std::size_t dropped = 1) { return {{}, dropped, std::move(err)}; }

// The value of every base64 character, already moved to its place in a group of
// four (so a group's 24 bits are the OR of four lookups); bytes outside the
// alphabet, '=' included, set a bit above those 24.
struct Base64Tables {
  std::uint32_t at[4][256];
};

constexpr Base64Tables kBase64 = [] {
  constexpr std::uint32_t kBad = 0x01000000;
  Base64Tables t{};
  for (auto& row : t.at) {
    for (auto& v : row) v = kBad;
  }
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint32_t i = 0; i < alphabet.size(); i++) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    for (int k = 0; k < 4; k++) t.at[k][c] = i << (18 - 6 * k);
  }
  return t;
}();

// Decodes the base64 text of a bundle. Bundle texts are nearly always whole
// groups of four alphabet characters on one line, which this loop decodes
// several times faster than the general decoder; anything else (line breaks,
// bytes outside the alphabet, misplaced padding) is left to the general
// decoder, which also words the errors.
[[nodiscard]] error decodeBase64(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return platform::Base64Decode(text, &out);
  std::size_t pad = 0;
  if (n > 0 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  // One spare byte: each group is stored as four bytes, the fourth overwritten
  // by the next group and cut off at the end.
  out.resize(n / 4 * 3 + 1);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto group = [&](std::size_t i) {
    return kBase64.at[0][in[i]] | kBase64.at[1][in[i + 1]] | kBase64.at[2][in[i + 2]] | kBase64.at[3][in[i + 3]];
  };
  char* o = out.data();
  const std::size_t whole = n - (pad ? 4 : 0);
  // A byte outside the alphabet is looked for once at the end: the bytes
  // written until then are thrown away with it.
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t v = group(i);
    seen |= v;
    // The three bytes, most significant first, then one to be overwritten.
    std::uint32_t bytes = v << 8;
    if constexpr (std::endian::native == std::endian::little) bytes = std::byteswap(bytes);
    std::memcpy(o, &bytes, sizeof bytes);
    o += 3;
  }
  if (seen >> 24) return platform::Base64Decode(text, &out);
  if (pad) {
    const std::uint32_t c = pad == 1 ? kBase64.at[2][in[whole + 2]] : 0;
    const std::uint32_t v = kBase64.at[0][in[whole]] | kBase64.at[1][in[whole + 1]] | c;
    if (v >> 24) return platform::Base64Decode(text, &out);
    *o++ = static_cast<char>(v >> 16);
    if (pad == 1) *o++ = static_cast<char>(v >> 8);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return nullptr;
}

std::string withRecord(std::string_view what, std::string_view record) {
  std::string msg(what);
  platform::AppendExcerpt(msg, record);
  return msg;
}

// Decodes a serialized bundle. Required fields are checked here rather than by
// ParseFromArray, which would also log every bad bundle to standard error.
[[nodiscard]] error decodeBundle(const std::string& bytes, pb::Bundle& bundle) {
  if (bytes.size() > INT_MAX || !bundle.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return NewError("proto: cannot parse invalid wire-format data");
  }
  if (!bundle.IsInitialized()) {
    return NewError("proto: required field not set: " + bundle.InitializationErrorString());
  }
  return nullptr;
}

// What the reader takes of one metric of a bundle.
struct MetricFields {
  std::string_view name;
  std::int32_t type = 0;
  std::optional<double> dbl;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  std::optional<std::int32_t> i32;
  std::optional<std::uint32_t> u32;
};

MetricFields fieldsOf(const pb::Metric& m) {
  MetricFields f;
  f.name = m.name();
  f.type = m.metrictype();
  if (m.has_valuedbl()) f.dbl = m.valuedbl();
  if (m.has_valuei64()) f.i64 = m.valuei64();
  if (m.has_valueui64()) f.u64 = m.valueui64();
  if (m.has_valuei32()) f.i32 = m.valuei32();
  if (m.has_valueui32()) f.u32 = m.valueui32();
  return f;
}

// Reads the wire format of the usual bundles by hand: nothing but a few
// metrics, each with its name, type and values, every field with its declared
// wire type. Such a bundle decodes here as the generated parser would decode it
// (a later occurrence of a field overrides an earlier one), without building
// messages on an arena. Anything else (status, metadata, period, timeout,
// unknown fields, a missing required field, malformed or unusual encodings,
// more metrics than out holds) returns false, and the generated parser decodes
// the bundle and words its errors.
class UsualBundle {
 public:
  static constexpr std::size_t kMax = 16;

  bool Decode(std::string_view bytes) {
    in_ = bytes.data();
    end_ = in_ + bytes.size();
    n_ = 0;
    while (in_ != end_) {
      std::uint64_t t;
      if (!tag(t) || t != (2 << 3 | 2) || n_ == kMax) return false;
      std::string_view body;
      if (!sized(body)) return false;
      // Made one by one in raw room: most bundles hold one metric.
      if (!metric(body, *new (storage_ + n_++ * sizeof(MetricFields)) MetricFields{})) return false;
    }
    return true;
  }

  std::span<const MetricFields> Metrics() const {
    return {std::launder(reinterpret_cast<const MetricFields*>(storage_)), n_};
  }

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

  // Every tag of the schema takes one byte; a longer (over-long) encoding is
  // left to the generated parser.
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

  bool metric(std::string_view body, MetricFields& m) {
    const char* const outer_end = end_;
    end_ = in_;
    in_ = body.data();
    bool named = false, typed = false;
    bool ok = true;
    while (ok && in_ != end_) {
      std::uint64_t t, v;
      if (!tag(t)) {
        ok = false;
        break;
      }
      switch (t) {
        case 1 << 3 | 2: ok = sized(m.name), named = true; break;
        case 2 << 3 | 0: ok = varint(v), m.type = static_cast<std::int32_t>(v), typed = true; break;
        case 3 << 3 | 1:
          if (end_ - in_ < 8) {
            ok = false;
          } else {
            double d;
            std::memcpy(&d, in_, sizeof d);  // little-endian, as is the wire format
            in_ += 8;
            m.dbl = d;
          }
          break;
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
  static_assert(std::is_trivially_destructible_v<MetricFields>);
  alignas(MetricFields) unsigned char storage_[kMax * sizeof(MetricFields)];
  std::size_t n_ = 0;
};

}  // namespace

// The largest decoded bundle buffer a thread keeps between records.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

ParseResult ParseB2(std::string_view record, ConfiguredTopic& topic, RecordSink& sink) {
  std::string_view f[9];
  if (SplitN(record, '\t', f) < 9) {
    return fail(errors::New(errors::ErrInvalidValue, withRecord("invalid metric data B2 record: ", record)));
  }
  auto id = ReadCheckID(f[3]);
  if (!id) return fail(errors::New(errors::ErrInvalidValue, CheckIDMessage(id.error(), "B2", record)));

  // The decoded bundle goes into this thread's buffer, kept for the next record
  // unless a large one made it grow.
  thread_local std::string decoded;
  if (decoded.capacity() > kKeptBufferBytes) std::string().swap(decoded);
  decoded.clear();
  std::string& bytes = decoded;
  if (error err = decodeBase64(f[8], bytes)) {
    return fail(errors::Wrap(err, errors::ErrInvalidValue, withRecord("unable to decode base64 string data: ", record)));
  }

  UsualBundle usual;
  std::span<const MetricFields> metrics;
  // The general road: the bundle lives on an arena that starts on the stack, so
  // its metrics and names need no allocations of their own in the usual case.
  alignas(std::max_align_t) char block[8192];
  std::optional<google::protobuf::Arena> arena;
  std::vector<MetricFields> general;
  if (usual.Decode(bytes)) {
    metrics = usual.Metrics();
  } else {
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = sizeof block;
    arena.emplace(options);
    auto* bundle = google::protobuf::Arena::CreateMessage<pb::Bundle>(&*arena);
    if (error err = decodeBundle(bytes, *bundle)) {
      return fail(errors::Wrap(err, errors::ErrInvalidValue, withRecord("unable to deserialize B2 record data: ", record)));
    }
    general.reserve(static_cast<std::size_t>(bundle->metrics_size()));
    for (const pb::Metric& m : bundle->metrics()) general.push_back(fieldsOf(m));
    metrics = general;
  }

  const std::size_t total = metrics.size();
  ParseResult out;
  for (const MetricFields& m : metrics) {
    if (error err = sink.Begin(topic, *id, m.name, f[2])) {
      return fail(errors::Wrap(err, errors::ErrParser, "unable to parse metric stream tags"), total);
    }

    const auto type = static_cast<std::uint8_t>(m.type);
    std::optional<double> value;
    switch (type) {
      case 'i':
        if (m.i32) value = static_cast<double>(*m.i32);
        break;
      case 'I':
        if (m.u32) value = static_cast<double>(*m.u32);
        break;
      case 'l':
        if (m.i64) value = static_cast<double>(*m.i64);
        break;
      case 'L':
        if (m.u64) value = static_cast<double>(*m.u64);
        break;
      case 'n':
        // JSON cannot carry NaN or infinities; they read like M records' "nan" and "inf".
        if (m.dbl) value = Exportable(*m.dbl);
        break;
      case 's':  // text
      case 'h':  // histograms
      case 'H':
      case '0':
      case 0:
        sink.Discard();
        out.Dropped++;
        continue;
      default:
        return fail(errors::New(errors::ErrInvalidValue, fmt::format("invalid B2 metric value type: {}", unsigned{type})), total);
    }
    sink.Keep(value);
  }
  return out;
}

}  // namespace quorvex::serializer
