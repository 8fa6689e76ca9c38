// The quorvex process: loads the configuration, builds the logger and the Server,
// serves until SIGINT or SIGTERM (or a server error) and stops in order. SIGHUP
// reopens the log file; SIGUSR1 and SIGUSR2 are ignored. The exit status is 0
// after an orderly stop by a signal and 1 when the service could not start or
// stopped on an error. The options of quorvex/command_line.h print something and
// end instead; they never start the service.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "config/consul.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "platform/bounded_queue.h"
#include "platform/thread.h"
#include "quorvex/command_line.h"
#include "server/server.h"

#ifndef QUORVEX_VERSION
#define QUORVEX_VERSION "0.0.0-dev"
#endif
#ifndef QUORVEX_COMMIT_ID
#define QUORVEX_COMMIT_ID "0000000000000000000000000000000000000000"
#endif
#ifndef QUORVEX_BUILD_TIME
#define QUORVEX_BUILD_TIME "0"
#endif

namespace quorvex {
namespace {

const char* const Version = QUORVEX_VERSION;
const char* const CommitID = QUORVEX_COMMIT_ID;
const char* const BuildTime = QUORVEX_BUILD_TIME;

// What the entry point waits for: a stop signal, or the end of serving.
struct Event {
  bool signal = false;
  errors::ErrorPtr err;  // serving ended with this error (nullptr: ended cleanly)
};

// The signals the service handles, blocked in every thread (run() blocks them
// before any thread starts) and read from a signalfd by one thread of their own:
//   SIGINT, SIGTERM  the orderly stop (a second one while stopping is not acted upon)
//   SIGHUP           reopen the log file, for log rotation
//   SIGUSR1, SIGUSR2 ignored, so that a tool sending them by habit ends nothing
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

class SignalWatch {
 public:
  static std::expected<std::unique_ptr<SignalWatch>, error> Start(platform::BoundedQueue<Event>& events,
                                                                  std::shared_ptr<logger::Log> log) {
    std::unique_ptr<SignalWatch> w(new SignalWatch(events, std::move(log)));
    sigset_t set = handledSignals();
    w->sfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    w->stop_ = eventfd(0, EFD_CLOEXEC);
    if (w->sfd_ < 0 || w->stop_ < 0) return std::unexpected(NewError(std::string("signalfd: ") + std::strerror(errno)));
    auto t = platform::StartThread("signal delivery", [p = w.get()] { p->run(); });
    if (!t) return std::unexpected(t.error());
    w->thread_ = std::move(*t);
    return w;
  }
  ~SignalWatch() {
    Stop();
    if (sfd_ >= 0) close(sfd_);
    if (stop_ >= 0) close(stop_);
  }

  // Stops signal delivery; signals from now on stay pending, blocked.
  void Stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    thread_.join();
  }

 private:
  SignalWatch(platform::BoundedQueue<Event>& events, std::shared_ptr<logger::Log> log)
      : events_(events), log_(std::move(log)) {}

  void run() {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (read(sfd_, &info, sizeof info) != sizeof info) continue;
      switch (static_cast<int>(info.ssi_signo)) {
        case SIGINT:
        case SIGTERM:
          events_.TryPush(Event{true, nullptr});
          break;
        case SIGHUP:
          if (auto reopened = log_->Reopen(); !reopened) {
            log_->Write(platform::Background(), logger::ERROR, reopened.error(), nullptr,
                        "unable to reopen log file on SIGHUP");
          } else {
            log_->Info(*reopened ? "log file reopened on SIGHUP" : "SIGHUP: no log file to reopen");
          }
          break;
        default:
          log_->Infof("signal SIG{} ignored", sigabbrev_np(static_cast<int>(info.ssi_signo)));
          break;
      }
    }
  }

  platform::BoundedQueue<Event>& events_;
  const std::shared_ptr<logger::Log> log_;
  int sfd_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

void setBuildIdentity() {
  config::Set("vantorel/service/quorvex/version", Version);
  config::Set("vantorel/service/quorvex/commit_id", CommitID);
  config::Set("vantorel/service/quorvex/build_time", BuildTime);
}

// Consul, then the local file: each overlays what came before; failures are
// logged and start-up goes on with the other sources. False when a source failed
// (no Consul agent at all is no failure).
bool loadConfiguration(logger::Logger& log) {
  bool ok = true;
  std::unique_ptr<config::ConsulClient> consul;
  if (auto c = config::NewConsulClient()) {
    consul = std::move(*c);
  } else {
    log.Write(platform::Background(), logger::WARN, c.error(), nullptr, "unable to connect to consul");
    ok = false;
  }
  if (error err = config::LoadConsulConfig(consul.get()); err && !errors::ErrorHas(err, "connection refused")) {
    log.Write(platform::Background(), logger::WARN, err, nullptr, "unable to load configuration from consul");
    ok = false;
  }
  if (error err = config::LoadConfigFiles()) {
    log.Write(platform::Background(), logger::WARN, err, nullptr, "unable to load local configuration files");
    ok = false;
  }
  return ok;
}

// --check-config: the start-up loading of the service, with its warnings on
// standard error rather than in the service's log file.
int checkConfig() {
  setBuildIdentity();
  logger::Log::Options o;
  o.Level = logger::WARN;
  o.Workers = 1;
  auto log = logger::Log::New(std::move(o));
  bool loaded = loadConfiguration(*log);
  (void)log->Close();  // warnings of the check went to standard error already

  std::string file = config::ConfigFilePath();
  std::cout << "configuration file: " << (file.empty() ? "none in " + config::ConfigDir() : file) << "\n"
            << cli::SettingsReport();
  auto problems = cli::CheckSettings();
  if (!loaded) problems.insert(problems.begin(), "configuration sources: a source failed to load, see above");
  for (const auto& p : problems) std::cerr << "invalid: " << p << "\n";
  if (problems.empty()) std::cout << "configuration is valid\n";
  return problems.empty() ? 0 : 1;
}

// Closing the log is its last word: a failure can only go to standard error.
void closeLog(logger::Log& log) {
  if (error err = log.Close()) (void)logger::Stderr()->Write("unable to close log: " + ErrorText(err) + "\n");
}

// Why the service could not start or stopped on an error goes to the log and,
// for whoever started the process (a terminal, the service manager's journal),
// to standard error too when the log is a file.
void failure(logger::Log& log, const error& err, std::string_view message) {
  log.Write(platform::Background(), logger::ERROR, err, nullptr, message);
  if (log.Out() != logger::Stderr()) {
    (void)logger::Stderr()->Write("quorvex: " + std::string(message) + ": " + ErrorText(err) + "\n");
  }
}

// A log without a worker writes nothing: its failure goes to standard error
// alone, and the log is closed.
bool logStarted(logger::Log& log) {
  error err = log.StartError();
  if (!err) return true;
  (void)logger::Stderr()->Write("quorvex: unable to start the log: " + ErrorText(err) + "\n");
  closeLog(log);
  return false;
}

// Exit statuses: 0 after an orderly stop by a signal; 1 when the service could
// not start or stopped on an error, so that a service manager restarts it.
int run() {
  // Block the handled signals before any thread exists, so only the signal
  // thread sees them.
  sigset_t handled = handledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The first logger, from defaults and the environment.
  auto log = logger::Log::New();
  if (!logStarted(*log)) return 1;

  setBuildIdentity();
  loadConfiguration(*log);

  closeLog(*log);
  log = logger::Log::New();
  if (!logStarted(*log)) return 1;
  std::cerr << cli::WhereText() << std::flush;

  auto created = server::Server::New(log);
  if (!created) {
    failure(*log, created.error(), "unable to create server");
    closeLog(*log);
    return 1;
  }
  std::shared_ptr<server::Server> srv = *created;

  // Room for one signal and one serving result, so neither side ever blocks.
  platform::BoundedQueue<Event> events(2);
  auto serving = platform::StartThread("serving the admin interface", [&] {
    events.TryPush(Event{false, srv->Serve()});
  });
  auto signals = serving ? SignalWatch::Start(events, log) : std::unexpected(serving.error());
  if (!signals) {
    failure(*log, signals.error(), "unable to start server");
    srv->Close();
    if (serving) serving->join();
    srv.reset();
    closeLog(*log);
    return 1;
  }

  int status = 1;
  auto ev = events.Pop();
  if (ev && ev->signal) {
    srv->Shutdown(platform::Background());
    status = 0;
  } else if (ev && ev->err) {
    failure(*log, ev->err, "server error");
    srv->Close();
  }

  (*signals)->Stop();
  serving->join();
  srv.reset();
  closeLog(*log);
  return status;
}

}  // namespace
}  // namespace quorvex

int main(int argc, char** argv) {
  using quorvex::cli::Command;
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  auto parsed = quorvex::cli::ParseCommandLine(args);
  switch (parsed.command) {
    case Command::Version:
      std::cout << quorvex::cli::VersionText({quorvex::Version, quorvex::CommitID, quorvex::BuildTime});
      return 0;
    case Command::Help:
      std::cout << quorvex::cli::HelpText();
      return 0;
    case Command::CheckConfig:
      return quorvex::checkConfig();
    case Command::Usage:
      std::cerr << "quorvex: " << parsed.error << "\n" << quorvex::cli::kUsage << "\n";
      return 2;
    case Command::Run:
      break;
  }
  return quorvex::run();
}
