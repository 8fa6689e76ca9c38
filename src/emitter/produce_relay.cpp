/*
 * Relays connections between a loopback port of its own and a broker, recording the produce
 * requests that pass. One thread accepts clients and gives each connection two pumps, one per
 * direction. The request pump decodes frames and notes which answers are due; the answer pump can
 * hold those back, and swaps the broker's address for the relay's so that clients reconnect
 * through the relay. The switches, the records and the socket list are shared under mu_. Sockets
 * are shut down to end a connection, but stay open until the destructor has joined the pumps.
 */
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

  bool Byte(std::uint8_t& v) {
    if (at_ >= b_.size()) return false;
    v = b_[at_++];
    return true;
  }
  bool Int16(std::int16_t& v) {
    std::int64_t wide = 0;
    if (!bigEndian(2, wide)) return false;
    v = static_cast<std::int16_t>(wide);
    return true;
  }
  bool Skip(std::size_t n) {
    // Compares by subtraction because n can be a 64-bit length taken from the frame, and at_ + n
    // could wrap. at_ never passes the size, so the difference cannot.
    if (b_.size() - at_ < n) return false;
    at_ += n;
    return true;
  }
  bool Int32(std::int32_t& v) {
    std::int64_t wide = 0;
    if (!bigEndian(4, wide)) return false;
    v = static_cast<std::int32_t>(wide);
    return true;
  }
  bool UInt32(std::uint64_t& v) {
    std::int32_t n = 0;
    // A negative count or size, such as -1 for null, counts as a failed read. The result is 64
    // bits wide so that callers can use one variable for this and for UVarint.
    if (!Int32(n) || n < 0) return false;
    v = static_cast<std::uint64_t>(n);
    return true;
  }
  bool Int64(std::int64_t& v) { return bigEndian(8, v); }
  // A nullable string with an int16 length (-1: null).
  bool SkipString() {
    std::int16_t n = 0;
    return Int16(n) && (n < 0 || Skip(static_cast<std::size_t>(n)));
  }
  bool UVarint(std::uint64_t& v) {
    v = 0;
    // Seven bits per byte, lowest group first: ac 02 gives 0x2c + (2 << 7) = 300. At most ten
    // bytes are read; a tenth that still has its top bit set fails.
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
    // The count comes from the frame, but a huge one cannot run on: each field takes at least two
    // bytes, and the first failed read ends the loop.
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t tag = 0, size = 0;
      if (!UVarint(tag) || !UVarint(size) || !Skip(size)) return false;
    }
    return true;
  }

 private:
  // n bytes, big-endian, sign-extended from the top byte.
  bool bigEndian(std::size_t n, std::int64_t& v) {
    if (b_.size() - at_ < n) return false;
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i) u = (u << 8) | b_[at_ + i];
    // Fills the bits above the value with ones when it is negative: ff fe becomes -2, not 65534.
    // The n < 8 test also keeps the shift below 64, where it would be undefined.
    if (n < 8 && (b_[at_] & 0x80)) u |= ~std::uint64_t{0} << (8 * n);
    at_ += n;
    v = static_cast<std::int64_t>(u);
    return true;
  }

  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

std::int32_t int32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift, since shifting a promoted int could reach
  // the sign bit. The caller must provide four readable bytes.
  return static_cast<std::int32_t>((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                   (std::uint32_t{p[2]} << 8) | p[3]);
}

bool readFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // End of stream and errors both fail, even after part of the n bytes has arrived; a request
    // for zero bytes succeeds without a read.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the process.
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
  // Port 9092 becomes 00 00 23 84. The result is 13 bytes for every port, which the in-place
  // replacement in pump relies on.
  for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<std::uint8_t>((std::uint32_t{port} >> shift) & 0xff));
  return s;
}

}  // namespace

// The frame starts after its size prefix. The result is empty for any other kind of request, an
// error when a field is cut short, and otherwise describes the first record batch of the first
// partition; fields not reached keep their defaults.
std::expected<std::optional<ProduceRequest>, error> DecodeProduce(std::span<const std::uint8_t> frame) {
  Reader r(frame);
  std::int16_t key = 0, version = 0;
  if (!r.Int16(key) || !r.Int16(version)) return std::unexpected(NewError("request header cut short"));
  if (key != kProduce) return std::nullopt;
  auto cut = [&](std::string_view what) {
    return std::unexpected(NewError(fmt::format("produce v{}: {} cut short", version, what)));
  };
  // Correlation id and client id are the same in every header version.
  if (!r.Skip(4) || !r.SkipString()) return cut("request header");
  const bool flexible = version >= kFirstFlexibleProduce;
  if (flexible && !r.SkipTaggedFields()) return cut("request header");
  if (version >= kFirstTransactionalProduce && !(flexible ? r.SkipCompactString() : r.SkipString())) {
    return cut("transactional id");
  }
  ProduceRequest req;
  if (!r.Int16(req.Acks)) return cut("acks");

  // The first partition's records: timeout, topic count, topic name, partition
  // count, partition, records size (compact counts and sizes are one more).
  std::uint64_t topics = 0, partitions = 0, size = 0;
  if (!r.Skip(4)) return cut("timeout");
  // The largest count that means no elements: a compact count stores 0 for null and 1 for empty, a
  // plain one stores 0 for empty.
  const std::uint64_t none = flexible ? 1 : 0;
  if (flexible ? !r.UVarint(topics) : !r.UInt32(topics)) return cut("topics");
  if (topics <= none) return req;  // nothing to write
  if (flexible ? !r.SkipCompactString() : !r.SkipString()) return cut("topic");
  if (flexible ? !r.UVarint(partitions) : !r.UInt32(partitions)) return cut("partitions");
  if (partitions <= none) return req;
  if (!r.Skip(4) || (flexible ? !r.UVarint(size) : !r.UInt32(size))) return cut("records");
  // Record batch: base offset, length, leader epoch, magic; crc, attributes, last
  // offset delta, first and last timestamp; producer id, epoch, base sequence.
  std::uint8_t magic = 0;
  std::int16_t epoch = 0;
  if (!r.Skip(8 + 4 + 4) || !r.Byte(magic)) return cut("record batch");
  if (magic < 2) return req;  // an old message set: no producer id
  // The epoch is read just to step over it to the base sequence.
  if (!r.Skip(4 + 2 + 4 + 8 + 8) || !r.Int64(req.ProducerId) || !r.Int16(epoch) || !r.Int32(req.BaseSequence)) {
    return cut("record batch");
  }
  return req;
}

std::expected<std::unique_ptr<ProduceRelay>, error> ProduceRelay::Start(std::uint16_t broker_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(NewError(fmt::format("relay: socket: {}", std::strerror(errno))));
  // Port 0 lets the kernel pick a free port; getsockname then reads back which one it was.
  sockaddr_in sa = loopback(0);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(NewError(fmt::format("relay: listen: {}", std::strerror(e))));
  }
  std::unique_ptr<ProduceRelay> relay(new ProduceRelay(fd, ntohs(sa.sin_port), broker_port));
  // Started once the object is complete. The raw pointer stays valid when the unique_ptr moves,
  // and the destructor joins the thread before the object goes away.
  relay->acceptor_ = std::thread([r = relay.get()] { r->acceptLoop(); });
  return relay;
}

ProduceRelay::ProduceRelay(int listener, std::uint16_t port, std::uint16_t broker_port)
    : listener_(listener), port_(port), broker_port_(broker_port) {}

// The order matters. The flag is set under the lock so that no waiter misses it, and the acceptor
// is joined before the sockets are shut down so that no connection can be added afterwards.
ProduceRelay::~ProduceRelay() {
  {
    platform::MutexLock lock(mu_);
    stopping_ = true;
  }
  unstalled_.notify_all();
  thawed_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  if (acceptor_.joinable()) acceptor_.join();
  // The pumps are moved out and joined without the lock, because a pump needs mu_ to see stopping_
  // and leave.
  std::vector<std::thread> pumps;
  {
    platform::MutexLock lock(mu_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);  // wakes the blocked reads
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
  // Closed after the joins, so that no pump can use a descriptor number that has since been
  // reused.
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

std::string ProduceRelay::Address() const { return fmt::format("127.0.0.1:{}", port_); }

std::vector<ProduceRequest> ProduceRelay::TakeProduces() {
  platform::MutexLock lock(mu_);
  // Hands over the requests recorded since the previous call and leaves the list empty.
  return std::exchange(requests_, {});
}

int ProduceRelay::Undecodable() const {
  platform::MutexLock lock(mu_);
  return undecodable_;
}

void ProduceRelay::Stall(bool stalled) {
  {
    platform::MutexLock lock(mu_);
    stalled_ = stalled;
  }
  if (!stalled) unstalled_.notify_all();
}

void ProduceRelay::Freeze(bool frozen) {
  {
    platform::MutexLock lock(mu_);
    frozen_ = frozen;
  }
  if (!frozen) thawed_.notify_all();
}

void ProduceRelay::SetDown(bool down) {
  {
    platform::MutexLock lock(mu_);
    down_ = down;
    if (down) {
      // Request pumps compare this count with the one they saw at their start, so those parked by
      // a freeze end even if frozen_ is set again before they wake.
      ++kills_;
      frozen_ = false;
      // The list also holds the sockets of ended connections. They are still open, so their
      // numbers cannot belong to anything else.
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
  }
  thawed_.notify_all();
}

void ProduceRelay::acceptLoop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // A signal or a client that gave up before being accepted must not end the loop.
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
    platform::MutexLock lock(mu_);
    sockets_.insert(sockets_.end(), {client, broker});
    // Checked under the same lock that adds the sockets: a concurrent SetDown or destructor either
    // finds them in the list or has set its flag before this test. The pumps start in any case and
    // end when their reads fail.
    if (stopping_ || down_) {
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(broker, SHUT_RDWR);
    }
    pumps_.emplace_back([this, client, broker] { pump(client, broker, true); });
    pumps_.emplace_back([this, client, broker] { pump(broker, client, false); });
  }
}

void ProduceRelay::pump(int from, int to, bool requests) {
  // The pattern searched for in answers holds the broker's port, its replacement the relay's.
  const std::vector<std::uint8_t> mine = advertised(broker_port_);
  const std::vector<std::uint8_t> theirs = advertised(port_);
  std::vector<std::uint8_t> frame;
  std::uint64_t kills = 0;
  if (requests) {
    platform::MutexLock lock(mu_);
    kills = kills_;
  }
  for (;;) {
    if (requests) {
      platform::MutexLock lock(mu_);
      // A freeze takes hold between frames: a pump already blocked in the read below still
      // forwards the next request before it stops here. Answers keep flowing meanwhile.
      thawed_.wait(lock.native(), [&]() REQUIRES(mu_) { return !frozen_ || kills_ != kills || stopping_; });
      if (kills_ != kills || stopping_) break;
    }
    std::uint8_t size_bytes[4];
    if (!readFull(from, size_bytes, sizeof size_bytes)) break;
    const std::int32_t size = int32(size_bytes);
    // Tested before the resize, so that a garbled prefix cannot ask for up to 2 GiB.
    if (size < 0 || size > kMaxFrame) break;
    frame.resize(static_cast<std::size_t>(size));
    if (!readFull(from, frame.data(), frame.size())) break;

    if (requests) {
      auto produce = DecodeProduce(frame);
      platform::MutexLock lock(mu_);
      // A request that cannot be decoded is counted and ends the connection without reaching the
      // broker.
      if (!produce) {
        ++undecodable_;
        break;
      }
      // Recorded before it is forwarded, so that the answer cannot arrive before its id is in
      // awaiting_, and a request whose forwarding fails is still reported. The correlation id sits
      // at offset 4, after key and version; a successful decode proves those bytes exist.
      if (*produce) {
        requests_.push_back(**produce);
        // acks 0: the broker does not answer.
        if ((*produce)->Acks != 0) awaiting_.emplace(from, int32(&frame[4]));
      }
    } else if (frame.size() >= 4) {
      {
        platform::MutexLock lock(mu_);
        // Here `to` is the client's socket, the same key half the request pump stored as `from`.
        // Answers to other requests are not held themselves, but those behind a held one on the
        // same connection wait with it. The wait releases mu_, so other pumps go on.
        if (awaiting_.erase({to, int32(frame.data())}) > 0) {
          unstalled_.wait(lock.native(), [&]() REQUIRES(mu_) { return !stalled_ || stopping_; });
        }
      }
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
