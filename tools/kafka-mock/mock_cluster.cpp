/*
 * Runs librdkafka's mock cluster inside a producer handle and looks into its topics through one
 * consumer that is created when first needed. Control calls act on the mock cluster directly,
 * while offset and record lookups go through the consumer as ordinary Kafka requests to the
 * bootstrap address. These lookups share the consumer, so they hold its mutex for their whole
 * duration and run one at a time. Both begin by taking the watermarks of the topic's partitions;
 * waiting for a count repeats the offset lookup, and reading uses the marks as fixed bounds.
 */
#include "kafka-mock/mock_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/mutex.h"

namespace quorvex::kafkamock {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// Clamped at 0 because librdkafka takes a timeout of -1 as waiting without end. Fractions are cut
// off, so 0.9 ms left also gives 0.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A client handle with the given properties; its log output is dropped.
[[nodiscard]] std::expected<rd_kafka_t*, error> newHandle(rd_kafka_type_t type,
                                                          const std::map<std::string, std::string>& props) {
  char errstr[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const auto& [name, value] : props) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return std::unexpected(NewError(fmt::format("kafka-mock: {}: {}", name, errstr)));
    }
  }
  rd_kafka_conf_set_log_cb(conf, quiet);
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (!rk) {
    // rd_kafka_new takes over conf only when it succeeds; after a failure it must still be
    // destroyed here.
    rd_kafka_conf_destroy(conf);
    return std::unexpected(NewError(fmt::format("kafka-mock: {}", errstr)));
  }
  return rk;
}

}  // namespace

struct Cluster::Handles {
  rd_kafka_t* owner = nullptr;  // the client the mock cluster lives in
  rd_kafka_mock_cluster_t* mock = nullptr;

  platform::Mutex reader_mu;
  rd_kafka_t* reader GUARDED_BY(reader_mu) = nullptr;  // made on first use

  // Order matters: the reader closes while the brokers it talks to still run, and the mock cluster
  // goes before the owner handle it lives in. The null checks let a partly built Handles be
  // destroyed too.
  ~Handles() {
    if (reader) {
      rd_kafka_consumer_close(reader);
      rd_kafka_destroy(reader);
    }
    if (mock) rd_kafka_mock_cluster_destroy(mock);
    if (owner) rd_kafka_destroy(owner);
  }

  // After a failure reader stays null, so the next call tries again. The returned handle still
  // belongs to Handles.
  [[nodiscard]] std::expected<rd_kafka_t*, error> readerLocked(const std::string& bootstraps) REQUIRES(reader_mu) {
    if (reader) return reader;
    // ReadAll sets its start offsets itself, so nothing is committed for the group.
    auto rk = newHandle(RD_KAFKA_CONSUMER, {{"bootstrap.servers", bootstraps},
                                            {"group.id", "kafka-mock-reader"},
                                            {"enable.auto.commit", "false"},
                                            {"enable.partition.eof", "true"}});
    if (!rk) return rk;
    // Redirects the main event queue to the consumer queue, so rd_kafka_consumer_poll alone serves
    // both.
    rd_kafka_poll_set_consumer(*rk);
    reader = *rk;
    return reader;
  }

  // Gives one (low, high) pair per partition, with the partition number as index. High is one past
  // the last record: offsets 0 to 2 give (0, 3), and an empty partition has both equal. One
  // failing partition fails the whole call, and all requests share the deadline.
  [[nodiscard]] std::expected<std::vector<std::pair<std::int64_t, std::int64_t>>, error> watermarksLocked(
      const std::string& bootstraps, const std::string& topic, Clock::time_point deadline) REQUIRES(reader_mu) {
    auto rk = readerLocked(bootstraps);
    if (!rk) return std::unexpected(rk.error());
    rd_kafka_topic_t* rkt = rd_kafka_topic_new(*rk, topic.c_str(), nullptr);
    const rd_kafka_metadata_t* md = nullptr;
    // The 0 together with rkt limits the answer to this one topic.
    rd_kafka_resp_err_t err = rd_kafka_metadata(*rk, 0, rkt, &md, remainingMs(deadline));
    rd_kafka_topic_destroy(rkt);
    if (err) return std::unexpected(NewError(fmt::format("kafka-mock: metadata of {}: {}", topic, rd_kafka_err2str(err))));
    int partitions = 0;
    rd_kafka_resp_err_t topic_err = RD_KAFKA_RESP_ERR_NO_ERROR;
    if (md->topic_cnt == 1) {
      partitions = md->topics[0].partition_cnt;
      topic_err = md->topics[0].err;
    }
    // Count and error code were copied out above because md->topics is freed here.
    rd_kafka_metadata_destroy(md);
    if (topic_err || partitions == 0) {
      return std::unexpected(NewError(fmt::format("kafka-mock: topic {}: {}", topic, rd_kafka_err2str(topic_err))));
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> marks;
    for (int p = 0; p < partitions; ++p) {
      std::int64_t lo = 0, hi = 0;
      err = rd_kafka_query_watermark_offsets(*rk, topic.c_str(), p, &lo, &hi, remainingMs(deadline));
      if (err) {
        return std::unexpected(
            NewError(fmt::format("kafka-mock: offsets of {}[{}]: {}", topic, p, rd_kafka_err2str(err))));
      }
      marks.emplace_back(lo, hi);
    }
    return marks;
  }
};

std::expected<std::unique_ptr<Cluster>, error> Cluster::Start(int brokers) {
  auto owner = newHandle(RD_KAFKA_PRODUCER, {});
  if (!owner) return std::unexpected(owner.error());
  auto h = std::make_unique<Handles>();
  h->owner = *owner;
  h->mock = rd_kafka_mock_cluster_new(h->owner, brokers < 1 ? 1 : brokers);
  // Leaving here destroys h, which releases the owner handle with mock still null.
  if (!h->mock) return std::unexpected(NewError("kafka-mock: unable to start the mock cluster"));
  return std::unique_ptr<Cluster>(new Cluster(std::move(h)));
}

// bootstraps_ is read through h_, so h_ has to be initialised first, which the declaration order
// of the members decides.
Cluster::Cluster(std::unique_ptr<Handles> handles)
    : h_(std::move(handles)), bootstraps_(rd_kafka_mock_cluster_bootstraps(h_->mock)) {}

Cluster::~Cluster() = default;

error Cluster::CreateTopic(const std::string& topic, int partitions) {
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(h_->mock, topic.c_str(), partitions, 1);
  if (err) return NewError(fmt::format("kafka-mock: create topic {}: {}", topic, rd_kafka_err2str(err)));
  return nullptr;
}

error Cluster::SetDown(bool down) {
  // Broker id -1 addresses all brokers of the cluster at once.
  rd_kafka_resp_err_t err = down ? rd_kafka_mock_broker_set_down(h_->mock, -1) : rd_kafka_mock_broker_set_up(h_->mock, -1);
  if (err) return NewError(fmt::format("kafka-mock: {}", rd_kafka_err2str(err)));
  return nullptr;
}

error Cluster::SetDelay(std::chrono::milliseconds rtt) {
  rd_kafka_resp_err_t err = rd_kafka_mock_broker_set_rtt(h_->mock, -1, static_cast<int>(rtt.count()));
  if (err) return NewError(fmt::format("kafka-mock: {}", rd_kafka_err2str(err)));
  return nullptr;
}

error Cluster::SetIdempotence(bool offered) {
  // InitProducerId is request type 22. Versions 0 and 1 are what an idempotent
  // producer needs and what every mock broker implements.
  constexpr std::int16_t kInitProducerId = 22;
  // The two numbers are the lowest and highest version offered; -1 for both withdraws the request
  // type altogether.
  rd_kafka_resp_err_t err =
      rd_kafka_mock_set_apiversion(h_->mock, kInitProducerId, offered ? 0 : -1, offered ? 1 : -1);
  if (err) return NewError(fmt::format("kafka-mock: {}", rd_kafka_err2str(err)));
  return nullptr;
}

std::expected<std::vector<std::int64_t>, error> Cluster::EndOffsets(const std::string& topic,
                                                                    std::chrono::milliseconds timeout) {
  platform::MutexLock lock(h_->reader_mu);
  // The timeout starts once the lock is held, so waiting for another lookup doesn't use it up.
  auto marks = h_->watermarksLocked(bootstraps_, topic, Clock::now() + timeout);
  if (!marks) return std::unexpected(marks.error());
  std::vector<std::int64_t> ends;
  for (const auto& [lo, hi] : *marks) ends.push_back(hi);
  return ends;
}

// Polls until the end offsets add up to count: ends of 2, 0 and 1 make 3. End offsets don't fall
// when old records are trimmed, so those still count. The result may exceed count.
std::expected<std::int64_t, error> Cluster::WaitForCount(const std::string& topic, std::int64_t count,
                                                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::int64_t seen = 0;
  error last;
  for (;;) {
    // Even with 3 ms left an attempt gets 100 ms, so the call can run somewhat past its timeout.
    auto ends = EndOffsets(topic, std::max(std::chrono::milliseconds(remainingMs(deadline)), 100ms));
    if (ends) {
      seen = 0;
      for (std::int64_t e : *ends) seen += e;
      if (seen >= count) return seen;
    } else {
      // A failed lookup doesn't end the wait, since a later one may succeed; the error is kept for
      // the final message.
      last = ends.error();
    }
    // Checked after the attempt, so even a zero timeout gets one lookup.
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  return std::unexpected(NewError(fmt::format("kafka-mock: {} holds {} records, not {}{}{}", topic, seen, count,
                                              last ? ": " : "", ErrorText(last))));
}

std::expected<std::vector<Record>, error> Cluster::ReadAll(const std::string& topic,
                                                           std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  platform::MutexLock lock(h_->reader_mu);
  auto marks = h_->watermarksLocked(bootstraps_, topic, deadline);
  if (!marks) return std::unexpected(marks.error());
  rd_kafka_t* rk = h_->reader;

  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(static_cast<int>(marks->size()));
  std::size_t open = 0;
  for (std::size_t p = 0; p < marks->size(); ++p) {
    const auto [lo, hi] = (*marks)[p];
    // An empty partition would never deliver the record that closes it, and open would not reach
    // 0.
    if (hi <= lo) continue;
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), static_cast<std::int32_t>(p))->offset = lo;
    ++open;
  }
  // librdkafka copies the list, so it can be freed straight away.
  rd_kafka_assign(rk, parts);
  rd_kafka_topic_partition_list_destroy(parts);

  std::map<std::int32_t, std::vector<Record>> by_partition;
  error err;
  while (open > 0 && !err) {
    if (Clock::now() >= deadline) {
      err = NewError(fmt::format("kafka-mock: reading {} timed out", topic));
      break;
    }
    // The short poll lets the loop recheck the deadline while nothing arrives.
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (!m) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      const auto hi = (*marks)[m->partition].second;
      // Records produced after the marks were taken are left out, which keeps the read finite.
      if (m->offset < hi) {
        Record r;
        r.Topic = topic;
        r.Partition = m->partition;
        r.Offset = m->offset;
        if (m->key) r.Key = std::string(static_cast<const char*>(m->key), m->key_len);
        r.Value.assign(static_cast<const char*>(m->payload), m->len);
        by_partition[m->partition].push_back(std::move(r));
        // With hi = 3, offset 2 is the last one wanted and closes its partition.
        if (m->offset + 1 == hi) --open;
      }
    } else if (m->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      err = NewError(fmt::format("kafka-mock: reading {}: {}", topic, rd_kafka_message_errstr(m)));
    }
    rd_kafka_message_destroy(m);
  }
  // Runs after errors too: the reader is shared, and clearing the assignment stops it fetching
  // this topic before its next use.
  rd_kafka_assign(rk, nullptr);
  if (err) return std::unexpected(err);

  // The result is ordered by partition number, then by arrival within each partition, not by time
  // across partitions.
  std::vector<Record> records;
  for (auto& [p, rs] : by_partition) {
    for (auto& r : rs) records.push_back(std::move(r));
  }
  return records;
}

}  // namespace quorvex::kafkamock
