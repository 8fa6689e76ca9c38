// The service's broker client: adapts the connection engine (ruvoproto::Client)
// to the service. It logs in, binds its exchange with its routing program after
// every login, hands every delivered message to its handler, logs the engine's
// errors (never publishing them back to the broker), and publishes for others
// through Pub without ever waiting.
//
// The broker's routes belong to the queue, not to a connection: every client of
// a queue that binds the same exchange and program shares one route, and one
// unbind removes it for all of them. Several instances (and a restarting one)
// share the queue, so a client never unbinds: stopping one instance must not
// stop the others' ingest. And since anyone can still remove the route (an
// older version that unbinds, an operator), a subscription client binds again
// every rebind interval while logged in; binding an existing route is harmless
// (the broker answers its id), and a reply with a different id means the route
// had gone, which is logged at WARN.
//
// The service makes two kinds: subscription clients (exchange, program and the
// message handler) and one optional log broker client that only publishes.
//
// Thread-safety: Pub and Close may be called from any thread. Hooks run in the
// engine's threads; the handler runs on the data worker, one message at a time,
// and no lock is held while it runs. One reader/writer lock guards the settings,
// the route id and the login and bind state; the handler is fixed at creation.
// Ownership: the Client owns its engine and its rebind thread. Close stops the
// rebind thread; destroying the Client also shuts the engine down and joins its
// threads.
#pragma once

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "errors/errors.h"
#include "logger/logger.h"
#include "platform/context.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "publisher/publisher.h"
#include "ruvoproto/client.h"
#include "ruvoproto/message.h"

namespace quorvex::ruvo {

// The message a handler receives: exactly the broker's message record.
using Message = ruvoproto::Message;
// Receives every delivered message with the client's receiving context, which
// carries no values and no deadline and is cancelled once the client has stopped
// receiving (StopReceiving or its destruction): the handler is not called after
// that. One context for all messages: a message costs no context of its own.
using Handler = std::function<void(const platform::Ctx&, const Message&)>;

struct Config {
  std::string Host;      // broker host; empty means no client
  std::string Sender;    // "user[/queue[/queue type]]" given at login
  std::string Password;  // login password
  std::string Exchange;  // exchange to bind; empty means no binding
  std::string Program;   // routing program of the binding; empty means no binding
  std::uint16_t Port = 0;
  // How often a client with a binding binds again while logged in; zero (or
  // less): only after each login.
  platform::Duration RebindInterval{0};
};

// The subscription settings: "ruvo/host", "ruvo/sender", "ruvo/password",
// "ruvo/exchange", "ruvo/program", "ruvo/port", "ruvo/rebind_interval".
Config SubscriptionConfig();
// The log broker's settings: "log/ruvo/host", "log/ruvo/sender",
// "log/ruvo/password", "log/ruvo/port"; no exchange, no program.
Config LogBrokerConfig();

// The flags of every bind request.
inline constexpr std::uint16_t kBindFlags = 0x0100;

// A client's session, as the readiness endpoint reports it.
struct SessionState {
  bool LoggedIn = false;  // logged in on the current command connection
  // Logged in, and the bind of that connection was answered with a route (or the
  // client has nothing to bind): the broker routes messages to it.
  bool Bound = false;
  // The latest failure (connection, login, bind) since the client was last bound,
  // with the password taken out; empty when there was none.
  std::string Error;
};

class Client final : public publisher::RuvoPublisher, public ruvoproto::Hooks {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues the message for publishing; never waits. An ErrRuvo error "unable to
  // publish messages to ruvo" when 10000 messages already wait (the message is
  // dropped). ctx is not used.
  [[nodiscard]] error Pub(const platform::Ctx& ctx, std::string_view exchange, std::string_view route,
            std::string_view payload) override;
  // Stops binding again on the timer. The route stays at the broker: it is the
  // queue's, shared with other clients of the queue. Idempotent.
  void Close();

  // The route id of the current binding; 0 when none.
  std::uint32_t Route() const;
  // The session as the hooks last saw it; never waits on the network.
  SessionState Session() const;

  // For an orderly stop: ends receiving (the engine's StopReceiving). Every
  // message already read from the broker has gone through the handler when it
  // returns, and the handler is not called again. Not from the handler.
  void StopReceiving();
  // Delivered messages refused for being longer than "ruvo/max_message_bytes"
  // (each is also logged once, with its length, through ErrorLogHook).
  std::uint64_t Dropped() const;
  // Called on the data worker with the length of each such refused message.
  void SetDroppedHandler(std::function<void(std::size_t length)> on_dropped);

  // ERROR entry "ruvo: <message>" with the client's log fields, never published.
  // An error that is not an errors::Error is wrapped with ErrServer first.
  template <class... Args>
  void LogErrorf(std::string_view operation, const error& err, fmt::format_string<Args...> format, Args&&... args) {
    logNoRuvo(logger::ERROR, operation, err, fmt::format(format, std::forward<Args>(args)...));
  }
  // The same at DEBUG, without error.
  template <class... Args>
  void LogDebugf(std::string_view operation, fmt::format_string<Args...> format, Args&&... args) {
    logNoRuvo(logger::DEBUG, operation, nullptr, fmt::format(format, std::forward<Args>(args)...));
  }

  // Engine hooks.
  void AuthHook(ruvoproto::Client& c, const error& err) override;
  void BindHook(ruvoproto::Client& c, const ruvoproto::BindReq& req) override;
  void DisconnectHook(ruvoproto::Client& c) override;
  void ErrorLogHook(ruvoproto::Client& c, const std::string& text) override;
  bool MessageHook(ruvoproto::Client& c, const ruvoproto::Message& m) override;
  void StatusHook(ruvoproto::Client& c, const ruvoproto::StatusMap& status) override {}
  void UnbindHook(ruvoproto::Client& c, const ruvoproto::UnbindReq& req) override {}
  void DroppedHook(ruvoproto::Client& c, std::size_t length) override;

 private:
  friend std::shared_ptr<Client> NewClient(std::optional<Config>, std::shared_ptr<logger::Logger>, Handler, error*);
  Client(std::shared_ptr<logger::Logger> log, Config cfg, Handler handler);

  logger::Fields fields(std::string_view operation) const REQUIRES_SHARED(mu_);
  void logNoRuvo(logger::Level level, std::string_view operation, error err, std::string message);
  // Queues a bind of the exchange with the program, when the client has both.
  void bind(ruvoproto::Client& c) REQUIRES(mu_);
  // The rebind thread: a bind every interval while logged in and no bind is
  // waiting for its reply, until Close.
  void rebindLoop(platform::Duration interval);
  // Keeps text as the session's latest failure, without the password.
  // REQUIRES: mu_ held exclusively.
  void noteError(std::string text) REQUIRES(mu_);

  const Handler handler_;  // never changes: needs no lock
  // What the handler is given with every message; never changes.
  const std::pair<platform::Ctx, platform::CancelFunc> receiving_;
  mutable platform::SharedMutex mu_;
  std::unique_ptr<ruvoproto::Client> cli_;  // set once by NewClient, before any hook can run
  std::shared_ptr<logger::Logger> log_ GUARDED_BY(mu_);
  Config cfg_ GUARDED_BY(mu_);
  std::uint32_t route_ GUARDED_BY(mu_) = 0;
  std::function<void(std::size_t)> on_dropped_ GUARDED_BY(mu_);
  bool logged_in_ GUARDED_BY(mu_) = false;     // from a login to the end of its connection
  bool bind_pending_ GUARDED_BY(mu_) = false;  // a bind of this connection awaits its reply
  bool bind_refused_ GUARDED_BY(mu_) = false;  // the last bind reply refused the program
  bool bound_ GUARDED_BY(mu_) = false;        // a bind of this connection got a route
  std::string last_error_ GUARDED_BY(mu_);    // see SessionState::Error

  platform::Mutex stop_mu_;
  std::condition_variable stop_cv_;  // wakes the rebind thread at Close
  bool stopping_ GUARDED_BY(stop_mu_) = false;
  std::thread rebinder_ GUARDED_BY(stop_mu_);  // joined by Close
};

// A started client, or nullptr: when the host is empty (nothing logged), or when
// the engine refused the credentials or the start (logged at ERROR). Without a
// config, SubscriptionConfig() is used; without a logger, NullLog. When no
// thread could be started for it, start_err (if given) receives that error.
std::shared_ptr<Client> NewClient(std::optional<Config> cfg, std::shared_ptr<logger::Logger> log, Handler handler,
                                  error* start_err = nullptr);

}  // namespace quorvex::ruvo
