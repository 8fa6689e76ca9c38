// The writing half of the Thrift binary protocol, over a growable memory buffer.
// Only what the Zipkin records need: field headers, stop markers, list headers,
// bool, i16, i32, i64 and string/binary values. Struct and field names are not
// part of this protocol, so struct begin/end write nothing and do not exist here.
//
// ProtocolWriter is the seam the record encoders write through; BinaryProtocol is
// the one the system uses. Not thread-safe: one writer per record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::zipkincore {

// Thrift type codes as they appear on the wire.
enum class TType : std::uint8_t {
  BOOL = 2,
  I16 = 6,
  I32 = 8,
  I64 = 10,
  STRING = 11,  // also binary
  STRUCT = 12,
  LIST = 15,
};

class ProtocolWriter {
 public:
  virtual ~ProtocolWriter() = default;
  [[nodiscard]] virtual error WriteFieldBegin(TType type, std::int16_t id) = 0;
  [[nodiscard]] virtual error WriteFieldEnd() = 0;
  [[nodiscard]] virtual error WriteFieldStop() = 0;
  // size is checked against the protocol's i32 count.
  [[nodiscard]] virtual error WriteListBegin(TType elem, std::size_t size) = 0;
  [[nodiscard]] virtual error WriteListEnd() = 0;
  [[nodiscard]] virtual error WriteBool(bool v) = 0;
  [[nodiscard]] virtual error WriteI16(std::int16_t v) = 0;
  [[nodiscard]] virtual error WriteI32(std::int32_t v) = 0;
  [[nodiscard]] virtual error WriteI64(std::int64_t v) = 0;
  // Strings and binary share one layout: an i32 length, then the bytes.
  [[nodiscard]] virtual error WriteString(std::string_view s) = 0;
};

class BinaryProtocol final : public ProtocolWriter {
 public:
  [[nodiscard]] error WriteFieldBegin(TType type, std::int16_t id) override;
  [[nodiscard]] error WriteFieldEnd() override { return nullptr; }
  [[nodiscard]] error WriteFieldStop() override;
  [[nodiscard]] error WriteListBegin(TType elem, std::size_t size) override;
  [[nodiscard]] error WriteListEnd() override { return nullptr; }
  [[nodiscard]] error WriteBool(bool v) override;
  [[nodiscard]] error WriteI16(std::int16_t v) override;
  [[nodiscard]] error WriteI32(std::int32_t v) override;
  [[nodiscard]] error WriteI64(std::int64_t v) override;
  [[nodiscard]] error WriteString(std::string_view s) override;

  const std::string& Bytes() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

}  // namespace quorvex::zipkincore
