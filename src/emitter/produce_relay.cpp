#include "emitter/produce_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace quorvex::emitter::testing {
namespace {

constexpr std::int16_t kProduce = 0;
constexpr std::int16_t kFirstFlexibleProduce = 9;
constexpr std::int16_t kFirstTransactionalProduce = 3;
// Far above any frame of a test; a larger size means the stream is out of step.
constexpr std::int32_t kMaxFrame = 64 << 20;

// Big-endian reads over a frame; every read fails once the frame is exhausted.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  bool Int16(std::int16_t& v) {
    if (b_.size() - at_ < 2) return false;
    v = static_cast<std::int16_t>((b_[at_] << 8) | b_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool Skip(std::size_t n) {
    if (b_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  bool Skip4() { return Skip(4); }
  // A nullable string with an int16 length (-1: null).
  bool SkipString() {
    std::int16_t n = 0;
    return Int16(n) && (n < 0 || Skip(static_cast<std::size_t>(n)));
  }
  bool UVarint(std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= b_.size()) return false;
      const std::uint8_t byte = b_[at_++];
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  // A compact nullable string: unsigned varint length + 1 (0: null).
  bool SkipCompactString() {
    std::uint64_t n = 0;
    return UVarint(n) && (n == 0 || Skip(n - 1));
  }
  // Tagged fields: a count, then per field its tag, its size and its bytes.
  bool SkipTaggedFields() {
    std::uint64_t count = 0;
    if (!UVarint(count)) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t tag = 0, size = 0;
      if (!UVarint(tag) || !UVarint(size) || !Skip(size)) return false;
    }
    return true;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

bool readFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// The broker's address as its answers carry it: the host text followed by the
// port as a 32-bit big-endian number.
std::vector<std::uint8_t> advertised(std::uint16_t port) {
  constexpr std::string_view kHost = "127.0.0.1";
  std::vector<std::uint8_t> s(kHost.begin(), kHost.end());
  for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<std::uint8_t>((std::uint32_t{port} >> shift) & 0xff));
  return s;
}

}  // namespace

std::expected<std::optional<std::int16_t>, error> ProduceAcks(std::span<const std::uint8_t> frame) {
  Reader r(frame);
  std::int16_t key = 0, version = 0;
  if (!r.Int16(key) || !r.Int16(version)) return std::unexpected(NewError("request header cut short"));
  if (key != kProduce) return std::nullopt;
  // Correlation id and client id are the same in every header version.
  if (!r.Skip4() || !r.SkipString()) return std::unexpected(NewError("request header cut short"));
  const bool flexible = version >= kFirstFlexibleProduce;
  if (flexible && !r.SkipTaggedFields()) return std::unexpected(NewError("request header cut short"));
  if (version >= kFirstTransactionalProduce && !(flexible ? r.SkipCompactString() : r.SkipString())) {
    return std::unexpected(NewError(fmt::format("produce v{}: transactional id cut short", version)));
  }
  std::int16_t acks = 0;
  if (!r.Int16(acks)) return std::unexpected(NewError(fmt::format("produce v{}: acks cut short", version)));
  return acks;
}

std::expected<std::unique_ptr<ProduceRelay>, error> ProduceRelay::Start(std::uint16_t broker_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(NewError(fmt::format("relay: socket: {}", std::strerror(errno))));
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(NewError(fmt::format("relay: listen: {}", std::strerror(e))));
  }
  std::unique_ptr<ProduceRelay> relay(new ProduceRelay(fd, ntohs(sa.sin_port), broker_port));
  relay->acceptor_ = std::thread([r = relay.get()] { r->acceptLoop(); });
  return relay;
}

ProduceRelay::ProduceRelay(int listener, std::uint16_t port, std::uint16_t broker_port)
    : listener_(listener), port_(port), broker_port_(broker_port) {}

ProduceRelay::~ProduceRelay() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);  // wakes the blocked reads
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

std::string ProduceRelay::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<std::int16_t> ProduceRelay::TakeProduceAcks() {
  std::lock_guard lock(mu_);
  return std::exchange(acks_, {});
}

int ProduceRelay::Undecodable() const {
  std::lock_guard lock(mu_);
  return undecodable_;
}

void ProduceRelay::acceptLoop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(broker_port_);
    if (broker < 0 || ::connect(broker, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      if (broker >= 0) ::close(broker);
      ::close(client);  // the client sees the broker as down
      continue;
    }
    std::lock_guard lock(mu_);
    sockets_.insert(sockets_.end(), {client, broker});
    if (stopping_) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(broker, SHUT_RDWR);
    }
    pumps_.emplace_back([this, client, broker] { pump(client, broker, true); });
    pumps_.emplace_back([this, client, broker] { pump(broker, client, false); });
  }
}

void ProduceRelay::pump(int from, int to, bool requests) {
  const std::vector<std::uint8_t> mine = advertised(broker_port_);
  const std::vector<std::uint8_t> theirs = advertised(port_);
  std::vector<std::uint8_t> frame;
  for (;;) {
    std::uint8_t size_bytes[4];
    if (!readFull(from, size_bytes, sizeof size_bytes)) break;
    const std::int32_t size = static_cast<std::int32_t>((std::uint32_t{size_bytes[0]} << 24) |
                                                        (std::uint32_t{size_bytes[1]} << 16) |
                                                        (std::uint32_t{size_bytes[2]} << 8) | size_bytes[3]);
    if (size < 0 || size > kMaxFrame) break;
    frame.resize(static_cast<std::size_t>(size));
    if (!readFull(from, frame.data(), frame.size())) break;

    if (requests) {
      auto acks = ProduceAcks(frame);
      std::lock_guard lock(mu_);
      if (!acks) {
        ++undecodable_;
        break;
      }
      if (*acks) acks_.push_back(**acks);
    } else {
      // The same length in place: the frame size stays right.
      for (auto at = std::search(frame.begin(), frame.end(), mine.begin(), mine.end()); at != frame.end();
           at = std::search(at + 1, frame.end(), mine.begin(), mine.end())) {
        std::copy(theirs.begin(), theirs.end(), at);
      }
    }
    if (!writeFull(to, size_bytes, sizeof size_bytes) || !writeFull(to, frame.data(), frame.size())) break;
  }
  // Either side ending ends the connection for both.
  ::shutdown(from, SHUT_RDWR);
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace quorvex::emitter::testing
