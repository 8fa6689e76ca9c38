/*
 * Decodes broker protocol fields from a Source through one buffer and appends the same encodings
 * to a string. Unread bytes are always buf_ from pos_ up to end_; the reads drain that range first
 * and call fill() only once it is empty, because a refill overwrites it. Larger fields are built
 * from smaller ones: a length is read first, checked where a limit applies, then the body follows.
 * Nothing is rewound on failure, so bytes taken before an error stay consumed.
 */
#include "ruvoproto/io.h"

#include <algorithm>
#include <cstring>

namespace quorvex::ruvoproto {

const error& ErrEOF() {
  static const error e = NewError("EOF");
  return e;
}

const error& ErrUnexpectedEOF() {
  static const error e = NewError("unexpected EOF");
  return e;
}

const error& ErrTimeout() {
  static const error e = NewError("i/o timeout");
  return e;
}

// The floor of 16 keeps the buffer from being empty, so fill() never asks the source for a
// zero-byte read: a buffer_size of 0 gives 16.
Reader::Reader(Source& src, std::size_t buffer_size) : src_(src), buf_(std::max<std::size_t>(buffer_size, 16)) {}

error Reader::fill() {
  // Both indices are reset before the read, so a failed read leaves an empty buffer instead of
  // stale bytes.
  pos_ = end_ = 0;
  auto n = src_.Read(buf_);
  if (!n) return n.error();
  end_ = *n;
  return nullptr;
}

namespace {

// An end of input after part of a read is a cut-short read.
error midRead(const error& err, std::size_t got) {
  return (got > 0 && Is(err, ErrEOF())) ? ErrUnexpectedEOF() : err;
}

}  // namespace

std::size_t Reader::takeBuffered(std::uint8_t* out, std::size_t want) {
  std::size_t take = std::min(want, end_ - pos_);
  std::memcpy(out, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

error Reader::ReadFull(void* dst, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(dst);
  std::size_t got = 0;
  while (got < n) {
    if (pos_ == end_) {
      std::size_t want = n - got;
      if (want >= buf_.size()) {
        // Large reads bypass the buffer: no point copying twice.
        auto r = src_.Read(std::span(out + got, want));
        if (!r) return midRead(r.error(), got);
        got += *r;
        continue;
      }
      if (error err = fill()) return midRead(err, got);
    }
    got += takeBuffered(out + got, n - got);
  }
  return nullptr;
}

error Reader::ReadFullWithin(void* dst, std::size_t n, std::chrono::milliseconds patience) {
  auto* out = static_cast<std::uint8_t*>(dst);
  for (std::size_t got = 0; got < n;) {
    if (pos_ == end_) {
      // The wait starts afresh before each refill, so patience bounds one silence, not the whole
      // read; bytes already buffered are served without waiting.
      if (!src_.WaitReadable(patience)) return ErrTimeout();
      if (error err = fill()) return midRead(err, got);
    }
    got += takeBuffered(out + got, n - got);
  }
  return nullptr;
}

error Reader::Skip(std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    if (pos_ == end_) {
      if (error err = fill()) return (done > 0 && Is(err, ErrEOF())) ? ErrUnexpectedEOF() : err;
    }
    // A refill may bring in more than n bytes; only the part still owed is passed over, and the
    // rest stays for the next read.
    std::size_t take = std::min(n - done, end_ - pos_);
    pos_ += take;
    done += take;
  }
  return nullptr;
}

error Reader::U8(std::uint8_t& v) {
  if (pos_ < end_) {
    v = buf_[pos_++];
    return nullptr;
  }
  return ReadFull(&v, 1);
}

error Reader::U16(std::uint16_t& v) {
  std::uint8_t b[2];
  if (error err = ReadFull(b, 2)) return err;
  v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  return nullptr;
}

error Reader::U32(std::uint32_t& v) {
  std::uint8_t b[4];
  if (Buffered() >= sizeof b) {  // the usual case: no read call
    std::memcpy(b, buf_.data() + pos_, sizeof b);
    pos_ += sizeof b;
  } else if (error err = ReadFull(b, 4)) {
    return err;
  }
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not land in the sign
  // bit of an int.
  v = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  return nullptr;
}

error Reader::Name(ruvo_rk& rk) {
  std::uint8_t len = 0;
  if (error err = U8(len)) return err;
  if (len > kMaxNameLen) return NewError("requested buffer overrun");
  if (error err = ReadFull(rk.Name.data(), len)) return err;
  // Len is set only after the bytes have arrived, so a failed read leaves the old length in place.
  rk.Len = len;
  return nullptr;
}

error Reader::Bytes(std::string& out, std::size_t n) {
  if (n <= Buffered()) {  // the usual case: one copy from the buffer
    out.assign(reinterpret_cast<const char*>(buf_.data() + pos_), n);
    pos_ += n;
    return nullptr;
  }
  out.clear();
  // The length came from the peer: take what is buffered, then grow by at most
  // the size already received (doubling), so memory follows the bytes that arrive.
  std::size_t first = std::min(n, std::max(Buffered(), kDefaultBuffer));
  out.resize(first);
  if (error err = ReadFull(out.data(), first)) return err;
  // With n = 200000 and an empty buffer, out grows to 65536, then 131072, then by the remaining
  // 68928.
  while (out.size() < n) {
    std::size_t have = out.size();
    std::size_t step = std::min(n - have, have);
    out.resize(have + step);
    if (error err = ReadFull(out.data() + have, step)) {
      // Each step is a ReadFull of its own that counts from zero, so an end of input right at a
      // step boundary comes back as plain EOF although part of the block has already arrived.
      return Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err;
    }
  }
  return nullptr;
}

error Reader::Block16(std::string& out) {
  std::uint16_t len = 0;
  if (error err = U16(len)) return err;
  return Bytes(out, len);
}

error Reader::Block32(std::string& out, std::size_t max_len) {
  std::uint32_t len = 0;
  if (error err = U32(len)) return err;
  // Checked before Bytes runs, so an oversized length costs no memory.
  if (len > max_len) return NewError("block too long");
  return Bytes(out, len);
}

void PutU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void PutU16(std::string& out, std::uint16_t v) {
  char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 2);
}

void PutU32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}

void PutName(std::string& out, const ruvo_rk& rk) {
  // Len can hold up to 255 but Name has only 127 bytes; the cut length is used for both the prefix
  // and the copy, so they agree.
  std::uint8_t len = std::min<std::uint8_t>(rk.Len, kMaxNameLen);
  PutU8(out, len);
  out.append(rk.Name.data(), len);
}

void PutMsgid(std::string& out, const ruvo_msgid& id) {
  out.append(reinterpret_cast<const char*>(id.d.data()), id.d.size());
}

void PutBlock16(std::string& out, std::string_view data) {
  PutU16(out, static_cast<std::uint16_t>(data.size()));
  out.append(data);
}

void PutBlock32(std::string& out, std::string_view data) {
  PutU32(out, static_cast<std::uint32_t>(data.size()));
  out.append(data);
}

}  // namespace quorvex::ruvoproto
