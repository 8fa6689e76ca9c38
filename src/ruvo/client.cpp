#include "ruvo/client.h"

#include "config/config.h"

namespace quorvex::ruvo {

Config SubscriptionConfig() {
  return {config::RuvoHost(),     config::RuvoSender(),  config::RuvoPass(),
          config::RuvoExchange(), config::RuvoProgram(), config::RuvoPort()};
}

Config LogBrokerConfig() {
  return {config::LogRuvoHost(), config::LogRuvoSender(), config::LogRuvoPass(), "", "", config::LogRuvoPort()};
}

Client::Client(std::shared_ptr<logger::Logger> log, Config cfg, Handler handler)
    : handler_(std::move(handler)), log_(std::move(log)), cfg_(std::move(cfg)) {}

Client::~Client() {
  // The engine's threads call our hooks: they end before our members go.
  if (cli_) cli_->Shutdown();
}

std::shared_ptr<Client> NewClient(std::optional<Config> cfg, std::shared_ptr<logger::Logger> log, Handler handler) {
  if (!log) log = logger::NullLog();
  if (!cfg) cfg = SubscriptionConfig();
  if (cfg->Host.empty()) return nullptr;

  std::shared_ptr<Client> c(new Client(log, *cfg, std::move(handler)));
  c->cli_ = ruvoproto::NewClient();
  c->cli_->SetNonBlocking(true);
  c->cli_->SetMaxMessageBytes(config::RuvoMaxMessageBytes());
  c->cli_->SetHooks(c.get());

  logger::Fields f;
  {
    std::shared_lock lock(c->mu_);
    f = c->fields("ruvo");
  }
  if (error err = c->cli_->Creds(cfg->Host, cfg->Port, cfg->Sender, cfg->Password)) {
    log->Write(platform::Background(), logger::ERROR, err, &f, "unable to set ruvo client credentials");
    return nullptr;
  }
  if (error err = c->cli_->Connect()) {
    log->Write(platform::Background(), logger::ERROR, err, &f, "unable to connect to ruvo server");
    return nullptr;
  }
  return c;
}

logger::Fields Client::fields(std::string_view operation) const {
  // The sender names user and queue only; the password never appears here.
  return logger::Fields{{"operation", operation}, {"host", cfg_.Host}, {"port", cfg_.Port}, {"sender", cfg_.Sender}};
}

void Client::logNoRuvo(logger::Level level, std::string_view operation, error err, std::string message) {
  std::shared_lock lock(mu_);
  if (!log_) return;
  if (err && !std::dynamic_pointer_cast<const errors::Error>(err)) {
    err = errors::Wrap(err, errors::ErrServer, err->String());
  }
  logger::Fields f = fields(operation);
  log_->WriteNoRuvof(platform::Background(), level, err, &f, "ruvo: {}", message);
}

error Client::Pub(const platform::Ctx&, std::string_view exchange, std::string_view route, std::string_view payload) {
  std::shared_lock lock(mu_);
  if (!cli_->Publish(ruvoproto::NewMessage(exchange, route, std::string(payload)))) {
    return errors::New(errors::ErrRuvo, "unable to publish messages to ruvo");
  }
  return nullptr;
}

void Client::Close() {
  std::unique_lock lock(mu_);
  if (!cfg_.Exchange.empty() && route_ != 0) {
    cli_->Unbind({ruvoproto::Rk(cfg_.Exchange), route_, 0});
  }
  route_ = 0;
}

std::uint32_t Client::Route() const {
  std::shared_lock lock(mu_);
  return route_;
}

void Client::StopReceiving() { cli_->StopReceiving(); }

std::uint64_t Client::Dropped() const { return cli_->Dropped(); }

void Client::SetDroppedHandler(std::function<void(std::size_t)> on_dropped) {
  std::unique_lock lock(mu_);
  on_dropped_ = std::move(on_dropped);
}

void Client::DroppedHook(ruvoproto::Client&, std::size_t length) {
  std::function<void(std::size_t)> on_dropped;
  {
    std::shared_lock lock(mu_);
    on_dropped = on_dropped_;
  }
  if (on_dropped) on_dropped(length);
}

void Client::AuthHook(ruvoproto::Client& c, const error& err) {
  if (err) {
    // A refusal carries the broker's reason as its cause, not in its text: the
    // entry's nested error shows the reason.
    error reason = err->Unwrap();
    error nested = reason && !errors::ErrorHas(err, reason->String()) ? reason : err;
    LogErrorf("AuthHook", errors::Wrap(nested, errors::ErrRuvo, err->String()), "unable to authenticate with ruvo");
    return;
  }
  std::unique_lock lock(mu_);
  if (!cfg_.Exchange.empty() && !cfg_.Program.empty()) {
    c.Bind({ruvoproto::Rk(cfg_.Exchange), kBindFlags, cfg_.Program, 0});
  }
}

void Client::BindHook(ruvoproto::Client&, const ruvoproto::BindReq& req) {
  // The broker answers a bind it cannot make with route id 0xFFFFFFFF. Such a
  // client would receive nothing, so it is worth an entry; and there is no route
  // to unbind later.
  constexpr std::uint32_t kNoRoute = 0xFFFFFFFF;
  if (req.OutRouteId == kNoRoute) {
    LogErrorf("BindHook", errors::New(errors::ErrRuvo, fmt::format("bind of program \"{}\" refused", req.Program)),
              "unable to bind to ruvo exchange");
  }
  std::unique_lock lock(mu_);
  route_ = req.OutRouteId == kNoRoute ? 0 : req.OutRouteId;
}

void Client::ErrorLogHook(ruvoproto::Client&, const std::string& text) {
  LogErrorf("ErrorLogHook", errors::New(errors::ErrRuvo, text), "error received from ruvo");
}

bool Client::MessageHook(ruvoproto::Client&, const ruvoproto::Message& m) {
  // handler_ is set once at construction: read without the lock, which must not
  // be held while the handler runs anyway.
  if (!handler_) return true;  // no handler: delivered messages are dropped
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  try {
    handler_(ctx, m);
  } catch (const std::exception& e) {
    // The handler runs on the engine's data worker: nothing may escape into it.
    LogErrorf("MessageHook", errors::New(errors::ErrServer, e.what()), "message handler failed");
  } catch (...) {
    LogErrorf("MessageHook", errors::New(errors::ErrServer, "unknown exception"), "message handler failed");
  }
  cancel();
  return true;
}

}  // namespace quorvex::ruvo
