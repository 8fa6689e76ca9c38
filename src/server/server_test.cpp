#include "server/server.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/thread.h"

namespace quorvex::server {
namespace {

using namespace std::chrono_literals;

// Servers made here talk to no broker and to a Kafka address where nothing listens.
void isolate() {
  config::Set("vantorel/service/quorvex/stats/file", "");
  config::Set("vantorel/service/quorvex/ruvo/workers", "0");
  config::Set("vantorel/service/quorvex/kafka/security_protocol", "plaintext");
  config::Set("vantorel/service/quorvex/kafka/addr", "127.0.0.1");
  config::Set("vantorel/service/quorvex/kafka/port", "1");
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { isolate(); }
  void TearDown() override { config::ResetForTesting(); }
};

TEST_F(ServerTest, TimeoutsComeFromTheIdleSettingWithThirtySecondFallback) {
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  } cases[] = {{"5s", 5s}, {"0s", 30s}, {"junk", 30s}, {"250ms", 250ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    config::Set("vantorel/service/quorvex/server/idle_timeout", c.value);
    auto s = Server::New(nullptr);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->IdleTimeout(), c.want);
    EXPECT_EQ((*s)->ReadHeaderTimeout(), c.want);
  }
}

TEST_F(ServerTest, NewThenStopSetsHealth) {
  config::Set("vantorel/service/quorvex/server/address", "127.0.0.1:0");
  auto s = *Server::New(nullptr);
  EXPECT_EQ(s->Addr(), "127.0.0.1:0");
  EXPECT_EQ(s->Health(), 200u);
  s->SetHealth(418);
  EXPECT_EQ(s->Health(), 418u);
  s->Shutdown(platform::Background());
  EXPECT_EQ(s->Health(), 503u);
  // A stopped server does not serve again.
  EXPECT_EQ(s->Serve(), nullptr);
}

// Short of threads at start, the server is not made: a service without its
// producer would take records it can never write.
TEST_F(ServerTest, AProducerWithoutItsThreadFailsNew) {
  platform::FailThreadStartsForTesting("the kafka producer", 1);
  auto s = Server::New(nullptr);
  platform::FailThreadStartsForTesting("", 0);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error()->Msg, "unable to start kafka producer");
  EXPECT_NE(ErrorText(s.error()).find("unable to start a thread for the kafka producer"), std::string::npos)
      << ErrorText(s.error());
}

TEST_F(ServerTest, ServeReportsAListenFailure) {
  config::Set("vantorel/service/quorvex/server/address", "nonsense");
  auto s = *Server::New(nullptr);
  auto err = s->Serve();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->CodeName, "Server");
  EXPECT_EQ(err->Msg, "unable to start listening on nonsense");
}

}  // namespace
}  // namespace quorvex::server
