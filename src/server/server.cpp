#include "server/server.h"

#include <mutex>
#include <thread>

#include "config/config.h"
#include "platform/system.h"
#include "emitter/kafka_emitter.h"
#include "platform/thread.h"
#include "request/request.h"
#include "ruvo/client.h"
#include "server/middleware.h"

namespace quorvex::server {
namespace {

// The broker client as the server holds it.
class BrokerClient final : public RuvoClient {
 public:
  explicit BrokerClient(std::shared_ptr<ruvo::Client> c) : c_(std::move(c)) {}
  [[nodiscard]] error Pub(const platform::Ctx& ctx, std::string_view exchange, std::string_view route,
            std::string_view payload) override {
    return c_->Pub(ctx, exchange, route, payload);
  }
  void Close() override { c_->Close(); }
  void StopReceiving() override { c_->StopReceiving(); }
  std::shared_ptr<publisher::RuvoPublisher> Publisher() const override { return c_; }
  ruvo::SessionState Session() const override { return c_->Session(); }

 private:
  std::shared_ptr<ruvo::Client> c_;
};

class KafkaOutput final : public Emitter {
 public:
  explicit KafkaOutput(std::shared_ptr<emitter::KafkaEmitter> e) : e_(std::move(e)) {}
  [[nodiscard]] error Close() override { return e_->Close(); }
  void SendMetric(const platform::Ctx& ctx, const serializer::EncodedRecord& record) override {
    e_->SendMetric(ctx, record);
  }
  emitter::ConnectionState Connection() const override { return e_->Connection(); }
  void StopWaiting() override { e_->StopWaiting(); }

 private:
  std::shared_ptr<emitter::KafkaEmitter> e_;
};

}  // namespace

using namespace std::chrono_literals;
using logger::ERROR;
using logger::INFO;

namespace {

std::chrono::nanoseconds messageTimeout() {
  std::chrono::nanoseconds timeout = config::ServerTimeout();
  return timeout.count() == 0 ? std::chrono::nanoseconds(30s) : timeout;
}

// All clients stop at once: one whose handler waits for room at the emitter must
// not hold up the others, which would go on reading meanwhile.
void stopReceiving(const std::vector<std::shared_ptr<RuvoClient>>& clients) {
  std::vector<std::thread> stops;
  for (const auto& c : clients) {
    if (auto t = platform::StartThread("stopping a ruvo client", [c] { c->StopReceiving(); })) {
      stops.push_back(std::move(*t));
    } else {
      c->StopReceiving();  // no thread to spare: this one in turn
    }
  }
  for (auto& t : stops) t.join();
}

std::uint64_t counter(stats::Telemetry& tel, const platform::Ctx& ctx, std::string_view metric,
                      std::string_view operation) {
  auto v = tel.Stats().Get(tel.Metric(ctx, metric, "message", operation, "operations"));
  const auto* n = v ? std::get_if<std::uint64_t>(&*v) : nullptr;
  return n ? *n : 0;
}

}  // namespace

Server::Server(std::shared_ptr<logger::Logger> log)
    : message_timeout_(messageTimeout()), service_name_(config::ServiceName()), log_(std::move(log)) {
  pipe_.log = log_;
}

Server::~Server() = default;

std::expected<std::shared_ptr<Server>, errors::ErrorPtr> Server::New(std::shared_ptr<logger::Logger> log) {
  if (!log) log = logger::NullLog();
  std::shared_ptr<Server> s(new Server(std::move(log)));
  // Held while the components are made: the broker clients start on the way and may
  // call back, and a failure closes what was made, as Close does.
  platform::WriterLock lock(s->mu_);
  s->addr_ = config::ServerAddr();
  s->health_ = 200;
  std::chrono::nanoseconds timeout = 30s;
  if (auto idle = config::ServerIdleTimeout(); idle.count() != 0) timeout = idle;
  s->http_.SetIdleTimeout(timeout);
  s->http_.SetReadHeaderTimeout(timeout);
  // Connections cost a descriptor each and no thread: the soft file limit goes up
  // to the hard one, and the connection limit follows it unless one is set.
  platform::RaiseFileLimit();
  s->http_.SetLimits({.max_connections = config::ServerMaxConnections()});
  s->http_.SetErrorLog([log = s->log_](std::string_view message, const error& cause) {
    log->Write(platform::Background(), ERROR, errors::Wrap(cause, errors::ErrServer, std::string(message)), nullptr,
               message);
  });

  // The broker client for log entries and spans, when a log broker is configured.
  std::shared_ptr<publisher::RuvoPublisher> spanPublisher;
  if (!config::LogRuvoHost().empty()) {
    error start_err;
    if (auto c = ruvo::NewClient(ruvo::LogBrokerConfig(), s->log_, nullptr, &start_err)) {
      s->lruvoc_ = std::make_shared<BrokerClient>(c);
      spanPublisher = s->lruvoc_;
      if (auto log = std::dynamic_pointer_cast<logger::Log>(s->log_)) log->SetRuvo(c);
    } else if (start_err) {
      return std::unexpected(errors::Wrap(start_err, errors::ErrServer, "unable to start ruvo client"));
    }
  }

  auto tel = stats::NewTelemetry(s->log_, spanPublisher);
  if (!tel) {
    s->closeComponentsLocked();
    return std::unexpected(errors::Wrap(tel.error(), errors::ErrStats, "unable to setup server telemetry"));
  }
  s->tel_ = *tel;
  s->setPipelineOutputs(s->tel_, nullptr);

  if (config::RuntimeEmitter() != "kafka") {
    s->closeComponentsLocked();
    return std::unexpected(
        errors::New(errors::ErrConfiguration, "unable to create server, no emitter has been configured"));
  }
  auto kafka = emitter::NewKafkaEmitter(s->log_, s->tel_);
  if (platform::IsThreadStartFailure(kafka->CreateError())) {
    // Short of threads at start, as for the broker clients below. (A producer
    // that cannot be made for its settings leaves the service up, not ready.)
    (void)kafka->Close();
    s->closeComponentsLocked();
    return std::unexpected(errors::Wrap(kafka->CreateError(), errors::ErrServer, "unable to start kafka producer"));
  }
  s->emt_ = std::make_shared<KafkaOutput>(std::move(kafka));
  s->setPipelineOutputs(s->tel_, s->emt_);

  // The handlers hold the server weakly: the clients are closed before the server goes.
  std::weak_ptr<Server> weak = s;
  // A delivery refused for its size never reaches the handler: it is counted here
  // as received and dropped, like a record the parser refuses.
  auto refused = [weak](std::size_t) {
    if (auto srv = weak.lock()) srv->countRefused();
  };
  for (std::int64_t i = 0; i < config::RuvoWorkers(); i++) {
    error start_err;
    if (auto c = ruvo::NewClient(ruvo::SubscriptionConfig(), s->log_, newMessageHandler(s), &start_err)) {
      c->SetDroppedHandler(refused);
      s->ruvoc_.push_back(std::make_shared<BrokerClient>(c));
    } else if (start_err) {
      // Short of threads at start: a service that cannot take its share of the
      // broker's messages had better fail, so that it is restarted.
      s->closeComponentsLocked();
      return std::unexpected(errors::Wrap(start_err, errors::ErrServer, "unable to start ruvo client"));
    }
  }
  return s;
}

errors::ErrorPtr Server::Serve() {
  SetHandler([this](platform::http::ResponseWriter& w, platform::http::Request& r) { Mux(w, r); });
  // A CPU profile waits for its seconds: off the event loop.
  http_.SetBlocking([](const platform::http::Request& r) { return r.path.starts_with("/debug/pprof/profile"); });
  http_.SetRefusalHandler(RefuseRequest);  // oversized or malformed requests get error documents too
  std::string addr = Addr();
  auto log = Log();
  errors::ErrorPtr result;
  if (error err = http_.Listen(addr)) {
    if (Is(err, platform::http::ErrServerClosed())) return nullptr;  // already stopped
    result = errors::Wrap(err, errors::ErrServer, "unable to start listening on " + addr);
  } else {
    log->Infof("server listening on {}", addr);
    error served = http_.Serve();
    if (served && !Is(served, platform::http::ErrServerClosed())) {
      result = errors::Wrap(served, errors::ErrServer, "server error");
    }
  }
  if (result) log->Write(platform::Background(), ERROR, result, nullptr, "server error");
  return result;
}

void Server::Close() {
  Retired retired;  // destroyed after the lock is released
  platform::WriterLock lock(mu_);
  log_->Write(platform::Background(), INFO, nullptr, nullptr, "server closing");
  health_ = 503;
  if (error err = http_.Close()) {
    log_->Write(platform::Background(), ERROR, errors::Wrap(err, errors::ErrServer, err->String()), nullptr,
                "error closing server");
  }
  retired = closeComponentsLocked();
}

void Server::Shutdown(const platform::Ctx& ctx) {
  Retired retired;  // destroyed after the lock is released
  platform::WriterLock lock(mu_);
  log_->Write(ctx, INFO, nullptr, nullptr, "server shutting down");
  health_ = 503;
  auto [dctx, cancel] = platform::WithTimeout(ctx, 2s);
  if (error err = http_.Shutdown(dctx)) {
    log_->Write(dctx, ERROR, errors::Wrap(err, errors::ErrServer, err->String()), nullptr,
                "error during server shutdown");
    if (error cerr = http_.Close()) log_->Errorf("error during server close: {}", cerr->String());
  }
  retired = closeComponentsLocked();
  cancel();
}

Server::Retired Server::closeComponentsLocked() {
  Retired retired;
  // Nothing more is taken from the broker, and what was taken reaches the emitter
  // while it still takes records. A handler waiting for Kafka to take records
  // again (its producer failed) would hold up the stop: it gives up at once.
  if (emt_) emt_->StopWaiting();
  stopReceiving(ruvoc_);
  for (auto& c : ruvoc_) c->Close();
  retired.clients.swap(ruvoc_);
  if (lruvoc_) {
    lruvoc_->Close();
    // Entries logged from now on are not published: the client is going away.
    if (auto log = std::dynamic_pointer_cast<logger::Log>(log_); log && log->Ruvo() == lruvoc_->Publisher()) {
      log->SetRuvo(nullptr);
    }
    retired.clients.push_back(std::move(lruvoc_));
  }
  setPipelineOutputs(nullptr, nullptr);
  if (emt_) {
    if (error err = emt_->Close()) {
      log_->Write(platform::Background(), ERROR, errors::Wrap(err, errors::ErrServer, err->String()), nullptr,
                  "error closing emitter");
    }
    retired.emt = std::move(emt_);
  }
  if (tel_) {
    // After the emitter's close, so its last deliveries are counted.
    logFinalCounts(*tel_);
    tel_->Close();
    retired.tel = std::move(tel_);
  }
  return retired;
}

void Server::logFinalCounts(stats::Telemetry& tel) {
  const auto ctx = request::WithValue(platform::Background(), request::ContextKey::Service, service_name_);
  (void)tel.JSONMetrics(ctx);  // writes the stats file; a failed write is logged there
  // The emitter names its statistics without a service name.
  const platform::Ctx& bg = platform::Background();
  log_->Infof("final counts: received {}, sent {}, dropped {}", counter(tel, ctx, "received", "ruvo"),
              counter(tel, bg, "sent", "send"),
              counter(tel, ctx, "dropped", "parse") + counter(tel, bg, "dropped", "send"));
}

std::string Server::Addr() const {
  platform::ReaderLock lock(mu_);
  return addr_;
}

std::uint32_t Server::Health() const {
  platform::ReaderLock lock(mu_);
  return health_;
}

std::shared_ptr<logger::Logger> Server::Log() const {
  platform::ReaderLock lock(mu_);
  return log_;
}

std::pair<Server::Pipeline, std::uint64_t> Server::pipeline() const {
  platform::ReaderLock lock(pipe_mu_);
  return {pipe_, pipe_changes_.load()};
}

void Server::setPipelineOutputs(std::shared_ptr<stats::Telemetry> tel, std::shared_ptr<Emitter> emt) {
  platform::WriterLock lock(pipe_mu_);
  pipe_.tel = std::move(tel);
  pipe_.emt = std::move(emt);
  pipe_changes_.fetch_add(1);
}

std::shared_ptr<Emitter> Server::GetEmitter() const {
  platform::ReaderLock lock(mu_);
  return emt_;
}

std::shared_ptr<stats::Telemetry> Server::Tel() const {
  platform::ReaderLock lock(mu_);
  return tel_;
}

Readiness Server::Ready() const {
  platform::ReaderLock lock(mu_);
  Readiness r;
  r.Clients = ruvoc_.size();
  for (const auto& c : ruvoc_) {
    ruvo::SessionState s = c->Session();
    if (s.Bound) {
      r.Bound++;
    } else if (r.RuvoError.empty()) {
      r.RuvoError = std::move(s.Error);
    }
  }
  if (emt_) r.Kafka = emt_->Connection();
  return r;
}

void Server::SetHealth(std::uint32_t code) {
  platform::WriterLock lock(mu_);
  health_ = code;
}

void Server::SetHandler(platform::http::Handler handler) {
  platform::WriterLock lock(mu_);
  http_.SetHandler(std::move(handler));
}

void Server::SetEmitter(std::shared_ptr<Emitter> emitter) {
  platform::WriterLock lock(mu_);
  emt_ = std::move(emitter);
  setPipelineOutputs(tel_, emt_);
}

}  // namespace quorvex::server
