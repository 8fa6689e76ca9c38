#include "emitter/rdkafka_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "emitter/least_bytes.h"
#include "emitter/produce_relay.h"
#include "emitter/test_support.h"
#include "errors/errors.h"
#include "kafka-mock/mock_cluster.h"

namespace quorvex::emitter {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

// What the writer reported, batch by batch.
class Reports {
 public:
  struct Batch {
    std::set<std::string> topics;
    std::set<std::int32_t> partitions;
    std::vector<std::string> values;
    bool keyless = true;
    error err;
    std::chrono::steady_clock::time_point at;  // when it was reported
  };

  Completion Callback() {
    return [this](std::span<const Message> batch, const error& err) {
      Batch b;
      b.err = err;
      b.at = std::chrono::steady_clock::now();
      for (const Message& m : batch) {
        b.topics.emplace(m.Topic);
        b.partitions.insert(m.Partition);
        b.values.emplace_back(m.Value);
        b.keyless = b.keyless && m.Key.empty();
      }
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(b));
    };
  }
  std::vector<Batch> Batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::size_t Messages(bool failed) const {
    std::size_t n = 0;
    for (const Batch& b : Batches()) {
      if ((b.err != nullptr) == failed) n += b.values.size();
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Batch> batches_;
};

// A line log function that keeps what it is given.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogFunction Function() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return lines;
  }
  bool Contains(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// What the writer said about its producer's state, by level.
struct StateLines {
  std::mutex mu;
  std::vector<std::pair<StateLevel, std::string>> lines;
  std::function<void(StateLevel, std::string_view)> Function() {
    return [this](StateLevel level, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(level, line);
    };
  }
  // The lines at level that contain text.
  std::size_t Count(StateLevel level, std::string_view text) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.first == level && l.second.find(text) != std::string::npos;
    });
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l.second + "\n";
    return out;
  }
};

class RdKafkaWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = kafkamock::Cluster::Start(1);
    ASSERT_TRUE(c) << ErrorText(c.error());
    cluster_ = std::move(*c);
  }

  ProducerSettings settings() const {
    ProducerSettings s;
    s.Brokers = cluster_->Bootstraps();
    s.SecurityProtocol = "plaintext";
    s.BatchLinger = 5ms;
    return s;
  }

  std::unique_ptr<KafkaWriter> open(const ProducerSettings& s) {
    auto w = NewRdKafkaWriter(s, reports_.Callback());
    EXPECT_TRUE(w) << ErrorText(w.error());
    return w ? std::move(*w) : nullptr;
  }

  // A relay to the cluster's single broker.
  [[nodiscard]] std::expected<std::unique_ptr<testing::ProduceRelay>, error> startRelay() const {
    const std::string& bootstrap = cluster_->Bootstraps();
    return testing::ProduceRelay::Start(
        static_cast<std::uint16_t>(std::stoi(bootstrap.substr(bootstrap.rfind(':') + 1))));
  }

  [[nodiscard]] static error write(KafkaWriter& w, std::string_view topic, std::string_view value,
                     platform::Duration wait = 10s) {
    auto [ctx, cancel] = platform::WithTimeout(platform::Background(), wait);
    Message m;
    m.Topic = topic;
    m.Value = value;
    error err = w.WriteMessages(ctx, std::span(&m, 1));
    cancel();
    return err;
  }

  std::unique_ptr<kafkamock::Cluster> cluster_;
  Reports reports_;
};

TEST_F(RdKafkaWriterTest, WritesEveryMessageOnceAndReportsBatchesOfOnePartition) {
  for (const char* topic : {"alpha", "beta"}) ASSERT_EQ(cluster_->CreateTopic(topic, 3), nullptr);
  // Read back below: only acknowledged writes are in the log when Close returns
  // (with acks 0 a request may still wait in the broker's socket).
  ProducerSettings s = settings();
  s.RequiredAcks = "all";
  auto w = open(s);
  ASSERT_TRUE(w);

  std::multiset<std::string> sent;
  for (int i = 0; i < 150; ++i) {
    for (const char* topic : {"alpha", "beta"}) {
      std::string value = fmt::format("{}-{:03}", topic, i);  // equal sizes within a topic
      ASSERT_EQ(write(*w, topic, value), nullptr);
      sent.insert(value);
    }
  }
  // Close waits for the outcome of everything queued.
  ASSERT_EQ(w->Close(), nullptr);

  std::multiset<std::string> reported;
  for (const auto& b : reports_.Batches()) {
    EXPECT_EQ(b.err, nullptr) << ErrorText(b.err);
    EXPECT_EQ(b.topics.size(), 1u);
    EXPECT_EQ(b.partitions.size(), 1u);
    EXPECT_TRUE(b.keyless);
    reported.insert(b.values.begin(), b.values.end());
  }
  EXPECT_EQ(reported, sent);

  for (const char* topic : {"alpha", "beta"}) {
    SCOPED_TRACE(topic);
    auto records = cluster_->ReadAll(topic, 30s);
    ASSERT_TRUE(records) << ErrorText(records.error());
    ASSERT_EQ(records->size(), 150u);
    std::map<std::int32_t, int> per_partition;
    for (const auto& r : *records) {
      EXPECT_FALSE(r.Key.has_value());
      EXPECT_TRUE(sent.contains(r.Value)) << r.Value;
      ++per_partition[r.Partition];
    }
    // Equal messages under least bytes: every partition gets the same share.
    EXPECT_EQ(per_partition, (std::map<std::int32_t, int>{{0, 50}, {1, 50}, {2, 50}}));
  }
}

// A recorded stream of export records, sizes as they come: mostly a line of a
// few hundred bytes, now and then one with many tags, and a few far larger.
std::vector<std::string> recordedValues() {
  std::vector<std::string> out;
  std::uint64_t state = 2024;
  for (int i = 0; i < 3000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::size_t pick = (state >> 33) % 100;
    const std::size_t tags = pick < 80 ? 1 + pick % 4 : pick < 98 ? 10 + pick % 30 : 400;
    std::string v = fmt::format(R"({{"i":{},"name":"cpu.load","tags":[)", i);
    for (std::size_t t = 0; t < tags; ++t) {
      v += fmt::format(R"({}["host","h{:04}"])", t ? "," : "", (state >> 20) % 9973);
    }
    v += R"(],"value":0.25})";
    out.push_back(std::move(v));
  }
  return out;
}

TEST_F(RdKafkaWriterTest, EveryMessageGoesToThePartitionGivenTheFewestBytesSoFar) {
  constexpr std::int32_t kPartitions = 7;
  ASSERT_EQ(cluster_->CreateTopic("balance", kPartitions), nullptr);
  ProducerSettings s = settings();
  s.RequiredAcks = "all";  // everything reported is stored when Close returns
  auto w = open(s);
  ASSERT_TRUE(w);
  const std::vector<std::string> values = recordedValues();
  for (const std::string& v : values) ASSERT_EQ(write(*w, "balance", v), nullptr);
  ASSERT_EQ(w->Close(), nullptr);

  // The rule, replayed by a scan of every count over the input in its order.
  std::vector<std::uint64_t> want_bytes(kPartitions, 0);
  std::map<std::string, std::int32_t> want;
  std::map<std::int32_t, std::vector<std::string>> want_order;
  for (const std::string& v : values) {
    const std::int32_t p = ChooseGeneral(want_bytes, kPartitions, v.size());
    want[v] = p;
    want_order[p].push_back(v);
  }

  std::map<std::string, std::int32_t> reported;
  for (const auto& b : reports_.Batches()) {
    ASSERT_EQ(b.err, nullptr) << ErrorText(b.err);
    for (const auto& v : b.values) reported[v] = *b.partitions.begin();
  }
  EXPECT_EQ(reported, want);

  auto records = cluster_->ReadAll("balance", 30s);
  ASSERT_TRUE(records) << ErrorText(records.error());
  std::vector<std::uint64_t> stored_bytes(kPartitions, 0);
  std::map<std::int32_t, std::vector<std::string>> stored_order;
  for (const auto& r : *records) {
    stored_bytes[static_cast<std::size_t>(r.Partition)] += r.Value.size();
    stored_order[r.Partition].push_back(r.Value);
  }
  EXPECT_EQ(stored_bytes, want_bytes);
  // Each partition holds its messages once, in the order they were written.
  EXPECT_EQ(stored_order, want_order);
}

TEST_F(RdKafkaWriterTest, AtATrickleEachMessageIsWrittenWithinTheLinger) {
  ASSERT_EQ(cluster_->CreateTopic("trickle", 8), nullptr);
  ProducerSettings s = settings();
  s.BatchLinger = 100ms;
  auto w = open(s);
  ASSERT_TRUE(w);
  ASSERT_TRUE(WaitUntil([&] { return w->Connection().Ready; }));
  ASSERT_EQ(write(*w, "trickle", "first"), nullptr);  // the topic's partitions are known
  ASSERT_TRUE(WaitUntil([&] { return reports_.Messages(/*failed=*/false) == 1; }));

  // Far below any batch limit: only the linger sends these.
  constexpr int kMessages = 24;
  std::map<std::string, std::chrono::steady_clock::time_point> written;
  for (int i = 0; i < kMessages; ++i) {
    const std::string v = fmt::format("m{}", i);
    written[v] = std::chrono::steady_clock::now();
    ASSERT_EQ(write(*w, "trickle", v), nullptr);
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(WaitUntil([&] { return reports_.Messages(/*failed=*/false) == kMessages + 1; }));
  std::vector<std::chrono::milliseconds> waited;
  for (const auto& b : reports_.Batches()) {
    for (const auto& v : b.values) {
      if (written.contains(v)) {
        waited.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(b.at - written[v]));
      }
    }
  }
  EXPECT_EQ(w->Close(), nullptr);
  // Each went out on its own, not with the last or at Close: the linger plus a
  // round trip to the local cluster, with room for a busy machine.
  std::sort(waited.begin(), waited.end());
  ASSERT_EQ(waited.size(), std::size_t{kMessages});
  EXPECT_LE(waited[kMessages / 2], 150ms) << "median";
  EXPECT_LE(waited.back(), 600ms) << "slowest";
}

TEST_F(RdKafkaWriterTest, RefusesAtOnceWhatCannotBeQueued) {
  struct Case {
    std::string name;
    std::string topic;
    std::size_t value_size;
    bool closed;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty topic", "", 10, false, "kafka: message has no topic"},
           {"larger than a batch may be", "t", 5000, false, "unable to queue a message for topic \\\"t\\\""},
           {"after close", "t", 10, true, "kafka: writer closed"},
       }) {
    SCOPED_TRACE(c.name);
    ProducerSettings s = settings();
    s.BatchBytes = 1000;
    auto w = open(s);
    ASSERT_TRUE(w);
    if (c.closed) {
      ASSERT_EQ(w->Close(), nullptr);
    }
    error err = write(*w, c.topic, std::string(c.value_size, 'x'));
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::ErrorHas(err, c.want)) << err->String();
    EXPECT_EQ(w->Close(), nullptr);
  }
  EXPECT_TRUE(reports_.Batches().empty());
}

TEST_F(RdKafkaWriterTest, FullQueueRefusesAtTheDeadlineAndCloseReportsWhatItDropped) {
  ASSERT_EQ(cluster_->SetDown(true), nullptr);
  ProducerSettings s = settings();
  s.QueueMessages = 5;
  s.Timeout = 1s;  // how long Close tries to write
  auto w = open(s);
  ASSERT_TRUE(w);

  for (int i = 0; i < 5; ++i) ASSERT_EQ(write(*w, "t", "queued"), nullptr);
  error err = write(*w, "t", "no room", 50ms);
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::ErrorHas(err, "local queue full")) << err->String();
  EXPECT_TRUE(errors::ErrorHas(err, "context deadline exceeded")) << err->String();

  err = w->Close();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::ErrorHas(err, "5 messages were not written within 1s")) << err->String();
  // Nothing vanished: each queued message came back as failed.
  EXPECT_EQ(reports_.Messages(/*failed=*/true), 5u);
  EXPECT_EQ(reports_.Messages(/*failed=*/false), 0u);
}

TEST_F(RdKafkaWriterTest, AStopWaitsOutAFullQueueOnceNotOnceForEveryMessage) {
  ASSERT_EQ(cluster_->SetDown(true), nullptr);
  ProducerSettings s = settings();
  s.QueueMessages = 5;
  s.Timeout = 1s;
  auto w = open(s);
  ASSERT_TRUE(w);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(write(*w, "t", "queued"), nullptr);

  // A backlog behind a full queue, as a stop finds it with Kafka unreachable:
  // once the stop's timeout has passed, each is refused without a wait.
  w->StopWaiting();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    error err = write(*w, "t", "backlog", 120s);
    ASSERT_NE(err, nullptr);
    EXPECT_TRUE(errors::ErrorHas(err, "local queue full")) << err->String();
    EXPECT_TRUE(errors::ErrorHas(err, "stopping")) << err->String();
  }
  EXPECT_NE(w->Close(), nullptr);
  EXPECT_EQ(reports_.Messages(/*failed=*/true), 5u);
}

TEST_F(RdKafkaWriterTest, FullQueueWaitsForRoom) {
  ASSERT_EQ(cluster_->SetDown(true), nullptr);
  ProducerSettings s = settings();
  s.QueueMessages = 5;
  auto w = open(s);
  ASSERT_TRUE(w);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(write(*w, "t", "queued"), nullptr);

  error waited = NewError("not run");
  std::thread sender([&] { waited = write(*w, "t", "waited", 120s); });
  ASSERT_EQ(cluster_->SetDown(false), nullptr);
  sender.join();
  EXPECT_EQ(waited, nullptr) << ErrorText(waited);

  EXPECT_EQ(w->Close(), nullptr);
  EXPECT_EQ(reports_.Messages(/*failed=*/false), 6u);
}

TEST_F(RdKafkaWriterTest, RequiredAcksReachTheWireAndAHealthyProducerLogsNoError) {
  auto relay = startRelay();
  ASSERT_TRUE(relay) << ErrorText(relay.error());

  struct Case {
    std::string acks;
    std::int16_t want;  // the acks field of every Produce request
  };
  for (const Case& c : std::vector<Case>{{"0", 0}, {"1", 1}, {"all", -1}, {"ALL", -1}, {"2", -1}}) {
    SCOPED_TRACE(c.acks);
    const std::string topic = "acks-" + c.acks;
    ASSERT_EQ(cluster_->CreateTopic(topic, 2), nullptr);
    Lines errors;
    ProducerSettings s = settings();
    s.Brokers = (*relay)->Address();
    s.RequiredAcks = c.acks;
    s.ErrorLog = errors.Function();
    auto w = open(s);
    ASSERT_TRUE(w);
    constexpr int kMessages = 20;
    for (int i = 0; i < kMessages; ++i) ASSERT_EQ(write(*w, topic, fmt::format("m{}", i)), nullptr);
    // Everything arrives before the producer closes its connections: without
    // acknowledgements a request still in the relay when they close may be lost.
    auto count = cluster_->WaitForCount(topic, kMessages, 30s);
    ASSERT_TRUE(count) << ErrorText(count.error());
    ASSERT_EQ(w->Close(), nullptr);
    // Written once; and as the relay records a request before passing it on, it
    // has recorded every request that wrote them.
    EXPECT_EQ(cluster_->WaitForCount(topic, kMessages, 1s).value_or(-1), kMessages);
    std::set<std::int16_t> acks;
    for (const auto& r : (*relay)->TakeProduces()) acks.insert(r.Acks);
    EXPECT_EQ(acks, std::set<std::int16_t>{c.want});
    EXPECT_EQ(errors.All(), std::vector<std::string>{});
  }
  EXPECT_EQ((*relay)->Undecodable(), 0);
}

TEST_F(RdKafkaWriterTest, WithAcksAllARequestResentAfterAStalledBrokerRepeatsItsProducerIdAndSequence) {
  // librdkafka's mock broker appends a resent batch again, where a Kafka broker
  // recognises it by its producer id and sequence and keeps one copy: what the
  // test can check is that the producer sends the same batch under the same id.
  auto relay = startRelay();
  ASSERT_TRUE(relay) << ErrorText(relay.error());
  ASSERT_EQ(cluster_->CreateTopic("stalled", 1), nullptr);
  ProducerSettings s = settings();
  s.Brokers = (*relay)->Address();
  s.RequiredAcks = "all";
  s.Timeout = 1s;  // requests time out soon, and are sent again
  auto w = open(s);
  ASSERT_TRUE(w);
  ASSERT_EQ(write(*w, "stalled", "before"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return reports_.Messages(/*failed=*/false) == 1; }));
  (*relay)->TakeProduces();  // the request of "before"

  (*relay)->Stall(true);
  constexpr int kMessages = 50;
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(write(*w, "stalled", fmt::format("m{}", i)), nullptr);
  // The broker has the records but the producer hears nothing, gives up on the
  // connection and sends the request again on a new one.
  std::vector<testing::ProduceRequest> sent;
  auto resent = [&] {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (std::find(sent.begin() + i + 1, sent.end(), sent[i]) != sent.end()) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : (*relay)->TakeProduces()) sent.push_back(r);
    return resent();
  }));
  (*relay)->Stall(false);
  ASSERT_TRUE(WaitUntil([&] { return reports_.Messages(/*failed=*/false) == kMessages + 1; }));
  EXPECT_EQ(w->Close(), nullptr);
  EXPECT_EQ(reports_.Messages(/*failed=*/true), 0u);

  // Every request of the stall came from one idempotent producer.
  for (const auto& r : sent) {
    EXPECT_GE(r.ProducerId, 0);
    EXPECT_EQ(r.ProducerId, sent.front().ProducerId);
    EXPECT_GE(r.BaseSequence, 1);  // "before" had sequence 0
  }
}

// The values the topic holds, each once.
std::set<std::string> storedValues(kafkamock::Cluster& cluster, const std::string& topic) {
  std::set<std::string> out;
  auto records = cluster.ReadAll(topic, 10s);
  EXPECT_TRUE(records) << ErrorText(records.error());
  if (records) {
    for (const auto& r : *records) out.insert(r.Value);
  }
  return out;
}

TEST_F(RdKafkaWriterTest, AFatalErrorIsReportedOnceAndTheNextProducerWritesWhatTheFailedOneHeld) {
  ASSERT_EQ(cluster_->CreateTopic("t", 2), nullptr);
  StateLines state;
  ProducerSettings s = settings();
  s.StateLog = state.Function();
  auto w = open(s);
  ASSERT_TRUE(w);
  ASSERT_TRUE(WaitUntil([&] { return w->Connection().Ready; }));

  // A slow cluster: when the producer fails, messages are in flight and queued.
  ASSERT_EQ(cluster_->SetDelay(1s), nullptr);
  constexpr int kMessages = 2000;
  std::set<std::string> written;
  for (int i = 0; i < kMessages / 2; ++i) {
    written.insert(fmt::format("m{}", i));
    ASSERT_EQ(write(*w, "t", fmt::format("m{}", i)), nullptr);
  }
  ASSERT_EQ(TestFatalError(*w, "injected"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return w->Connection().Error.find("injected") != std::string::npos; }))
      << w->Connection().Error;
  EXPECT_FALSE(w->Connection().Ready);
  // Later messages wait for the next producer instead of being refused.
  std::thread later([&] {
    for (int i = kMessages / 2; i < kMessages; ++i) EXPECT_EQ(write(*w, "t", fmt::format("m{}", i), 60s), nullptr);
  });
  for (int i = kMessages / 2; i < kMessages; ++i) written.insert(fmt::format("m{}", i));
  ASSERT_EQ(cluster_->SetDelay(0ms), nullptr);
  later.join();

  ASSERT_TRUE(WaitUntil([&] { return reports_.Messages(/*failed=*/false) == kMessages; }))
      << reports_.Messages(false) << " sent, " << reports_.Messages(true) << " failed";
  EXPECT_EQ(reports_.Messages(/*failed=*/true), 0u);
  ASSERT_TRUE(WaitUntil([&] { return w->Connection().Ready; }));
  EXPECT_EQ(w->Close(), nullptr);
  EXPECT_EQ(storedValues(*cluster_, "t"), written);
  EXPECT_EQ(state.Count(StateLevel::Error, "kafka: producer failed: "), 1u) << state.All();
  EXPECT_EQ(state.Count(StateLevel::Info, "a new producer has taken over"), 1u) << state.All();
}

TEST_F(RdKafkaWriterTest, AClusterRefusingTheIdempotentProducer) {
  struct Case {
    const char* idempotence;
    std::size_t warnings;  // that the cluster refuses it
    std::size_t errors;    // that the producer failed
  };
  const Case cases[] = {
      // Writes without it at once and says so.
      {"auto", 1, 0},
      {"false", 0, 0},
      // Fails, is not ready, and writes once the cluster offers it.
      {"true", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.idempotence);
    const std::string topic = std::string("refused-") + c.idempotence;
    ASSERT_EQ(cluster_->CreateTopic(topic, 2), nullptr);
    ASSERT_EQ(cluster_->SetIdempotence(false), nullptr);
    Reports reports;
    StateLines state;
    ProducerSettings s = settings();
    s.Idempotence = c.idempotence;
    s.StateLog = state.Function();
    auto made = NewRdKafkaWriter(s, reports.Callback());
    ASSERT_TRUE(made) << ErrorText(made.error());
    auto& w = *made;

    constexpr int kMessages = 20;
    std::thread sender([&] {
      for (int i = 0; i < kMessages; ++i) EXPECT_EQ(write(*w, topic, fmt::format("m{}", i), 60s), nullptr);
    });
    if (c.errors > 0) {
      ASSERT_TRUE(WaitUntil([&] { return w->Connection().Error.find("producer failed") != std::string::npos; }));
      EXPECT_FALSE(w->Connection().Ready);
      EXPECT_EQ(reports.Messages(/*failed=*/false), 0u);
      ASSERT_EQ(cluster_->SetIdempotence(true), nullptr);
    }
    sender.join();
    ASSERT_TRUE(WaitUntil([&] { return reports.Messages(/*failed=*/false) == kMessages; })) << state.All();
    EXPECT_EQ(reports.Messages(/*failed=*/true), 0u);
    EXPECT_EQ(w->Close(), nullptr);
    EXPECT_EQ(storedValues(*cluster_, topic).size(), std::size_t{kMessages});
    EXPECT_EQ(state.Count(StateLevel::Warn, "refuses the idempotent producer"), c.warnings) << state.All();
    EXPECT_EQ(state.Count(StateLevel::Error, "producer failed"), c.errors) << state.All();
    ASSERT_EQ(cluster_->SetIdempotence(true), nullptr);
  }
}

TEST_F(RdKafkaWriterTest, WaitsForAProducerEndAtStopWaitingAndWhatNoProducerWroteIsReportedAtClose) {
  ASSERT_EQ(cluster_->SetIdempotence(false), nullptr);
  ProducerSettings s = settings();
  s.Idempotence = "true";
  s.Timeout = 1s;
  auto w = open(s);
  ASSERT_TRUE(w);
  ASSERT_TRUE(WaitUntil([&] { return w->Connection().Error.find("producer failed") != std::string::npos; }));
  std::atomic<int> refused{0};
  std::thread sender([&] {
    for (int i = 0; i < 10; ++i) {
      if (error err = write(*w, "t", fmt::format("m{}", i), 60s)) {
        EXPECT_NE(ErrorText(err).find("no producer can write"), std::string::npos) << ErrorText(err);
        refused.fetch_add(1);
      }
    }
  });
  w->StopWaiting();
  sender.join();
  (void)w->Close();
  // Each message was either refused to the sender or reported as failed.
  EXPECT_EQ(reports_.Messages(/*failed=*/false), 0u);
  EXPECT_EQ(refused.load() + static_cast<int>(reports_.Messages(/*failed=*/true)), 10);
}

TEST_F(RdKafkaWriterTest, NeverReadyWithoutABrokerUp) {
  auto w = open(settings());
  ASSERT_TRUE(w);
  ASSERT_TRUE(WaitUntil([&] { return w->Connection().Ready; }));
  ASSERT_EQ(cluster_->SetDown(true), nullptr);
  bool ready_without_broker = false;
  ASSERT_TRUE(WaitUntil([&] {
    const ConnectionState c = w->Connection();
    ready_without_broker = ready_without_broker || (c.Ready && c.BrokersUp == 0);
    return !c.Ready;
  }));
  EXPECT_FALSE(ready_without_broker);
  ASSERT_EQ(cluster_->SetDown(false), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return w->Connection().Ready; }));
  EXPECT_EQ(w->Close(), nullptr);
}

TEST_F(RdKafkaWriterTest, LogLinesGoToTheirLogWithoutThePassword) {
  // The mock brokers do not speak SASL, so the handshake fails and is logged.
  constexpr std::string_view kPassword = "Pa55-w0rd-xyz";
  Lines debug, errors;
  ProducerSettings s = settings();
  s.SecurityProtocol = "sasl_plaintext";
  s.Username = "bob";
  s.Password = std::string(kPassword);
  s.DebugLog = debug.Function();
  s.ErrorLog = errors.Function();
  s.Timeout = 1s;  // the message cannot be written; Close gives up soon
  auto w = open(s);
  ASSERT_TRUE(w);

  // Written while the producer was made, at debug level.
  EXPECT_TRUE(debug.Contains("initialized"));
  EXPECT_FALSE(errors.Contains("initialized"));
  ASSERT_EQ(write(*w, "t", "value"), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return errors.Contains("SASL"); }));
  w.reset();  // closes: after this no line can arrive any more

  for (Lines* l : {&debug, &errors}) {
    for (const auto& line : l->lines) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.rfind("kafka: ", 0), 0u) << line;
    }
  }
}

}  // namespace
}  // namespace quorvex::emitter
