/*
 * Runs emitters against a mock Kafka cluster and checks where each record ends up: on its topic,
 * in the telemetry counters or in the log. The fixture starts the cluster and points the
 * configuration at it, so a test must change settings before it calls NewKafkaEmitter, which reads
 * them once. Batches are written asynchronously, so tests of written or failed batches call Close
 * before they read the counters, and WaitUntil polls where there is no such point. The last tests
 * need no cluster and feed statistics texts to BrokersUp and ReadStats.
 */
#include "emitter/kafka_emitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "emitter/rdkafka_writer.h"
#include "emitter/test_support.h"
#include "errors/errors.h"
#include "kafka-mock/mock_cluster.h"
#include "request/request.h"

namespace quorvex::emitter {
namespace {

using namespace std::chrono_literals;
using testing::RecordingLog;
using testing::WaitUntil;

constexpr std::string_view kKafka = "vantorel/service/quorvex/kafka/";

void setKafka(std::string_view key, std::string value) { config::Set(std::string(kKafka) + std::string(key), value); }

serializer::MetricData record(std::string topic, std::string metric, double value) {
  serializer::MetricData d;
  // Built before metric is moved into MetricName below, which would leave its content unspecified.
  d.Key = "11111111-2222-3333-4444-555555555555`" + metric;
  d.Topic = std::move(topic);
  d.AccountID = 42;
  d.CheckUUID = "11111111-2222-3333-4444-555555555555";
  d.MetricName = std::move(metric);
  d.Timestamp = "1700000000.000";
  d.Value = value;
  return d;
}

class KafkaEmitterTest : public ::testing::Test {
 protected:
  // The order matters: the configuration is reset before the cluster's address goes in, and the
  // telemetry is made last, when the settings are in place.
  void SetUp() override {
    auto c = kafkamock::Cluster::Start(1);
    ASSERT_TRUE(c) << ErrorText(c.error());
    cluster_ = std::move(*c);

    config::ResetForTesting();
    config::Set("vantorel/service/quorvex/stats/file", "");
    const std::string& boot = cluster_->Bootstraps();
    // The last colon separates host and port, so "host:9092" gives "host" and "9092".
    setKafka("addr", boot.substr(0, boot.rfind(':')));
    setKafka("port", boot.substr(boot.rfind(':') + 1));
    setKafka("security_protocol", "plaintext");
    setKafka("batch_linger", "5ms");

    auto tel = stats::NewTelemetry(log_, nullptr);
    ASSERT_TRUE(tel) << tel.error()->String();
    tel_ = *tel;
  }
  void TearDown() override { config::ResetForTesting(); }

  // A counter of the emitter (kind "message", operation "send"), 0 when absent.
  std::uint64_t count(std::string_view metric, const platform::Ctx& ctx = platform::Background()) const {
    // Metrics are kept apart by context, so a count under a caller's service needs that same ctx.
    // std::get throws if the value is not an unsigned 64-bit count.
    auto v = tel_->Stats().Get(tel_->Metric(ctx, metric, "message", "send", "operations"));
    return v ? std::get<std::uint64_t>(*v) : 0;
  }

  std::unique_ptr<kafkamock::Cluster> cluster_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::shared_ptr<stats::Telemetry> tel_;
};

TEST_F(KafkaEmitterTest, RecordsArriveAsTheirJsonOnTheirTopicWithoutKey) {
  // Read back below: only acknowledged writes are in the log when Close returns
  // (with acks 0 a request may still wait in the broker's socket).
  setKafka("required_acks", "all");
  auto emitter = NewKafkaEmitter(log_, tel_);
  const std::vector<serializer::MetricData> records{
      record("kestrava", "cpu", 1.5),
      record("kestrava_dev", "mem", 2),
      record("kestrava", "disk", -3),
  };
  for (const auto& r : records) emitter->SendMetric(platform::Background(), r);
  // Close writes what is still queued, so the count and the topics can be read right after it.
  ASSERT_EQ(emitter->Close(), nullptr);
  EXPECT_EQ(count("sent"), 3u);

  for (const std::string topic : {"kestrava", "kestrava_dev"}) {
    SCOPED_TRACE(topic);
    auto got = cluster_->ReadAll(topic, 30s);
    ASSERT_TRUE(got) << ErrorText(got.error());
    std::vector<std::string> want, values;
    for (const auto& r : records) {
      if (r.Topic == topic) want.push_back(r.String());
    }
    for (const auto& r : *got) {
      EXPECT_FALSE(r.Key.has_value());
      values.push_back(r.Value);
    }
    // Records may land in different partitions, which share no common order, so both sides are
    // compared sorted.
    std::sort(want.begin(), want.end());
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, want);
  }
  EXPECT_TRUE(log_->Matching("unable to send").empty());
}

TEST_F(KafkaEmitterTest, WrittenBatchOf500CountsAsSent) {
  ASSERT_EQ(cluster_->CreateTopic("one", 1), nullptr);
  auto emitter = NewKafkaEmitter(log_, tel_);
  const auto r = record("one", "cpu", 1);
  // completion has to add the size of each batch; one per call would fall short of 500 as soon as
  // records share a batch.
  for (int i = 0; i < 500; ++i) emitter->SendMetric(platform::Background(), r);
  ASSERT_EQ(emitter->Close(), nullptr);

  EXPECT_EQ(count("sent"), 500u);
  EXPECT_EQ(count("errors"), 0u);
  EXPECT_EQ(count("dropped"), 0u);
  auto n = cluster_->WaitForCount("one", 500, 30s);
  EXPECT_TRUE(n) << ErrorText(n.error());
}

TEST_F(KafkaEmitterTest, FailedBatchOf500CountsAsErrorsAndDropped) {
  // Down before the emitter exists, so no record can be delivered and all 500 are still pending
  // when Close gives up.
  ASSERT_EQ(cluster_->SetDown(true), nullptr);
  setKafka("timeout", "1s");  // Close gives up on the unreachable cluster after this
  auto emitter = NewKafkaEmitter(log_, tel_);
  const auto r = record("kestrava", "cpu", 1);
  for (int i = 0; i < 500; ++i) emitter->SendMetric(platform::Background(), r);

  error err = emitter->Close();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::ErrorHas(err, "500 messages were not written")) << err->String();
  EXPECT_EQ(count("sent"), 0u);
  EXPECT_EQ(count("errors"), 500u);
  EXPECT_EQ(count("dropped"), 500u);
  auto failed = log_->Matching("unable to send metric data");
  ASSERT_FALSE(failed.empty());
  for (const auto& line : log_->Lines()) {
    // The exact comparison passes over the longer "unable to send metric data to emitter", which
    // is logged for refusals and not for failed batches.
    if (line.message != "unable to send metric data") continue;
    EXPECT_EQ(line.level, logger::ERROR);
    EXPECT_TRUE(errors::ErrorHas(line.err, "not written")) << ErrorText(line.err);
  }
}

TEST_F(KafkaEmitterTest, RefusedRecordIsLoggedAndCountedWithTheCallersContext) {
  auto emitter = NewKafkaEmitter(log_, tel_);
  const auto ctx = request::WithValue(platform::Background(), request::ContextKey::Service, "pipeline");
  // The empty topic makes the writer refuse the record within the call, so the counters can be
  // read without waiting or closing.
  emitter->SendMetric(ctx, record("", "cpu", 1));

  EXPECT_EQ(count("errors", ctx), 1u);
  EXPECT_EQ(count("dropped", ctx), 1u);
  EXPECT_EQ(count("errors"), 0u);  // not under the background name
  auto lines = log_->Lines();
  auto it = std::find_if(lines.begin(), lines.end(),
                         [](const auto& l) { return l.message == "unable to send metric data to emitter"; });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it->level, logger::ERROR);
  EXPECT_TRUE(errors::ErrorHas(it->err, "kafka: message has no topic")) << ErrorText(it->err);
  EXPECT_EQ(emitter->Close(), nullptr);
}

TEST_F(KafkaEmitterTest, SendsRacingCloseAreEachSentOrCounted) {
  auto emitter = NewKafkaEmitter(log_, tel_);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int> started{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      const auto r = record("kestrava", "cpu", 1);
      for (int i = 0; i < kEach; ++i) {
        emitter->SendMetric(platform::Background(), r);
        started.fetch_add(1);
      }
    });
  }
  // At least 2000 of the 8000 sends have returned when Close starts, so some records precede it
  // while the threads may still be sending.
  ASSERT_TRUE(WaitUntil([&] { return started.load() >= kThreads * kEach / 4; }));
  EXPECT_EQ(emitter->Close(), nullptr);
  // The joins come before the counts are read, since refusals can still be counted until the last
  // sender ends.
  for (auto& t : senders) t.join();

  // Every record is accounted for once: written before the close, or refused after.
  EXPECT_EQ(count("sent") + count("errors"), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(count("dropped"), count("errors"));
  EXPECT_GT(count("sent"), 0u);
  // One log line for each error shows that all of them were refusals; a batch that failed in
  // completion would raise errors without such a line.
  EXPECT_EQ(log_->Matching("unable to send metric data to emitter").size(), count("errors"));
}

TEST_F(KafkaEmitterTest, ProducerErrorLogFollowsItsSetting) {
  for (bool log_error : {true, false}) {
    SCOPED_TRACE(log_error);
    // Each round has its own log, so lines from the first emitter cannot satisfy or spoil the
    // checks on the second.
    auto log = std::make_shared<RecordingLog>();
    setKafka("log_error", log_error ? "true" : "false");
    setKafka("timeout", "1s");
    ASSERT_EQ(cluster_->SetDown(true), nullptr);
    auto emitter = NewKafkaEmitter(log, nullptr);
    // One record the writer accepts but cannot deliver, then one it refuses for its empty topic;
    // with null telemetry the log is the only evidence.
    emitter->SendMetric(platform::Background(), record("kestrava", "cpu", 1));
    emitter->SendMetric(platform::Background(), record("", "cpu", 1));
    if (log_error) {
      // Connections to the downed cluster fail; the producer says so.
      EXPECT_TRUE(WaitUntil([&] { return !log->Matching("kafka: ").empty(); }));
    }
    (void)emitter->Close();  // what it could not write is counted and logged, checked below

    EXPECT_EQ(log->Matching("unable to send metric data to emitter").size(), 1u);
    EXPECT_FALSE(log->Matching("unable to send metric data").empty());
    if (!log_error) {
      for (const auto& line : log->Lines()) {
        // rfind with position 0 can match only at the start, so this says that no message begins
        // with "kafka: ".
        EXPECT_NE(line.message.rfind("kafka: ", 0), 0u) << line.message;
      }
    }
  }
}

TEST_F(KafkaEmitterTest, ProducerThatCannotBeMadeRefusesEveryRecord) {
  setKafka("security_protocol", "ssl");
  // An unreadable file makes the creation of the producer fail; NewKafkaEmitter still returns an
  // emitter, which the rest of the test uses.
  setKafka("ca_file", "/nonexistent/ca.pem");
  auto emitter = NewKafkaEmitter(log_, tel_);
  ASSERT_EQ(log_->Matching("unable to create kafka producer").size(), 1u);

  emitter->SendMetric(platform::Background(), record("kestrava", "cpu", 1));
  EXPECT_EQ(count("errors"), 1u);
  EXPECT_EQ(count("dropped"), 1u);
  const ConnectionState state = emitter->Connection();
  EXPECT_FALSE(state.Ready);
  EXPECT_NE(state.Error.find("kafka: unable to create producer"), std::string::npos) << state.Error;
  // With no writer there is nothing to close, which counts as success.
  EXPECT_EQ(emitter->Close(), nullptr);
}

TEST_F(KafkaEmitterTest, ConnectionFollowsTheClusterGoingAwayAndComingBack) {
  auto emitter = NewKafkaEmitter(log_, tel_);
  // Waits for a state rather than testing it once, because the connection changes on the
  // producer's own time after each SetDown.
  auto becomes = [&](bool ready) { return WaitUntil([&] { return emitter->Connection().Ready == ready; }); };
  // Nothing is sent: the producer connects for the topic it looks up at start.
  ASSERT_TRUE(becomes(true));
  EXPECT_EQ(emitter->Connection().BrokersUp, 1);
  EXPECT_EQ(emitter->Connection().Error, "");

  ASSERT_EQ(cluster_->SetDown(true), nullptr);
  ASSERT_TRUE(becomes(false));
  const ConnectionState down = emitter->Connection();
  EXPECT_EQ(down.BrokersUp, 0);
  EXPECT_TRUE(down.Error.starts_with("_TRANSPORT: ")) << down.Error;

  ASSERT_EQ(cluster_->SetDown(false), nullptr);
  ASSERT_TRUE(becomes(true));
  EXPECT_EQ(emitter->Connection().Error, "");

  EXPECT_EQ(emitter->Close(), nullptr);
  // The cluster is still up here, so it is the closed producer that makes the state not ready.
  EXPECT_FALSE(emitter->Connection().Ready);
}

TEST_F(KafkaEmitterTest, AFailedTlsHandshakeIsNotReadyAndSaysSo) {
  setKafka("security_protocol", "ssl");  // the mock cluster speaks plaintext only
  auto emitter = NewKafkaEmitter(log_, tel_);
  // The handshake fails in the background, after the emitter was made, so the error is polled for.
  ASSERT_TRUE(WaitUntil([&] { return emitter->Connection().Error.find("SSL") != std::string::npos; }))
      << emitter->Connection().Error;
  EXPECT_FALSE(emitter->Connection().Ready);
  EXPECT_EQ(emitter->Connection().BrokersUp, 0);
}

TEST(BrokersUp, CountsConnectedBrokersOnly) {
  struct Case {
    const char* name;
    const char* stats;
    int want;
  } cases[] = {
      {"one up, one connecting",
       R"({"brokers":{"a:9092/1":{"source":"learned","state":"UP","toppars":{"t-0":{}}},)"
       R"("a:9092/2":{"source":"learned","state":"CONNECT"}},"topics":{"t":{}}})",
       1},
      {"the bootstrap connection counts", R"({"brokers":{"a:9092/bootstrap":{"source":"configured","state":"UP"}}})", 1},
      {"internal and logical brokers do not",
       R"({"brokers":{":0/internal":{"source":"internal","state":"UP"},"x":{"source":"logical","state":"UP"}}})", 0},
      {"no brokers", R"({"brokers":{}})", 0},
      {"not a document", "{\"brokers\":", 0},
      {"brokers of the wrong type", R"({"brokers":[{"state":"UP"}]})", 0},
  };
  // Malformed input must give 0 rather than fail: the cases include a text cut off after the
  // "brokers" key and an array where an object belongs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BrokersUp(c.stats), c.want);
  }
}

TEST(ReadStats, ReadsTheIdempotentProducersState) {
  const StatsSample s = ReadStats(
      R"({"brokers":{"a:9092/1":{"source":"learned","state":"UP"}},"eos":{"idemp_state":"WaitPID","producer_id":-1}})");
  EXPECT_EQ(s.BrokersUp, 1);
  EXPECT_EQ(s.IdempotenceState, "WaitPID");
  // Without an "eos" section the state is an empty string.
  EXPECT_EQ(ReadStats(R"({"brokers":{}})").IdempotenceState, "");
}

}  // namespace
}  // namespace quorvex::emitter
