#include "serializer/bundle.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include "platform/base64.h"
#include "serializer/pb/bundle.pb.h"

namespace quorvex::serializer {
namespace {

// A metric's value as a double, from the value field its type names; none when
// that field is absent. REQUIRES: the type is numeric.
std::optional<double> numericValue(const BundleMetric& m, char type) {
  switch (type) {
    case 'i': return m.i32 ? std::optional<double>(static_cast<double>(*m.i32)) : std::nullopt;
    case 'I': return m.u32 ? std::optional<double>(static_cast<double>(*m.u32)) : std::nullopt;
    case 'l': return m.i64 ? std::optional<double>(static_cast<double>(*m.i64)) : std::nullopt;
    case 'L': return m.u64 ? std::optional<double>(static_cast<double>(*m.u64)) : std::nullopt;
    // JSON cannot carry NaN or infinities; they read like M records' "nan" and "inf".
    default: return m.dbl ? std::optional<double>(Exportable(*m.dbl)) : std::nullopt;
  }
}

// The largest room for decoded bytes a reader keeps between records.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

}  // namespace

ParseResult ParseB2(std::string_view record, ConfiguredTopic& topic, RecordSink& sink, BundleReader& reader) {
  std::string_view f[9];
  if (SplitN(record, '\t', f) < 9) {
    return Failed(errors::New(errors::ErrInvalidValue, WithRecord("invalid metric data B2 record: ", record)));
  }
  auto id = ReadCheckID(f[3]);
  if (!id) return Failed(errors::New(errors::ErrInvalidValue, CheckIDMessage(id.error(), "B2", record)));

  // The room of the decoded bytes is kept for the next record, unless a large
  // one made it grow.
  if (reader.decoded.capacity() > kKeptBufferBytes) std::string().swap(reader.decoded);
  const std::string& bytes = reader.decoded;
  if (error err = platform::Base64Decode(f[8], &reader.decoded)) {
    return Failed(errors::Wrap(err, errors::ErrInvalidValue, WithRecord("unable to decode base64 string data: ", record)));
  }

  std::span<const BundleMetric> metrics;
  // The general road: the bundle lives on an arena that starts on the stack, so
  // its metrics and names need no allocations of their own in the usual case.
  alignas(std::max_align_t) char block[8192];
  std::optional<google::protobuf::Arena> arena;
  std::vector<BundleMetric> general;
  if (reader.usual.Decode(bytes)) {
    metrics = reader.usual.Metrics();
  } else {
    google::protobuf::ArenaOptions options;
    options.initial_block = block;
    options.initial_block_size = sizeof block;
    arena.emplace(options);
    auto* bundle = google::protobuf::Arena::CreateMessage<pb::Bundle>(&*arena);
    if (error err = DecodeBundle(bytes, *bundle)) {
      return Failed(errors::Wrap(err, errors::ErrInvalidValue, WithRecord("unable to deserialize B2 record data: ", record)));
    }
    general.reserve(static_cast<std::size_t>(bundle->metrics_size()));
    for (const pb::Metric& m : bundle->metrics()) general.push_back(FieldsOf(m));
    metrics = general;
  }

  const std::size_t total = metrics.size();
  ParseResult out;
  for (const BundleMetric& m : metrics) {
    if (error err = sink.Begin(topic, *id, m.name, f[2])) {
      return Failed(errors::Wrap(err, errors::ErrParser, "unable to parse metric stream tags"), total);
    }
    const auto type = static_cast<char>(static_cast<std::uint8_t>(m.type));
    switch (KindOf(type)) {
      case MetricKind::Numeric:
        sink.Keep(numericValue(m, type));
        break;
      case MetricKind::Dropped:
        sink.Discard();
        out.Dropped++;
        break;
      case MetricKind::Unknown:
        return Failed(errors::New(errors::ErrInvalidValue,
                                  fmt::format("invalid B2 metric value type: {}", unsigned{static_cast<std::uint8_t>(type)})),
                      total);
    }
  }
  return out;
}

}  // namespace quorvex::serializer
