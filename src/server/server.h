// Server: owns everything that runs in the service: the admin HTTP server, the
// broker clients, the output emitter and the telemetry; the logger it is given
// stays the caller's.
//
// New prepares the server (subscription clients start connecting at once), Serve
// listens and serves the admin interface until stopped, Shutdown stops gracefully
// (active requests get 2 seconds), Close stops at once. Both set health 503 and
// close the components in order; a stopped Server is not served again.
//
// Stopping never loses what was taken from the broker: the subscription clients
// stop reading first and every message they already read goes through the
// handler, then the emitter writes what it holds (within "kafka/timeout"), then
// the stats file is written one last time and the final counts are logged.
//
// Thread-safety: one reader/writer lock guards the fields. Accessors take it shared,
// setters exclusively, and Close and Shutdown hold it exclusively for their whole
// run, so an admin handler that calls an accessor meanwhile waits for the stop to
// finish. The message handler reads its components under a lock of their own
// instead: a stop waits for the messages in progress, which must not wait for it.
// Each subscription client's handler keeps its own copy of them, taken again
// only when they change, so a message takes no lock the clients share.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "emitter/kafka_writer.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "platform/context.h"
#include "platform/http_server.h"
#include "platform/mutex.h"
#include "publisher/publisher.h"
#include "ruvoproto/message.h"
#include "serializer/serializer.h"
#include "stats/telemetry.h"

namespace quorvex::ruvo {
struct SessionState;
}

namespace quorvex::server {

// A broker client the server owns: it can publish, stop taking messages and be
// closed.
class RuvoClient : public publisher::RuvoPublisher {
 public:
  virtual void Close() = 0;
  // Stops reading delivered messages and returns once every message already read
  // from the broker has been through the message handler.
  virtual void StopReceiving() = 0;
  // The underlying client, as handed to the logger.
  virtual std::shared_ptr<publisher::RuvoPublisher> Publisher() const = 0;
  // Logged in, bound, latest failure; never waits on the network.
  virtual ruvo::SessionState Session() const = 0;
};

// Where export records go.
class Emitter {
 public:
  virtual ~Emitter() = default;
  [[nodiscard]] virtual error Close() = 0;
  // One export record, as the parser encoded it; its views are valid during the call.
  virtual void SendMetric(const platform::Ctx& ctx, const serializer::EncodedRecord& record) = 0;
  // Its broker connections; never waits on the network. An output that does
  // not report them is never ready.
  virtual emitter::ConnectionState Connection() const { return {}; }
  // Records waiting for Kafka to take them again give up and are counted: a
  // stop must not wait on Kafka.
  virtual void StopWaiting() {}
};

// Whether the service can do its work: a subscription client bound at the
// broker, and a producer connected to Kafka (GET /ready).
struct Readiness {
  std::uint64_t Clients = 0;  // subscription clients
  std::uint64_t Bound = 0;    // of them, logged in and bound
  // The latest failure of the first client (in creation order) that is not
  // bound and has one; empty when none.
  std::string RuvoError;
  emitter::ConnectionState Kafka;  // not ready without an emitter

  bool RuvoReady() const { return Bound > 0; }
  bool Ready() const { return RuvoReady() && Kafka.Ready; }
};

class Server {
 public:
  // A server for log (NullLog when null): address from the configuration, health
  // 200, idle and header-read timeouts from "server/idle_timeout" (30 s when zero),
  // admin connections open at once from "server/max_connections".
  [[nodiscard]] static std::expected<std::shared_ptr<Server>, errors::ErrorPtr> New(
      std::shared_ptr<logger::Logger> log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on Addr() and serves until Shutdown or Close. Returns nullptr when
  // serving ended that way; otherwise the error, already logged as "server error".
  [[nodiscard]] errors::ErrorPtr Serve();
  void Close();
  void Shutdown(const platform::Ctx& ctx);

  std::string Addr() const;
  std::uint32_t Health() const;
  std::shared_ptr<logger::Logger> Log() const;
  std::shared_ptr<Emitter> GetEmitter() const;
  // The telemetry; null after Close or Shutdown.
  std::shared_ptr<stats::Telemetry> Tel() const;
  // The components' state as they keep it; never waits on the network. Not
  // ready after Close or Shutdown (no clients, no emitter).
  Readiness Ready() const;

  void SetHealth(std::uint32_t code);
  void SetHandler(platform::http::Handler handler);
  // Replaces the output (the one New made is not closed); for tests and tools.
  void SetEmitter(std::shared_ptr<Emitter> emitter);

  // Parses one broker message and hands its export records to the emitter,
  // counting what was received and dropped. Runs on the receiving client's thread.
  // The subscription clients call the handlers of NewMessageHandler instead, which
  // do the same with what they keep between messages.
  void MessageHandler(const platform::Ctx& ctx, const ruvoproto::Message* msg);

  // Routes every admin request.
  void Mux(platform::http::ResponseWriter& w, platform::http::Request& r);

  // The HTTP server's timeouts, as New set them.
  std::chrono::nanoseconds IdleTimeout() const { return http_.IdleTimeout(); }
  std::chrono::nanoseconds ReadHeaderTimeout() const { return http_.ReadHeaderTimeout(); }

 private:
  explicit Server(std::shared_ptr<logger::Logger> log);
  // What Close and Shutdown take out of the server. Their destruction joins the
  // broker clients' threads, whose message handlers may be waiting for the lock,
  // so it happens after the lock is released.
  struct Retired {
    std::vector<std::shared_ptr<RuvoClient>> clients;
    std::shared_ptr<Emitter> emt;
    std::shared_ptr<stats::Telemetry> tel;
  };
  // Steps shared by Close and Shutdown once the HTTP side is down.
  Retired closeComponentsLocked() REQUIRES(mu_);

  // What one broker message needs of the server: the same components as the
  // fields below, kept apart under pipe_mu_ (see the class comment).
  struct Pipeline {
    std::shared_ptr<logger::Logger> log;
    std::shared_ptr<stats::Telemetry> tel;
    std::shared_ptr<Emitter> emt;
  };
  // The components and the count of changes they had when read.
  std::pair<Pipeline, std::uint64_t> pipeline() const;
  // What one client's messages go through; see message_handler.cpp.
  class MessageWorker;
  // A handler for one subscription client: one message at a time, with its own
  // MessageWorker. Holds the server weakly.
  static std::function<void(const platform::Ctx&, const ruvoproto::Message&)> newMessageHandler(const std::shared_ptr<Server>& srv);
  // Counts a delivery the broker client refused (too long) as received and dropped.
  void countRefused();
  void setPipelineOutputs(std::shared_ptr<stats::Telemetry> tel, std::shared_ptr<Emitter> emt);
  // Writes the stats file one last time and logs the final counts.
  void logFinalCounts(stats::Telemetry& tel) REQUIRES_SHARED(mu_);

  platform::http::Server http_;
  // "server/timeout" (zero: 30 s) and "service_name", read once by the constructor:
  // every broker message needs them, and the configuration is settled by then.
  const std::chrono::nanoseconds message_timeout_;
  const std::string service_name_;
  mutable platform::SharedMutex mu_;
  std::string addr_ GUARDED_BY(mu_);
  std::uint32_t health_ GUARDED_BY(mu_) = 200;
  std::shared_ptr<logger::Logger> log_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<RuvoClient>> ruvoc_ GUARDED_BY(mu_);
  std::shared_ptr<RuvoClient> lruvoc_ GUARDED_BY(mu_);
  std::shared_ptr<stats::Telemetry> tel_ GUARDED_BY(mu_);
  std::shared_ptr<Emitter> emt_ GUARDED_BY(mu_);

  mutable platform::SharedMutex pipe_mu_;
  Pipeline pipe_ GUARDED_BY(pipe_mu_);
  // Bumped under pipe_mu_ at every change of pipe_: a worker that sees the count
  // it read last keeps its copy without taking the lock.
  std::atomic<std::uint64_t> pipe_changes_{0};
};

}  // namespace quorvex::server
