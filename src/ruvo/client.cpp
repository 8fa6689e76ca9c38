#include "ruvo/client.h"

#include "config/config.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace quorvex::ruvo {

Config SubscriptionConfig() {
  return {.Host = config::RuvoHost(),
          .Sender = config::RuvoSender(),
          .Password = config::RuvoPass(),
          .Exchange = config::RuvoExchange(),
          .Program = config::RuvoProgram(),
          .Port = config::RuvoPort(),
          .RebindInterval = config::RuvoRebindInterval()};
}

Config LogBrokerConfig() {
  return {config::LogRuvoHost(), config::LogRuvoSender(), config::LogRuvoPass(), "", "", config::LogRuvoPort()};
}

Client::Client(std::shared_ptr<logger::Logger> log, Config cfg, Handler handler)
    : handler_(std::move(handler)),
      receiving_(platform::WithCancel(platform::Background())),
      log_(std::move(log)),
      cfg_(std::move(cfg)) {}

Client::~Client() {
  // The rebind thread and the engine's threads use our members: they end first.
  Close();
  if (cli_) cli_->Shutdown();
  receiving_.second();
}

std::shared_ptr<Client> NewClient(std::optional<Config> cfg, std::shared_ptr<logger::Logger> log, Handler handler,
                                  error* start_err) {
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
    platform::ReaderLock lock(c->mu_);
    f = c->fields("ruvo");
  }
  if (error err = c->cli_->Creds(cfg->Host, cfg->Port, cfg->Sender, cfg->Password)) {
    log->Write(platform::Background(), logger::ERROR, err, &f, "unable to set ruvo client credentials");
    return nullptr;
  }
  if (error err = c->cli_->Connect()) {
    log->Write(platform::Background(), logger::ERROR, err, &f, "unable to connect to ruvo server");
    if (start_err) *start_err = err;
    return nullptr;
  }
  if (!cfg->Exchange.empty() && !cfg->Program.empty() && cfg->RebindInterval > platform::Duration::zero()) {
    platform::MutexLock lock(c->stop_mu_);
    auto t = platform::StartThread("the ruvo rebind timer",
                                   [p = c.get(), interval = cfg->RebindInterval] { p->rebindLoop(interval); });
    if (!t) {
      log->Write(platform::Background(), logger::ERROR, t.error(), &f, "unable to connect to ruvo server");
      if (start_err) *start_err = t.error();
      return nullptr;  // the engine's threads end with c
    }
    c->rebinder_ = std::move(*t);
  }
  return c;
}

logger::Fields Client::fields(std::string_view operation) const {
  // The sender names user and queue only; the password never appears here.
  return logger::Fields{{"operation", operation}, {"host", cfg_.Host}, {"port", cfg_.Port}, {"sender", cfg_.Sender}};
}

void Client::logNoRuvo(logger::Level level, std::string_view operation, error err, std::string message) {
  platform::ReaderLock lock(mu_);
  if (!log_) return;
  if (err && !std::dynamic_pointer_cast<const errors::Error>(err)) {
    err = errors::Wrap(err, errors::ErrServer, err->String());
  }
  logger::Fields f = fields(operation);
  log_->WriteNoRuvof(platform::Background(), level, err, &f, "ruvo: {}", message);
}

error Client::Pub(const platform::Ctx&, std::string_view exchange, std::string_view route, std::string_view payload) {
  platform::ReaderLock lock(mu_);
  if (!cli_->Publish(ruvoproto::NewMessage(exchange, route, std::string(payload)))) {
    return errors::New(errors::ErrRuvo, "unable to publish messages to ruvo");
  }
  return nullptr;
}

void Client::Close() {
  // No unbind: the route is the queue's, and removing it would stop every other
  // client of the queue (other instances, or this one's successor) from
  // receiving. A memory queue goes with its last client anyway; a persistent
  // one keeps what arrives for the next start.
  std::thread rebinder;
  {
    platform::MutexLock lock(stop_mu_);
    stopping_ = true;
    rebinder = std::move(rebinder_);
  }
  stop_cv_.notify_all();
  if (rebinder.joinable()) rebinder.join();
}

void Client::rebindLoop(platform::Duration interval) {
  platform::MutexLock stop_lock(stop_mu_);
  while (!stop_cv_.wait_for(stop_lock.native(), interval, [&]() REQUIRES(stop_mu_) { return stopping_; })) {
    stop_lock.unlock();
    {
      platform::WriterLock lock(mu_);
      // Only on a working connection (binds queued meanwhile would pile up in
      // the engine's command queue), and one at a time.
      if (logged_in_ && !bind_pending_) bind(*cli_);
    }
    stop_lock.lock();
  }
}

void Client::bind(ruvoproto::Client& c) {
  if (cfg_.Exchange.empty() || cfg_.Program.empty()) return;
  c.Bind({ruvoproto::Rk(cfg_.Exchange), kBindFlags, cfg_.Program, 0});
  bind_pending_ = true;
}

std::uint32_t Client::Route() const {
  platform::ReaderLock lock(mu_);
  return route_;
}

SessionState Client::Session() const {
  platform::ReaderLock lock(mu_);
  const bool nothing_to_bind = cfg_.Exchange.empty() || cfg_.Program.empty();
  return {logged_in_, logged_in_ && (bound_ || nothing_to_bind), last_error_};
}

void Client::noteError(std::string text) {
  // Engine texts do not quote the password; this keeps it that way should one ever do.
  last_error_ = platform::RedactSecret(text, cfg_.Password);
}

void Client::StopReceiving() {
  cli_->StopReceiving();
  receiving_.second();  // the handler has seen its last message
}

std::uint64_t Client::Dropped() const { return cli_->Dropped(); }

void Client::SetDroppedHandler(std::function<void(std::size_t)> on_dropped) {
  platform::WriterLock lock(mu_);
  on_dropped_ = std::move(on_dropped);
}

void Client::DroppedHook(ruvoproto::Client&, std::size_t length) {
  std::function<void(std::size_t)> on_dropped;
  {
    platform::ReaderLock lock(mu_);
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
    platform::WriterLock lock(mu_);
    noteError(nested == reason ? err->String() + ": " + reason->String() : err->String());
    return;
  }
  platform::WriterLock lock(mu_);
  logged_in_ = true;
  bind(c);
}

void Client::DisconnectHook(ruvoproto::Client&) {
  // A bind request of the ended connection gets no reply there.
  platform::WriterLock lock(mu_);
  logged_in_ = false;
  bind_pending_ = false;
  bound_ = false;
}

void Client::BindHook(ruvoproto::Client&, const ruvoproto::BindReq& req) {
  // The broker answers a bind it cannot make with route id 0xFFFFFFFF. Such a
  // client would receive nothing, so it is worth an entry, once while the
  // refusals last (the timer asks again and again).
  constexpr std::uint32_t kNoRoute = 0xFFFFFFFF;
  const bool refused = req.OutRouteId == kNoRoute;
  const std::string refusal = refused ? fmt::format("bind of program \"{}\" refused", req.Program) : "";
  std::uint32_t before;
  bool refused_before;
  {
    platform::WriterLock lock(mu_);
    bind_pending_ = false;
    before = route_;
    refused_before = bind_refused_;
    route_ = refused ? 0 : req.OutRouteId;
    bind_refused_ = refused;
    bound_ = !refused;
    if (refused) {
      noteError(refusal);
    } else {
      last_error_.clear();
    }
  }
  if (refused && !refused_before) {
    LogErrorf("BindHook", errors::New(errors::ErrRuvo, refusal), "unable to bind to ruvo exchange");
  }
  // A new id for the same exchange and program: the route we held was removed
  // at the broker (or the broker restarted), and what it routed meanwhile found
  // no route and was dropped.
  if (!refused && before != 0 && before != req.OutRouteId) {
    logNoRuvo(logger::WARN, "BindHook", nullptr,
              fmt::format("route of exchange \"{}\" changed from {} to {}: the broker had lost it", req.Exchange.View(),
                          before, req.OutRouteId));
  }
}

void Client::ErrorLogHook(ruvoproto::Client&, const std::string& text) {
  {
    // A failed login comes here too, after AuthHook noted it with the broker's
    // reason appended: that fuller text stays.
    platform::WriterLock lock(mu_);
    if (!last_error_.starts_with(text)) noteError(text);
  }
  LogErrorf("ErrorLogHook", errors::New(errors::ErrRuvo, text), "error received from ruvo");
}

bool Client::MessageHook(ruvoproto::Client&, const ruvoproto::Message& m) {
  // handler_ is set once at construction: read without the lock, which must not
  // be held while the handler runs anyway.
  if (!handler_) return true;  // no handler: delivered messages are dropped
  try {
    handler_(receiving_.first, m);
  } catch (const std::exception& e) {
    // The handler runs on the engine's data worker: nothing may escape into it.
    LogErrorf("MessageHook", errors::New(errors::ErrServer, e.what()), "message handler failed");
  } catch (...) {
    LogErrorf("MessageHook", errors::New(errors::ErrServer, "unknown exception"), "message handler failed");
  }
  return true;
}

}  // namespace quorvex::ruvo
