/*
 * Appends Thrift values to the buffer in wire order: a type or length first, then the payload.
 * Lengths are checked before they are narrowed to 32 bits, and the multi-byte integers all go
 * through putBigEndian.
 */
#include "zipkincore/binary_protocol.h"

#include <limits>

#include <fmt/format.h>

namespace quorvex::zipkincore {
namespace {

// Emits the highest byte first: 0x0A000001 is shifted by 24, 16, 8 and 0 to give 0A 00 00 01. The
// shift is a signed int so that it can drop below zero and end the loop.
template <class U>
void putBigEndian(std::string& out, U v) {
  for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
  }
}

// Counts travel as a signed 32-bit number, so anything above 2147483647 would turn negative in the
// cast.
constexpr std::size_t kMaxLength = std::numeric_limits<std::int32_t>::max();

}  // namespace

error BinaryProtocol::WriteFieldBegin(TType type, std::int16_t id) {
  buf_.push_back(static_cast<char>(type));
  return WriteI16(id);
}

error BinaryProtocol::WriteFieldStop() {
  buf_.push_back(0);
  return nullptr;
}

error BinaryProtocol::WriteListBegin(TType elem, std::size_t size) {
  if (size > kMaxLength) return NewError(fmt::format("list of {} elements is too long for the binary protocol", size));
  buf_.push_back(static_cast<char>(elem));
  return WriteI32(static_cast<std::int32_t>(size));
}

error BinaryProtocol::WriteBool(bool v) {
  buf_.push_back(v ? 1 : 0);
  return nullptr;
}

error BinaryProtocol::WriteI16(std::int16_t v) {
  // The unsigned cast keeps the two's complement bits, so -2 becomes FF FE.
  putBigEndian(buf_, static_cast<std::uint16_t>(v));
  return nullptr;
}

error BinaryProtocol::WriteI32(std::int32_t v) {
  putBigEndian(buf_, static_cast<std::uint32_t>(v));
  return nullptr;
}

error BinaryProtocol::WriteI64(std::int64_t v) {
  putBigEndian(buf_, static_cast<std::uint64_t>(v));
  return nullptr;
}

error BinaryProtocol::WriteString(std::string_view s) {
  if (s.size() > kMaxLength) return NewError(fmt::format("string of {} bytes is too long for the binary protocol", s.size()));
  if (error err = WriteI32(static_cast<std::int32_t>(s.size()))) return err;
  buf_.append(s);
  return nullptr;
}

}  // namespace quorvex::zipkincore
