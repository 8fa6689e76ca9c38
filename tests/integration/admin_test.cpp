// The admin interface of the real binary as a hostile client on its network
// would meet it: requests framed to smuggle a second one, clients that leave
// in the middle of a long answer, web pages that make a browser post to it,
// clients without the token, and one client holding thousands of slow
// connections.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

using namespace quorvex::itest;

// A body whose framing the server does not follow must not be read as the next
// request: here it would take the instance out of its load balancer.
TEST(Admin, TransferEncodingNotEndingInChunkedIsRefusedOnceAndNothingHiddenRuns) {
  int port = FreePort();
  Service svc(BaseEnv(port));
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  const std::string hidden = "PUT /health HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n{\"health\":503}";
  for (const char* coding : {"gzip", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(coding);
    std::string answer = Exchange(port, std::string("GET /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") + coding +
                                            "\r\n\r\n" + hidden);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_EQ(CountOf(answer, "HTTP/1.1 "), 1u) << answer;
    EXPECT_NE(answer.find(R"({"code":"InvalidValue","status":400,)"), std::string::npos) << answer;
    EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 200 ")) << svc.Output();
  }
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(60s), 0) << svc.Output();
}

// A client that asks for a long CPU profile and leaves: the profile stops with
// it, so the next one is not refused for minutes.
TEST(Admin, AbandonedCpuProfileStopsWhenItsClientLeaves) {
  int port = FreePort();
  Service svc(BaseEnv(port));
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  const std::string ask = "GET /debug/pprof/profile?seconds=60 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) > 0) {
    std::string answer = ReadToClose(fd);
    if (answer.find(" 501 ") != std::string::npos) GTEST_SKIP() << "built without the CPU profiler";
    FAIL() << "the profile ended at once: " << answer;
  }
  close(fd);
  // The server learns of the close a moment later; until then a second profile is
  // refused as one already running. Well within the 60 seconds it is served.
  std::string answer;
  for (int i = 0; i < 50; i++) {
    answer = HttpRequest(port, "GET", "/debug/pprof/profile?seconds=1");
    if (!answer.starts_with("HTTP/1.1 409 ")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 300) << svc.Output();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(60s), 0) << svc.Output();
}

std::string Put(int port, const std::string& headers, const std::string& body) {
  return Exchange(port, "PUT /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\nContent-Type: text/plain\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A web page elsewhere can make a browser send this "simple" request with no
// preflight; a script sends the same without the browser's headers.
TEST(Admin, CrossSiteStateChangeIsRefusedAndScriptsStillChangeIt) {
  int port = FreePort();
  Service svc(BaseEnv(port));
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  for (const char* header : {"Origin: https://evil.example\r\n", "Sec-Fetch-Site: cross-site\r\n"}) {
    SCOPED_TRACE(header);
    std::string answer = Exchange(port, std::string("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") + header +
                                            "Connection: close\r\nContent-Type: text/plain\r\n"
                                            "Content-Length: 14\r\n\r\n{\"health\":503}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    EXPECT_TRUE(Body(answer).starts_with(R"({"code":"Forbidden","status":403,"message":"cross-site request refused")"))
        << answer;
    EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 200 "));
  }
  // The new health is the answer's status.
  std::string answer = Put(port, "", R"({"health":503})");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 503 "));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(60s), 0) << svc.Output();
}

TEST(Admin, WithATokenStateAndInternalsNeedItAndItIsNeverShown) {
  const std::string token = "tok-9f1c2e7d-secret";
  int port = FreePort();
  auto env = BaseEnv(port);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_SERVER_TOKEN=" + token);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_LOG_LEVEL=DEBUG");
  Service svc(env);
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  struct Case {
    const char* name;
    std::string method, target, headers;
    bool refused;
  } cases[] = {
      {"profiling without", "GET", "/debug/pprof/cmdline", "", true},
      {"profiling wrong", "GET", "/debug/pprof/cmdline", "Authorization: Bearer nope\r\n", true},
      {"profiling with", "GET", "/debug/pprof/cmdline", bearer, false},
      {"health probe", "GET", "/health", "", false},
      {"ready probe", "GET", "/ready", "", false},
      {"stats scrape", "GET", "/stats", "", false},
      {"metrics scrape", "GET", "/metrics", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = HttpRequest(port, c.method, c.target, c.headers);
    // /ready may answer 503 here (no broker, no Kafka): answered, not refused.
    EXPECT_EQ(answer.starts_with("HTTP/1.1 401 "), c.refused) << answer.substr(0, 400);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 ")) << answer;
    if (c.refused) {
      EXPECT_TRUE(Body(answer).starts_with(R"({"code":"Unauthorized","status":401,)")) << answer;
      EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos) << answer;
    }
  }
  std::string answer = Put(port, "", R"({"health":503})");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 200 "));
  answer = Put(port, bearer, R"({"health":503})");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
  EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 503 "));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(60s), 0) << svc.Output();
  EXPECT_EQ(svc.Output().find(token), std::string::npos) << svc.Output();

  Child check(QUORVEX_BINARY, env, {"--check-config"});
  EXPECT_EQ(check.Wait(), 0) << check.Output();
  EXPECT_NE(check.Stdout().find("vantorel/service/quorvex/server/token = \"<redacted>\" (environment)\n"),
            std::string::npos)
      << check.Stdout();
  EXPECT_EQ(check.Stdout().find(token), std::string::npos);
  EXPECT_EQ(check.Output().find(token), std::string::npos);
}

// "Threads:" and "VmRSS:" (kB) of a running process.
std::pair<long, long> ThreadsAndRss(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  long threads = -1, rss = -1;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  return {threads, rss};
}

// One client holding 2,000 connections that each send a byte at a time (and
// come back when cut) owns neither the threads nor the connections of the
// service: probes keep being answered and the thread count stays small.
TEST(Admin, SlowConnectionsCostNoThreadAndProbesStayAnswered) {
  constexpr int kSlow = 2000;
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 2 * kSlow + 512) GTEST_SKIP() << "file limit too low";
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 2 * kSlow + 1024);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  int port = FreePort();
  auto env = BaseEnv(port);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_SERVER_IDLE_TIMEOUT=2s");  // the header deadline, too
  Service svc(env);
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  struct Slow {
    int fd = -1;
    std::size_t sent = 0;
  };
  std::vector<Slow> slow(kSlow);
  int cut = 0;
  auto trickle = [&] {
    for (auto& s : slow) {
      if (s.fd >= 0 && send(s.fd, request.data() + s.sent % request.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
        s.sent++;
        continue;
      }
      if (s.fd >= 0) {
        close(s.fd);
        cut++;
      }
      s = Slow{ConnectTo(port), 0};
    }
  };
  long most_threads = 0;
  int answered = 0;
  for (int round = 0; round < 30; round++) {
    trickle();
    std::string probe = HttpRequest(port, "GET", "/health");
    if (probe.starts_with("HTTP/1.1 200 ")) answered++;
    most_threads = std::max(most_threads, ThreadsAndRss(svc.Pid()).first);
    std::this_thread::sleep_for(100ms);
  }
  auto [threads, rss] = ThreadsAndRss(svc.Pid());
  for (auto& s : slow) {
    if (s.fd >= 0) close(s.fd);
  }
  EXPECT_EQ(answered, 30) << svc.Output();
  // The header deadline cut the slow ones: none may hold a request open for ever.
  EXPECT_GT(cut, 0);
  // The loop's few threads and the service's own workers, not one per connection.
  EXPECT_LT(most_threads, 100) << "resident " << rss << " kB";
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
}

// A client that sends half a request line and then nothing is cut at the
// header deadline, not served or held for ever.
TEST(Admin, HeaderDeadlineCutsASlowClient) {
  int port = FreePort();
  auto env = BaseEnv(port);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_SERVER_IDLE_TIMEOUT=1s");
  Service svc(env);
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();
  int fd = ConnectTo(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "GET /hea", 8, MSG_NOSIGNAL), 8);
  // Closed by the service without an answer (ReadToClose gives up after 10 s of silence).
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);
  EXPECT_TRUE(HttpRequest(port, "GET", "/health").starts_with("HTTP/1.1 200 "));
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.Output();
}

}  // namespace
