// The Zipkin v1 span model (Span, Annotation, BinaryAnnotation, Endpoint) and
// its encoding in the Thrift binary protocol. Consumers on the broker read the
// bytes with any Thrift implementation of Zipkin's core definition, so field
// identifiers, types and presence rules are a wire format and must not change.
//
// Records are plain values; Write only reads them. Optional fields are
// std::optional and written only when present. Not thread-safe per writer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "zipkincore/binary_protocol.h"

namespace quorvex::zipkincore {

// Core annotation values: timestamped events of client and server spans.
inline constexpr std::string_view CLIENT_SEND = "cs";
inline constexpr std::string_view CLIENT_RECV = "cr";
inline constexpr std::string_view SERVER_SEND = "ss";
inline constexpr std::string_view SERVER_RECV = "sr";
// Binary annotation keys.
inline constexpr std::string_view LOCAL_COMPONENT = "lc";
inline constexpr std::string_view CLIENT_ADDR = "ca";
inline constexpr std::string_view SERVER_ADDR = "sa";

// The type of a binary annotation's value. Held as a number: a value outside
// the named ones is kept and written as given.
enum class AnnotationType : std::int32_t {
  BOOL = 0,
  BYTES = 1,
  I16 = 2,
  I32 = 3,
  I64 = 4,
  DOUBLE = 5,
  STRING = 6,
};

// The name of t ("BOOL" ... "STRING"), or "<UNSET>" for any other number.
std::string_view AnnotationTypeString(AnnotationType t);
// The type named s; "not a valid AnnotationType string" for any other text.
[[nodiscard]] std::expected<AnnotationType, error> AnnotationTypeFromString(std::string_view s);

struct Endpoint {
  std::int32_t Ipv4 = 0;  // big-endian address bits, stored signed
  std::int16_t Port = 0;
  std::string ServiceName;
  std::optional<std::string> Ipv6;  // 16 bytes when present

  [[nodiscard]] error Write(ProtocolWriter& w) const;
  bool operator==(const Endpoint&) const = default;
};

struct Annotation {
  std::int64_t Timestamp = 0;  // microseconds since the Unix epoch
  std::string Value;
  std::optional<Endpoint> Host;

  [[nodiscard]] error Write(ProtocolWriter& w) const;
  bool operator==(const Annotation&) const = default;
};

struct BinaryAnnotation {
  std::string Key;
  std::string Value;  // raw bytes
  zipkincore::AnnotationType AnnotationType = zipkincore::AnnotationType::BOOL;
  std::optional<Endpoint> Host;

  [[nodiscard]] error Write(ProtocolWriter& w) const;
  bool operator==(const BinaryAnnotation&) const = default;
};

struct Span {
  std::int64_t TraceID = 0;
  std::string Name;
  std::int64_t ID = 0;
  std::optional<std::int64_t> ParentID;
  std::vector<Annotation> Annotations;
  std::vector<BinaryAnnotation> BinaryAnnotations;
  bool Debug = false;  // written only when true
  std::optional<std::int64_t> Timestamp;  // microseconds since the Unix epoch
  std::optional<std::int64_t> Duration;   // microseconds
  std::optional<std::int64_t> TraceIDHigh;

  // Writes the whole record, nested records included. The first failure stops
  // the encoding; its text names the record, the field and the failed step.
  [[nodiscard]] error Write(ProtocolWriter& w) const;
  bool operator==(const Span&) const = default;
};

}  // namespace quorvex::zipkincore
