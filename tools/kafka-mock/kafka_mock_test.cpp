// The kafka-mock binary as the demo and the process-level tests use it: it prints
// its bootstrap address first, a real Kafka client (kcat) can produce to and
// consume from it, and it stops cleanly on SIGTERM or after --max-seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A started kafka-mock with its standard output on a pipe.
struct Mock {
  pid_t pid = -1;
  int out = -1;

  explicit Mock(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv{const_cast<char*>(KAFKA_MOCK_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KAFKA_MOCK_BIN, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  ~Mock() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // The first line of output; empty if none came within a minute.
  std::string FirstLine() {
    std::string line;
    char c;
    while (true) {
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1 || read(out, &c, 1) != 1 || c == '\n') return line;
      line.push_back(c);
    }
  }

  // The exit status once it has ended; -1 if it did not exit normally.
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// True for "127.0.0.1:<port>" repeated n times, comma-separated.
bool isLoopbackList(const std::string& list, int n) {
  std::size_t at = 0;
  for (int i = 0; i < n; ++i) {
    if (list.compare(at, 10, "127.0.0.1:") != 0) return false;
    at += 10;
    const std::size_t digits = at;
    while (at < list.size() && list[at] >= '0' && list[at] <= '9') ++at;
    if (at == digits) return false;
    if (i + 1 < n && (at >= list.size() || list[at++] != ',')) return false;
  }
  return at == list.size();
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    pclose(f);
  }
  return out;
}

TEST(KafkaMockTest, ServesARealClientAndStopsOnSigterm) {
  Mock mock({"--brokers", "2", "--topic", "events:3"});
  ASSERT_GT(mock.pid, 0);
  const std::string boot = mock.FirstLine();
  ASSERT_TRUE(isLoopbackList(boot, 2)) << boot;

  const std::string kcat = "kcat -q -b " + boot + " -t events ";
  run("printf 'one\\ntwo\\nthree\\n' | " + kcat + "-P");
  EXPECT_NE(run(kcat + "-L").find("3 partitions"), std::string::npos);
  std::string got = run(kcat + "-C -e -f '%p %s\\n'");
  std::vector<std::string> values;
  for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1) {
    values.push_back(got.substr(got.find(' ', at) + 1, nl - got.find(' ', at) - 1));
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"one", "three", "two"})) << got;

  ASSERT_EQ(kill(mock.pid, SIGTERM), 0);
  EXPECT_EQ(mock.Wait(), 0);
}

TEST(KafkaMockTest, StopsByItselfOrRefusesBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {{"--max-seconds", "1"}, 0},
           {{"--brokers", "0"}, 2},
           {{"--topic", "t:x"}, 2},
           {{"--bogus"}, 2},
       }) {
    SCOPED_TRACE(c.args.front());
    Mock mock(c.args);
    ASSERT_GT(mock.pid, 0);
    EXPECT_EQ(mock.Wait(), c.status);
  }
}

}  // namespace
