// Test support for process-level tests: the real quorvex binary as a child
// process with a given environment and its standard error captured, loopback
// ports, and a minimal HTTP client.
//
// Not thread-safe: one test thread drives a Child. The Child kills (SIGKILL) and
// reaps its process when destroyed if it has not exited by then, and fails the
// test if the process reported a data race (ThreadSanitizer build).
#pragma once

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
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::itest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback port nothing listens on (at the moment of asking).
inline int FreePort() {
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

// A connected socket to 127.0.0.1:port, or -1.
inline int ConnectTo(int port) {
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

// Everything the peer sends on fd until it closes the connection (or stays
// silent for 10 seconds); closes fd.
inline std::string ReadToClose(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// How often what stands in text (overlapping places counted).
inline std::size_t CountOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Sends bytes exactly as given on a new connection; everything until the close.
inline std::string Exchange(int port, const std::string& bytes) {
  int fd = ConnectTo(port);
  if (fd < 0) return {};
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return {};
  }
  return ReadToClose(fd);
}

// The body of an HTTP response (what follows its headers); empty when there is none.
inline std::string Body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Sends one HTTP/1.1 request with "Connection: close" and returns the whole
// response (status line, headers and body), or empty text on failure.
inline std::string HttpRequest(int port, const std::string& method, const std::string& target,
                               const std::string& headers = "") {
  int fd = ConnectTo(port);
  if (fd < 0) return {};
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return {};
  }
  return ReadToClose(fd);
}

// A folder for the files services write (their stats files), removed when the
// test program ends.
inline const std::string& ScratchDir() {
  struct Dir {
    std::string path;
    ~Dir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  };
  static const Dir dir{[] {
    char tmpl[] = "/tmp/quorvex-itest-XXXXXX";
    return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
  }()};
  return dir.path;
}

// The environment every test starts from: standard error as the log, the stats
// file in the scratch folder, plaintext Kafka, a refused (hence silent) Consul agent.
inline std::vector<std::string> BaseEnv(int admin_port) {
  std::vector<std::string> env{
      "PATH=/usr/bin:/bin",
      "VANTOREL_SERVICE_QUORVEX_LOG_FILE=stderr",
      "VANTOREL_SERVICE_QUORVEX_STATS_FILE=" + ScratchDir() + "/stats-" + std::to_string(admin_port) + ".json",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=plaintext",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_ADDR=127.0.0.1",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_PORT=" + std::to_string(FreePort()),
      "VANTOREL_SERVICE_QUORVEX_SERVER_ADDRESS=127.0.0.1:" + std::to_string(admin_port),
      "CONSUL_HTTP_ADDR=127.0.0.1:" + std::to_string(FreePort()),
      "ASAN_OPTIONS=detect_leaks=0",
  };
  // The ThreadSanitizer build's settings reach the service under test as well.
  if (const char* tsan = std::getenv("TSAN_OPTIONS")) env.push_back(std::string("TSAN_OPTIONS=") + tsan);
  return env;
}

// Sets "NAME=value" in env, replacing an earlier assignment of NAME.
inline void SetEnv(std::vector<std::string>& env, std::string assignment) {
  const std::string name = assignment.substr(0, assignment.find('=') + 1);
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
  env.push_back(std::move(assignment));
}

// The binary as a child process with its standard error captured, and its
// standard output too (Stdout) when it is given arguments.
class Child {
 public:
  Child(const char* binary, std::vector<std::string> env, std::vector<std::string> args = {}) {
    int fds[2];
    int outFds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    if (!args.empty()) {
      EXPECT_EQ(pipe2(outFds, O_CLOEXEC), 0);
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 2);
      if (outFds[1] >= 0) dup2(outFds[1], 1);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::vector<char*> argv{const_cast<char*>(binary)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(binary, argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    err_ = fds[0];
    fcntl(err_, F_SETFL, O_NONBLOCK);
    if (outFds[1] >= 0) {
      close(outFds[1]);
      out_fd_ = outFds[0];
      fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // A race that the service's ThreadSanitizer build reports fails the test that
    // drove it, whatever else the test checked.
    drain();
    EXPECT_EQ(out_.find("WARNING: ThreadSanitizer"), std::string::npos) << out_;
    close(err_);
    if (out_fd_ >= 0) close(out_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until standard error holds text; false after the timeout.
  bool WaitFor(const std::string& text, std::chrono::seconds timeout = 20s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      drain();
      if (out_.find(text) != std::string::npos) return true;
      pollfd p{err_, POLLIN, 0};
      poll(&p, 1, 50);
    }
    drain();
    return out_.find(text) != std::string::npos;
  }
  void Signal(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // The exit status (128 + signal when killed), or -1 when it did not exit in time.
  int Wait(std::chrono::seconds timeout = 20s) {
    auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  std::size_t Count(const std::string& text) {
    drain();
    return CountOf(out_, text);
  }
  const std::string& Output() {
    drain();
    return out_;
  }
  // Standard output, when captured.
  const std::string& Stdout() {
    drain();
    return stdout_;
  }

 private:
  void drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
    if (out_fd_ >= 0) {
      while ((n = read(out_fd_, buf, sizeof buf)) > 0) stdout_.append(buf, static_cast<std::size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int err_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  std::string out_;
  std::string stdout_;
};

#ifdef QUORVEX_BINARY
// The quorvex binary of this build, run with env.
struct Service : Child {
  explicit Service(std::vector<std::string> env) : Child(QUORVEX_BINARY, std::move(env)) {}
};
#endif

}  // namespace quorvex::itest
