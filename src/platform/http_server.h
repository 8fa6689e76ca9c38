// A small HTTP/1.1 server for the admin interface, on Boost.Beast's asynchronous
// interface.
//
// Event-driven: a fixed pool of a few threads runs one io_context for every
// connection, so a connection that is idle or sends slowly costs a socket and a
// buffer, never a thread; whoever holds many connections cannot starve the
// others. Deadlines: the first byte of a request (the idle timeout between
// requests), its request line and headers, its body, and the answer's sending.
// Limits on header and body sizes and on the connections open at once, graceful
// Shutdown within a context's deadline and immediate Close. After either, Serve
// returns ErrServerClosed().
//
// Handlers run on the loop and must be quick; those the blocking predicate names
// (a CPU profile) run on a thread of their own, and their request's context ends
// when the client hangs up.
//
// Nothing a peer sends ends the process: a connection over the limit is answered
// 503 at once and closed; a request whose framing cannot be trusted is answered
// 400 and its connection closed; an exception while serving a connection is
// logged through the error log, answered 500 when no answer has begun, and
// closes that connection only.
//
// Handlers get the whole request (body read into memory, within the limit) and a
// ResponseWriter whose status and body are sent when the handler returns.
// Thread-safe: Shutdown and Close may be called from any thread. The destructor
// closes everything and joins the threads of blocking handlers, so it must not
// run while such a handler waits on something only its caller can release.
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
  std::size_t max_connections = 0;         // open at once; 0: what the file limit allows
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetHandler(Handler h);
  void SetRefusalHandler(RefusalHandler h);
  void SetErrorLog(ErrorLog log);
  // Requests for which this holds are handled on a thread of their own, off the
  // event loop: handlers that wait long (a CPU profile). Every other handler runs
  // on the loop and must not wait long.
  void SetBlocking(std::function<bool(const Request&)> blocking);
  // Between requests on a kept-alive connection.
  void SetIdleTimeout(std::chrono::nanoseconds d) { idle_timeout_ = d; }
  // For a request's line and headers, from its first byte (and for the first
  // request's first byte); a body then gets the longer of this and 30 s.
  void SetReadHeaderTimeout(std::chrono::nanoseconds d) { read_header_timeout_ = d; }
  void SetLimits(Limits l) { limits_ = l; }
  std::chrono::nanoseconds IdleTimeout() const { return idle_timeout_; }
  std::chrono::nanoseconds ReadHeaderTimeout() const { return read_header_timeout_; }
  // The connections served at once: the limit set, or, when it is 0, what the
  // process's file limit leaves room for.
  std::size_t MaxConnections() const;

  // Opens the listening socket: "host:port", ":port" (every interface) or "[v6]:port".
  [[nodiscard]] error Listen(const std::string& addr);
  // The bound address ("ip:port"), for listeners opened on port 0.
  std::string ListenAddr() const;
  // Runs the event loop on the calling thread and a few more until Shutdown or
  // Close and every connection are done; then ErrServerClosed().
  [[nodiscard]] error Serve();

  // Stops accepting, closes idle connections and waits for active requests to
  // end, at most until ctx ends; then the context's error.
  [[nodiscard]] error Shutdown(const Ctx& ctx);
  // Closes the listener and every connection at once and ends the contexts of
  // the requests being handled.
  [[nodiscard]] error Close();

 private:
  class Session;
  struct Loop;  // the io_context, the acceptor and the sessions: Asio stays in the .cpp

  void accept();
  // Marks the server closed and closes its listener (on the accepting strand).
  void stopAccepting();
  // The connections open now.
  std::vector<std::shared_ptr<Session>> openSessions();
  bool isClosed() const;
  void logError(std::string_view message, const error& cause);
  Handler handler() const;
  RefusalHandler refusal() const;
  std::function<bool(const Request&)> blocking() const;
  // Runs fn on a thread of its own; false when none could be started.
  bool runBlocking(std::function<void()> fn);

  std::chrono::nanoseconds idle_timeout_{std::chrono::seconds(30)};
  std::chrono::nanoseconds read_header_timeout_{std::chrono::seconds(30)};
  Limits limits_;

  mutable Mutex mu_;
  Handler handler_ GUARDED_BY(mu_);
  RefusalHandler refusal_ GUARDED_BY(mu_);
  ErrorLog error_log_ GUARDED_BY(mu_);
  std::function<bool(const Request&)> blocking_ GUARDED_BY(mu_);
  std::string listen_addr_ GUARDED_BY(mu_);
  bool listening_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  // An accept error that ends serving, guarded by mu_.
  error accept_error_ GUARDED_BY(mu_);
  // Since the last connection taken, guarded by mu_: some were refused at the
  // limit. Each episode is logged once.
  bool over_limit_ GUARDED_BY(mu_) = false;
  bool out_of_threads_ GUARDED_BY(mu_) = false;
  // Threads of blocking handlers, each with its finished flag; finished ones are
  // joined when the next starts, the rest by the destructor.
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> blocking_threads_ GUARDED_BY(mu_);
  std::unique_ptr<Loop> loop_;
};

// Splits "host:port" / ":port" / "[v6]:port". False when malformed.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

}  // namespace quorvex::platform::http
