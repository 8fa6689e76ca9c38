// The real binary, started as a user would: environment settings, a port on
// loopback, signals, exit status, and what it writes to standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the child process can bind the same number itself.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// The caller owns the returned descriptor and must close it. A refused connection gives -1, which
// lets a test use a negative result as proof that nothing listens on the port.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The service as a child process with its standard error captured.
class Service {
 public:
  // The child sees exactly the variables in env and inherits none from the test runner, so the
  // outcome does not depend on the machine's own settings.
  explicit Service(std::vector<std::string> env) {
    int fds[2];
    // Both pipe ends close at exec. The copy that dup2 makes on descriptor 2 does not carry the
    // flag, so it stays open in the service.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(QUORVEX_BINARY), nullptr};
      execve(QUORVEX_BINARY, argv, envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
      // from the test process, and 127 then shows up as the result of Wait.
      _exit(127);
    }
    // While the parent held a write end, read could never report the end of the stream.
    close(fds[1]);
    err_ = fds[0];
    // drain reads until nothing is left, so a blocking descriptor would hang it as soon as the
    // pipe was empty.
    fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Service() {
    // Once Wait has reaped the child, its pid may belong to another process and must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(err_);
  }

  // Waits until standard error holds text; false after the timeout.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = 20s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      drain();
      if (out_.find(text) != std::string::npos) return true;
      pollfd p{err_, POLLIN, 0};
      // The sleep is capped at 50 ms so that the deadline is checked regularly even when the
      // service writes nothing.
      poll(&p, 1, 50);
    }
    drain();
    return out_.find(text) != std::string::npos;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it did not exit in time.
  int Wait(std::chrono::seconds timeout = 20s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // What the child wrote just before exiting is still in the pipe and is collected here for
        // the checks that follow.
        drain();
        // Death by a signal maps to 128 plus its number, for example 137 for SIGKILL (9), so it
        // cannot pass for exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::size_t Count(const std::string& text) {
    drain();
    std::size_t n = 0;
    for (auto p = out_.find(text); p != std::string::npos; p = out_.find(text, p + 1)) n++;
    return n;
  }
  const std::string& Output() {
    drain();
    return out_;
  }

 private:
  // An empty pipe gives -1 and a closed one gives 0; both end the loop. Text accumulates in out_,
  // so earlier output stays searchable.
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
  }
  pid_t pid_ = -1;
  int err_ = -1;
  bool exited_ = false;
  std::string out_;
};

// The Kafka port comes from freePort too, so no broker is expected there. Logging to stderr is
// what feeds the pipe that WaitFor and Count read.
std::vector<std::string> baseEnv(int port) {
  return {
      "PATH=/usr/bin:/bin",
      "VANTOREL_SERVICE_QUORVEX_LOG_FILE=stderr",
      "VANTOREL_SERVICE_QUORVEX_STATS_FILE=",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=plaintext",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_ADDR=127.0.0.1",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_PORT=" + std::to_string(freePort()),
      "VANTOREL_SERVICE_QUORVEX_SERVER_ADDRESS=127.0.0.1:" + std::to_string(port),
      // Nothing listens there: Consul is refused, silently.
      "CONSUL_HTTP_ADDR=127.0.0.1:" + std::to_string(freePort()),
      "ASAN_OPTIONS=detect_leaks=0",
  };
}

TEST(Process, ServesAndStopsOnSigtermWithExitZero) {
  int port = freePort();
  Service svc(baseEnv(port));
  std::string listening = "server listening on 127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(svc.WaitFor(listening)) << svc.Output();
  // The line format: UTC time with microseconds, the level tag, service, message.
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6} \[INFO \] quorvex: )" + listening);
  EXPECT_TRUE(std::regex_search(svc.Output(), line)) << svc.Output();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  close(fd);
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0);
  EXPECT_EQ(svc.Count("server shutting down"), 1u) << svc.Output();
  EXPECT_EQ(svc.Count("error during server shutdown"), 0u) << svc.Output();
  EXPECT_EQ(svc.Count("consul"), 0u) << svc.Output();  // a refused agent is silent
  EXPECT_LT(connectTo(port), 0);
}

TEST(Process, SigtermWithRequestInFlightWaitsTwoSecondsThenCloses) {
  int port = freePort();
  Service svc(baseEnv(port));
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  // Half a request: the connection is active until the graceful deadline.
  std::string partial = "GET /health HTTP/1.1\r\nHost: x\r\n";
  // The blank line that ends the headers is left out, so the server keeps waiting for the rest.
  ASSERT_EQ(send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  // Gives the server time to accept the connection and read the partial request before the signal
  // arrives.
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  svc.Signal(SIGTERM);
  svc.Signal(SIGTERM);  // a second signal while stopping is not acted upon
  EXPECT_EQ(svc.Wait(), 0);
  // The bound sits 100 ms below the two seconds to tolerate timer differences.
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_EQ(svc.Count("quorvex: error during server shutdown"), 1u) << svc.Output();
  close(fd);
}

TEST(Process, TakenPortLogsServerErrorTwiceAndExitsZero) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The blocker listens until the end of the test, so the service finds its port taken whenever it
  // tries to bind.
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len);
  Service svc(baseEnv(ntohs(sa.sin_port)));
  EXPECT_EQ(svc.Wait(), 0);
  EXPECT_EQ(svc.Count("server error"), 2u) << svc.Output();
  EXPECT_EQ(svc.Count("unable to start listening on 127.0.0.1:"), 2u) << svc.Output();
  EXPECT_EQ(svc.Count("server closing"), 1u) << svc.Output();
  close(blocker);
}

}  // namespace
