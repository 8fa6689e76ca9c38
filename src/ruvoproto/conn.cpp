/*
 * Wraps blocking TCP sockets for dialing, listening, reading and writing, and turns errno values
 * into error objects with the peer's address in the text. Dial and Accept both produce a shared
 * Conn that owns its descriptor. Closing has two stages: Close sets closed_ and shuts the socket
 * down, which wakes a thread blocked in it, and the destructor later releases the descriptor. The
 * I/O loops consult closed_ so that a local close is reported as ErrClosed and not as a system
 * error or end of stream.
 */
#include "ruvoproto/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvex::ruvoproto {
namespace {

std::string errnoText(int e) { return std::strerror(e); }

std::string peerName(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    // Brackets keep the port apart from the colons of the address, as in [::1]:80.
    return fmt::format("[{}]:{}", host, port);
  }
  return "?";
}

// One non-blocking connect, waited for with poll so both the timeout and the
// cancel descriptor can end it. Returns the connected socket (blocking again) or errno.
[[nodiscard]] std::expected<int, int> connectOne(const addrinfo* ai, int timeout_ms, int cancel_fd) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::unexpected(errno);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  if (rc != 0) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int n;
    do {
      // A negative cancel_fd means no cancellation, so only the socket is polled and the second
      // entry's revents stays 0.
      n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // Cancellation wins even if the connect completes in the same poll.
    if (n <= 0 || (cancel_fd >= 0 && (fds[1].revents & POLLIN))) {
      ::close(fd);
      return std::unexpected(n == 0 ? ETIMEDOUT : (n < 0 ? errno : ECANCELED));
    }
    // POLLOUT only says that the attempt has finished, for better or worse; SO_ERROR holds its
    // outcome, with 0 meaning connected.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return std::unexpected(soerr);
    }
  }
  // Read and Write expect blocking calls and have no branch for EAGAIN, so the non-blocking flag
  // must come off before the descriptor is handed over.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

const error& ErrClosed() {
  static const error e = NewError("use of closed network connection");
  return e;
}

Conn::Conn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {}

// The descriptor is released here and not in Close, so its number cannot be reused by another
// socket while a thread holding this Conn is still inside a call on it.
Conn::~Conn() { ::close(fd_); }

// Tries the resolved addresses in order and keeps the first that connects. The timeout is passed
// afresh to each attempt, so with 2000 ms and three silent addresses the call can take about 6
// seconds. The name lookup happens before that and is bound by neither the timeout nor cancel_fd.
std::expected<std::shared_ptr<Conn>, error> Conn::Dial(std::string_view host, std::uint16_t port,
                                                       std::chrono::milliseconds timeout, int cancel_fd) {
  std::string addr = fmt::format("{}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  std::string p = std::to_string(port);
  // AF_UNSPEC lets the lookup return both IPv4 and IPv6 addresses. An empty host becomes a null
  // node, which getaddrinfo resolves to loopback because AI_PASSIVE is not set.
  int gai = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (gai != 0) return std::unexpected(NewError(fmt::format("dial tcp {}: lookup: {}", addr, gai_strerror(gai))));
  int last = EHOSTUNREACH;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto r = connectOne(ai, static_cast<int>(timeout.count()), cancel_fd);
    if (r) {
      fd = *r;
      break;
    }
    last = r.error();
    // Other failures move on to the next address, but a cancel ends the whole dial. When all of
    // them fail, the last error is the one reported.
    if (last == ECANCELED) break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    std::string why = last == ETIMEDOUT   ? "i/o timeout"
                      : last == ECANCELED ? "operation was canceled"
                                          : errnoText(last);
    return std::unexpected(NewError(fmt::format("dial tcp {}: {}", addr, why)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto c = std::make_shared<Conn>(fd, peerName(reinterpret_cast<sockaddr*>(&ss)));
  (void)c->SetNoDelay(true);  // latency only: the connection works without it
  return c;
}

// Returns as soon as some bytes arrive, possibly fewer than buf holds. The buffer must not be
// empty: recv would return 0, which is taken for end of stream.
std::expected<std::size_t, error> Conn::Read(std::span<std::uint8_t> buf) {
  for (;;) {
    if (closed_) return std::unexpected(ErrClosed());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // A local shutdown also makes recv return 0, so closed_ decides between our own close and the
    // peer's.
    if (n == 0) return std::unexpected(closed_ ? ErrClosed() : ErrEOF());
    if (errno == EINTR) continue;
    if (closed_) return std::unexpected(ErrClosed());
    return std::unexpected(NewError(fmt::format("read tcp {}: {}", peer_, errnoText(errno))));
  }
}

bool Conn::WaitReadable(std::chrono::milliseconds patience) {
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(patience.count()));
  } while (n < 0 && errno == EINTR);
  // An error or hang-up is readable too: the read that follows reports it.
  return n != 0;
}

error Conn::Write(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  return Write(bytes, done);
}

// Loops because send may accept only part of the data: if 600 of 1000 bytes go out, the next call
// sends 400 from offset 600. On failure done tells how many bytes the kernel had accepted; a null
// error means all of them.
error Conn::Write(std::span<const std::uint8_t> bytes, std::size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    if (closed_) return ErrClosed();
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a SIGPIPE,
    // which by default ends the process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (closed_) return ErrClosed();
    return NewError(fmt::format("write tcp {}: {}", peer_, n == 0 ? "short write" : errnoText(errno)));
  }
  return nullptr;
}

error Conn::SetNoDelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return NewError(fmt::format("set tcp no-delay {}: {}", peer_, errnoText(errno)));
  }
  return nullptr;
}

void Conn::Close() {
  // The exchange makes repeated calls harmless, and sets the flag before the shutdown so that a
  // woken thread already sees it.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void Conn::CloseRead() {
  // closed_ stays false, so writing can go on while a blocked Read wakes up and reports end of
  // stream.
  if (!closed_) ::shutdown(fd_, SHUT_RD);
}

std::uint32_t Conn::PeerIPv4() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr);
}

Listener::~Listener() { ::close(fd_); }

std::expected<std::unique_ptr<Listener>, error> Listener::Listen(std::string_view host, std::uint16_t port) {
  std::string h(host);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Only dotted IPv4 text is accepted; a host name or an empty string fails here, before a socket
  // exists.
  if (::inet_pton(AF_INET, h.c_str(), &sa.sin_addr) != 1) {
    return std::unexpected(NewError(fmt::format("listen tcp {}:{}: not an IPv4 address", h, port)));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(NewError(fmt::format("listen tcp: {}", errnoText(errno))));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(NewError(fmt::format("listen tcp {}:{}: {}", h, port, errnoText(e))));
  }
  // Port 0 lets the kernel choose, so the port actually bound is read back for the Listener.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<Listener>(new Listener(fd, ntohs(sa.sin_port)));
}

std::expected<std::shared_ptr<Conn>, error> Listener::Accept() {
  for (;;) {
    if (closed_) return std::unexpected(ErrClosed());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto c = std::make_shared<Conn>(fd, peerName(reinterpret_cast<sockaddr*>(&ss)));
      (void)c->SetNoDelay(true);  // latency only: the connection works without it
      return c;
    }
    // ECONNABORTED concerns one client that left before being accepted, so the listener carries
    // on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_) return std::unexpected(ErrClosed());
    return std::unexpected(NewError(fmt::format("accept: {}", errnoText(errno))));
  }
}

void Listener::Close() {
  // Shutting down a listening socket wakes a blocked accept4 on Linux; Accept then finds closed_
  // set and returns ErrClosed.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace quorvex::ruvoproto
