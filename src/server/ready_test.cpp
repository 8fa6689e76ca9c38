// GET /ready through the admin routes: subscription clients bound at a local
// broker (ruvo-sim), and an output whose connection state the test sets.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ruvo-sim/broker.h"
#include "server/admin_test_support.h"

namespace quorvex::server {
namespace {

using namespace std::chrono_literals;

// An output that writes nothing and reports the connection state it is given.
class FakeOutput final : public Emitter {
 public:
  error Close() override { return nullptr; }
  void SendMetric(const platform::Ctx&, const serializer::EncodedRecord&) override {}
  emitter::ConnectionState Connection() const override {
    // Connection and Set can run on different threads, the server's and the test's; the copy
    // returned is made before the lock is released.
    std::lock_guard lock(mu_);
    return state_;
  }
  void Set(emitter::ConnectionState state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }

 private:
  // Guards state_; mutable so that the const Connection can lock it.
  mutable std::mutex mu_;
  emitter::ConnectionState state_;
};

// Goes into the worker setting, and the literal bodies below spell it out as "clients":2 and
// "bound":2, so they change together.
constexpr std::uint64_t kClients = 2;

// Puts a server between a local broker and a FakeOutput, so that either half of the answer can be
// failed on its own.
class ReadyTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    ruvosim::Options o;
    o.bind_delay = 0ms;
    auto b = ruvosim::Broker::Start(o);
    ASSERT_TRUE(b.has_value()) << ErrorText(b.error());
    broker_ = std::move(*b);
    // The port is known only once the broker has started, so the settings follow Start.
    config::Set("vantorel/service/quorvex/ruvo/host", "127.0.0.1");
    config::Set("vantorel/service/quorvex/ruvo/port", std::to_string(broker_->Port()));
    config::Set("vantorel/service/quorvex/ruvo/workers", std::to_string(kClients));
    // Comes after the settings, so that the server's clients find this broker and worker count.
    AdminTest::SetUp();
    srv_->SetEmitter(out_);
  }
  void TearDown() override {
    // The server goes before the broker it is connected to, the reverse of SetUp.
    AdminTest::TearDown();
    broker_.reset();
  }

  // The first answer to GET target whose body is want; the last one when none
  // is within a generous limit.
  testing::Response WaitForBody(const std::string& want, const std::string& target = "/ready") {
    // Kept outside the loop so that a timeout still returns the last body, which the caller's
    // checks can then print.
    testing::Response res;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      res = Get(target);
      if (res.Body == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return res;
  }

  std::unique_ptr<ruvosim::Broker> broker_;
  // Shared with the server, so a Set from the test shows in the next answer.
  std::shared_ptr<FakeOutput> out_ = std::make_shared<FakeOutput>();
};

TEST_F(ReadyTest, AnswersWhichPartIsNotReadyAndWhy) {
  out_->Set({.Ready = true, .BrokersUp = 1, .Error = ""});
  auto res = WaitForBody(R"({"ready":true,"ruvo":{"ready":true,"clients":2,"bound":2},)"
                         R"("kafka":{"ready":true,"brokers_up":1}})"
                         "\n");
  EXPECT_EQ(res.Status, 200) << res.Body;
  EXPECT_EQ(res.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(res.Has("X-Vantorel-Server"));  // the chain ran

  // An error while ready is not news; one while not ready says why.
  out_->Set({.Ready = true, .BrokersUp = 2, .Error = "_TRANSPORT: an idle connection closed"});
  // No waiting needed here: the clients are bound already and the output's state is read for each
  // request.
  res = Get("/ready");
  EXPECT_EQ(res.Status, 200);
  // Comparing the whole object also proves that no "error" key is there.
  EXPECT_EQ(nlohmann::json::parse(res.Body)["kafka"], nlohmann::json::parse(R"({"ready":true,"brokers_up":2})"));

  out_->Set({.Ready = false, .BrokersUp = 0, .Error = "_AUTHENTICATION: <SASL> failed & denied"});
  res = Get("/ready");
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body, R"({"ready":false,"ruvo":{"ready":true,"clients":2,"bound":2},)"
                      R"("kafka":{"ready":false,"brokers_up":0,"error":"_AUTHENTICATION: \u003cSASL\u003e failed \u0026 denied"}})"
                      "\n");

  // The broker goes away: the clients lose their sessions and say why.
  out_->Set({.Ready = true, .BrokersUp = 1, .Error = ""});
  broker_->Stop();
  // The sessions end some time after Stop, and the error text is not fixed, so this polls for
  // "bound":0 directly followed by an error.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    res = Get("/ready");
    if (res.Body.find(R"("bound":0,"error")") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(res.Status, 503);
  auto doc = nlohmann::json::parse(res.Body);
  EXPECT_EQ(doc["ready"], false);
  EXPECT_EQ(doc["ruvo"]["ready"], false);
  EXPECT_EQ(doc["ruvo"]["clients"], kClients);
  EXPECT_EQ(doc["ruvo"]["bound"], 0);
  EXPECT_FALSE(doc["ruvo"]["error"].get<std::string>().empty()) << res.Body;
  EXPECT_EQ(doc["kafka"]["ready"], true);
}

TEST_F(ReadyTest, OnlyGetOnTheExactPathAndCountedUnderItsLabel) {
  out_->Set({.Ready = true, .BrokersUp = 1, .Error = ""});
  auto res = WaitForBody(R"({"ready":true,"ruvo":{"ready":true,"clients":2,"bound":2},)"
                         R"("kafka":{"ready":true,"brokers_up":1}})"
                         "\n",
                         "/ready/");
  EXPECT_EQ(res.Status, 200) << res.Body;
  struct Case {
    const char* method;
    const char* path;
  } notFound[] = {{"POST", "/ready"}, {"PUT", "/ready/"}, {"GET", "/readyz"}, {"GET", "/ready/x"}};
  for (const auto& c : notFound) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    res = Send(c.method, c.path);
    EXPECT_EQ(res.Status, 404);
    EXPECT_EQ(nlohmann::json::parse(res.Body)["code"], "NotFound");
  }
  const std::string stats = Get("/stats").Body;
  // The match ends before the value: it proves that the counter exists, whatever its count.
  EXPECT_NE(stats.find("requests|ST[component:quorvex,service:quorvex,host:" + srv_->Tel()->Host() +
                       ",kind:get,operation:ready]"),
            std::string::npos)
      << stats;
}

TEST_F(ReadyTest, AStoppedServerIsNotReady) {
  out_->Set({.Ready = true, .BrokersUp = 1, .Error = ""});
  srv_->Close();  // the clients and the output go
  // HTTP still answers after Close. The output was last set ready, so its false here shows that
  // the server no longer asks it.
  auto res = Get("/ready");
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body, R"({"ready":false,"ruvo":{"ready":false,"clients":0,"bound":0},)"
                      R"("kafka":{"ready":false,"brokers_up":0}})"
                      "\n");
}

}  // namespace
}  // namespace quorvex::server
