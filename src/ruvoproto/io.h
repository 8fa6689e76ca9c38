// Byte-level reading and writing of broker frames.
//
// `Reader` reads exact byte counts through a user-space buffer, so one recv()
// serves many protocol fields; integers are big-endian, names are u8-length
// prefixed and cut at 127 bytes. Lengths come from the peer, so `Bytes` grows
// its output only as the bytes actually arrive. The Put* functions append the
// same encodings to an output buffer that is then written in one call.
//
// Not thread-safe: one Reader per connection direction, owned by its reader
// task. The Source and Sink it uses must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "ruvoproto/message.h"

namespace quorvex::ruvoproto {

// Where a Reader gets its bytes: one read that returns at least one byte, or an
// error (the end of the stream is ErrEOF()).
class Source {
 public:
  virtual ~Source() = default;
  [[nodiscard]] virtual std::expected<std::size_t, error> Read(std::span<std::uint8_t> buf) = 0;
  // Waits up to patience for something to read (or the end of the stream); false
  // when nothing came. Sources that cannot wait say true, and Read then waits.
  virtual bool WaitReadable(std::chrono::milliseconds patience) { return true; }
};

// Where frames go: writes all bytes or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual error Write(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] error Write(std::string_view bytes) {
    return Write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

// The end of the stream before a read began ("EOF") and within one ("unexpected EOF").
[[nodiscard]] const error& ErrEOF();
[[nodiscard]] const error& ErrUnexpectedEOF();
// Nothing arrived within the patience of ReadFullWithin.
[[nodiscard]] const error& ErrTimeout();

class Reader {
 public:
  static constexpr std::size_t kDefaultBuffer = 64 * 1024;

  explicit Reader(Source& src, std::size_t buffer_size = kDefaultBuffer);

  // Exactly n bytes into dst, looping over partial reads.
  [[nodiscard]] error ReadFull(void* dst, std::size_t n);
  // ReadFull that gives up with ErrTimeout() when the source stays silent for patience.
  [[nodiscard]] error ReadFullWithin(void* dst, std::size_t n, std::chrono::milliseconds patience);
  // Reads n bytes and throws them away, through the fixed buffer: memory stays
  // the same whatever n is.
  [[nodiscard]] error Skip(std::size_t n);
  [[nodiscard]] error U8(std::uint8_t& v);
  [[nodiscard]] error U16(std::uint16_t& v);
  [[nodiscard]] error U32(std::uint32_t& v);
  // A name: length byte, then that many bytes; "requested buffer overrun" above 127.
  [[nodiscard]] error Name(ruvo_rk& rk);
  // Exactly n bytes into out (replacing its contents), growing it as they arrive.
  [[nodiscard]] error Bytes(std::string& out, std::size_t n);
  [[nodiscard]] error Block16(std::string& out);
  // A block32 longer than max_len fails with "block too long" before any byte of it is read.
  [[nodiscard]] error Block32(std::string& out, std::size_t max_len);

  // Bytes already read from the source but not yet consumed.
  std::size_t Buffered() const { return end_ - pos_; }
  // Those bytes, to be read in place; Consume(n) then takes the first n of them.
  std::span<const std::uint8_t> Peek() const { return std::span(buf_).subspan(pos_, end_ - pos_); }
  // REQUIRES: n <= Buffered().
  void Consume(std::size_t n) { pos_ += n; }

 private:
  [[nodiscard]] error fill();
  // Copies up to want buffered bytes to out; returns how many.
  std::size_t takeBuffered(std::uint8_t* out, std::size_t want);

  Source& src_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Appenders: each adds one field in its wire encoding to out.
void PutU8(std::string& out, std::uint8_t v);
void PutU16(std::string& out, std::uint16_t v);
void PutU32(std::string& out, std::uint32_t v);
void PutName(std::string& out, const ruvo_rk& rk);
void PutMsgid(std::string& out, const ruvo_msgid& id);
// REQUIRES: data.size() <= 65535.
void PutBlock16(std::string& out, std::string_view data);
// REQUIRES: data.size() <= 0xFFFFFFFF.
void PutBlock32(std::string& out, std::string_view data);

}  // namespace quorvex::ruvoproto
