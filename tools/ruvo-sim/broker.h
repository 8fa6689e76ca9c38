// A local ruvo broker for tests, the demo and benchmarks: it speaks the broker's
// side of the protocol on loopback. It accepts logins (optionally only given
// users and a password), opens data connections by key, binds and unbinds
// "prefix:" programs, delivers every published or injected message to each
// queue one of whose routes matches it (clients that share a queue name share
// its messages: each message goes to one of them), exchanges heartbeats like
// the real broker, answers status requests, and counts what it did.
//
// Routes behave as the real broker's: a route belongs to its queue, not to the
// connection that bound it. There is one route per queue, exchange and program,
// shared by every client of the queue; binding an existing route answers its
// id, one unbind removes it for every client of the queue, and a bind after
// that makes a new route with a new id. A message that matches no route is
// dropped and counted as unrouted (the real broker's "no route").
//
// For fault tests it can refuse logins, stop heartbeating, drop every
// connection, send bad frames (at once, or on a data connection after a number
// of delivered messages) and answer binds with the wrong reply.
//
// Thread-safe. The Broker owns its listener, connections and threads; Stop (or
// the destructor) closes them all and joins every thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "ruvoproto/conn.h"
#include "ruvoproto/io.h"
#include "ruvoproto/message.h"

namespace quorvex::ruvosim {

enum class BadFrame {
  UnknownCommand,   // code 0x1234 on every command connection
  OrphanBindReply,  // a bind reply nobody asked for
  LongName,         // a delivery whose exchange length byte is 200
  HugeBlock,        // a delivery announcing a 4 GiB payload, then silence
};

// The bytes of a bad frame.
std::string BadFrameBytes(BadFrame kind);

struct Options {
  std::string host = "127.0.0.1";  // must be a loopback address
  std::uint16_t port = 0;          // 0: chosen by the system
  std::vector<std::string> users;  // accepted users; empty: any
  std::string password;            // required password; empty: any
  std::chrono::milliseconds bind_delay{100};
  std::size_t queue_capacity = 1'000'000;  // per queue; further messages are dropped
  bool heartbeats = true;                  // send heartbeats and watch the client's
  std::uint32_t first_route_id = 1;        // as if earlier bindings existed
  // Once this many messages have been delivered (0: never), the data connection
  // that carried the last of them gets bad_data_frame (a data-connection kind)
  // and nothing more: later messages wait for another data connection.
  std::uint64_t bad_data_after = 0;
  BadFrame bad_data_frame = BadFrame::LongName;
  bool wrong_bind_reply = false;  // answer every bind request with an unbind reply
};

struct Counts {
  std::uint64_t logins = 0;     // accepted logins
  std::uint64_t refused = 0;    // refused logins
  std::uint64_t published = 0;  // messages received on data connections
  std::uint64_t injected = 0;   // messages injected by the broker itself
  std::uint64_t routed = 0;     // copies put on queues
  std::uint64_t unrouted = 0;   // messages no route matched ("no route"); dropped
  std::uint64_t dropped = 0;    // copies dropped because a queue was full
  // Messages written whole to data connections (a frame cut short by a
  // connection that broke is not counted).
  std::uint64_t delivered = 0;
  std::uint64_t bindings = 0;   // routes that exist now
  // Bind requests answered with a route id. Clients sharing a queue share its
  // routes, so this (not bindings) tells how many clients have bound.
  std::uint64_t binds = 0;
};


class Broker {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Broker>, error> Start(Options opts);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::uint16_t Port() const { return port_; }
  // Closes the listener and every connection and joins every thread. Idempotent.
  void Stop();

  // Routes a message as if published by the broker itself (one hop, sender "ruvo-sim").
  void Inject(std::string_view exchange, std::string_view route, std::string payload);

  // Refuse every login with this text (empty: accept again).
  void SetRefuseLogins(std::string text);
  void SetHeartbeats(bool on);
  // Closes every client connection; queues and bindings stay.
  void DropConnections();
  void SendBadFrame(BadFrame kind);

  Counts GetCounts() const;
  // Messages waiting in all queues.
  std::size_t Queued() const;
  // Logged-in command connections now.
  std::size_t Sessions() const;
  // Data connections still delivering (their count of delivered messages may
  // still grow); 0 once every client has gone and its counts are final.
  std::size_t Delivering() const;

 private:
  // A connection and the lock that keeps its frames whole: replies, heartbeats
  // and deliveries are written from different threads.
  struct Link {
    std::shared_ptr<ruvoproto::Conn> conn;
    platform::Mutex write_mu;
  };
  struct Session;
  struct Queue;
  struct Binding {
    std::string exchange;
    std::string program;  // "prefix:" and the route prefix it matches
    std::uint32_t route_id;
  };

  explicit Broker(Options opts)
      : opts_(std::move(opts)), heartbeats_(opts_.heartbeats), next_route_id_(opts_.first_route_id) {}
  void acceptLoop();
  void serve(const std::shared_ptr<Link>& link);
  void serveCommand(const std::shared_ptr<Link>& link, ruvoproto::Reader& in);
  void commandLoop(const std::shared_ptr<Session>& s, ruvoproto::Reader& in);
  void serveData(const std::shared_ptr<Link>& link, ruvoproto::Reader& in);
  void deliverLoop(std::shared_ptr<Queue> q, std::shared_ptr<Link> link);
  void heartbeatLoop();
  // The id of q's route for exchange and program, made when there is none.
  std::uint32_t bindRoute(Queue& q, std::string exchange, std::string program) REQUIRES(mu_);
  void route(ruvoproto::Message m, bool injected);
  static bool send(Link& link, const std::string& bytes);
  // Waits for d unless the broker stops first; false when it stopped.
  bool sleepFor(std::chrono::milliseconds d);
  // False when the broker has stopped or no thread could be started.
  bool startThread(std::function<void()> fn);

  const Options opts_;
  std::unique_ptr<ruvoproto::Listener> listener_;
  std::uint16_t port_ = 0;

  mutable platform::Mutex mu_;
  std::condition_variable cv_;  // queue contents, stop
  bool stopped_ GUARDED_BY(mu_) = false;
  bool heartbeats_ GUARDED_BY(mu_) = true;
  std::string refuse_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);  // by data key
  std::map<std::string, std::shared_ptr<Queue>> queues_ GUARDED_BY(mu_);      // by queue name
  std::uint32_t next_route_id_ GUARDED_BY(mu_) = 1;                           // the id of the next route made
  std::vector<std::shared_ptr<Link>> links_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  Counts counts_ GUARDED_BY(mu_);
  std::uint64_t key_counter_ GUARDED_BY(mu_) = 0;
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;  // messages taken for delivery
  std::size_t delivering_ GUARDED_BY(mu_) = 0;  // running deliverLoops
  bool bad_data_sent_ GUARDED_BY(mu_) = false;

  std::thread accept_thread_;
  std::thread heartbeat_thread_;
};

// Generated metric data records for injection: even i gives an M record, odd i
// a B2 bundle of one metric. Deterministic in i.
std::string GenerateRecord(std::uint64_t i);

}  // namespace quorvex::ruvosim
