// The route table and the handlers, over real HTTP on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "server/admin_test_support.h"

namespace quorvex::server {
namespace {

using testing::AdminTest;

// Drives the admin routes through a live server and checks the answers: status, headers and body.
// Tests that change state, such as the stored health, can read it from srv_ as well as over HTTP,
// since the server object lives in the test's own process. Closing that object leaves the HTTP
// side answering, which the test without telemetry relies on. The metrics test goes furthest: it
// counts the series in the text, looks up samples and hands the text to Prometheus's checker when
// that is installed.
class RoutesTest : public AdminTest {};

TEST_F(RoutesTest, EachRouteAnswersWithOrWithoutTheChain) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    bool chain;               // identity headers present
    const char* contentType;  // "" when none
  } cases[] = {
      {"GET", "/favicon.ico", 200, true, "application/json; charset=utf-8"},
      {"GET", "/", 200, true, ""},
      {"OPTIONS", "/anything/at/all", 204, true, ""},
      {"OPTIONS", "/debug/pprof/", 204, true, ""},
      {"GET", "/health", 200, true, "application/json; charset=utf-8"},
      {"GET", "/health/", 200, true, "application/json; charset=utf-8"},
      {"GET", "/stats", 200, true, "application/json; charset=utf-8"},
      {"GET", "/stats/", 200, true, "application/json; charset=utf-8"},
      {"GET", "/healthz", 404, true, "application/json"},
      {"DELETE", "/health", 404, true, "application/json"},
      {"POST", "/stats", 404, true, "application/json"},
      {"GET", "/metrics", 200, true, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/metrics/", 200, true, "text/plain; version=0.0.4; charset=utf-8"},
      {"PUT", "/metrics", 404, true, "application/json"},
      {"GET", "/metricsx", 404, true, "application/json"},
      {"PUT", "/favicon.ico", 404, true, "application/json"},
      {"GET", "/nothing/here", 404, true, "application/json"},
      {"GET", "/debug/pprof", 404, true, "application/json"},
      {"GET", "/debug/pprof/", 200, false, "text/plain; charset=utf-8"},
      {"GET", "/debug/pprof/cmdline", 200, false, "text/plain; charset=utf-8"},
      {"GET", "/debug/pprof/symbol", 200, false, "text/plain; charset=utf-8"},
      {"GET", "/debug/pprof/trace", 501, false, "text/plain; charset=utf-8"},
      {"GET", "/debug/pprof/goroutine", 404, false, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = Send(c.method, c.path);
    EXPECT_EQ(res.Status, c.status);
    // Both headers stand for the chain: they must be there on chained routes and missing on the
    // profiling ones.
    EXPECT_EQ(res.Has("X-Vantorel-Server"), c.chain);
    EXPECT_EQ(res.Has("Vary"), c.chain);
    EXPECT_EQ(res.Get("Content-Type"), c.contentType);
    // Only the chain's 404 is a JSON document; the profiling index answers an unknown name in
    // plain text, which would not parse.
    if (c.status == 404 && c.chain) {
      auto doc = nlohmann::json::parse(res.Body);
      EXPECT_EQ(doc["code"], "NotFound");
      EXPECT_EQ(doc["message"], "resource not found on server");
    }
  }
}

TEST_F(RoutesTest, HealthDocumentCarriesBuildIdentity) {
  // Set after the fixture started the server, so the handler has to pick the values up at request
  // time.
  config::Set("vantorel/service/quorvex/commit_id", "abc123");
  config::Set("vantorel/service/quorvex/build_time", "1700000000");
  auto res = Get("/health");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Body, R"({"service":"quorvex","commit_id":"abc123","build_time":"1700000000","health":200})"
                      "\n");
}

TEST_F(RoutesTest, HealthSetThroughPutOrPostStaysUntilSetAgain) {
  // The answer to a PUT already carries the new health as its own HTTP status, and the "service"
  // sent along has no effect on it.
  auto put = Send("PUT", "/health", R"({"health":503,"service":"ignored"})");
  EXPECT_EQ(put.Status, 503);
  EXPECT_EQ(nlohmann::json::parse(put.Body)["health"], 503);
  // Read twice, to show that a GET does not reset the value.
  for (int i = 0; i < 2; i++) {
    auto get = Get("/health");
    EXPECT_EQ(get.Status, 503);
    EXPECT_EQ(nlohmann::json::parse(get.Body)["health"], 503);
  }
  auto post = Send("POST", "/health/", R"({"health":200})");
  EXPECT_EQ(post.Status, 200);
  EXPECT_EQ(Get("/health").Status, 200);
  EXPECT_EQ(srv_->Health(), 200u);
}

TEST_F(RoutesTest, UndecodableHealthBodiesAreInvalidValuesAndChangeNothing) {
  // Each body fails for its own reason. 4294967296 is 2^32, one more than 32 unsigned bits hold;
  // "service" is checked for its type although its value goes unused; and the last is a good
  // document with trailing text, so the body has to be read to its end.
  const char* bodies[] = {"",
                          "not json",
                          "[503]",
                          R"({"health":-1})",
                          R"({"health":4294967296})",
                          R"({"health":"503"})",
                          R"({"health":503.5})",
                          R"({"service":7})",
                          R"({"health":503} x)"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto res = Send("PUT", "/health", body);
    EXPECT_EQ(res.Status, 400);
    auto doc = nlohmann::json::parse(res.Body);
    EXPECT_EQ(doc["code"], "InvalidValue");
    EXPECT_TRUE(doc["message"].get<std::string>().starts_with("unable to decode request JSON: ")) << doc["message"];
  }
  // The value from before the loop: had {"health":503} x been stored ahead of the check for
  // trailing text, this would read 503.
  EXPECT_EQ(srv_->Health(), 200u);
}

TEST_F(RoutesTest, HealthWithoutTheKeyIsStoredAsZero) {
  // Not a valid HTTP status: the HTTP layer answers 500, the document leaves "health" out.
  auto res = Send("PUT", "/health", "{}");
  EXPECT_EQ(res.Status, 500);
  EXPECT_EQ(res.Body, "{\"service\":\"quorvex\"}\n");
  // Storage and wire differ here: 0 is kept although the client saw 500.
  EXPECT_EQ(srv_->Health(), 0u);
}

TEST_F(RoutesTest, StatsDocumentHoldsTheRuntimeFigures) {
  config::Set("vantorel/service/quorvex/commit_id", "abc123");
  auto res = Get("/stats");
  // Fatal, because parsing a body that is not JSON would throw.
  ASSERT_EQ(res.Status, 200);
  auto doc = nlohmann::json::parse(res.Body);
  std::string host = srv_->Tel()->Host();
  // The document's keys are a metric name plus its tags, so "tasks" is looked up as
  // "tasks|ST[component:quorvex,...,operation:stats]".
  auto name = [&](const std::string& metric) {
    return metric + "|ST[component:quorvex,service:quorvex,host:" + host + ",kind:server,operation:stats]";
  };
  for (const char* metric : {"alloc", "total_alloc", "tasks", "log_backlog"}) {
    SCOPED_TRACE(metric);
    ASSERT_TRUE(doc.contains(name(metric))) << res.Body;
    EXPECT_EQ(doc[name(metric)]["_type"], "L");
  }
  EXPECT_GE(doc[name("tasks")]["_value"].get<std::uint64_t>(), 2u);  // this test and the server's threads
  // Holds in every build, because ReadRuntimeFigures raises the total to the current figure when
  // it comes out lower.
  EXPECT_GE(doc[name("total_alloc")]["_value"].get<std::uint64_t>(), doc[name("alloc")]["_value"].get<std::uint64_t>());
  EXPECT_EQ(doc[name("commit_id")]["_value"], "abc123");
  // The document also went to the stats file.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "stats.json"));
}

TEST_F(RoutesTest, RequestsRefusedBeforeRoutingGetErrorDocuments) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
    const char* code;
  } cases[] = {
      {"garbage", "this is not http\r\n\r\n", "400", "InvalidValue"},
      {"body over the limit", "PUT /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "413",
       "InvalidValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw bytes, since these are not requests a well-behaved client would form. The second
    // declares 5000000 bytes and sends none, so the refusal has to come from the declared length
    // alone.
    std::string answer = testing::RawExchange(addr_, c.bytes);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << answer;
    // The headers end at the first blank line; the 4 skips its "\r\n\r\n".
    auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    auto doc = nlohmann::json::parse(body);
    EXPECT_EQ(doc["code"], c.code);
    EXPECT_EQ(doc["status"], std::stoi(c.status));
  }
  // The server keeps serving.
  EXPECT_EQ(Get("/health").Status, 200);
}

TEST_F(RoutesTest, StatsWithoutTelemetryIsNotImplemented) {
  srv_->Close();  // drops the telemetry
  for (const char* path : {"/stats", "/metrics"}) {
    SCOPED_TRACE(path);
    auto res = Get(path);
    EXPECT_EQ(res.Status, 501);
    auto doc = nlohmann::json::parse(res.Body);
    EXPECT_EQ(doc["code"], "Development");
    EXPECT_EQ(doc["message"], "stats not implemented for this server");
  }
}

// Whether an executable of that name is on PATH.
bool onPath(const std::string& program) {
  // An unset PATH is read as an empty one, so nothing is found.
  std::istringstream dirs(::getenv("PATH") ? ::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The statistics as Prometheus reads them: every statistic is one series (a
// histogram counted once, by its "_count"), and Prometheus's own checker takes
// the text without a complaint.
TEST_F(RoutesTest, MetricsShowEveryStatisticInTheFormPrometheusChecks) {
  config::Set("vantorel/service/quorvex/commit_id", "abc123");
  // Error answers and latencies for histograms; a first "/metrics" so that the
  // one read below creates no statistic after it has been answered.
  ASSERT_EQ(Get("/health").Status, 200);
  ASSERT_EQ(Get("/nothing").Status, 404);
  ASSERT_EQ(Get("/metrics").Status, 200);
  auto res = Get("/metrics");
  ASSERT_EQ(res.Status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  std::size_t series = 0;
  std::string family, type;
  std::istringstream lines(res.Body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      // The 7 drops "# TYPE ", leaving for example "quorvex_latency_seconds histogram". Both words
      // stay in force for the sample lines that follow, up to the next TYPE line.
      std::istringstream(line.substr(7)) >> family >> type;
    } else if (!line.starts_with("#") && (type != "histogram" || line.starts_with(family + "_count"))) {
      // Reached once per plain sample, and for a histogram only on its "_count" line, so its many
      // "_bucket" lines add nothing.
      series++;
    }
  }
  EXPECT_EQ(series, srv_->Tel()->Stats().Entries().size()) << res.Body;
  std::string host = srv_->Tel()->Host();
  // Each sample line includes its value and newline, so "} 1" cannot match a 10. The bucket with
  // le="410" holds the one 404 from above, as 404 is not over 410.
  for (const std::string& sample : {
           "quorvex_sent_operations_total{component=\"quorvex\",service=\"quorvex\",host=\"" + host +
               "\",kind=\"message\",operation=\"send\"} 0\n",
           "quorvex_commit_id_info{commit_id=\"abc123\",component=\"quorvex\",service=\"quorvex\",host=\"" +
               host + "\",kind=\"server\",operation=\"stats\"} 1\n",
           "quorvex_status_code_bucket{component=\"quorvex\",service=\"quorvex\",host=\"" + host +
               "\",kind=\"error\",operation=\"unknown\",le=\"410\"} 1\n",
           std::string("# TYPE quorvex_latency_seconds histogram\n"),
           std::string("# TYPE quorvex_alloc_bytes gauge\n"),
       }) {
    EXPECT_NE(res.Body.find(sample), std::string::npos) << sample << "\nnot in\n" << res.Body;
  }

  // Placed after the checks that need no outside tool, so those run everywhere; the skip leaves
  // the test at this point.
  if (!onPath("promtool")) GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
  std::string file = (dir_ / "metrics.txt").string();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool opens it.
  std::ofstream(file) << res.Body;
  // Standard error is joined to the output because popen reads only the latter.
  std::string command = "promtool check metrics < '" + file + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buf[4096];
  // Read to the end before pclose, so that promtool cannot block on a full pipe while the test
  // waits for it to exit.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
  int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said << "\n" << res.Body;
  // A separate check from the exit status: any remark fails the test, even when promtool exits
  // with 0.
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace quorvex::server
