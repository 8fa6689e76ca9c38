// The whole pipeline with the real binary: records published on a local broker
// (ruvo-sim) come out of a local Kafka (librdkafka's mock cluster) as export
// records, across restarts of either side, broker faults and a SIGTERM.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "emitter/produce_relay.h"
#include "kafka-mock/mock_cluster.h"
#include "platform/error.h"
#include "ruvo-sim/broker.h"

namespace {

using namespace quorvex::itest;
using quorvex::kafkamock::Cluster;
using quorvex::ruvosim::Broker;

// The four subscription clients of a default configuration.
constexpr std::uint64_t kClients = 4;

std::string mRecord(int i, const std::string& name = "cpu|ST[host:a]") {
  return "M\t123.250\ta`b`c_42_d::e`0b8f54c6\t" + name + "\tn\t" + std::to_string(i);
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = Cluster::Start();
    ASSERT_TRUE(cluster) << quorvex::ErrorText(cluster.error());
    kafka_ = std::move(*cluster);
    ASSERT_EQ(kafka_->CreateTopic("kestrava", 4), nullptr);
    StartBroker(0);
  }

  void StartBroker(std::uint16_t port, quorvex::ruvosim::Options o = {}) {
    o.port = port;
    o.bind_delay = 10ms;
    auto broker = Broker::Start(o);
    ASSERT_TRUE(broker) << quorvex::ErrorText(broker.error());
    broker_ = std::move(*broker);
  }

  // Starts the service against both and waits until its clients are bound
  // (clients of them; none: does not wait).
  void StartService(std::vector<std::string> extra = {}, std::uint64_t clients = kClients) {
    const std::uint64_t binds = broker_->GetCounts().binds;
    admin_port_ = FreePort();
    std::vector<std::string> env = BaseEnv(admin_port_);
    const std::string& b = kafka_via_.empty() ? kafka_->Bootstraps() : kafka_via_;
    const std::string first = b.substr(0, b.find(','));
    SetEnv(env, "VANTOREL_SERVICE_QUORVEX_KAFKA_PORT=" + first.substr(first.rfind(':') + 1));
    SetEnv(env, "VANTOREL_SERVICE_QUORVEX_RUVO_HOST=127.0.0.1");
    SetEnv(env, "VANTOREL_SERVICE_QUORVEX_RUVO_PORT=" + std::to_string(broker_->Port()));
    // These tests count every record in Kafka, which the default acknowledgement
    // ("all") makes a guarantee: a record counts as sent once Kafka stored it.
    for (auto& e : extra) SetEnv(env, std::move(e));
    svc_ = std::make_unique<Child>(QUORVEX_BINARY, std::move(env));
    ASSERT_TRUE(svc_->WaitFor("server listening on")) << svc_->Output();
    if (clients > 0) {
      ASSERT_TRUE(WaitBound(binds + clients));
    }
  }

  // Waits until the broker has answered n bind requests.
  bool WaitBound(std::uint64_t n = kClients) {
    for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (broker_->GetCounts().binds >= n) return true;
    }
    ADD_FAILURE() << "the service's clients did not bind; binds=" << broker_->GetCounts().binds << "\n"
                  << svc_->Output();
    return false;
  }

  void Inject(const std::string& payload) { broker_->Inject("picker", "check.x", payload); }

  // The sum of the statistics whose names start with prefix and contain part, from
  // the service's /stats; nullopt when the document could not be read.
  std::optional<std::uint64_t> Stat(const std::string& prefix, const std::string& part = "") {
    return StatAt(admin_port_, prefix, part);
  }
  // The same from the service whose admin interface is on port.
  static std::optional<std::uint64_t> StatAt(int port, const std::string& prefix, const std::string& part = "") {
    const std::string stats = HttpRequest(port, "GET", "/stats");
    const auto body = stats.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    return SumStats(stats.substr(body + 4), prefix, part);
  }

  // The same from the stats file the service left behind.
  std::optional<std::uint64_t> FileStat(const std::string& prefix) {
    std::ifstream in(ScratchDir() + "/stats-" + std::to_string(admin_port_) + ".json");
    std::stringstream text;
    text << in.rdbuf();
    return SumStats(text.str(), prefix, "");
  }

  static std::optional<std::uint64_t> SumStats(const std::string& document, const std::string& prefix,
                                               const std::string& part) {
    auto doc = nlohmann::json::parse(document, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& [name, entry] : doc.items()) {
      if (name.starts_with(prefix) && name.find(part) != std::string::npos && entry["_value"].is_number_unsigned()) {
        sum += entry["_value"].get<std::uint64_t>();
      }
    }
    return sum;
  }

  // Waits until the service has handled n records (parsed them and handed them to
  // the producer).
  bool WaitHandled(std::uint64_t n) {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Stat("received|").value_or(0) >= n) return true;
    }
    ADD_FAILURE() << "the service did not handle " << n << " records\n" << svc_->Output();
    return false;
  }

  std::int64_t WaitForCount(const std::string& topic, std::int64_t n, std::chrono::seconds timeout = 30s) {
    auto got = kafka_->WaitForCount(topic, n, timeout);
    if (!got) {
      ADD_FAILURE() << topic << ": " << quorvex::ErrorText(got.error()) << "\n" << svc_->Output();
      return -1;
    }
    return *got;
  }

  // The topic's total once it has stayed the same for `quiet`: a record written
  // twice by a late retry shows up here, after WaitForCount has already returned.
  std::int64_t SettledCount(const std::string& topic, std::chrono::milliseconds quiet = 3s) {
    std::int64_t last = -1;
    for (int i = 0; i < 10; i++) {
      auto ends = kafka_->EndOffsets(topic, 5s);
      if (!ends) {
        ADD_FAILURE() << topic << ": " << quorvex::ErrorText(ends.error());
        return -1;
      }
      std::int64_t total = 0;
      for (std::int64_t e : *ends) total += e;
      if (total == last) return total;
      last = total;
      std::this_thread::sleep_for(quiet);
    }
    return last;
  }

  struct Readiness {
    int status = 0;
    nlohmann::json doc;  // discarded when the body was not JSON
  };
  // The service's GET /ready.
  Readiness Ready() {
    const std::string res = HttpRequest(admin_port_, "GET", "/ready");
    Readiness r;
    if (res.size() > 12) r.status = std::atoi(res.c_str() + 9);
    const auto body = res.find("\r\n\r\n");
    r.doc = nlohmann::json::parse(body == std::string::npos ? "" : res.substr(body + 4), nullptr, false);
    return r;
  }
  // The first readiness answer that satisfies pred; the last one (and a
  // failure) when none does within a generous limit.
  Readiness WaitReady(const std::function<bool(const Readiness&)>& pred) {
    Readiness r;
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      r = Ready();
      svc_->Output();  // reads what the service logged: every request adds a line
      const bool whole = r.doc.is_object() && r.doc.contains("ruvo") && r.doc["ruvo"].is_object() &&
                         r.doc.contains("kafka") && r.doc["kafka"].is_object();
      if (whole && pred(r)) return r;
    }
    ADD_FAILURE() << "readiness never came: last " << r.status << " " << r.doc.dump() << "\n" << svc_->Output();
    return r;
  }

  std::vector<quorvex::kafkamock::Record> Read(const std::string& topic) {
    auto records = kafka_->ReadAll(topic, 10s);
    if (!records) {
      ADD_FAILURE() << quorvex::ErrorText(records.error());
      return {};
    }
    return *records;
  }

  std::unique_ptr<Cluster> kafka_;
  std::string kafka_via_;  // another address of Kafka for the service, such as a relay's
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Child> svc_;
  int admin_port_ = 0;
};

TEST_F(Pipeline, RecordsReachTheirTopicsAsExactExportJsonWithoutKey) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  Inject(mRecord(1));
  Inject("B2\t1\t1700000000.5\ta`b`c_42_d::e`0b8f54c6\t-\t-\t-\t-\tEhAKA2NwdRBuGQAAAAAAAPg/");
  Inject(mRecord(2, "mem|MT{__kestrava:dev}"));
  Inject(mRecord(3, "disk|ST[__kestrava:metrics]|MT{__kestrava:metrics}"));
  Inject("H1\twhatever");            // accepted, nothing to export
  Inject("M\tnot\tenough fields");  // refused and counted, the others go on
  Inject(mRecord(4, "net|ST[host:<b>]"));
  Inject(mRecord(5, "x|MT{__kestrava:}"));  // an empty topic: refused by the producer, counted

  struct Want {
    std::string topic;
    std::vector<std::string> values;
  };
  const std::vector<Want> wants = {
      {"kestrava",
       {R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"cpu","stream_tags":[["host","a"]],"timestamp":"123.250","value":1})",
        R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"cpu","timestamp":"1700000000.5","value":1.5})",
        R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"net","stream_tags":[["host","\u003cb\u003e"]],"timestamp":"123.250","value":4})"}},
      {"kestrava_dev", {R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"mem","timestamp":"123.250","value":2})"}},
      {"metrics",
       {R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"disk","stream_tags":[["__kestrava","metrics"]],"timestamp":"123.250","value":3})"}},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.topic);
    EXPECT_EQ(WaitForCount(want.topic, static_cast<std::int64_t>(want.values.size())),
              static_cast<std::int64_t>(want.values.size()));
    std::vector<std::string> got;
    for (const auto& r : Read(want.topic)) {
      EXPECT_FALSE(r.Key.has_value()) << r.Value;
      got.push_back(r.Value);
    }
    // Partitions interleave; the set of values is what must match.
    std::sort(got.begin(), got.end());
    std::vector<std::string> sorted = want.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted);
  }

  ASSERT_TRUE(WaitHandled(6));  // the H1 record counts as received too; the bad one does not parse
  EXPECT_EQ(Stat("errors|", "operation:send"), 1u);
  EXPECT_EQ(Stat("dropped|", "operation:send"), 1u);
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_EQ(svc_->Count("kafka: message has no topic"), 1u) << svc_->Output();
  EXPECT_EQ(svc_->Count("[WARN ] quorvex: invalid metric data M record"), 1u) << svc_->Output();
}

TEST_F(Pipeline, KafkaDownAtStartAndGoingAwayLosesNothingQueued) {
  ASSERT_EQ(kafka_->SetDown(true), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  for (int i = 0; i < 500; i++) Inject(mRecord(i));
  std::this_thread::sleep_for(2s);  // the producer retries its connections meanwhile
  ASSERT_EQ(kafka_->SetDown(false), nullptr);
  EXPECT_EQ(WaitForCount("kestrava", 500), 500);

  ASSERT_EQ(kafka_->SetDown(true), nullptr);
  std::this_thread::sleep_for(500ms);
  for (int i = 500; i < 1000; i++) Inject(mRecord(i));
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(kafka_->SetDown(false), nullptr);
  EXPECT_EQ(WaitForCount("kestrava", 1000), 1000);
  EXPECT_EQ(SettledCount("kestrava"), 1000);  // and no more: nothing written twice
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
}

TEST_F(Pipeline, BrokerRestartIsFollowedByRebindingAndDelivery) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  for (int i = 0; i < 100; i++) Inject(mRecord(i));
  EXPECT_EQ(WaitForCount("kestrava", 100), 100);

  const std::uint16_t port = broker_->Port();
  broker_->Stop();
  broker_.reset();
  std::this_thread::sleep_for(500ms);
  ASSERT_NO_FATAL_FAILURE(StartBroker(port));
  ASSERT_TRUE(WaitBound());
  for (int i = 100; i < 200; i++) Inject(mRecord(i));
  EXPECT_EQ(WaitForCount("kestrava", 200), 200);
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
}

// Instances started with the same sender share one broker queue and its route.
// One of them stopping must leave the route in place for the others: every
// record after the stop reaches the remaining instance, and Kafka holds each
// record exactly once.
TEST_F(Pipeline, StoppingOneOfTwoInstancesOnAQueueLeavesTheOtherReceivingEverything) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<Child> first = std::move(svc_);
  const int first_port = admin_port_;
  ASSERT_NO_FATAL_FAILURE(StartService());

  // Both take a share. Which client the broker gives a burst to is up to its
  // threads, so inject in rounds until both have handled some.
  std::int64_t sent = 0;
  auto handled = [&](int port) { return StatAt(port, "received|").value_or(0); };
  while (sent < 10'000 && (handled(first_port) == 0 || handled(admin_port_) == 0)) {
    for (int i = 0; i < 100; i++) Inject(mRecord(static_cast<int>(sent++)));
    ASSERT_EQ(WaitForCount("kestrava", sent), sent);
  }
  ASSERT_GT(handled(first_port), 0u);
  ASSERT_GT(handled(admin_port_), 0u);

  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(), 0);
  // The broker has seen the first instance's connections close.
  for (auto until = Clock::now() + 20s; broker_->Sessions() > kClients && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(broker_->Sessions(), kClients);

  const std::uint64_t before = handled(admin_port_);
  constexpr int kAfter = 1000;
  for (int i = 0; i < kAfter; i++) Inject(mRecord(static_cast<int>(sent++)));
  EXPECT_EQ(WaitForCount("kestrava", sent), sent);
  ASSERT_TRUE(WaitHandled(before + kAfter));
  EXPECT_EQ(broker_->GetCounts().unrouted, 0u);
  EXPECT_EQ(WaitForCount("kestrava", sent), sent);  // and no more: nothing written twice
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
}

// With the default settings a record counts as sent only once Kafka has stored
// it: a Kafka that hangs under a steady flow with requests unread, dies with
// them and comes back on the same port holds every record counted as sent.
TEST_F(Pipeline, DefaultSettingsCountAsSentOnlyWhatAKafkaThatHungAndDiedStored) {
  const std::string& b = kafka_->Bootstraps();
  auto relay = quorvex::emitter::testing::ProduceRelay::Start(
      static_cast<std::uint16_t>(std::stoi(b.substr(b.rfind(':') + 1))));
  ASSERT_TRUE(relay) << quorvex::ErrorText(relay.error());
  kafka_via_ = (*relay)->Address();
  ASSERT_NO_FATAL_FAILURE(StartService());
  // About 5,000 records a second until told to stop.
  std::jthread feeder([this](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); i++) {
      Inject(mRecord(i));
      if (i % 50 == 49) std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(WaitHandled(2000));
  (*relay)->Freeze(true);  // hangs: requests stay unread
  std::this_thread::sleep_for(4s);
  (*relay)->SetDown(true);  // dies with them
  std::this_thread::sleep_for(3s);
  (*relay)->SetDown(false);  // back on the same port
  std::this_thread::sleep_for(2s);
  feeder.request_stop();
  feeder.join();
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);

  const auto received = FileStat("received|");
  const auto sent = FileStat("sent|");
  const auto dropped = FileStat("dropped|");
  ASSERT_TRUE(received && sent && dropped) << "no stats file\n" << svc_->Output();
  EXPECT_EQ(*sent + *dropped, *received);
  EXPECT_EQ(*dropped, 0u) << svc_->Output();
  std::set<std::string> stored;
  for (const auto& r : Read("kestrava")) stored.insert(r.Value);
  EXPECT_GE(stored.size(), *sent);
}

// A cluster without the idempotent producer (old brokers, Kafka-compatible
// services, a principal without the right): with "kafka/idempotence" "auto"
// (the default) the service writes without it, says so once, and delivers.
TEST_F(Pipeline, AClusterRefusingTheIdempotentProducerGetsEveryRecordWithOneWarning) {
  ASSERT_EQ(kafka_->SetIdempotence(false), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService());
  constexpr int kRecords = 200;
  for (int i = 0; i < kRecords; i++) Inject(mRecord(i));
  EXPECT_EQ(WaitForCount("kestrava", kRecords), kRecords);
  WaitReady([](const Readiness& r) { return r.status == 200; });
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_EQ(FileStat("sent|"), std::uint64_t{kRecords});
  EXPECT_EQ(svc_->Count("[WARN ] quorvex: kafka: the cluster refuses the idempotent producer"), 1u)
      << svc_->Output();
  EXPECT_EQ(svc_->Count("[ERROR]"), 0u) << svc_->Output();
}

// With "kafka/idempotence" "true" the same cluster is a fatal producer error:
// /ready says why, no more records are taken from the broker, none is lost, and
// once the cluster offers the idempotent producer everything is delivered. A
// stop meanwhile does not wait for Kafka, and counts what it could not write.
TEST_F(Pipeline, InsistingOnIdempotenceTakesNothingUntilTheClusterOffersIt) {
  ASSERT_EQ(kafka_->SetIdempotence(false), nullptr);
  ASSERT_NO_FATAL_FAILURE(StartService({"VANTOREL_SERVICE_QUORVEX_KAFKA_IDEMPOTENCE=true"}));
  auto failed = WaitReady([](const Readiness& r) {
    return r.doc["kafka"].value("error", "").find("producer failed") != std::string::npos;
  });
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.doc["kafka"]["ready"], false);

  constexpr int kRecords = 200;
  for (int i = 0; i < kRecords; i++) Inject(mRecord(i));
  // Each client takes at most the message its handler holds, and waits.
  ASSERT_TRUE(WaitHandled(1));
  std::this_thread::sleep_for(1s);
  EXPECT_LE(Stat("received|").value_or(0), kClients);

  ASSERT_EQ(kafka_->SetIdempotence(true), nullptr);
  EXPECT_EQ(WaitForCount("kestrava", kRecords), kRecords);
  WaitReady([](const Readiness& r) { return r.status == 200; });
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_EQ(FileStat("received|"), std::uint64_t{kRecords});
  EXPECT_EQ(FileStat("sent|"), std::uint64_t{kRecords});
  EXPECT_EQ(FileStat("dropped|"), 0u);
  EXPECT_EQ(svc_->Count("[ERROR] quorvex: kafka: producer failed: "), 1u) << svc_->Output();

  // Stopped while no producer can write.
  ASSERT_EQ(kafka_->SetIdempotence(false), nullptr);
  svc_.reset();
  broker_.reset();
  ASSERT_NO_FATAL_FAILURE(StartBroker(0));
  ASSERT_NO_FATAL_FAILURE(StartService({"VANTOREL_SERVICE_QUORVEX_KAFKA_IDEMPOTENCE=true"}));
  WaitReady([](const Readiness& r) {
    return r.doc["kafka"].value("error", "").find("producer failed") != std::string::npos;
  });
  for (int i = 0; i < 20; i++) Inject(mRecord(i));
  ASSERT_TRUE(WaitHandled(1));
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  const auto received = FileStat("received|");
  const auto dropped = FileStat("dropped|");
  ASSERT_TRUE(received && dropped) << svc_->Output();
  EXPECT_EQ(FileStat("sent|").value_or(0) + *dropped, *received) << svc_->Output();
}

// librdkafka reports the close of an idle connection as all brokers down; the
// service used to close idle connections after "kafka/timeout" and logged an
// ERROR each time. A short timeout makes that come soon.
TEST_F(Pipeline, AnIdleServiceWithKafkaHealthyLogsNoError) {
  ASSERT_NO_FATAL_FAILURE(StartService({"VANTOREL_SERVICE_QUORVEX_KAFKA_TIMEOUT=3s"}));
  Inject(mRecord(1));
  EXPECT_EQ(WaitForCount("kestrava", 1), 1);
  std::this_thread::sleep_for(15s);
  EXPECT_EQ(Ready().status, 200);
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_EQ(svc_->Count("[ERROR]"), 0u) << svc_->Output();
}

TEST_F(Pipeline, SigtermWritesWhatIsPendingBeforeExit) {
  // Batches would wait a minute for more records: only the flush on exit writes them.
  ASSERT_NO_FATAL_FAILURE(StartService({"VANTOREL_SERVICE_QUORVEX_KAFKA_BATCH_LINGER=60s"}));
  constexpr int kRecords = 300;
  for (int i = 0; i < kRecords; i++) Inject(mRecord(i));
  ASSERT_TRUE(WaitHandled(kRecords));
  auto before = kafka_->EndOffsets("kestrava", 5s);
  ASSERT_TRUE(before);
  EXPECT_EQ(std::accumulate(before->begin(), before->end(), std::int64_t{0}), 0);

  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_EQ(WaitForCount("kestrava", kRecords, 5s), kRecords);
}

TEST_F(Pipeline, SigtermUnderContinuousDeliveryLosesNothingTakenAndLeavesTheFinalCounts) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // About 20,000 records a second until the service has gone.
  std::jthread feeder([this](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested() && i < 1'000'000; i++) {
      Inject(mRecord(i));
      if (i % 200 == 199) std::this_thread::sleep_for(10ms);
    }
  });
  ASSERT_TRUE(WaitHandled(5000));
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  feeder.request_stop();
  feeder.join();

  const auto received = FileStat("received|");
  const auto sent = FileStat("sent|");
  const auto dropped = FileStat("dropped|");
  ASSERT_TRUE(received && sent && dropped) << "no stats file\n" << svc_->Output();
  EXPECT_GE(*received, 5000u);
  EXPECT_EQ(*sent, *received);
  EXPECT_EQ(*dropped, 0u);
  EXPECT_EQ(SettledCount("kestrava", 1s), static_cast<std::int64_t>(*sent));
  EXPECT_EQ(svc_->Count("final counts: received " + std::to_string(*received) + ", sent " + std::to_string(*sent) +
                        ", dropped 0"),
            1u)
      << svc_->Output();
  EXPECT_EQ(svc_->Count("emitter not initialized"), 0u);
}

// The broker's own count of what it wrote to the service's data connections is
// the reference: a stop under a steady flow hands all of it to Kafka. Messages
// written but still unread in the socket when the stop began were once lost
// with the closed connection, counted nowhere.
TEST_F(Pipeline, SigtermUnderASteadyFlowDeliversEverythingTheBrokerWrote) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // As fast as the service takes them, with a backlog at the broker: the data
  // connections always carry messages the service has not read yet.
  std::jthread feeder([this](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested() && i < 2'000'000; i++) {
      while (broker_->Queued() > 20'000 && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
      Inject(mRecord(i));
    }
  });
  ASSERT_TRUE(WaitHandled(5000));
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0) << svc_->Output();
  feeder.request_stop();
  feeder.join();
  // The service has gone, and with it every data connection: the count is final.
  for (auto until = Clock::now() + 20s;
       (broker_->Sessions() > 0 || broker_->Delivering() > 0) && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(broker_->Delivering(), 0u);
  const std::uint64_t written = broker_->GetCounts().delivered;

  const auto received = FileStat("received|");
  const auto sent = FileStat("sent|");
  ASSERT_TRUE(received && sent) << "no stats file\n" << svc_->Output();
  EXPECT_GE(written, 5000u);
  EXPECT_EQ(*received, written);
  EXPECT_EQ(*sent, written);
  EXPECT_EQ(SettledCount("kestrava", 1s), static_cast<std::int64_t>(written));
  EXPECT_EQ(svc_->Count("error received from ruvo"), 0u) << svc_->Output();
}

TEST_F(Pipeline, SigtermWithKafkaDownDropsWhatCannotBeWrittenAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(StartService({"VANTOREL_SERVICE_QUORVEX_KAFKA_TIMEOUT=1s"}));
  ASSERT_EQ(kafka_->SetDown(true), nullptr);
  for (int i = 0; i < 50; i++) Inject(mRecord(i));
  ASSERT_TRUE(WaitHandled(50));
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_GE(svc_->Count("unable to send metric data"), 1u) << svc_->Output();
  EXPECT_GE(svc_->Count("not written within 1s and were dropped"), 1u) << svc_->Output();
}

TEST_F(Pipeline, PasswordsNeverReachTheLogEvenWithProducerDebugOutput) {
  ASSERT_NO_FATAL_FAILURE(StartService({
      "VANTOREL_SERVICE_QUORVEX_LOG_LEVEL=debug",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_LOG_DEBUG=true",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=sasl_plaintext",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_USERNAME=exporter",
      "VANTOREL_SERVICE_QUORVEX_KAFKA_PASSWORD=kafka-Secret-7731",
      "VANTOREL_SERVICE_QUORVEX_RUVO_PASSWORD=ruvo-Secret-4410",
  }));
  for (int i = 0; i < 10; i++) Inject(mRecord(i));
  std::this_thread::sleep_for(2s);  // the producer connects and fails its SASL handshake
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  const std::string& out = svc_->Output();
  EXPECT_NE(out.find("kafka: "), std::string::npos) << "no producer debug output";
  EXPECT_EQ(out.find("Secret-7731"), std::string::npos);
  EXPECT_EQ(out.find("Secret-4410"), std::string::npos);
}

// The resident memory of a process, from /proc.
std::size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// One subscription client: no other client takes over what a broken one misses.
const std::string kOneClient = "VANTOREL_SERVICE_QUORVEX_RUVO_WORKERS=1";

TEST_F(Pipeline, BadDataFrameIsFollowedByANewDataConnectionAndEveryRecord) {
  struct Case {
    quorvex::ruvosim::BadFrame frame;
    std::string logged;
  } cases[] = {
      {quorvex::ruvosim::BadFrame::LongName, "requested buffer overrun"},
      {quorvex::ruvosim::BadFrame::HugeBlock,
       "delivered message of 4294967280 bytes refused: longer than the limit of 16777216 bytes; data connection "
       "closed"},
  };
  constexpr int kRecords = 300;
  int total = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.logged);
    // The broker breaks the data stream after 100 deliveries; the rest wait for
    // the client's next data connection.
    quorvex::ruvosim::Options o;
    o.bad_data_after = 100;
    o.bad_data_frame = tc.frame;
    broker_.reset();
    ASSERT_NO_FATAL_FAILURE(StartBroker(0, o));
    ASSERT_NO_FATAL_FAILURE(StartService({kOneClient}, 1));
    for (int i = 0; i < kRecords; i++) Inject(mRecord(i));
    total += kRecords;
    EXPECT_EQ(WaitForCount("kestrava", total), total);
    EXPECT_EQ(broker_->GetCounts().logins, 1u);  // the same login opened the new data connection
    svc_->Signal(SIGTERM);
    EXPECT_EQ(svc_->Wait(), 0);
    EXPECT_EQ(svc_->Count(tc.logged), 1u) << svc_->Output();
  }
}

TEST_F(Pipeline, OversizedRecordIsRefusedAndLoggedOnceWithoutGrowingMemory) {
  ASSERT_NO_FATAL_FAILURE(StartService({kOneClient, "VANTOREL_SERVICE_QUORVEX_RUVO_MAX_MESSAGE_BYTES=1048576"}, 1));
  Inject(mRecord(1));
  ASSERT_EQ(WaitForCount("kestrava", 1), 1);
  const std::size_t before = ResidentBytes(svc_->Pid());
  constexpr std::size_t kBig = 48u << 20;
  Inject(std::string(kBig, 'x'));
  Inject(mRecord(2));  // on the same connection, after the refused one
  EXPECT_EQ(WaitForCount("kestrava", 2), 2);
  const std::size_t after = ResidentBytes(svc_->Pid());
  EXPECT_LT(after, before + kBig / 2) << "before " << before << ", after " << after;
  ASSERT_TRUE(WaitHandled(3));                          // the refused one counts as received...
  EXPECT_EQ(Stat("dropped|", "operation:parse"), 1u);  // ...and dropped
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_EQ(svc_->Count("delivered message of 50331648 bytes refused: longer than the limit of 1048576 bytes"), 1u)
      << svc_->Output();
  EXPECT_EQ(svc_->Output().find("xxxxxxxxxxxxxxxx"), std::string::npos);  // the payload never reaches the log
  EXPECT_EQ(broker_->GetCounts().logins, 1u) << svc_->Output();
}

TEST_F(Pipeline, BrokerAnsweringBindsWronglyGetsAFewLoginsPerSecond) {
  quorvex::ruvosim::Options o;
  o.wrong_bind_reply = true;
  broker_.reset();
  ASSERT_NO_FATAL_FAILURE(StartBroker(0, o));
  ASSERT_NO_FATAL_FAILURE(StartService({}, 0));
  for (auto until = Clock::now() + 20s; Clock::now() < until && broker_->GetCounts().logins < kClients;) {
    std::this_thread::sleep_for(20ms);
  }
  const std::uint64_t before = broker_->GetCounts().logins;
  std::this_thread::sleep_for(4s);
  const std::uint64_t during = broker_->GetCounts().logins - before;
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  // Each client sleeps the jittered back-off (about 2 s on average, half of the
  // draws none) before every login: some 20 logins in all; without it, thousands.
  EXPECT_LE(during, 3 * kClients * 4) << svc_->Output();
  EXPECT_GE(svc_->Count("protocol violation (exp unbind)"), 1u) << svc_->Output();
}

TEST_F(Pipeline, RefusedLoginIsLoggedWithTheBrokersReason) {
  broker_->SetRefuseLogins("invalid queue type: bogus");
  ASSERT_NO_FATAL_FAILURE(StartService({kOneClient}, 0));
  ASSERT_TRUE(svc_->WaitFor("invalid queue type: bogus")) << svc_->Output();
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  const std::string& out = svc_->Output();
  const auto at = out.find("invalid queue type: bogus");
  const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
  EXPECT_NE(line.find("unable to authenticate with ruvo"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("message":"auth:proto_error")"), std::string::npos) << line;
}

TEST_F(Pipeline, AHealthyRunLogsNoErrorWhateverTheRequiredAcks) {
  std::int64_t written = 0;
  for (const char* acks : {"0", "1", "all"}) {
    SCOPED_TRACE(acks);
    broker_.reset();  // a fresh broker counts only this service's binds
    ASSERT_NO_FATAL_FAILURE(StartBroker(0));
    ASSERT_NO_FATAL_FAILURE(StartService({std::string("VANTOREL_SERVICE_QUORVEX_KAFKA_REQUIRED_ACKS=") + acks}));
    for (int i = 0; i < 10; i++) Inject(mRecord(i));
    written += 10;
    EXPECT_EQ(WaitForCount("kestrava", written), written);
    svc_->Signal(SIGTERM);
    EXPECT_EQ(svc_->Wait(), 0);
    EXPECT_EQ(svc_->Count("[ERROR]"), 0u) << svc_->Output();
    svc_.reset();
  }
}

TEST_F(Pipeline, MissingKafkaCredentialsAreReportedInReadableWords) {
  // The configured transport, and no user name or password (both empty by default).
  ASSERT_NO_FATAL_FAILURE(StartService({"VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=sasl_ssl"}));
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
  EXPECT_EQ(svc_->Count("kafka: unable to create producer: sasl.username and sasl.password must be set"), 1u)
      << svc_->Output();
}

// GET /ready follows both sides while the service runs: ready once bound and
// connected, 503 naming Kafka while Kafka is down and ready again when it is
// back, 503 naming the broker once the broker is gone.
TEST_F(Pipeline, ReadinessFollowsKafkaAndTheBroker) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  auto ready = WaitReady([](const Readiness& r) { return r.status == 200; });
  EXPECT_EQ(ready.doc["ready"], true);
  EXPECT_EQ(ready.doc["ruvo"]["bound"], kClients);
  EXPECT_GE(ready.doc["kafka"]["brokers_up"], 1);

  ASSERT_EQ(kafka_->SetDown(true), nullptr);
  auto down = WaitReady([](const Readiness& r) { return r.status == 503; });
  EXPECT_EQ(down.doc["kafka"]["ready"], false);
  EXPECT_EQ(down.doc["kafka"]["brokers_up"], 0);
  EXPECT_TRUE(down.doc["kafka"]["error"].get<std::string>().starts_with("_TRANSPORT: ")) << down.doc.dump();
  EXPECT_EQ(down.doc["ruvo"]["ready"], true);

  ASSERT_EQ(kafka_->SetDown(false), nullptr);
  WaitReady([](const Readiness& r) { return r.status == 200; });

  broker_->Stop();
  auto gone = WaitReady([](const Readiness& r) { return r.status == 503 && r.doc["ruvo"]["bound"] == 0; });
  EXPECT_EQ(gone.doc["ruvo"]["ready"], false);
  EXPECT_FALSE(gone.doc["ruvo"].value("error", "").empty()) << gone.doc.dump();
  EXPECT_EQ(gone.doc["kafka"]["ready"], true);
  svc_->Signal(SIGTERM);
  EXPECT_EQ(svc_->Wait(), 0);
}

TEST_F(Pipeline, ReadinessNamesAKafkaTlsOrAuthenticationFailure) {
  // The mock cluster speaks plaintext only, without SASL.
  const std::string password = "VANTOREL_SERVICE_QUORVEX_KAFKA_PASSWORD=kafka-s3cret";
  struct Case {
    std::vector<std::string> env;
    const char* error;
  } cases[] = {
      {{"VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=ssl"}, "SSL handshake failed"},
      {{"VANTOREL_SERVICE_QUORVEX_KAFKA_SECURITY_PROTOCOL=sasl_plaintext", "VANTOREL_SERVICE_QUORVEX_KAFKA_USERNAME=q",
        password},
       "_AUTHENTICATION: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_NO_FATAL_FAILURE(StartService(c.env));
    auto r = WaitReady([&](const Readiness& r) {
      return r.doc["kafka"].value("error", "").find(c.error) != std::string::npos;
    });
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.doc["kafka"]["ready"], false);
    EXPECT_EQ(r.doc["ruvo"]["ready"], true);
    EXPECT_EQ(r.doc.dump().find("kafka-s3cret"), std::string::npos);
    svc_->Signal(SIGTERM);
    EXPECT_EQ(svc_->Wait(), 0);
    svc_.reset();
  }
}

}  // namespace
