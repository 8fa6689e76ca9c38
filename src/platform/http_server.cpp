#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <strings.h>
#include <system_error>

namespace quorvex::platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A blocking socket read and written with deadlines through poll(2), so a
// connection thread never waits longer than its timeout, and shutdown(2) from
// another thread ends a wait at once. Meets Beast's synchronous stream concepts.
class PollStream {
 public:
  explicit PollStream(int fd) : fd_(fd) {}
  void set_deadline(SteadyTime t) { deadline_ = t; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!wait(POLLIN, ec)) return 0;
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
      } else {
        ec = error_code(errno, boost::system::system_category());
      }
      return 0;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      if (!wait(POLLOUT, ec)) return 0;
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool wait(short events, error_code& ec) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = boost::asio::error::timed_out;
        return false;
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  SteadyTime deadline_{};
};

// System error texts in the lower-case style of the rest of the messages.
std::string errnoText(int err) {
  std::string t = std::strerror(err);
  if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

std::string peerName(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return {};
}

// The answer for requests that never reach the handler, as bytes on the wire:
// the refusal handler's when there is one, else plain text. The connection
// closes after it.
std::string refusalAnswer(const RefusalHandler& refuse, int status, std::string_view text) {
  ResponseWriter w;
  if (refuse) {
    try {
      refuse(status, text, w);
    } catch (...) {
      w = ResponseWriter();
    }
  }
  if (!w.wrote_header()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(std::string(text) + "\n");
  }
  bhttp::response<bhttp::string_body> res;
  res.result(static_cast<unsigned>(w.status() >= 100 && w.status() <= 999 ? w.status() : status));
  res.version(11);
  for (const auto& [k, v] : w.sent_header().All()) res.insert(k, v);
  res.set(bhttp::field::connection, "close");
  res.body() = w.body();
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

void sendPlain(PollStream& s, const RefusalHandler& refuse, int status, std::string_view text) noexcept {
  try {
    std::string answer = refusalAnswer(refuse, status, text);
    s.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    error_code ec;
    boost::asio::write(s, boost::asio::buffer(answer), ec);
  } catch (...) {
    // Nothing more can be told to this peer; the connection closes anyway.
  }
}

// Beast 1.74 keeps the length of a field's name and value in 16 bits and throws
// std::length_error for one of 65,534 bytes or more, far below the header limit.
// Such a field, in the headers or in a chunked body's trailer, is refused as a
// header over the limit.
template <class Read>
void readFields(error_code& ec, Read read) {
  try {
    read();
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
}

// Whether the request's Transfer-Encoding leaves its body's end unknown: a
// coding list present that does not end in "chunked". Beast then reads no body
// at all, and the body's bytes would be taken for the next request (a smuggled
// one); such a request is refused and its connection closed.
template <class Fields>
bool unframedTransferEncoding(const Fields& fields) {
  std::string_view last;
  bool present = false;
  for (const auto& f : fields) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    present = true;
    std::string_view v(f.value().data(), f.value().size());
    if (auto comma = v.rfind(','); comma != std::string_view::npos) v.remove_prefix(comma + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    last = v;
  }
  return present && !iequals(last, "chunked");
}

}  // namespace

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return iequals(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
}

void ResponseWriter::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
}

void ResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  body_.append(data);
}

const error& ErrServerClosed() {
  static const error e = NewError("http: Server closed");
  return e;
}

bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare v6 needs brackets
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return true;
}

Server::~Server() {
  if (error err = Close()) logError("error closing the admin server", err);
  {
    MutexLock lock(mu_);
    stop_watching_ = true;
  }
  wakeWatcher();
  if (watcher_.joinable()) watcher_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  std::list<std::unique_ptr<Conn>> conns;
  {
    MutexLock lock(mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void Server::SetHandler(Handler h) {
  MutexLock lock(mu_);
  handler_ = std::move(h);
}

void Server::SetRefusalHandler(RefusalHandler h) {
  MutexLock lock(mu_);
  refusal_ = std::move(h);
}

void Server::SetErrorLog(ErrorLog log) {
  MutexLock lock(mu_);
  error_log_ = std::move(log);
}

void Server::logError(std::string_view message, const error& cause) {
  ErrorLog log;
  {
    MutexLock lock(mu_);
    log = error_log_;
  }
  if (!log) return;
  try {
    log(message, cause);
  } catch (...) {
    // A log that fails must not take the serving thread with it.
  }
}

bool Server::isClosed() const {
  MutexLock lock(mu_);
  return closed_;
}

Handler Server::handler() const {
  MutexLock lock(mu_);
  return handler_;
}

error Server::Listen(const std::string& addr) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return NewError("listen tcp " + addr + ": missing port in address");
  {
    MutexLock lock(mu_);
    if (closed_) return ErrServerClosed();
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // no IPv6 on this machine
    gai = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &res);
  }
  if (gai != 0) return NewError("listen tcp " + addr + ": " + gai_strerror(gai));
  std::string lastErr = "no usable address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = errnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;  // ":port" serves IPv4 too
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    lastErr = errnoText(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return NewError("listen tcp " + addr + ": bind: " + lastErr);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  MutexLock lock(mu_);
  if (closed_) {
    ::close(fd);
    return ErrServerClosed();
  }
  listen_fd_ = fd;
  listen_addr_ = peerName(ss);
  return nullptr;
}

std::string Server::ListenAddr() const {
  MutexLock lock(mu_);
  return listen_addr_;
}

void Server::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

error Server::Serve() {
  int lfd;
  {
    MutexLock lock(mu_);
    if (closed_) return ErrServerClosed();
    if (listen_fd_ < 0) return NewError("http: Serve without Listen");
    lfd = listen_fd_;
  }
  // Without the watcher everything is served as before; only a request whose
  // client leaves runs to its own end.
  if (!watcher_.joinable()) {
    if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
      if (wake_fd_ >= 0) watcher_ = std::thread([this] { watchHangups(); });
    } catch (const std::system_error& e) {
      logError("unable to start the admin server's hang-up watcher", NewError(e.what()));
    }
  }
  error result;
  while (true) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    int err = errno;
    MutexLock lock(mu_);
    if (closed_) {
      if (fd >= 0) ::close(fd);
      result = ErrServerClosed();
      break;
    }
    if (fd < 0) {
      if (err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Transient: keep serving (running out of descriptors must not end the admin server).
        if (err != EINTR && err != ECONNABORTED) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        continue;
      }
      result = NewError("accept: " + errnoText(err));
      break;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reapLocked();
    // A connection that cannot be served is answered 503 at once; each episode is
    // logged once, so a flood does not flood the log as well. The episode is marked
    // under the lock; the refusal is made without it.
    auto refuse = [&](bool first, std::string message, error cause) {
      refuseConn(fd, 503, "too many connections");
      if (first) logError(message, cause);
    };
    const std::size_t limit = limits_.max_connections != 0 ? limits_.max_connections : Limits{}.max_connections;
    if (conns_.size() >= limit) {
      bool first = !std::exchange(over_limit_, true);
      lock.unlock();
      refuse(first,
             "admin connections at their limit of " + std::to_string(limit) + ": refusing new ones until some close",
             NewError("too many connections"));
      continue;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    try {
      raw->thread = std::thread([this, raw, remote = peerName(ss)] { serveConn(raw, remote); });
    } catch (const std::system_error& e) {
      // Out of threads (a task limit, memory): this connection is refused, serving goes on.
      conns_.pop_back();
      bool first = !std::exchange(out_of_threads_, true);
      lock.unlock();
      refuse(first, "unable to start a thread for an admin connection: refusing it", NewError(e.what()));
      continue;
    }
    over_limit_ = out_of_threads_ = false;
  }
  MutexLock lock(mu_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  return result;
}

void Server::wakeWatcher() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  ssize_t n = ::write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter wakes the watcher as well
}

void Server::watchHangups() {
  std::vector<pollfd> fds;
  std::vector<Conn*> watched;
  while (true) {
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    watched.assign(1, nullptr);
    {
      MutexLock lock(mu_);
      if (stop_watching_) return;
      for (auto& c : conns_) {
        if (!c->cancel || c->fd < 0) continue;
        // POLLRDHUP only: bytes of a pipelined request must not count as a hang-up.
        fds.push_back(pollfd{c->fd, POLLRDHUP, 0});
        watched.push_back(c.get());
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) {
      std::uint64_t count;
      ssize_t n = ::read(wake_fd_, &count, sizeof count);
      (void)n;
    }
    std::vector<CancelFunc> ended;
    {
      MutexLock lock(mu_);
      for (std::size_t i = 1; i < fds.size(); i++) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
        // The connection may have moved on since the list was made: only one still
        // serving on the same socket is ended. Taking its cancel ends the watch.
        for (auto& c : conns_) {
          if (c.get() == watched[i] && c->fd == fds[i].fd && c->cancel) ended.push_back(std::exchange(c->cancel, nullptr));
        }
      }
    }
    for (auto& cancel : ended) cancel();
  }
}

void Server::refuseConn(int fd, int status, std::string_view reason) {
  RefusalHandler refuse;
  {
    MutexLock lock(mu_);
    refuse = refusal_;
  }
  try {
    std::string answer = refusalAnswer(refuse, status, reason);
    // A few hundred bytes into a new socket's empty send buffer: one send that never waits.
    ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } catch (...) {
    // The peer gets the close alone.
  }
  ::shutdown(fd, SHUT_WR);
  // Unread bytes would turn the close into a reset that can discard the answer on
  // the peer's side: read what has already arrived, without waiting for more.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; i++) {
  }
  ::close(fd);
}

struct Server::ConnState {
  ConnState(Conn* c, std::string peer) : conn(c), stream(c->fd), remote(std::move(peer)) {}

  Conn* conn;
  PollStream stream;
  RefusalHandler refuse;
  std::string remote;
  beast::flat_buffer buf;
  bool first = true;     // no request yet: the wait for one is the header timeout
  bool sending = false;  // the answer to the current request has begun to go out
};

void Server::serveConn(Conn* c, std::string remote) {
  ConnState s(c, std::move(remote));
  {
    MutexLock lock(mu_);
    s.refuse = refusal_;
  }
  // No exception leaves this thread: it is logged, answered 500 when the peer has
  // not had an answer begun yet, and ends this connection alone.
  auto fail = [&](const char* what) noexcept {
    try {
      logError("error serving admin connection from " + s.remote, NewError(what));
    } catch (...) {
    }
    if (!s.sending) sendPlain(s.stream, s.refuse, 500, "internal server error");
  };
  try {
    while (serveRequest(s)) {
    }
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
  MutexLock lock(mu_);
  ::close(c->fd);
  c->fd = -1;
  c->active = false;
  c->done = true;
}

bool Server::serveRequest(ConnState& s) {
  Conn* c = s.conn;
  c->active = false;
  s.sending = false;
  if (isClosed()) return false;
  // Wait for the first byte of the next request: the idle time between requests.
  auto idle = s.first || idle_timeout_.count() == 0 ? read_header_timeout_ : idle_timeout_;
  if (s.buf.size() == 0) {
    s.stream.set_deadline(std::chrono::steady_clock::now() + idle);
    error_code ec;
    auto mb = s.buf.prepare(4096);
    std::size_t n = s.stream.read_some(mb, ec);
    if (ec || n == 0) return false;
    s.buf.commit(n);
  }
  c->active = true;
  if (isClosed()) return false;
  s.first = false;

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_header_bytes, UINT32_MAX)));
  parser.body_limit(limits_.max_body_bytes);
  s.stream.set_deadline(std::chrono::steady_clock::now() + read_header_timeout_);
  error_code ec;
  readFields(ec, [&] { bhttp::read_header(s.stream, s.buf, parser, ec); });
  if (ec == bhttp::error::header_limit) {
    sendPlain(s.stream, s.refuse, 431, "request header fields too large");
    return false;
  }
  if (ec == bhttp::error::body_limit) {  // a declared length over the limit
    sendPlain(s.stream, s.refuse, 413, "request body too large");
    return false;
  }
  if (ec) {
    // A peer that went away or timed out gets no answer; a malformed request does.
    bool transport = ec == boost::asio::error::timed_out || ec == boost::asio::error::eof ||
                     ec == bhttp::error::end_of_stream || ec.category() == boost::system::system_category();
    if (!transport) sendPlain(s.stream, s.refuse, 400, "bad request: " + ec.message());
    return false;
  }
  if (unframedTransferEncoding(parser.get())) {
    sendPlain(s.stream, s.refuse, 400, "bad request: transfer encoding does not end in chunked");
    return false;
  }
  // A body gets its own allowance once the headers are in.
  s.stream.set_deadline(std::chrono::steady_clock::now() +
                        std::max<std::chrono::nanoseconds>(read_header_timeout_, std::chrono::seconds(30)));
  readFields(ec, [&] { bhttp::read(s.stream, s.buf, parser, ec); });
  if (ec == bhttp::error::header_limit) {  // a trailer field over the limits
    sendPlain(s.stream, s.refuse, 431, "request header fields too large");
    return false;
  }
  if (ec == bhttp::error::body_limit) {
    sendPlain(s.stream, s.refuse, 413, "request body too large");
    return false;
  }
  if (ec) return false;

  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.uri = std::string(msg.target());
  auto q = req.uri.find('?');
  req.path = req.uri.substr(0, q);
  if (q != std::string::npos) req.raw_query = req.uri.substr(q + 1);
  req.version = static_cast<int>(msg.version());
  for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  req.host = req.header.Get("Host");
  req.body = std::move(msg.body());
  req.remote_addr = s.remote;
  bool keepAlive = msg.keep_alive();

  ResponseWriter w;
  {
    auto [ctx, cancel] = WithCancel(Background());
    req.ctx = ctx;
    {
      // Close ends a handler that waits on its context (a long profile, for one).
      MutexLock lock(mu_);
      c->cancel = cancel;
    }
    wakeWatcher();
    // The request's context ends with the handler, also when the handler throws.
    struct Release {
      Server* srv;
      Conn* c;
      CancelFunc cancel;
      ~Release() {
        {
          MutexLock lock(srv->mu_);
          c->cancel = nullptr;
        }
        // The watcher lets go of the socket now: a socket that poll(2) waits on
        // stays open after close(2) until the wait ends, and the peer would wait
        // for the connection's end as long.
        srv->wakeWatcher();
        cancel();
      }
    } release{this, c, cancel};
    if (Handler h = handler()) {
      h(w, req);
    } else {
      w.WriteHeader(404);
    }
  }
  w.WriteHeader(200);

  bhttp::response<bhttp::string_body> res;
  int status = w.status();
  // Beast refuses codes outside 100..999; such a handler status is answered as a server error.
  res.result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
  res.version(req.version);
  for (const auto& [k, v] : w.sent_header().All()) res.insert(k, v);
  res.body() = w.body();
  res.keep_alive(keepAlive && !isClosed());
  res.prepare_payload();
  s.stream.set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  s.sending = true;
  bhttp::write(s.stream, res, ec);
  return !ec && res.keep_alive();
}

error Server::Shutdown(const Ctx& ctx) {
  {
    MutexLock lock(mu_);
    closed_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  }
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    bool busy = false;
    {
      MutexLock lock(mu_);
      for (auto& c : conns_) {
        if (c->done) continue;
        if (c->active) {
          busy = true;
        } else if (c->fd >= 0) {
          ::shutdown(c->fd, SHUT_RDWR);  // idle: close it now
          busy = true;                  // until its thread has finished
        }
      }
    }
    if (!busy) return nullptr;
    if (ctx->WaitFor(pause)) return ctx->Err();
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

error Server::Close() {
  std::vector<CancelFunc> cancels;
  {
    MutexLock lock(mu_);
    closed_ = true;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      if (c->cancel) cancels.push_back(c->cancel);
    }
  }
  for (auto& cancel : cancels) cancel();
  return nullptr;
}

}  // namespace quorvex::platform::http
