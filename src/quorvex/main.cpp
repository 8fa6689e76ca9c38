// The quorvex process: loads the configuration, builds the logger and the Server,
// serves until SIGINT or SIGTERM (or a server error) and stops in order. The exit
// status is 0 on every path. The options of quorvex/command_line.h print
// something and end instead; they never start the service.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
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

// Delivers SIGINT and SIGTERM to the event queue from a thread of its own. The
// signals are blocked in every thread (run() blocks them before any thread
// starts), so a signal that arrives while stopping is simply not acted upon.
class SignalWatch {
 public:
  SignalWatch(sigset_t set, platform::BoundedQueue<Event>& events) : events_(events) {
    sfd_ = signalfd(-1, &set, SFD_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~SignalWatch() { Stop(); }

  // Stops signal delivery.
  void Stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = write(stop_, &one, sizeof one);
    thread_.join();
    close(sfd_);
    close(stop_);
  }

 private:
  void run() {
    pollfd fds[2] = {{sfd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      signalfd_siginfo info{};
      if (read(sfd_, &info, sizeof info) == sizeof info) events_.TryPush(Event{true, nullptr});
    }
  }

  platform::BoundedQueue<Event>& events_;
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

int run() {
  // Block the stop signals before any thread exists, so only the signal queue sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The first logger, from defaults and the environment.
  auto log = logger::Log::New();

  setBuildIdentity();
  loadConfiguration(*log);

  closeLog(*log);
  log = logger::Log::New();
  std::cerr << cli::WhereText() << std::flush;

  auto created = server::Server::New(log);
  if (!created) {
    log->Write(platform::Background(), logger::ERROR, created.error(), nullptr, "unable to create server");
    closeLog(*log);
    return 0;
  }
  std::shared_ptr<server::Server> srv = *created;

  // Room for one signal and one serving result, so neither side ever blocks.
  platform::BoundedQueue<Event> events(2);
  std::thread serving([&] { events.TryPush(Event{false, srv->Serve()}); });
  SignalWatch signals(stopSignals, events);

  auto ev = events.Pop();
  if (ev && ev->signal) {
    srv->Shutdown(platform::Background());
  } else if (ev && ev->err) {
    log->Write(platform::Background(), logger::ERROR, ev->err, nullptr, "server error");
    srv->Close();
  }

  signals.Stop();
  serving.join();
  srv.reset();
  closeLog(*log);
  return 0;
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
  quorvex::run();
  return 0;
}
