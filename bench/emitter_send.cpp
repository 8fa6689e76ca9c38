// Throughput of the Kafka output into a local mock cluster. One round writes
// kMessages export records and ends with a flush (Close), so the figure is what
// reached the cluster, not what was queued. Producer set-up and connection happen
// before the clock runs, and one untimed round warms the heap first (the first
// round's page faults would otherwise dominate). "cpu_us/msg" is the process's
// CPU time per message (the mock brokers included, the same for both); on a busy
// machine it compares better than the rate, which depends on the CPU share a run
// happens to get.
//
//   BM_EmitterSendMetric/T/Q  SendMetric from T threads (the pipeline has 4
//                             subscription clients), local queue Q (0: the
//                             emitter's own choice): JSON encoding, least-bytes
//                             partitions, the producing thread and telemetry included.
//   BM_RawProduce/1/Q         the reference: a bare librdkafka producer with the
//                             same properties producing the same JSON text from
//                             one thread with librdkafka's own partitioner, as kcat
//                             does.
//
// BENCH_PARTITIONS sets the topic's partition count (default 8), BENCH_MESSAGES
// the messages per round (default 200000; the CTest smoke run uses fewer).
#include <benchmark/benchmark.h>
#include <librdkafka/rdkafka.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "emitter/kafka_emitter.h"
#include "emitter/producer_settings.h"
#include "emitter/rdkafka_writer.h"
#include "kafka-mock/mock_cluster.h"
#include "stats/telemetry.h"

namespace {

using namespace std::chrono_literals;
namespace emitter = quorvex::emitter;
using Clock = std::chrono::steady_clock;

const int kMessages = [] {
  const char* n = std::getenv("BENCH_MESSAGES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 200000;
}();
constexpr const char* kTopic = "bench";

quorvex::kafkamock::Cluster& cluster() {
  static auto c = [] {
    auto started = quorvex::kafkamock::Cluster::Start(1);
    if (!started) {
      std::fprintf(stderr, "%s\n", quorvex::ErrorText(started.error()).c_str());
      std::abort();
    }
    const char* partitions = std::getenv("BENCH_PARTITIONS");
    if (quorvex::error err = (*started)->CreateTopic(kTopic, partitions ? std::atoi(partitions) : 8)) {
      std::fprintf(stderr, "%s\n", quorvex::ErrorText(err).c_str());
      std::abort();
    }
    return std::move(*started);
  }();
  return *c;
}

// A record of the usual size (about 170 bytes of JSON).
quorvex::serializer::MetricData record() {
  quorvex::serializer::MetricData d;
  d.Topic = kTopic;
  d.AccountID = 123456;
  d.CheckUUID = "5f3c1a2e-8b4d-4e6f-9a1b-2c3d4e5f6a7b";
  d.MetricName = "cpu`user";
  d.StreamTags = {{"host", "web-01"}, {"role", "frontend"}};
  d.Timestamp = "1700000000.123";
  d.Value = 42.125;
  return d;
}

emitter::ProducerSettings settings(std::int64_t queue) {
  const std::string& boot = cluster().Bootstraps();
  quorvex::config::ResetForTesting();
  quorvex::config::Set("vantorel/service/quorvex/stats/file", "");
  quorvex::config::Set("vantorel/service/quorvex/kafka/addr", boot.substr(0, boot.rfind(':')));
  quorvex::config::Set("vantorel/service/quorvex/kafka/port", boot.substr(boot.rfind(':') + 1));
  quorvex::config::Set("vantorel/service/quorvex/kafka/security_protocol", "plaintext");
  emitter::ProducerSettings s = emitter::ReadProducerSettings();
  s.QueueMessages = queue;
  return s;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Round {
  double seconds = 0;
  double cpu = 0;
  bool ok = true;
};

// Runs fn (which writes and flushes) on the clock.
template <class Fn>
Round timed(Fn fn) {
  const auto t0 = Clock::now();
  const double c0 = cpuSeconds();
  Round r;
  r.ok = fn();
  r.cpu = cpuSeconds() - c0;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

void report(benchmark::State& state, double cpu) {
  const auto messages = static_cast<double>(state.iterations()) * kMessages;
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["cpu_us/msg"] = cpu * 1e6 / messages;
}

Round emitterRound(const emitter::ProducerSettings& s, const std::shared_ptr<quorvex::stats::Telemetry>& tel,
                   int threads) {
  const auto rec = record();
  const std::string sent = tel->Metric(quorvex::platform::Background(), "sent", "message", "send", "operations");
  auto sentCount = [&] {
    auto v = tel->Stats().Get(sent);
    return v ? std::get<std::uint64_t>(*v) : 0;
  };
  auto e = std::make_shared<emitter::KafkaEmitter>(nullptr, tel, [&](emitter::Completion done) {
    return emitter::NewRdKafkaWriter(s, std::move(done), {kTopic});
  });
  const auto before = sentCount();
  e->SendMetric(quorvex::platform::Background(), rec);
  while (sentCount() == before) std::this_thread::sleep_for(1ms);  // connected, topic known

  return timed([&] {
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < kMessages / threads; ++i) e->SendMetric(quorvex::platform::Background(), rec);
      });
    }
    for (auto& t : senders) t.join();
    return e->Close() == nullptr;
  });
}

void BM_EmitterSendMetric(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto s = settings(state.range(1));
  auto tel = quorvex::stats::NewTelemetry(nullptr, nullptr);
  if (!tel) return state.SkipWithError("no telemetry");
  emitterRound(s, *tel, threads);  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    Round r = emitterRound(s, *tel, threads);
    if (!r.ok) return state.SkipWithError("close failed");
    state.SetIterationTime(r.seconds);
    cpu += r.cpu;
  }
  report(state, cpu);
}
BENCHMARK(BM_EmitterSendMetric)
    ->Args({1, 0})->Args({4, 0})->Args({4, 100000})
    ->Unit(benchmark::kMillisecond)->UseManualTime();

Round rawRound(const emitter::ProducerSettings& s, const std::string& value) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const emitter::ProducerConfig config = emitter::ProducerProperties(s);
  for (const auto& p : config.Properties) {
    // The writer waits out the linger itself; a bare producer has librdkafka do it.
    const std::string value = p.Name == "linger.ms"
                                  ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       config.Limits.Linger).count())
                                  : p.Value;
    rd_kafka_conf_set(conf, p.Name.c_str(), value.c_str(), errstr, sizeof errstr);
  }
  std::atomic<std::uint64_t> delivered{0};
  rd_kafka_conf_set_opaque(conf, &delivered);
  rd_kafka_conf_set_dr_msg_cb(conf, [](rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    if (!m->err) static_cast<std::atomic<std::uint64_t>*>(opaque)->fetch_add(1);
  });
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return Round{.ok = false};
  }
  auto produce = [&] {
    return rd_kafka_producev(rk, RD_KAFKA_V_TOPIC(kTopic), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
                             RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()), RD_KAFKA_V_END);
  };
  produce();
  while (delivered.load() == 0) rd_kafka_poll(rk, 1);  // connected, topic known

  Round r = timed([&] {
    for (int i = 0; i < kMessages; ++i) {
      while (produce() == RD_KAFKA_RESP_ERR__QUEUE_FULL) rd_kafka_poll(rk, 1);
      rd_kafka_poll(rk, 0);
    }
    return rd_kafka_flush(rk, 60000) == RD_KAFKA_RESP_ERR_NO_ERROR;
  });
  rd_kafka_destroy(rk);
  return r;
}

void BM_RawProduce(benchmark::State& state) {
  const auto s = settings(state.range(1));
  const std::string value = record().String();
  rawRound(s, value);  // warm-up
  double cpu = 0;
  for (auto _ : state) {
    Round r = rawRound(s, value);
    if (!r.ok) return state.SkipWithError("producer failed");
    state.SetIterationTime(r.seconds);
    cpu += r.cpu;
  }
  report(state, cpu);
}
BENCHMARK(BM_RawProduce)->Args({1, 0})->Args({1, 100000})->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
