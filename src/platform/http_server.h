// A small HTTP/1.1 server for the admin interface, on Boost.Beast.
//
// One thread per connection (so a slow or waiting handler never stalls other
// requests), an idle timeout between requests and a header-read timeout, limits
// on header and body sizes and on the connections open at once, graceful
// Shutdown within a context's deadline and immediate Close. After either, Serve
// returns ErrServerClosed().
//
// Nothing a peer sends ends the process: a connection over the limit, or one no
// thread can be started for, is answered 503 at once and closed; an exception
// while serving a connection is logged through the error log, answered 500 when
// no answer has begun, and closes that connection only.
//
// Handlers get the whole request (body read into memory, within the limit) and a
// ResponseWriter whose status and body are sent when the handler returns.
// Thread-safe: Shutdown and Close may be called from any thread. The destructor
// joins every connection thread, so it must not run while a handler waits on
// something only its caller can release.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include "platform/mutex.h"
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace quorvex::platform::http {

// Header fields in arrival order; names compare without case.
class Headers {
 public:
  // The first value of name, or empty text.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with one value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  std::vector<std::pair<std::string, std::string>>& All() { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;       // as received, e.g. "GET"
  std::string uri;          // the request target as received
  std::string path;         // the target's path, without query
  std::string raw_query;    // after "?", without it
  std::string host;         // the Host header
  int version = 11;         // 10 or 11
  Headers header;
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer
  Ctx ctx;                  // ends when the handler returns or the connection goes
};

class ResponseWriter {
 public:
  Headers& Header() { return header_; }
  // The first status written wins; later calls are ignored. Headers are fixed then.
  void WriteHeader(int status);
  // Appends to the body; writes status 200 first when none was written.
  void Write(std::string_view data);

  int status() const { return status_; }
  bool wrote_header() const { return wrote_header_; }
  const Headers& sent_header() const { return wrote_header_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }

 private:
  Headers header_;
  Headers sent_header_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// Writes the answer to a request or connection refused without the handler: 431
// (a header or trailer over the limits), 413 (body over the limit), 400
// (malformed), 503 (connection over the limit or without a thread) or 500 (the
// connection failed while serving), with a short reason. Writing nothing leaves
// the plain-text answer.
using RefusalHandler = std::function<void(int status, std::string_view reason, ResponseWriter& w)>;
// Told about failures of the server itself (never about a peer's bad request):
// what happened and why. Called on the accepting or a connection's thread.
using ErrorLog = std::function<void(std::string_view message, const error& cause)>;

// The result of Serve after Shutdown or Close.
[[nodiscard]] const error& ErrServerClosed();

struct Limits {
  std::size_t max_header_bytes = 1 << 20;  // request line and headers
  std::size_t max_body_bytes = 1 << 20;
  std::size_t max_connections = 1024;      // open at once; 0 means the default
};

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetHandler(Handler h);
  void SetRefusalHandler(RefusalHandler h);
  void SetErrorLog(ErrorLog log);
  void SetIdleTimeout(std::chrono::nanoseconds d) { idle_timeout_ = d; }
  void SetReadHeaderTimeout(std::chrono::nanoseconds d) { read_header_timeout_ = d; }
  // Also used as the time allowed to receive a body once its headers arrived.
  void SetLimits(Limits l) { limits_ = l; }
  std::chrono::nanoseconds IdleTimeout() const { return idle_timeout_; }
  std::chrono::nanoseconds ReadHeaderTimeout() const { return read_header_timeout_; }

  // Opens the listening socket: "host:port", ":port" (every interface) or "[v6]:port".
  [[nodiscard]] error Listen(const std::string& addr);
  // The bound address ("ip:port"), for listeners opened on port 0.
  std::string ListenAddr() const;
  // Accepts connections until Shutdown or Close; then ErrServerClosed().
  [[nodiscard]] error Serve();

  // Stops accepting, closes idle connections and waits for active requests to
  // end, at most until ctx ends; then the context's error.
  [[nodiscard]] error Shutdown(const Ctx& ctx);
  // Closes the listener and every connection at once.
  [[nodiscard]] error Close();

 private:
  struct Conn {
    int fd = -1;
    std::atomic<bool> active{false};  // a request is being read or handled
    std::atomic<bool> done{false};
    std::thread thread;
    // Guarded by the server's mu_, which the analysis cannot name from a nested
    // struct: ends the context of the request being handled.
    CancelFunc cancel;
  };

  struct ConnState;  // what one connection's thread keeps between requests

  void serveConn(Conn* c, std::string remote);
  // Reads, handles and answers one request; false when the connection is done.
  bool serveRequest(ConnState& s);
  bool isClosed() const;
  // Answers a connection that gets no thread and closes it, without waiting on the peer.
  void refuseConn(int fd, int status, std::string_view reason);
  void logError(std::string_view message, const error& cause);
  void reapLocked() REQUIRES(mu_);
  // Ends the context of a request whose client has gone (hung up or reset) while
  // its handler runs, so a handler that waits on it (a long profile) stops early.
  void watchHangups();
  void wakeWatcher();
  Handler handler() const;

  std::chrono::nanoseconds idle_timeout_{std::chrono::seconds(30)};
  std::chrono::nanoseconds read_header_timeout_{std::chrono::seconds(30)};
  Limits limits_;

  mutable Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  RefusalHandler refusal_ GUARDED_BY(mu_);
  ErrorLog error_log_ GUARDED_BY(mu_);
  int listen_fd_ GUARDED_BY(mu_) = -1;
  std::string listen_addr_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::list<std::unique_ptr<Conn>> conns_ GUARDED_BY(mu_);
  // Since the last connection that got its thread, guarded by mu_: some were
  // refused at the limit, or for want of a thread. Each episode is logged once.
  bool over_limit_ GUARDED_BY(mu_) = false;
  bool out_of_threads_ GUARDED_BY(mu_) = false;
  // The hang-up watcher: its thread, the eventfd that wakes it when the requests
  // it watches change, and its stop flag (guarded by mu_).
  std::thread watcher_;
  int wake_fd_ = -1;
  bool stop_watching_ GUARDED_BY(mu_) = false;
};

// Splits "host:port" / ":port" / "[v6]:port". False when malformed.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace quorvex::platform::http
