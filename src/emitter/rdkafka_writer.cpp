#include "emitter/rdkafka_writer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "emitter/least_bytes.h"
#include "emitter/log_filter.h"
#include "errors/errors.h"
#include "platform/duration.h"
#include "platform/string_map.h"
#include "platform/thread.h"

namespace quorvex::emitter {
namespace {

using namespace std::chrono_literals;

// How long a producer waiting for room sleeps at most before trying again; the
// delivery thread normally wakes it sooner.
constexpr auto kRoomRetry = 10ms;
// After a purge the reports of the purged messages are already queued; this only
// bounds the wait for the delivery thread to hand them over.
constexpr int kPurgeReportMs = 5000;
// The delivery thread's longest sleep; Close wakes it at once.
constexpr int kEventPollMs = 1000;
// Topics a writer keeps a handle for; messages to further topics go by name.
// Topic names come from the records, so the handles must be bounded.
constexpr std::size_t kMaxTopicHandles = 4096;

std::atomic<std::uint64_t> next_writer_id{1};

// What librdkafka's C callbacks reach through their opaque pointers. Lives until
// rd_kafka_destroy has returned.
struct Callbacks {
  LogFunction debug;
  LogFunction error;
  std::string secret;
  LeastBytes balancer;

  void log(int level, std::string_view facility, std::string_view text) const {
    const LogFunction& out = RouteOf(level) == LogRoute::Error ? error : debug;
    if (out) out(Redact(fmt::format("kafka: {}: {}", facility, text), secret));
  }
};

// No exception may cross into librdkafka's threads: a failing logger loses the line.
void logTrampoline(const rd_kafka_t* rk, int level, const char* facility, const char* text) noexcept {
  try {
    if (const auto* cb = static_cast<const Callbacks*>(rd_kafka_opaque(rk))) {
      cb->log(level, facility ? facility : "", text ? text : "");
    }
  } catch (...) {
  }
}

// The message's value length travels in its opaque pointer: librdkafka hands the
// partitioner only the key.
std::int32_t partitionTrampoline(const rd_kafka_topic_t* rkt, const void* /*key*/, size_t key_len,
                                 std::int32_t partitions, void* topic_opaque, void* msg_opaque) noexcept {
  try {
    auto* cb = static_cast<Callbacks*>(topic_opaque);
    const auto value_len = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(msg_opaque));
    return cb->balancer.Choose(rd_kafka_topic_name(rkt), partitions, key_len + value_len);
  } catch (...) {
    return 0;
  }
}

int milliseconds(platform::Duration d) {
  return static_cast<int>(std::clamp<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(),
                                                   0, std::numeric_limits<int>::max()));
}

class RdKafkaWriter final : public KafkaWriter {
 public:
  RdKafkaWriter(platform::Duration timeout, Completion completion, std::unique_ptr<Callbacks> callbacks)
      : timeout_(timeout > platform::Duration::zero() ? timeout : platform::Duration(10s)),
        completion_(std::move(completion)),
        callbacks_(std::move(callbacks)) {}

  // The owner closes first and hears the error then; a message dropped here still
  // reaches completion_ through its delivery report.
  ~RdKafkaWriter() override { (void)Close(); }

  // Takes over rk (and its event queue) and starts the delivery thread.
  [[nodiscard]] error Start(rd_kafka_t* rk, const std::vector<std::string>& warm_topics) {
    rk_ = rk;
    events_ = rd_kafka_queue_get_main(rk_);
    // Their metadata is asked for now, so their first records do not wait.
    for (const auto& topic : warm_topics) {
      if (!topic.empty()) (void)topicHandle(topic);
    }
    auto t = platform::StartThread("the kafka delivery reports", [this] { deliveryLoop(); });
    if (!t) return t.error();
    delivery_ = std::move(*t);
    return nullptr;
  }

  [[nodiscard]] error WriteMessages(const platform::Ctx& ctx, std::span<const Message> messages) override {
    calls_.fetch_add(1);
    error result;
    if (closed_.load()) {
      result = errors::New(errors::ErrServer, "kafka: writer closed");
    } else {
      for (const Message& m : messages) {
        if (m.Topic.empty()) {
          result = errors::New(errors::ErrServer, "kafka: message has no topic");
          break;
        }
        if ((result = produce(ctx, m))) break;
      }
    }
    if (calls_.fetch_sub(1) == 1 && closed_.load()) {
      std::lock_guard lock(calls_mu_);
      calls_cv_.notify_all();
    }
    return result;
  }

  [[nodiscard]] error Close() override {
    if (closing_.exchange(true)) return nullptr;
    closed_.store(true);
    {
      std::unique_lock lock(calls_mu_);
      calls_cv_.wait(lock, [&] { return calls_.load() == 0; });
    }
    if (!rk_) return nullptr;

    error result;
    // The delivery thread keeps serving reports while flush waits for them.
    if (rd_kafka_flush(rk_, milliseconds(timeout_)) != RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      rd_kafka_flush(rk_, kPurgeReportMs);
      result = errors::New(errors::ErrServer,
                           fmt::format("kafka: {} messages were not written within {} and were dropped",
                                       purged_.load(), platform::FormatDuration(timeout_)));
    }

    stop_.store(true);
    rd_kafka_queue_yield(events_);
    if (delivery_.joinable()) delivery_.join();
    while (rd_kafka_event_t* ev = rd_kafka_queue_poll(events_, 0)) handle(ev);

    {
      std::lock_guard lock(topics_mu_);
      for (auto& [name, rkt] : topics_) rd_kafka_topic_destroy(rkt);
      topics_.clear();
    }
    rd_kafka_queue_destroy(events_);
    rd_kafka_destroy(rk_);
    rk_ = nullptr;
    {
      std::lock_guard lock(conn_mu_);
      conn_ = {.Ready = false, .BrokersUp = 0, .Error = "kafka: writer closed"};
    }
    return result;
  }

  ConnectionState Connection() const override {
    std::lock_guard lock(conn_mu_);
    return conn_;
  }

 private:
  struct Batch {
    const rd_kafka_topic_t* rkt = nullptr;
    std::int32_t partition = 0;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::vector<Message> messages;
  };

  // A topic handle for one message: the writer's own, made on first use and kept
  // until Close, or past kMaxTopicHandles topics one made for this message alone.
  // A message produced by topic name makes librdkafka find the topic under its
  // process-wide write lock; by a kept handle it does not. Each thread remembers
  // the last topic it used, so a message takes no lock here either. Null when
  // librdkafka refuses the topic.
  struct TopicRef {
    rd_kafka_topic_t* rkt = nullptr;
    bool own = false;  // made for this message: destroyed with the reference
    TopicRef() = default;
    TopicRef(rd_kafka_topic_t* t, bool o) : rkt(t), own(o) {}
    TopicRef(const TopicRef&) = delete;
    TopicRef& operator=(const TopicRef&) = delete;
    ~TopicRef() {
      if (own && rkt) rd_kafka_topic_destroy(rkt);
    }
  };

  TopicRef topicHandle(std::string_view name) {
    struct Last {
      std::uint64_t writer = 0;
      std::string name;
      rd_kafka_topic_t* rkt = nullptr;
    };
    thread_local Last last;
    if (last.writer == id_ && last.name == name) return {last.rkt, false};
    const std::string topic(name);  // librdkafka wants the name NUL-terminated
    {
      std::lock_guard lock(topics_mu_);
      auto it = topics_.find(name);
      if (it == topics_.end() && topics_.size() < kMaxTopicHandles) {
        if (rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk_, topic.c_str(), nullptr)) {
          it = topics_.emplace(topic, rkt).first;
        }
      }
      if (it != topics_.end()) {
        last = {id_, topic, it->second};
        return {it->second, false};
      }
    }
    return {rd_kafka_topic_new(rk_, topic.c_str(), nullptr), true};
  }

  [[nodiscard]] error produce(const platform::Ctx& ctx, const Message& m) {
    std::optional<platform::Clock::time_point> give_up;  // set when the queue is first found full
    auto refused = [&](rd_kafka_resp_err_t err) {
      return errors::New(errors::ErrServer, fmt::format("kafka: unable to queue a message for topic \"{}\": {}",
                                                        m.Topic, rd_kafka_err2str(err)));
    };
    const TopicRef topic = topicHandle(m.Topic);
    if (!topic.rkt) {
      const rd_kafka_resp_err_t why = rd_kafka_last_error();
      return refused(why != RD_KAFKA_RESP_ERR_NO_ERROR ? why : RD_KAFKA_RESP_ERR__INVALID_ARG);
    }
    for (;;) {
      const rd_kafka_resp_err_t err = rd_kafka_producev(
          rk_, RD_KAFKA_V_RKT(topic.rkt), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
          RD_KAFKA_V_VALUE(const_cast<char*>(m.Value.data()), m.Value.size()),
          RD_KAFKA_V_KEY(m.Key.empty() ? nullptr : m.Key.data(), m.Key.size()),
          RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<std::uintptr_t>(m.Value.size()))), RD_KAFKA_V_END);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return nullptr;
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return refused(err);

      const auto now = platform::Clock::now();
      if (!give_up) {
        give_up = now + timeout_;
        if (ctx) {
          if (auto deadline = ctx->Deadline()) give_up = std::min(*give_up, *deadline);
        }
      }
      error ended = ctx ? ctx->Err() : nullptr;
      if (!ended && now >= *give_up) ended = platform::DeadlineExceeded();
      if (ended || closed_.load()) {
        return errors::New(errors::ErrServer,
                           fmt::format("kafka: local queue full, message for topic \"{}\" not queued: {}", m.Topic,
                                       ended ? ErrorText(ended) : "writer closed"));
      }
      waitForRoom(std::min(now + kRoomRetry, *give_up));
    }
  }

  void waitForRoom(platform::Clock::time_point until) {
    room_waiters_.fetch_add(1);
    {
      std::unique_lock lock(room_mu_);
      room_cv_.wait_until(lock, until);
    }
    room_waiters_.fetch_sub(1);
  }

  void deliveryLoop() {
    while (!stop_.load()) {
      if (rd_kafka_event_t* ev = rd_kafka_queue_poll(events_, kEventPollMs)) handle(ev);
    }
  }

  void handle(rd_kafka_event_t* ev) {
    switch (rd_kafka_event_type(ev)) {
      case RD_KAFKA_EVENT_DR:
        deliver(ev);
        break;
      case RD_KAFKA_EVENT_ERROR: {
        const rd_kafka_resp_err_t err = rd_kafka_event_error(ev);
        std::string text = fmt::format("{}: {}", rd_kafka_err2name(err), rd_kafka_event_error_string(ev));
        callbacks_->log(3, "ERROR", text);
        std::lock_guard lock(conn_mu_);
        // "All brokers down" sums up the failures reported just before it, whose
        // texts say why (refused, TLS, authentication): it does not replace them.
        if (err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || conn_.Error.empty()) {
          conn_.Error = Redact(text, callbacks_->secret);
        }
        break;
      }
      case RD_KAFKA_EVENT_STATS:
        noteStats(rd_kafka_event_stats(ev));
        break;
      default:
        break;
    }
    rd_kafka_event_destroy(ev);  // frees the reported messages: room in the queue
    if (room_waiters_.load() > 0) {
      std::lock_guard lock(room_mu_);
      room_cv_.notify_all();
    }
  }

  // One statistics sample: ready from a sample with a broker up until two
  // samples in a row have none (see the header). Errors seen while a broker
  // was up are forgotten: Error tells why the producer is not ready.
  void noteStats(const char* json) {
    const int up = BrokersUp(json ? json : "");
    std::lock_guard lock(conn_mu_);
    conn_.BrokersUp = up;
    samples_without_up_ = up > 0 ? 0 : samples_without_up_ + 1;
    conn_.Ready = samples_without_up_ < 2;
    if (up > 0) conn_.Error.clear();
  }

  // Runs on the delivery thread only (or in Close once it has stopped).
  void deliver(rd_kafka_event_t* ev) {
    reports_.resize(rd_kafka_event_message_count(ev));
    reports_.resize(rd_kafka_event_message_array(ev, reports_.data(), reports_.size()));

    std::size_t used = 0;
    for (const rd_kafka_message_t* r : reports_) {
      std::size_t i = 0;
      while (i < used && !(batches_[i].rkt == r->rkt && batches_[i].partition == r->partition &&
                           batches_[i].err == r->err)) {
        ++i;
      }
      if (i == used) {
        if (used == batches_.size()) batches_.emplace_back();
        Batch& b = batches_[used++];
        b.rkt = r->rkt;
        b.partition = r->partition;
        b.err = r->err;
        b.messages.clear();
      }
      batches_[i].messages.push_back(Message{
          rd_kafka_topic_name(r->rkt), r->partition,
          std::string_view(static_cast<const char*>(r->key), r->key ? r->key_len : 0),
          std::string_view(static_cast<const char*>(r->payload), r->payload ? r->len : 0)});
      if (r->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE || r->err == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT) {
        purged_.fetch_add(1);
      }
    }

    for (std::size_t i = 0; i < used; ++i) {
      const Batch& b = batches_[i];
      error err;
      if (b.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        err = errors::New(errors::ErrServer,
                          fmt::format("kafka: {} messages to topic \"{}\" partition {} not written: {}",
                                      b.messages.size(), b.messages.front().Topic, b.partition,
                                      rd_kafka_err2str(b.err)));
      }
      try {
        completion_(b.messages, err);
      } catch (...) {
        // The completion counts and logs; a failure there must not stop the reports.
      }
    }
  }

  const platform::Duration timeout_;
  const Completion completion_;
  const std::unique_ptr<Callbacks> callbacks_;  // must outlive rk_
  rd_kafka_t* rk_ = nullptr;
  rd_kafka_queue_t* events_ = nullptr;
  // This writer among others in a thread's memory of its last topic.
  const std::uint64_t id_ = next_writer_id.fetch_add(1);
  // The topic handles, until Close destroys them.
  std::mutex topics_mu_;
  platform::StringMap<rd_kafka_topic_t*> topics_;
  std::thread delivery_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> purged_{0};

  // Running WriteMessages calls; Close sets closed_ and waits for them to end.
  // Atomics rather than a lock: every message passes here.
  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int> calls_{0};
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;

  // Producers waiting for room in the local queue.
  std::atomic<int> room_waiters_{0};
  std::mutex room_mu_;
  std::condition_variable room_cv_;

  // What Connection reports, kept by the delivery thread. Not ready until a
  // sample has shown a broker up.
  mutable std::mutex conn_mu_;
  ConnectionState conn_;        // guarded by conn_mu_
  int samples_without_up_ = 2;  // guarded by conn_mu_

  // Reused by deliver (delivery thread only).
  std::vector<const rd_kafka_message_t*> reports_;
  std::vector<Batch> batches_;
};

}  // namespace

int BrokersUp(std::string_view stats_json) {
  using nlohmann::json;
  // Only each broker's "state" and "source" are kept: the rest of the document
  // (topics, partitions, latencies) grows with the topics and is not needed.
  const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key) return true;
    if (depth == 1) return parsed == "brokers";
    if (depth == 3) return parsed == "state" || parsed == "source";
    return true;
  };
  const json doc = json::parse(stats_json, keep, false);
  if (!doc.is_object() || !doc.contains("brokers") || !doc["brokers"].is_object()) return 0;
  int up = 0;
  for (const auto& [name, broker] : doc["brokers"].items()) {
    if (!broker.is_object()) continue;
    const std::string source = broker.value("source", "");
    if (source == "internal" || source == "logical") continue;
    if (broker.value("state", "") == "UP") ++up;
  }
  return up;
}

std::expected<std::unique_ptr<KafkaWriter>, error> NewRdKafkaWriter(const ProducerSettings& settings,
                                                                    Completion completion,
                                                                    const std::vector<std::string>& warm_topics) {
  auto callbacks = std::make_unique<Callbacks>();
  callbacks->debug = settings.DebugLog;
  callbacks->error = settings.ErrorLog;
  callbacks->secret = settings.Password;
  Callbacks* cb = callbacks.get();

  char errstr[512] = {};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  for (const Property& p : ProducerProperties(settings).Properties) {
    if (rd_kafka_conf_set(conf, p.Name.c_str(), p.Value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return std::unexpected(errors::New(
          errors::ErrConfiguration, Redact(fmt::format("kafka: invalid setting {}: {}", p.Name, errstr), cb->secret)));
    }
  }
  // The statistics tell Connection which brokers are up.
  const std::string stats_ms = std::to_string(kStatsInterval.count());
  if (rd_kafka_conf_set(conf, "statistics.interval.ms", stats_ms.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(errors::New(errors::ErrConfiguration, fmt::format("kafka: {}", errstr)));
  }
  rd_kafka_conf_set_opaque(conf, cb);
  rd_kafka_conf_set_log_cb(conf, logTrampoline);
  rd_kafka_conf_set_events(conf, RD_KAFKA_EVENT_DR | RD_KAFKA_EVENT_ERROR | RD_KAFKA_EVENT_STATS);

  // The topic properties among the settings (the acknowledgements) were stored in
  // conf's default topic configuration: the partitioner joins them there. A fresh
  // topic configuration would replace them with librdkafka's defaults.
  rd_kafka_topic_conf_t* topic_conf = rd_kafka_conf_get_default_topic_conf(conf);
  if (!topic_conf) {
    topic_conf = rd_kafka_topic_conf_new();
    rd_kafka_conf_set_default_topic_conf(conf, topic_conf);  // conf owns topic_conf now
  }
  rd_kafka_topic_conf_set_partitioner_cb(topic_conf, partitionTrampoline);
  rd_kafka_topic_conf_set_opaque(topic_conf, cb);

  // The writer exists before the producer so that log lines of rd_kafka_new
  // already find their callbacks.
  auto writer = std::make_unique<RdKafkaWriter>(settings.Timeout, std::move(completion), std::move(callbacks));
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(errors::New(errors::ErrConfiguration,
                                       Redact(fmt::format("kafka: unable to create producer: {}", errstr), cb->secret)));
  }
  if (error err = writer->Start(rk, warm_topics)) {
    return std::unexpected(errors::Wrap(err, errors::ErrServer, "kafka: unable to create producer"));
  }
  return std::unique_ptr<KafkaWriter>(std::move(writer));
}

}  // namespace quorvex::emitter
