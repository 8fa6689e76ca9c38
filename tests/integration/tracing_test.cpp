// Spans of admin requests leave the real binary through its log broker client
// and arrive at the broker as Zipkin Thrift records a real Thrift reader decodes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/error.h"
#include "ruvo-sim/broker.h"
#include "ruvo/client.h"
#include "zipkincore/thrift_reader_testing.h"

namespace {

using namespace quorvex::itest;

// Everything published on one exchange under a route prefix, seen as a
// subscriber of the broker sees it.
class Spy {
 public:
  Spy(std::uint16_t port, const std::string& exchange, const std::string& prefix) {
    quorvex::ruvo::Config cfg;
    cfg.Host = "127.0.0.1";
    cfg.Port = port;
    cfg.Sender = "spy/spy-queue";
    cfg.Exchange = exchange;
    cfg.Program = "prefix:" + prefix;
    client_ = quorvex::ruvo::NewClient(cfg, nullptr, [this](const quorvex::platform::Ctx&, const auto& m) {
      std::lock_guard lock(mu_);
      got_.push_back({m.Route.ToString(), m.Payload});
      cv_.notify_all();
    });
  }
  bool Bound() const { return client_ && client_->Route() != 0; }
  std::string Routes() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& s : got_) out += s.route + " ";
    return out;
  }

  struct Seen {
    std::string route;
    std::string payload;
  };
  // Waits for a message whose route is route; nullopt after the timeout.
  std::optional<Seen> WaitFor(const std::string& route, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<Seen> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& s : got_) {
        if (s.route == route) found = s;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::shared_ptr<quorvex::ruvo::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> got_;
};

TEST(Tracing, AdminRequestSpanIsPublishedToTheBrokerAsZipkinThrift) {
  quorvex::ruvosim::Options o;
  o.bind_delay = 10ms;
  auto started = quorvex::ruvosim::Broker::Start(o);
  ASSERT_TRUE(started) << quorvex::ErrorText(started.error());
  auto& broker = *started;

  Spy spy(broker->Port(), "logging", "zipkin.thrift.");
  for (auto until = Clock::now() + 20s; Clock::now() < until && !spy.Bound();) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(spy.Bound());

  const int port = FreePort();
  std::vector<std::string> env = BaseEnv(port);
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_LOG_RUVO_HOST=127.0.0.1");
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_LOG_RUVO_PORT=" + std::to_string(broker->Port()));
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_RUVO_HOST=127.0.0.1");
  SetEnv(env, "VANTOREL_SERVICE_QUORVEX_RUVO_PORT=" + std::to_string(broker->Port()));
  Child svc(QUORVEX_BINARY, env);
  ASSERT_TRUE(svc.WaitFor("server listening on")) << svc.Output();

  // The caller's trace (all three ids; the sampled flag is forced): trace id
  // 0x4d2, and its span 0x162e becomes the parent.
  const std::string response =
      HttpRequest(port, "GET", "/health",
                  "X-B3-TraceId: 00000000000004d2\r\nX-B3-SpanId: 000000000000162e\r\nX-B3-ParentSpanId: 1\r\n");
  ASSERT_NE(response.find("HTTP/1.1 200"), std::string::npos) << response;

  auto seen = spy.WaitFor("zipkin.thrift.4d2");
  ASSERT_TRUE(seen) << "routes seen: " << spy.Routes() << "\n" << svc.Output();
  quorvex::zipkincore::Span span;
  try {
    span = quorvex::zipkincore::testing::DecodeSpan(seen->payload);
  } catch (const std::exception& e) {
    FAIL() << "not a Zipkin Thrift span: " << e.what();
  }
  EXPECT_EQ(span.TraceID, 0x4d2);
  EXPECT_EQ(span.ParentID, std::optional<std::int64_t>(0x162e));
  EXPECT_NE(span.ID, 0);
  EXPECT_EQ(span.Name, "health");
  ASSERT_TRUE(span.Duration.has_value());
  EXPECT_GE(*span.Duration, 0);
  std::map<std::string, std::string> tags;
  for (const auto& b : span.BinaryAnnotations) tags[b.Key] = b.Value;
  EXPECT_EQ(tags["http.method"], "get");
  EXPECT_EQ(tags["lc"], "quorvex");
  EXPECT_EQ(tags["http.url"], "/health");

  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0);
}

}  // namespace
