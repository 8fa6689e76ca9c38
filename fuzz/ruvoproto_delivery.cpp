// Fuzzes the reading of the data connection: deliveries (broker to client) and
// published messages (client to broker), one after another until the bytes end.
#include <cstdint>
#include <cstring>

#include "ruvoproto/frames.h"

namespace {

class BytesSource : public quorvex::ruvoproto::Source {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::expected<std::size_t, quorvex::error> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) return std::unexpected(quorvex::ruvoproto::ErrEOF());
    // Small reads, so fields straddle buffer refills.
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t{7}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvex::ruvoproto;
  if (size == 0) return 0;
  bool published = data[0] & 1;
  BytesSource src(data + 1, size - 1);
  Reader in(src, 64);
  Message m;
  for (int i = 0; i < 64; i++) {
    // A small payload limit keeps the fuzzer from announcing its way into gigabytes.
    auto err = published ? ReadPublished(in, m, 1 << 16) : ReadDelivery(in, m, 1 << 16);
    if (err) break;
    if (m.Exchange.Len > kMaxNameLen || m.Route.Len > kMaxNameLen || m.Sender.Len > kMaxNameLen) __builtin_trap();
    std::string again;
    AppendDelivery(again, m);
  }
  return 0;
}
