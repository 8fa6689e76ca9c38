// Fuzzes the reading of the data connection: deliveries (broker to client) and
// published messages (client to broker), one after another until the bytes end.
// Deliveries are read twice: by ReadDelivery, which reads a header that is all
// buffered in place, from a source whose read size the first byte picks (so
// headers are sometimes all buffered and sometimes cut anywhere); and by
// ReadDeliveryGeneral, field by field, from a source that gives one byte per
// read (so the reader's own in-buffer shortcuts for lengths and payloads are
// not taken either). The same messages, the same error, message by message.
#include <cstdint>
#include <cstring>

#include "ruvoproto/frames.h"

namespace {

class BytesSource : public quorvex::ruvoproto::Source {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  [[nodiscard]] std::expected<std::size_t, quorvex::error> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) return std::unexpected(quorvex::ruvoproto::ErrEOF());
    std::size_t n = std::min({buf.size(), size_ - pos_, chunk_});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

bool sameName(const quorvex::ruvoproto::ruvo_rk& a, const quorvex::ruvoproto::ruvo_rk& b) {
  return a.Len == b.Len && std::memcmp(a.Name.data(), b.Name.data(), a.Len) == 0;
}

bool same(const quorvex::ruvoproto::Message& a, const quorvex::ruvoproto::Message& b) {
  return a.Hops == b.Hops && sameName(a.Route, b.Route) && sameName(a.Sender, b.Sender) &&
         sameName(a.Exchange, b.Exchange) && a.Sender_msgid.d == b.Sender_msgid.d &&
         a.Arrival_time == b.Arrival_time && a.Payload == b.Payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvex::ruvoproto;
  if (size == 0) return 0;
  const bool published = data[0] & 1;
  // Small reads make fields straddle buffer refills; large ones buffer whole headers.
  static constexpr std::size_t kChunks[] = {7, 61, 4096, 1};
  const std::size_t chunk = kChunks[data[0] >> 1 & 3];
  const std::size_t buffer = data[0] & 8 ? 4096 : 64;
  BytesSource src(data + 1, size - 1, chunk);
  BytesSource again_src(data + 1, size - 1, 1);
  Reader in(src, buffer);
  Reader general_in(again_src, buffer);
  Message m, general;
  for (int i = 0; i < 64; i++) {
    // A small payload limit keeps the fuzzer from announcing its way into gigabytes.
    // Every fourth delivery leaves an oversized payload unread, as a client does.
    std::size_t oversized = 0, general_oversized = 0;
    std::size_t* skip = i % 4 == 3 ? &oversized : nullptr;
    std::size_t* general_skip = i % 4 == 3 ? &general_oversized : nullptr;
    auto err = published ? ReadPublished(in, m, 1 << 16) : ReadDelivery(in, m, 1 << 16, skip);
    if (!published) {
      auto general_err = ReadDeliveryGeneral(general_in, general, 1 << 16, general_skip);
      if ((err == nullptr) != (general_err == nullptr)) __builtin_trap();
      if (err && err->String() != general_err->String()) __builtin_trap();
      if (!err && (!same(m, general) || oversized != general_oversized)) __builtin_trap();
      if (!err && oversized && (in.Skip(oversized) != nullptr) != (general_in.Skip(oversized) != nullptr)) __builtin_trap();
    }
    if (err) break;
    if (m.Exchange.Len > kMaxNameLen || m.Route.Len > kMaxNameLen || m.Sender.Len > kMaxNameLen) __builtin_trap();
    std::string again;
    AppendDelivery(again, m);
  }
  return 0;
}
