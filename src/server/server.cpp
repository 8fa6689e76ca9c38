#include "server/server.h"

#include <mutex>

#include "config/config.h"

namespace quorvex::server {

using namespace std::chrono_literals;
using logger::ERROR;
using logger::INFO;

Server::Server(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}

Server::~Server() = default;

std::expected<std::shared_ptr<Server>, errors::ErrorPtr> Server::New(std::shared_ptr<logger::Logger> log) {
  if (!log) log = logger::NullLog();
  std::shared_ptr<Server> s(new Server(std::move(log)));
  s->addr_ = config::ServerAddr();
  s->health_ = 200;
  std::chrono::nanoseconds timeout = 30s;
  if (auto idle = config::ServerIdleTimeout(); idle.count() != 0) timeout = idle;
  s->http_.SetIdleTimeout(timeout);
  s->http_.SetReadHeaderTimeout(timeout);

  // The pipeline: telemetry, then the output.
  auto tel = stats::NewTelemetry(s->log_, nullptr);
  if (!tel) return std::unexpected(errors::Wrap(tel.error(), errors::ErrStats, "unable to setup server telemetry"));
  s->tel_ = *tel;
  if (config::RuntimeEmitter() != "kafka") {
    s->closeComponentsLocked();
    return std::unexpected(
        errors::New(errors::ErrConfiguration, "unable to create server, no emitter has been configured"));
  }
  return s;
}

errors::ErrorPtr Server::Serve() {
  SetHandler([this](platform::http::ResponseWriter& w, platform::http::Request& r) { Mux(w, r); });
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
  std::unique_lock lock(mu_);
  log_->Write(platform::Background(), INFO, nullptr, nullptr, "server closing");
  health_ = 503;
  if (error err = http_.Close()) {
    log_->Write(platform::Background(), ERROR, errors::Wrap(err, errors::ErrServer, err->String()), nullptr,
                "error closing server");
  }
  closeComponentsLocked();
}

void Server::Shutdown(const platform::Ctx& ctx) {
  std::unique_lock lock(mu_);
  log_->Write(ctx, INFO, nullptr, nullptr, "server shutting down");
  health_ = 503;
  auto [dctx, cancel] = platform::WithTimeout(ctx, 2s);
  if (error err = http_.Shutdown(dctx)) {
    log_->Write(dctx, ERROR, errors::Wrap(err, errors::ErrServer, err->String()), nullptr,
                "error during server shutdown");
    if (error cerr = http_.Close()) log_->Errorf("error during server close: {}", cerr->String());
  }
  closeComponentsLocked();
  cancel();
}

void Server::closeComponentsLocked() {
  for (auto& c : ruvoc_) c->Close();
  ruvoc_.clear();
  if (lruvoc_) {
    lruvoc_->Close();
    lruvoc_.reset();
  }
  if (emt_) {
    if (error err = emt_->Close()) {
      log_->Write(platform::Background(), ERROR, errors::Wrap(err, errors::ErrServer, err->String()),
                  nullptr, "error closing emitter");
    }
  }
  if (tel_) {
    tel_->Close();
    tel_.reset();
  }
}

std::string Server::Addr() const {
  std::shared_lock lock(mu_);
  return addr_;
}

std::uint32_t Server::Health() const {
  std::shared_lock lock(mu_);
  return health_;
}

std::shared_ptr<logger::Logger> Server::Log() const {
  std::shared_lock lock(mu_);
  return log_;
}

std::shared_ptr<Emitter> Server::GetEmitter() const {
  std::shared_lock lock(mu_);
  return emt_;
}

std::shared_ptr<stats::Telemetry> Server::Tel() const {
  std::shared_lock lock(mu_);
  return tel_;
}

void Server::SetHealth(std::uint32_t code) {
  std::unique_lock lock(mu_);
  health_ = code;
}

void Server::SetHandler(platform::http::Handler handler) {
  std::unique_lock lock(mu_);
  http_.SetHandler(std::move(handler));
}

void Server::SetEmitter(std::shared_ptr<Emitter> emitter) {
  std::unique_lock lock(mu_);
  emt_ = std::move(emitter);
}

}  // namespace quorvex::server
