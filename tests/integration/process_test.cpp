// The real binary, started as a user would: environment settings, a port on
// loopback, signals, exit status, and what it writes to standard error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

using namespace quorvex::itest;

// Whether out holds the log line of message at INFO: the UTC time with
// microseconds, the level tag, the service, the message. (By hand: GCC 12 warns
// inside std::regex.)
bool HasInfoLine(const std::string& out, const std::string& message) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddddd";
  const std::string tail = " [INFO ] quorvex: " + message;
  for (auto at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
    if (at < kShape.size() || (at > kShape.size() && out[at - kShape.size() - 1] != '\n')) continue;
    std::string_view time(out.data() + at - kShape.size(), kShape.size());
    bool ok = true;
    for (std::size_t i = 0; i < kShape.size(); i++) {
      ok = ok && (kShape[i] == 'd' ? time[i] >= '0' && time[i] <= '9' : time[i] == kShape[i]);
    }
    if (ok) return true;
  }
  return false;
}

TEST(Process, ServesAndStopsOnSigtermWithExitZero) {
  int port = FreePort();
  Service svc(BaseEnv(port));
  std::string listening = "server listening on 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(svc.WaitFor(listening)) << svc.Output();
  EXPECT_TRUE(HasInfoLine(svc.Output(), listening)) << svc.Output();
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  close(fd);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0);
  EXPECT_EQ(svc.Count("server shutting down"), 1u) << svc.Output();
  EXPECT_EQ(svc.Count("error during server shutdown"), 0u) << svc.Output();
  EXPECT_EQ(svc.Count("consul"), 0u) << svc.Output();  // a refused agent is silent
  EXPECT_LT(ConnectTo(port), 0);
}

TEST(Process, SigtermWithRequestInFlightWaitsTwoSecondsThenCloses) {
  int port = FreePort();
  Service svc(BaseEnv(port));
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  // Half a request: the connection is active until the graceful deadline.
  std::string partial = "GET /health HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  svc.Signal(SIGTERM);
  svc.Signal(SIGTERM);  // a second signal while stopping is not acted upon
  EXPECT_EQ(svc.Wait(), 0);
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_EQ(svc.Count("quorvex: error during server shutdown"), 1u) << svc.Output();
  close(fd);
}

// A whole request whose handler runs long (a 20-second CPU profile) when SIGTERM
// comes: the graceful stop waits its 2 seconds, then closing the server ends the
// request's context, so the process exits long before the profile would have.
TEST(Process, SigtermWithALongRequestInFlightEndsItAndExitsZero) {
  int port = FreePort();
  Service svc(BaseEnv(port));
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  std::string response;
  std::atomic<bool> answered{false};
  std::thread client([&] {
    response = HttpRequest(port, "GET", "/debug/pprof/profile?seconds=20");
    answered = true;
  });
  std::this_thread::sleep_for(500ms);
  if (answered) {
    client.join();
    if (response.find(" 501 ") != std::string::npos) GTEST_SKIP() << "built without the CPU profiler";
    FAIL() << "the profile ended at once: " << response;
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(15s), 0);  // well before the 20 seconds asked for
  client.join();
  EXPECT_EQ(svc.Count("quorvex: error during server shutdown"), 1u) << svc.Output();
}

// Beast throws for a field of 65,534 bytes or more; that once aborted the process.
TEST(Process, FieldsOf65534BytesAreRefused431AndTheServiceKeepsServing) {
  int port = FreePort();
  Service svc(BaseEnv(port));
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  const std::string big(65534, 'a');
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"header value", "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n"},
      {"header name", "GET /health HTTP/1.1\r\nHost: x\r\n" + big + ": v\r\n\r\n"},
      {"chunked trailer",
       "PUT /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Big: " +
           big + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = Exchange(port, c.request);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer.substr(0, 200) << svc.Output();
    EXPECT_TRUE(
        Body(answer).starts_with(R"({"code":"InvalidHeader","status":431,"message":"request header fields too large")"))
        << answer;
    EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 200 ")) << svc.Output();
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
}

TEST(Process, ConnectionsBeyondMaxConnectionsGet503AtOnceUntilSomeClose) {
  int port = FreePort();
  auto env = BaseEnv(port);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_SERVER_MAX_CONNECTIONS=4");
  Service svc(env);
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  std::vector<int> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(ConnectTo(port));
    ASSERT_GE(held.back(), 0);
  }
  // Answered while the four stay idle: the service takes connections in order.
  std::string answer = Exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer << svc.Output();
  EXPECT_TRUE(Body(answer).starts_with(R"({"code":"Server","status":503,"message":"too many connections")")) << answer;
  EXPECT_TRUE(svc.WaitFor("admin connections at their limit of 4: refusing new ones until some close")) << svc.Output();
  for (int fd : held) close(fd);
  // Served again once the service has seen them go.
  for (int i = 0; i < 500 && !answer.starts_with("HTTP/1.1 200 "); i++) {
    std::this_thread::sleep_for(10ms);
    answer = HttpRequest(port, "GET", "/health");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer << svc.Output();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
}

// A container's task limit, stood in for by RLIMIT_NPROC for a user of its own
// (root is exempt): room for the service's own threads. Connections the service
// could not start a thread for once aborted it; they need no thread now, and all
// are served under the limit.
TEST(Process, ConnectionsUnderATaskLimitAreServedAndTheServiceLives) {
  if (geteuid() != 0 || access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root, prlimit and setpriv to run the service under a task limit";
  }
  const std::string wrapper = ScratchDir() + "/task-limited.sh";
  {
    std::ofstream f(wrapper);
    f << "#!/bin/sh\nexec /usr/bin/prlimit --nproc=100 /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
      << QUORVEX_BINARY << "\n";
  }
  ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
  int port = FreePort();
  auto env = BaseEnv(port);
  // Beside the scratch folder, which only root may enter.
  const std::string stats = "/tmp/quorvex-itest-task-limited-" + std::to_string(port) + ".json";
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_STATS_FILE=" + stats);
  Child svc(wrapper.c_str(), env);
  if (!svc.WaitFor("server listening on")) {
    if (svc.Output().find("setpriv: ") != std::string::npos) GTEST_SKIP() << svc.Output();
    FAIL() << svc.Output();
  }
  std::vector<int> held;
  for (int i = 0; i < 200; i++) {
    if (int fd = ConnectTo(port); fd >= 0) held.push_back(fd);
  }
  // Every held connection is served: a request on the last one is answered.
  ASSERT_FALSE(held.empty());
  const std::string ask = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(held.back(), ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  std::string last = ReadToClose(held.back());
  held.pop_back();
  EXPECT_TRUE(last.starts_with("HTTP/1.1 200 ")) << last << svc.Output();
  for (int fd : held) close(fd);
  std::string answer;
  for (int i = 0; i < 500 && !answer.starts_with("HTTP/1.1 200 "); i++) {
    std::this_thread::sleep_for(10ms);
    answer = HttpRequest(port, "GET", "/health");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer << svc.Output();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
  unlink(stats.c_str());
}

// With its log in a file, the terminal gets one line at start: where the log and
// the statistics go; everything else goes to the file.
TEST(Process, StartSaysWhereTheLogAndStatisticsGo) {
  int port = FreePort();
  auto env = BaseEnv(port);
  const std::string log = ScratchDir() + "/where-" + std::to_string(port) + ".log";
  const std::string stats = ScratchDir() + "/stats-" + std::to_string(port) + ".json";
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_LOG_FILE=" + log);
  Service svc(env);
  const std::string errorLog = ScratchDir() + "/where-" + std::to_string(port) + "_error.log";
  const std::string where = "quorvex: log to " + errorLog + ", statistics to " + stats + "\n";
  ASSERT_TRUE(svc.WaitFor(where)) << svc.Output();
  for (int i = 0; i < 500; i++) {  // serving: the listener is open
    if (int fd = ConnectTo(port); fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0);
  EXPECT_EQ(svc.Output(), where);
  std::ifstream file(errorLog);
  std::stringstream logged;
  logged << file.rdbuf();
  EXPECT_NE(logged.str().find("server listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << logged.str();
}

// The "request processed" line of the one request for target in out.
std::string ProcessedLine(const std::string& out, const std::string& target) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("quorvex: request processed ") != std::string::npos &&
        line.find("\"uri\":\"" + target + "\"") != std::string::npos) {
      return line;
    }
  }
  return {};
}

// The request log shows the status the client got, also when a route answers
// other than 200 on its own (not ready: no broker and no Kafka to be had).
TEST(Process, RequestLogShowsTheStatusSent) {
  int port = FreePort();
  auto env = BaseEnv(port);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_RUVO_HOST=127.0.0.1");
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_RUVO_PORT=" + std::to_string(FreePort()));
  Service svc(env);
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  struct Case {
    const char* target;
    const char* status;
    const char* level;
  } cases[] = {
      {"/ready", "503", "[ERROR]"},
      {"/health", "200", "[INFO ]"},
      {"/no-such-route", "404", "[WARN ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string answer = HttpRequest(port, "GET", c.target);
    ASSERT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status + " ")) << answer.substr(0, 200);
    std::string line;
    for (int i = 0; i < 500 && line.empty(); i++) {
      line = ProcessedLine(svc.Output(), c.target);
      if (line.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(line.empty()) << svc.Output();
    EXPECT_NE(line.find(std::string("\"status\":") + c.status + ","), std::string::npos) << line;
    EXPECT_NE(line.find(c.level), std::string::npos) << line;
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
}

// A service that cannot start exits 1, so that a service manager restarts it.
TEST(Process, TakenPortLogsServerErrorTwiceAndExitsOne) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  Service svc(BaseEnv(ntohs(sa.sin_port)));
  EXPECT_EQ(svc.Wait(), 1) << svc.Output();
  EXPECT_EQ(svc.Count("server error"), 2u) << svc.Output();
  EXPECT_EQ(svc.Count("unable to start listening on 127.0.0.1:"), 2u) << svc.Output();
  EXPECT_EQ(svc.Count("server closing"), 1u) << svc.Output();
  close(blocker);
}

// The text of the file at path; empty when there is none.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the file at path holds text.
bool WaitForFileText(const std::string& path, const std::string& text) {
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (FileText(path).find(text) != std::string::npos) return true;
  }
  return false;
}

// Start-up failures with the log in a file: the reason is in the log and on
// standard error too (what a service manager's journal keeps), and the exit
// status is 1.
TEST(Process, AFailedStartIsLoggedWrittenToStandardErrorAndExitsOne) {
  const std::string dir = ScratchDir() + "/failed-start";
  std::filesystem::create_directories(dir + "/stats-is-a-directory.json");
  struct Case {
    const char* name;
    bool take_port;
    std::string stats;
    std::string reason;
  } cases[] = {
      {"admin address taken", true, dir + "/stats.json", "unable to start listening on 127.0.0.1:"},
      {"stats file unreadable", false, dir + "/stats-is-a-directory.json", "unable to create server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (c.take_port) {
      ASSERT_EQ(listen(blocker, 1), 0);
    }
    socklen_t len = sizeof sa;
    getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
    if (!c.take_port) close(blocker);
    const int port = ntohs(sa.sin_port);
    auto env = BaseEnv(port);
    const std::string log = dir + "/quorvex-" + std::to_string(port) + ".log";
    SetEnv(env, "VANTOREL_SERVICE_QUORVEX_LOG_FILE=" + log);
    SetEnv(env, "VANTOREL_SERVICE_QUORVEX_STATS_FILE=" + c.stats);
    Service svc(env);
    EXPECT_EQ(svc.Wait(), 1) << svc.Output();
    if (c.take_port) close(blocker);
    const std::string logged = FileText(dir + "/quorvex-" + std::to_string(port) + "_error.log");
    EXPECT_NE(logged.find("[ERROR] quorvex: " + std::string(c.take_port ? "server error" : "unable to create server")),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(c.reason), std::string::npos) << logged;
    const std::string said = svc.Output();
    EXPECT_NE(said.find(std::string("quorvex: ") + (c.take_port ? "server error: " : "unable to create server: ")),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  }
}

// Log rotation moves the file away and sends SIGHUP: the service writes a new
// file at the configured path and goes on. SIGHUP, SIGUSR1 and SIGUSR2 once
// ended the process without its orderly stop.
TEST(Process, SighupReopensTheMovedLogFileAndUsrSignalsEndNothing) {
  const int port = FreePort();
  const std::string dir = ScratchDir() + "/rotated-" + std::to_string(port);
  std::filesystem::create_directories(dir);
  const std::string live = dir + "/quorvex_error.log";
  auto env = BaseEnv(port);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_LOG_FILE=" + dir + "/quorvex.log");
  Service svc(env);
  ASSERT_TRUE(WaitForFileText(live, "server listening on")) << FileText(live) << svc.Output();

  ASSERT_EQ(rename(live.c_str(), (live + ".1").c_str()), 0);
  svc.Signal(SIGHUP);
  ASSERT_TRUE(WaitForFileText(live, "[INFO ] quorvex: log file reopened on SIGHUP")) << svc.Output();
  for (int sig : {SIGUSR1, SIGUSR2, SIGHUP}) svc.Signal(sig);
  ASSERT_TRUE(WaitForFileText(live, "signal SIGUSR2 ignored")) << FileText(live);
  ASSERT_TRUE(WaitForFileText(live, "signal SIGUSR1 ignored")) << FileText(live);
  EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 200 "));

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
  const std::string after = FileText(live);
  EXPECT_NE(after.find("server shutting down"), std::string::npos) << after;
  EXPECT_NE(after.find("final counts: received 0, sent 0, dropped 0"), std::string::npos) << after;
  const std::string before = FileText(live + ".1");
  EXPECT_NE(before.find("server listening on"), std::string::npos) << before;
  EXPECT_EQ(before.find("reopened"), std::string::npos) << before;
  // Standard error has only the start's line saying where the log goes.
  EXPECT_EQ(svc.Output(), "quorvex: log to " + live + ", statistics to " + ScratchDir() + "/stats-" +
                              std::to_string(port) + ".json\n");
}

// A task limit at start (RLIMIT_NPROC for a user id of the test's own; root is
// exempt): whichever thread cannot start, the service says so and exits 1
// rather than aborting. The limits fall before the log's workers, within them,
// and at the span recorder's.
TEST(Process, ATaskLimitAtStartExitsOneWithTheReason) {
  if (geteuid() != 0 || access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root, prlimit and setpriv to run the service under a task limit";
  }
  // A user id nothing else runs as, so the limit counts this service's threads alone.
  const std::string uid = std::to_string(40000 + getpid() % 20000);
  for (int tasks : {1, 5, 12}) {
    SCOPED_TRACE(tasks);
    const std::string wrapper = ScratchDir() + "/task-limit-" + std::to_string(tasks) + ".sh";
    {
      std::ofstream f(wrapper);
      f << "#!/bin/sh\nexec /usr/bin/prlimit --nproc=" << tasks << " /usr/bin/setpriv --reuid=" << uid
        << " --regid=" << uid << " --clear-groups " << QUORVEX_BINARY << "\n";
    }
    ASSERT_EQ(chmod(wrapper.c_str(), 0700), 0);
    int port = FreePort();
    auto env = BaseEnv(port);
    const std::string stats = "/tmp/quorvex-itest-task-limit-" + std::to_string(port) + ".json";
    SetEnv(env, "VANTOREL_SERVICE_QUORVEX_STATS_FILE=" + stats);
    Child svc(wrapper.c_str(), env);
    const int status = svc.Wait();
    if (svc.Output().find("setpriv: ") != std::string::npos) GTEST_SKIP() << svc.Output();
    EXPECT_EQ(status, 1) << svc.Output();
    EXPECT_NE(svc.Output().find("unable to start a thread for "), std::string::npos) << svc.Output();
    EXPECT_EQ(svc.Output().find("terminate called"), std::string::npos) << svc.Output();
    EXPECT_EQ(svc.Count("server listening on"), 0u) << svc.Output();
    unlink(stats.c_str());
  }
}

// The command line: each option prints, exits with its status and never starts
// the service; no secret of the environment is ever printed.
TEST(Process, CommandLineOptionsPrintAndExitWithoutServing) {
  const std::string secret = "hunter2-secret";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;  // on top of BaseEnv
    int status;
    std::vector<std::string> out;  // on standard output
    std::vector<std::string> err;  // on standard error
    std::size_t invalid;           // "invalid:" lines on standard error
  } cases[] = {
      {"version", {"--version"}, {}, 0, {"quorvex ", "\ncommit ", "\nbuilt "}, {}, 0},
      {"help", {"--help"}, {}, 0,
       {"Consul", "/opt/vantorel/etc/quorvex.<ext>", "/var/log/vantorel/quorvex_error.log",
        "/var/log/vantorel/quorvex_stats.json", "VANTOREL_SERVICE_QUORVEX_KAFKA_BATCH_SIZE ",
        "VANTOREL_MAINTENANCE "},
       {}, 0},
      {"valid configuration",
       {"--check-config"},
       {"VANTOREL_SERVICE_QUORVEX_KAFKA_PASSWORD=" + secret, "VANTOREL_SERVICE_QUORVEX_KAFKA_TOPIC=t1"},
       0,
       {"vantorel/service/quorvex/kafka/password = \"<redacted>\" (environment)\n",
        "vantorel/service/quorvex/kafka/topic = \"t1\" (environment)\n",
        "vantorel/service/quorvex/kafka/addr = \"127.0.0.1\" (environment)\n",
        "vantorel/service/quorvex/ruvo/workers = \"4\" (default)\n",
        "vantorel/service/quorvex/version = ", "configuration is valid\n"},
       {},
       0},
      {"invalid configuration",
       {"--check-config"},
       {"VANTOREL_SERVICE_QUORVEX_KAFKA_COMPRESSION=brotli", "VANTOREL_SERVICE_QUORVEX_SERVER_TIMEOUT=soon",
        "VANTOREL_SERVICE_QUORVEX_LOG_RUVO_HOST=ruvo://quorvex:" + secret + "@broker",
        "VANTOREL_SERVICE_QUORVEX_RUVO_PASSWORD=" + secret},
       1,
       {"vantorel/service/quorvex/log/ruvo/host = \"ruvo://quorvex:<redacted>@broker\" (environment)\n"},
       {"invalid: vantorel/service/quorvex/kafka/compression = \"brotli\": ",
        "invalid: vantorel/service/quorvex/server/timeout = \"soon\": "},
       2},
      {"unknown argument", {"--frobnicate"}, {}, 2, {}, {"unknown argument \"--frobnicate\"", "usage: quorvex ["}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    auto env = BaseEnv(port);
    for (const auto& e : c.env) SetEnv(env, e);
    Child cli(QUORVEX_BINARY, env, c.args);
    ASSERT_EQ(cli.Wait(), c.status) << cli.Output() << cli.Stdout();
    for (const auto& want : c.out) EXPECT_NE(cli.Stdout().find(want), std::string::npos) << want << "\n" << cli.Stdout();
    for (const auto& want : c.err) EXPECT_NE(cli.Output().find(want), std::string::npos) << want << "\n" << cli.Output();
    EXPECT_EQ(cli.Count("invalid: "), c.invalid) << cli.Output();
    if (c.status == 2) {
      EXPECT_EQ(cli.Stdout(), "");
    }
    EXPECT_EQ(cli.Stdout().find(secret), std::string::npos) << cli.Stdout();
    EXPECT_EQ(cli.Output().find(secret), std::string::npos) << cli.Output();
    EXPECT_EQ(cli.Count("server listening"), 0u) << cli.Output();
    EXPECT_LT(ConnectTo(port), 0);
  }
}

TEST(Process, VersionNamesTheBuild) {
  Child cli(QUORVEX_BINARY, BaseEnv(FreePort()), {"--version"});
  ASSERT_EQ(cli.Wait(), 0) << cli.Output();
  std::istringstream lines(cli.Stdout());
  std::string version, commit, built;
  std::getline(lines, version);
  std::getline(lines, commit);
  std::getline(lines, built);
  EXPECT_TRUE(version.starts_with("quorvex ") && version.size() > 8) << version;
  EXPECT_TRUE(commit.starts_with("commit ") && commit.size() == 47 &&
              commit.find_first_not_of("0123456789abcdef", 7) == std::string::npos)
      << commit;
  // "built 2026-12-14T13:51:38Z (1797256298)"
  EXPECT_TRUE(built.starts_with("built ") && built.size() > 28 && built[10] == '-' && built[16] == 'T' &&
              built[25] == 'Z' && built.ends_with(")"))
      << built;
  EXPECT_TRUE(lines.peek() == EOF);
  EXPECT_EQ(cli.Output(), "");
}

}  // namespace
