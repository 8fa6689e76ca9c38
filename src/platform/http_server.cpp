#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <strings.h>

#include "platform/thread.h"

namespace quorvex::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

using namespace std::chrono_literals;

// A few threads for the loop: connections cost no thread, and a handler that
// waits a moment (on a lock held while the service stops) leaves the others
// serving.
constexpr int kLoopThreads = 4;
// Descriptors kept for everything else the process opens (log, stats file,
// broker and Kafka connections) when the connection limit follows the file limit.
constexpr std::size_t kReservedFiles = 256;
constexpr auto kBodyAllowance = 30s;
constexpr auto kWriteAllowance = 30s;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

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

// Ends the sending side and reads what has already arrived, without waiting for
// more: unread bytes would turn the close into a reset that can discard the
// answer on the peer's side.
void shutdownAndDrain(int fd) {
  ::shutdown(fd, SHUT_WR);
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; i++) {
  }
}

// Answers a connection the server will not serve and closes it, without waiting
// on the peer: a few hundred bytes into a new socket's empty send buffer.
void refuseAtOnce(int fd, const RefusalHandler& refuse, int status, std::string_view reason) {
  try {
    std::string answer = refusalAnswer(refuse, status, reason);
    ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } catch (...) {
    // The peer gets the close alone.
  }
  shutdownAndDrain(fd);
}

std::string remoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return peerName(ss);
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

struct Server::Loop {
  // The open connections, guarded by the server's mu_ (which the analysis cannot
  // name from here). First, so it outlives the io_context, whose destruction
  // destroys the sessions still queued there.
  std::map<Session*, std::weak_ptr<Session>> sessions;
  asio::io_context ioc{kLoopThreads};
  // Accepting and closing the listener happen on this strand only.
  asio::strand<asio::io_context::executor_type> accept_strand = asio::make_strand(ioc);
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer retry{accept_strand};  // accepting again after running out of descriptors
};

// One connection: reads requests through Beast's parser from a buffer of its
// own, hands each to the handler and writes the answer. Everything it does runs
// on its strand; Abort and CloseIfIdle may be called from any thread.
class Server::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server* srv, Loop* loop, tcp::socket sock, std::string remote)
      : srv_(srv), loop_(loop), sock_(std::move(sock)), deadline_(sock_.get_executor()), remote_(std::move(remote)) {}

  ~Session() {
    MutexLock lock(srv_->mu_);
    loop_->sessions.erase(this);
  }

  void Start() {
    refuse_ = srv_->refusal();
    asio::dispatch(sock_.get_executor(), [self = shared_from_this()] { self->guard([&] { self->awaitRequest(); }); });
  }

  bool Active() const { return active_.load(); }

  // Closes the connection unless a request is being read or handled.
  void CloseIfIdle() {
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (!self->active_) self->finish();
    });
  }

  // Ends the request being handled and closes the connection.
  void Abort() {
    cancelRequest();
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }

 private:
  // No exception leaves a completion: it is logged, answered 500 when the peer
  // has not had an answer begun yet, and ends this connection alone.
  template <class Fn>
  void guard(Fn&& fn) noexcept {
    const char* what = nullptr;
    std::string text;
    try {
      fn();
      return;
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    try {
      srv_->logError("error serving admin connection from " + remote_, NewError(what ? std::string(what) : text));
      if (!sending_) return refuse(500, "internal server error");
    } catch (...) {
    }
    finish();
  }

  template <class Fn>
  auto guarded(Fn fn) {
    return [self = shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      self->guard([&] { fn(std::forward<decltype(args)>(args)...); });
    };
  }

  // Closes the socket when d passes; a new deadline replaces the last.
  void arm(std::chrono::nanoseconds d) {
    deadline_.expires_after(d);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->finish();
    });
  }

  void awaitRequest() {
    active_ = false;
    sending_ = false;
    if (srv_->isClosed()) return finish();
    parser_.reset();
    if (buf_.size() != 0) return beginRequest();  // a pipelined request already arrived
    // Waiting costs no buffer: an idle connection holds only its socket.
    buf_.shrink_to_fit();
    auto idle = first_ || srv_->idle_timeout_.count() == 0 ? srv_->read_header_timeout_ : srv_->idle_timeout_;
    arm(idle);
    sock_.async_wait(tcp::socket::wait_read, guarded([this](error_code ec) {
                       if (ec || !sock_.is_open()) return finish();
                       beginRequest();
                     }));
  }

  void beginRequest() {
    active_ = true;
    if (srv_->isClosed()) return finish();
    first_ = false;
    header_checked_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_->limits_.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(srv_->limits_.max_body_bytes);
    parser_->eager(false);  // stop after the headers, to look at them first
    arm(srv_->read_header_timeout_);
    parse();
  }

  void readMore() {
    auto room = std::clamp<std::size_t>(buf_.capacity() - buf_.size(), 4096, 65536);
    sock_.async_read_some(buf_.prepare(room), guarded([this](error_code ec, std::size_t n) {
                            // A peer that went away or let a deadline pass gets no answer.
                            if (ec) return finish();
                            buf_.commit(n);
                            parse();
                          }));
  }

  void parse() {
    while (true) {
      error_code ec;
      std::size_t used = 0;
      readFields(ec, [&] { used = parser_->put(buf_.data(), ec); });
      buf_.consume(used);
      if (ec == bhttp::error::need_more) return readMore();
      if (ec == bhttp::error::header_limit) return refuse(431, "request header fields too large");
      if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
      if (ec) return refuse(400, "bad request: " + ec.message());
      if (!header_checked_ && parser_->is_header_done()) {
        header_checked_ = true;
        if (unframedTransferEncoding(parser_->get())) {
          return refuse(400, "bad request: transfer encoding does not end in chunked");
        }
        // A body gets its own allowance once the headers are in.
        arm(std::max<std::chrono::nanoseconds>(srv_->read_header_timeout_, kBodyAllowance));
        parser_->eager(true);
      }
      if (parser_->is_done()) return handle();
      if (used == 0) return readMore();  // the parser needs more than the buffer holds
    }
  }

  void handle() {
    deadline_.cancel();  // a handler has no deadline of the server's
    auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->uri = std::string(msg.target());
    auto q = req->uri.find('?');
    req->path = req->uri.substr(0, q);
    if (q != std::string::npos) req->raw_query = req->uri.substr(q + 1);
    req->version = static_cast<int>(msg.version());
    for (const auto& f : msg) req->header.Add(std::string(f.name_string()), std::string(f.value()));
    req->host = req->header.Get("Host");
    req->body = std::move(msg.body());
    req->remote_addr = remote_;
    keep_alive_ = msg.keep_alive();
    version_ = msg.version();
    parser_.reset();

    auto [ctx, cancel] = WithCancel(Background());
    req->ctx = ctx;
    {
      // Close ends a handler that waits on its context (a long profile, for one).
      MutexLock lock(srv_->mu_);
      cancel_ = cancel;
    }
    auto w = std::make_shared<ResponseWriter>();
    auto blocking = srv_->blocking();
    if (!blocking || !blocking(*req)) {
      runHandler(*w, *req);
      return respond(*w);
    }
    // Off the loop; meanwhile the connection is watched for the client hanging up.
    watchHangup();
    bool started = srv_->runBlocking([self = shared_from_this(), w, req,
                                      work = asio::make_work_guard(loop_->ioc)]() mutable {
      self->runHandler(*w, *req);
      asio::post(self->sock_.get_executor(), [self, w] { self->guard([&] { self->respond(*w); }); });
    });
    if (!started) {
      cancelRequest();
      refuse(503, "too many connections");
    }
  }

  void runHandler(ResponseWriter& w, Request& req) {
    // The request's context ends with the handler, also when the handler throws.
    struct Release {
      Session* s;
      ~Release() { s->cancelRequest(); }
    } release{this};
    if (Handler h = srv_->handler()) {
      h(w, req);
    } else {
      w.WriteHeader(404);
    }
  }

  void cancelRequest() {
    CancelFunc cancel;
    {
      MutexLock lock(srv_->mu_);
      cancel = std::exchange(cancel_, nullptr);
    }
    if (cancel) cancel();
  }

  // Readable while a blocking handler runs: either the peer hung up (the
  // request's context ends) or sent its next request early (left for later).
  void watchHangup() {
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read, guarded([this](error_code ec) {
                       if (!watching_) return;
                       watching_ = false;
                       if (ec) return cancelRequest();
                       char c;
                       ssize_t n = ::recv(sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                       if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cancelRequest();
                     }));
  }

  void respond(ResponseWriter& w) {
    if (watching_) {
      watching_ = false;
      error_code ignored;
      sock_.cancel(ignored);
    }
    if (!sock_.is_open()) return finish();
    w.WriteHeader(200);
    int status = w.status();
    res_.emplace();
    // Beast refuses codes outside 100..999; such a handler status is answered as a server error.
    res_->result(static_cast<unsigned>(status >= 100 && status <= 999 ? status : 500));
    res_->version(version_);
    for (const auto& [k, v] : w.sent_header().All()) res_->insert(k, v);
    res_->body() = w.body();
    res_->keep_alive(keep_alive_ && !srv_->isClosed());
    res_->prepare_payload();
    sending_ = true;
    arm(kWriteAllowance);
    bhttp::async_write(sock_, *res_, guarded([this](error_code ec, std::size_t) {
                         bool again = !ec && res_->keep_alive();
                         res_.reset();
                         if (!again) return closeGracefully();
                         awaitRequest();
                       }));
  }

  // The answer to a request that never reaches the handler; the connection
  // closes after it.
  void refuse(int status, std::string_view reason) {
    sending_ = true;
    active_ = true;
    out_ = refusalAnswer(refuse_, status, reason);
    arm(5s);
    asio::async_write(sock_, asio::buffer(out_), guarded([this](error_code, std::size_t) { closeGracefully(); }));
  }

  void closeGracefully() {
    if (!sock_.is_open()) return finish();
    shutdownAndDrain(sock_.native_handle());
    finish();
  }

  void finish() {
    error_code ignored;
    deadline_.cancel();
    sock_.close(ignored);
    active_ = false;
  }

  Server* srv_;
  Loop* loop_;
  tcp::socket sock_;
  asio::steady_timer deadline_;
  std::string remote_;
  RefusalHandler refuse_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::string out_;
  bool first_ = true;           // no request yet: the wait for one is the header timeout
  bool header_checked_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  bool sending_ = false;        // the answer to the current request has begun to go out
  bool watching_ = false;
  std::atomic<bool> active_{false};  // a request is being read, handled or answered
  CancelFunc cancel_;  // guarded by the server's mu_: ends the request being handled
};

Server::Server() : loop_(std::make_unique<Loop>()) {}

Server::~Server() {
  if (error err = Close()) logError("error closing the admin server", err);
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
  {
    MutexLock lock(mu_);
    threads.swap(blocking_threads_);
  }
  for (auto& [t, done] : threads) {
    if (t.joinable()) t.join();
  }
  // What is still queued (sessions of connections never served again) goes with
  // the loop; the sessions take themselves out of the map under mu_.
  loop_.reset();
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

void Server::SetBlocking(std::function<bool(const Request&)> blocking) {
  MutexLock lock(mu_);
  blocking_ = std::move(blocking);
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

RefusalHandler Server::refusal() const {
  MutexLock lock(mu_);
  return refusal_;
}

std::function<bool(const Request&)> Server::blocking() const {
  MutexLock lock(mu_);
  return blocking_;
}

std::size_t Server::MaxConnections() const {
  if (limits_.max_connections != 0) return limits_.max_connections;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  std::size_t files = static_cast<std::size_t>(rl.rlim_cur);
  return files > 2 * kReservedFiles ? files - kReservedFiles : files / 2;
}

bool Server::runBlocking(std::function<void()> fn) {
  MutexLock lock(mu_);
  for (auto it = blocking_threads_.begin(); it != blocking_threads_.end();) {
    if (it->second->load()) {
      if (it->first.joinable()) it->first.join();
      it = blocking_threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto t = StartThread("an admin request", [fn = std::move(fn), done]() mutable {
    try {
      fn();
    } catch (...) {
      // The handler's own failures are answered on the loop; nothing else throws.
    }
    fn = nullptr;  // the session goes with the thread's work, not with the join
    *done = true;
  });
  if (!t) {
    bool first = !std::exchange(out_of_threads_, true);
    lock.unlock();
    if (first) logError("unable to start a thread for an admin request: refusing it", t.error());
    return false;
  }
  blocking_threads_.emplace_back(std::move(*t), done);
  out_of_threads_ = false;
  return true;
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
  error_code ec;
  loop_->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return NewError("listen tcp " + addr + ": " + ec.message());
  }
  listening_ = true;
  listen_addr_ = peerName(ss);
  return nullptr;
}

std::string Server::ListenAddr() const {
  MutexLock lock(mu_);
  return listen_addr_;
}

void Server::accept() {
  loop_->acceptor.async_accept(asio::make_strand(loop_->ioc), [this](error_code ec, tcp::socket sock) {
    if (isClosed()) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      int err = ec.value();
      if (ec.category() == boost::system::system_category() &&
          (err == EINTR || err == ECONNABORTED || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)) {
        // Transient: keep serving (running out of descriptors must not end the admin server).
        loop_->retry.expires_after(10ms);
        loop_->retry.async_wait([this](error_code ec) {
          if (!ec) accept();
        });
        return;
      }
      {
        MutexLock lock(mu_);
        accept_error_ = NewError("accept: " + ec.message());
      }
      error_code ignored;
      loop_->acceptor.close(ignored);
      return;
    }
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    const std::size_t limit = MaxConnections();
    std::shared_ptr<Session> session;
    {
      MutexLock lock(mu_);
      if (loop_->sessions.size() >= limit) {
        bool first = !std::exchange(over_limit_, true);
        RefusalHandler refuse = refusal_;
        lock.unlock();
        // A connection that cannot be served is answered 503 at once; each episode
        // is logged once, so a flood does not flood the log as well.
        refuseAtOnce(sock.native_handle(), refuse, 503, "too many connections");
        sock.close(ignored);
        if (first) {
          logError("admin connections at their limit of " + std::to_string(limit) + ": refusing new ones until some close",
                   NewError("too many connections"));
        }
        return accept();
      }
      over_limit_ = false;
      std::string remote = remoteOf(sock.native_handle());
      session = std::make_shared<Session>(this, loop_.get(), std::move(sock), std::move(remote));
      loop_->sessions.emplace(session.get(), session);
    }
    session->Start();
    accept();
  });
}

error Server::Serve() {
  {
    MutexLock lock(mu_);
    if (closed_) return ErrServerClosed();
    if (!listening_) return NewError("http: Serve without Listen");
  }
  asio::post(loop_->accept_strand, [this] { accept(); });
  auto run = [this] {
    while (true) {
      try {
        loop_->ioc.run();
        return;
      } catch (const std::exception& e) {
        logError("error in the admin server's event loop", NewError(e.what()));
      } catch (...) {
        logError("error in the admin server's event loop", NewError("unknown exception"));
      }
    }
  };
  std::vector<std::thread> helpers;
  for (int i = 1; i < kLoopThreads; i++) {
    auto t = StartThread("the admin server's event loop", run);
    if (!t) {
      // Fewer threads serve as well, only with less room for a handler that waits.
      logError("unable to start a thread for the admin server: serving with fewer", t.error());
      break;
    }
    helpers.push_back(std::move(*t));
  }
  run();
  for (auto& t : helpers) t.join();
  MutexLock lock(mu_);
  if (accept_error_ && !closed_) return accept_error_;
  return ErrServerClosed();
}

void Server::stopAccepting() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  asio::post(loop_->accept_strand, [this] {
    error_code ignored;
    loop_->acceptor.close(ignored);
    loop_->retry.cancel();
  });
}

std::vector<std::shared_ptr<Server::Session>> Server::openSessions() {
  std::vector<std::shared_ptr<Session>> open;
  MutexLock lock(mu_);
  for (auto& [raw, weak] : loop_->sessions) {
    if (auto s = weak.lock()) open.push_back(std::move(s));
  }
  return open;
}

error Server::Shutdown(const Ctx& ctx) {
  stopAccepting();
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    std::vector<std::shared_ptr<Session>> open = openSessions();
    if (open.empty()) return nullptr;
    for (auto& s : open) {
      if (!s->Active()) s->CloseIfIdle();  // idle: close it now
    }
    open.clear();
    if (ctx->WaitFor(pause)) return ctx->Err();
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

error Server::Close() {
  stopAccepting();
  for (auto& s : openSessions()) s->Abort();
  return nullptr;
}

}  // namespace quorvex::platform::http
