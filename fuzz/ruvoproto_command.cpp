// Fuzzes the reading of the command connection as the client sees it: a login
// reply, then replies and heartbeats matched against a list of pending requests
// the way the command receiver matches them; also the broker side's reading of
// logins and commands.
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>

#include "ruvoproto/frames.h"

namespace {

using namespace quorvex::ruvoproto;

class BytesSource : public Source {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] std::expected<std::size_t, quorvex::error> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == size_) return std::unexpected(ErrEOF());
    std::size_t n = std::min({buf.size(), size_ - pos_, std::size_t{5}});
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class NullSink : public Sink {
 public:
  using Sink::Write;
  [[nodiscard]] quorvex::error Write(std::span<const std::uint8_t>) override { return nullptr; }
};

void clientSide(std::uint8_t pending_bits, Reader& in) {
  NullSink sink;
  auto key = Login(sink, in, {"u", "q", "mem", ""}, [](const std::string&) {});
  if (!key) return;
  // Up to four pending requests, their kinds taken from the selector byte.
  std::deque<ruvo_cmd_instr> pending;
  static constexpr protoCommand kinds[] = {CmdBindReq, CmdUnbindReq, CmdStatusReq, CmdHeartbeatReq};
  for (int i = 0; i < 4; i++) {
    ruvo_cmd_instr r;
    r.cmd = kinds[(pending_bits >> (2 * i)) & 3];
    pending.push_back(r);
  }
  std::optional<ruvo_cmd_instr> held;
  for (;;) {
    std::uint16_t code = 0;
    if (in.U16(code)) return;
    if (!held && !pending.empty()) {
      held = pending.front();
      pending.pop_front();
    }
    auto kind = ReadReply(in, code, held ? &*held : nullptr);
    if (!kind) return;
    if (*kind != ReplyKind::Heartbeat) held.reset();
  }
}

void brokerSide(Reader& in) {
  auto login = ReadLoginRequest(in);
  if (!login) return;
  for (;;) {
    std::uint16_t code = 0;
    if (in.U16(code)) return;
    quorvex::error err;
    if (code == CmdBindReq) {
      BindReq b;
      err = ReadBindRequest(in, b);
    } else if (code == CmdUnbindReq) {
      UnbindReq u;
      err = ReadUnbindRequest(in, u);
    } else if (code == CmdHeartbeatReq) {
      std::chrono::milliseconds ms;
      err = ReadHeartbeatRequest(in, ms);
    }
    if (err) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  BytesSource src(data + 2, size - 2);
  Reader in(src, 32);
  if (data[0] & 1) {
    brokerSide(in);
  } else {
    clientSide(data[1], in);
  }
  return 0;
}
