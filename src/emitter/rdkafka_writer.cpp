#include "emitter/rdkafka_writer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "emitter/least_bytes.h"
#include "emitter/log_filter.h"
#include "errors/errors.h"
#include "platform/duration.h"
#include "platform/mutex.h"
#include "platform/string_map.h"
#include "platform/text.h"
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
// The wait before the first producer after a failure, doubled for each further
// failure before a message is written again, up to the longest.
constexpr platform::Duration kFirstBackoff = 1s;
constexpr platform::Duration kMaxBackoff = 8s;
// How often a sender waiting for a producer looks at its context.
constexpr auto kProducerWaitRetry = 100ms;
// Topics a writer keeps a handle for; messages to further topics go by name.
// Topic names come from the records, so the handles must be bounded.
constexpr std::size_t kMaxTopicHandles = 4096;

std::atomic<std::uint64_t> next_producer_id{1};

// What librdkafka's C callbacks reach through their opaque pointers. Lives until
// rd_kafka_destroy has returned.
struct Callbacks {
  LogFunction debug;
  LogFunction error;
  std::string secret;
  LeastBytes balancer;

  void log(int level, std::string_view facility, std::string_view text) const {
    // The writer reports a fatal error itself, once, with what it does about it.
    const bool fatal = facility == "FATAL";
    const LogFunction& out = RouteOf(level) == LogRoute::Error && !fatal ? error : debug;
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

// One librdkafka producer with its event queue and its topic handles. A writer
// replaces its producer after a fatal error; the thread-local memory of the last
// topic is kept per producer, so it never hands out a handle of a destroyed one.
struct Producer {
  rd_kafka_t* rk = nullptr;
  rd_kafka_queue_t* events = nullptr;
  const std::uint64_t id = next_producer_id.fetch_add(1);
  std::mutex topics_mu;
  platform::StringMap<rd_kafka_topic_t*> topics;  // guarded by topics_mu

  Producer() = default;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer() {
    for (auto& [name, rkt] : topics) rd_kafka_topic_destroy(rkt);
    if (events) rd_kafka_queue_destroy(events);
    if (rk) rd_kafka_destroy(rk);
  }

  // Messages not yet reported, requests in flight or events not yet served.
  bool busy() const { return rd_kafka_outq_len(rk) > 0; }
  bool failed() const { return rd_kafka_fatal_error(rk, nullptr, 0) != RD_KAFKA_RESP_ERR_NO_ERROR; }
};

// A producer for settings, reporting to cb. Fails only when librdkafka refuses
// the configuration.
std::expected<std::unique_ptr<Producer>, error> newProducer(const ProducerSettings& settings, Callbacks* cb) {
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

  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(errors::New(errors::ErrConfiguration,
                                       Redact(fmt::format("kafka: unable to create producer: {}", errstr), cb->secret)));
  }
  auto p = std::make_unique<Producer>();
  p->rk = rk;
  p->events = rd_kafka_queue_get_main(rk);
  return p;
}

// A fatal error that says the cluster will not have an idempotent producer: no
// broker offers it, or this principal may not use it.
bool refusesIdempotence(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE || err == RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED ||
         err == RD_KAFKA_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED;
}

class RdKafkaWriter final : public KafkaWriter {
 public:
  RdKafkaWriter(const ProducerSettings& settings, Completion completion, std::unique_ptr<Callbacks> callbacks,
                std::vector<std::string> warm_topics)
      : settings_(settings),
        timeout_(settings.Timeout > platform::Duration::zero() ? settings.Timeout : platform::Duration(10s)),
        completion_(std::move(completion)),
        callbacks_(std::move(callbacks)),
        warm_topics_(std::move(warm_topics)) {}

  // The owner closes first and hears the error then; a message dropped here still
  // reaches completion_ through its delivery report.
  ~RdKafkaWriter() override { (void)Close(); }

  // Takes over the first producer and starts the delivery thread. Without a
  // thread for it, the producer is destroyed at once: nothing was sent yet.
  [[nodiscard]] error Start(std::unique_ptr<Producer> first) {
    warm(*first);
    {
      platform::MutexLock state(state_mu_);
      polled_ = first->events;
    }
    {
      platform::WriterLock lock(producer_mu_);
      current_ = first.get();
    }
    owned_ = std::move(first);
    alive_.store(true);
    auto t = platform::StartThread("the kafka delivery reports", [this] { deliveryLoop(); });
    if (t) {
      delivery_ = std::move(*t);
      return nullptr;
    }
    alive_.store(false);
    {
      platform::WriterLock lock(producer_mu_);
      current_ = nullptr;
    }
    {
      platform::MutexLock state(state_mu_);
      polled_ = nullptr;
    }
    owned_.reset();
    return t.error();
  }

  [[nodiscard]] error WriteMessages(const platform::Ctx& ctx, std::span<const Message> messages) override {
    for (const Message& m : messages) {
      if (m.Topic.empty()) return errors::New(errors::ErrServer, "kafka: message has no topic");
      for (;;) {
        std::uint64_t seen = 0;
        {
          platform::ReaderLock lock(producer_mu_);
          if (closed_.load()) return closedError();
          seen = generation_.load();
          if (current_ && alive_.load()) {
            const Produced r = produce(*current_, ctx, m);
            if (r.err) return r.err;
            if (!r.failed) break;
          }
        }
        // No producer can write: the message waits for the next one, and so does
        // the caller, which takes nothing more meanwhile.
        if (error err = waitForProducer(ctx, seen)) return err;
      }
    }
    return nullptr;
  }

  void StopWaiting() override {
    stop_waiting_.store(true);
    platform::MutexLock state(state_mu_);
    state_cv_.notify_all();
  }

  [[nodiscard]] error Close() override {
    if (closing_.exchange(true)) return nullptr;
    closed_.store(true);
    {
      platform::MutexLock state(state_mu_);
      if (polled_) rd_kafka_queue_yield(polled_);
      state_cv_.notify_all();
    }
    {
      std::lock_guard lock(room_mu_);
      room_cv_.notify_all();
    }
    if (delivery_.joinable()) delivery_.join();
    {
      std::lock_guard lock(conn_mu_);
      conn_ = {.Ready = false, .BrokersUp = 0, .Error = "kafka: writer closed"};
    }
    if (purged_.load() == 0) return nullptr;
    return errors::New(errors::ErrServer, fmt::format("kafka: {} messages were not written within {} and were dropped",
                                                      purged_.load(), platform::FormatDuration(timeout_)));
  }

  ConnectionState Connection() const override {
    std::lock_guard lock(conn_mu_);
    return conn_;
  }

  // For tests: a fatal error in the producer now writing.
  [[nodiscard]] error TestFatalError(std::string_view reason) {
    platform::ReaderLock lock(producer_mu_);
    if (!current_) return errors::New(errors::ErrServer, "kafka: no producer");
    const std::string text(reason);
    const rd_kafka_resp_err_t err =
        rd_kafka_test_fatal_error(current_->rk, RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER, text.c_str());
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return errors::New(errors::ErrServer, rd_kafka_err2str(err));
    return nullptr;
  }

 private:
  struct Batch {
    const rd_kafka_topic_t* rkt = nullptr;
    std::int32_t partition = 0;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::vector<Message> messages;
  };

  // A message held by a failed producer, sent again through the next one.
  struct Kept {
    std::string topic;
    std::string key;
    std::string value;
  };

  struct Produced {
    error err;            // refused: the caller hears why
    bool failed = false;  // the producer has failed: try the next one
  };

  static error closedError() { return errors::New(errors::ErrServer, "kafka: writer closed"); }

  void report(StateLevel level, std::string_view line) const {
    if (!settings_.StateLog) return;
    try {
      settings_.StateLog(level, Redact(line, callbacks_->secret));
    } catch (...) {
      // A failing logger loses the line, not the producer.
    }
  }

  void warm(Producer& p) {
    // Their metadata is asked for now, so their first records do not wait.
    for (const auto& topic : warm_topics_) {
      if (!topic.empty()) (void)topicHandle(p, topic);
    }
  }

  // A topic handle for one message: the producer's own, made on first use and
  // kept with it, or past kMaxTopicHandles topics one made for this message alone.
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

  static TopicRef topicHandle(Producer& p, std::string_view name) {
    struct Last {
      std::uint64_t producer = 0;
      std::string name;
      rd_kafka_topic_t* rkt = nullptr;
    };
    thread_local Last last;
    if (last.producer == p.id && last.name == name) return {last.rkt, false};
    const std::string topic(name);  // librdkafka wants the name NUL-terminated
    {
      std::lock_guard lock(p.topics_mu);
      auto it = p.topics.find(name);
      if (it == p.topics.end() && p.topics.size() < kMaxTopicHandles) {
        if (rd_kafka_topic_t* rkt = rd_kafka_topic_new(p.rk, topic.c_str(), nullptr)) {
          it = p.topics.emplace(topic, rkt).first;
        }
      }
      if (it != p.topics.end()) {
        last = {p.id, topic, it->second};
        return {it->second, false};
      }
    }
    return {rd_kafka_topic_new(p.rk, topic.c_str(), nullptr), true};
  }

  static rd_kafka_resp_err_t producev(Producer& p, const TopicRef& topic, std::string_view key,
                                      std::string_view value) {
    return rd_kafka_producev(
        p.rk, RD_KAFKA_V_RKT(topic.rkt), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
        RD_KAFKA_V_KEY(key.empty() ? nullptr : key.data(), key.size()),
        // The partitioner reads the value's length here: it is given only the key.
        RD_KAFKA_V_OPAQUE(reinterpret_cast<void*>(static_cast<std::uintptr_t>(value.size()))), RD_KAFKA_V_END);
  }

  Produced produce(Producer& p, const platform::Ctx& ctx, const Message& m) {
    std::optional<platform::Clock::time_point> give_up;  // set when the queue is first found full
    auto refused = [&](rd_kafka_resp_err_t err) {
      return errors::New(errors::ErrServer, fmt::format("kafka: unable to queue a message for topic \"{}\": {}",
                                                        m.Topic, rd_kafka_err2str(err)));
    };
    const TopicRef topic = topicHandle(p, m.Topic);
    if (!topic.rkt) {
      const rd_kafka_resp_err_t why = rd_kafka_last_error();
      return {refused(why != RD_KAFKA_RESP_ERR_NO_ERROR ? why : RD_KAFKA_RESP_ERR__INVALID_ARG)};
    }
    for (;;) {
      const rd_kafka_resp_err_t err = producev(p, topic, m.Key, m.Value);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return {};
      if (err == RD_KAFKA_RESP_ERR__FATAL) return {.err = nullptr, .failed = true};
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return {refused(err)};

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
        return {errors::New(errors::ErrServer,
                            fmt::format("kafka: local queue full, message for topic \"{}\" not queued: {}", m.Topic,
                                        ended ? ErrorText(ended) : "writer closed"))};
      }
      if (!alive_.load()) return {.err = nullptr, .failed = true};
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

  // Until a producer newer than generation `seen` writes; an error when the
  // writer closes, StopWaiting was called or ctx ends first.
  error waitForProducer(const platform::Ctx& ctx, std::uint64_t seen) {
    platform::MutexLock state(state_mu_);
    for (;;) {
      if (closed_.load()) return closedError();
      if (generation_.load() != seen && alive_.load()) return nullptr;
      error ended = ctx ? ctx->Err() : nullptr;
      if (stop_waiting_.load() || ended) {
        return errors::New(errors::ErrServer, fmt::format("kafka: no producer can write: {}",
                                                          ended ? ErrorText(ended) : fatal_reason_));
      }
      // A context cannot wake this wait: it is looked at again now and then.
      state_cv_.wait_for(state.native(), kProducerWaitRetry);
    }
  }

  // The delivery thread: serves the producer's events, replaces a producer that
  // failed, and at Close writes what is pending and destroys the producer.
  void deliveryLoop() {
    while (!closing_.load()) {
      if (!owned_) {
        replace();
        continue;
      }
      if (rd_kafka_event_t* ev = rd_kafka_queue_poll(owned_->events, kEventPollMs)) handle(*owned_, ev);
      if (owned_->failed() && !closing_.load()) retire();
    }
    finish();
  }

  // The producer has failed (librdkafka calls such errors fatal): nothing more
  // can be written through it. Senders are kept out, what it held comes back
  // through its reports to be sent again by the next producer, and it is
  // destroyed.
  void retire() {
    char text[512] = {};
    const rd_kafka_resp_err_t why = rd_kafka_fatal_error(owned_->rk, text, sizeof text);
    const std::string reason = Redact(fmt::format("{}: {}", rd_kafka_err2name(why), text), callbacks_->secret);
    alive_.store(false);
    opening_ = false;
    {
      platform::WriterLock lock(producer_mu_);  // the running sends end first
      current_ = nullptr;
    }
    {
      platform::MutexLock state(state_mu_);
      fatal_reason_ = reason;
    }
    {
      std::lock_guard lock(conn_mu_);
      conn_ = {.Ready = false, .BrokersUp = 0, .Error = "kafka: producer failed: " + reason};
    }
    const bool was_idempotent = idempotent(settings_) && !without_idempotence_;
    if (was_idempotent && refusesIdempotence(why) && platform::ToLowerASCII(settings_.Idempotence) == "auto") {
      // The cluster has no idempotent producer for us: one without it still
      // writes, at the price of a record written twice when a request is resent.
      without_idempotence_ = true;
      backoff_ = platform::Duration::zero();
      report(StateLevel::Warn,
             fmt::format("kafka: the cluster refuses the idempotent producer ({}); writing without idempotence",
                         reason));
    } else {
      if (reason != logged_fatal_) {
        report(StateLevel::Error, fmt::format("kafka: producer failed: {}; a new producer is made in {}", reason,
                                              platform::FormatDuration(nextBackoff())));
        logged_fatal_ = reason;
      }
      backoff_ = nextBackoff();
    }

    rd_kafka_purge(owned_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    drain(platform::Clock::now() + std::chrono::milliseconds(kPurgeReportMs));
    {
      platform::MutexLock state(state_mu_);
      polled_ = nullptr;
    }
    owned_.reset();
  }

  int timeoutMs() const {
    return static_cast<int>(std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count(), std::numeric_limits<int>::max()));
  }

  platform::Duration nextBackoff() const {
    if (backoff_ <= platform::Duration::zero()) return kFirstBackoff;
    return std::min<platform::Duration>(backoff_ * 2, kMaxBackoff);
  }

  // Serves the producer's events until it holds nothing more, or until `until`.
  void drain(platform::Clock::time_point until) {
    while (owned_->busy() && platform::Clock::now() < until) {
      if (rd_kafka_event_t* ev = rd_kafka_queue_poll(owned_->events, 100)) handle(*owned_, ev);
    }
  }

  // After the back-off, a new producer takes over: first what the failed one
  // held, then the waiting senders.
  void replace() {
    {
      platform::MutexLock state(state_mu_);
      const auto until = platform::Clock::now() + backoff_;
      state_cv_.wait_until(state.native(), until, [&] { return closing_.load(); });
    }
    if (closing_.load()) return;
    ProducerSettings settings = settings_;
    if (without_idempotence_) settings.Idempotence = "false";
    auto made = newProducer(settings, callbacks_.get());
    if (!made) {
      const std::string reason = ErrorText(made.error());
      if (reason != logged_fatal_) report(StateLevel::Error, reason);
      logged_fatal_ = reason;
      backoff_ = nextBackoff();
      return;
    }
    owned_ = std::move(*made);
    warm(*owned_);
    {
      platform::MutexLock state(state_mu_);
      polled_ = owned_->events;
    }
    resend();
    {
      std::lock_guard lock(conn_mu_);
      samples_without_up_ = 2;  // ready once a broker is seen up
    }
    // Senders wait until the producer can be seen to write (see noteStats): one
    // that would fail as its predecessor did takes nothing from them.
    opening_ = true;
    opening_idempotent_ = idempotent(settings);
  }

  static bool idempotent(const ProducerSettings& settings) {
    for (const Property& p : ProducerProperties(settings).Properties) {
      if (p.Name == "enable.idempotence") return p.Value == "true";
    }
    return false;
  }

  // The new producer takes the senders.
  void open() {
    opening_ = false;
    {
      platform::WriterLock lock(producer_mu_);
      current_ = owned_.get();
    }
    alive_.store(true);
    {
      platform::MutexLock state(state_mu_);
      generation_.fetch_add(1);
      state_cv_.notify_all();
    }
    report(StateLevel::Info, "kafka: a new producer has taken over");
  }

  // What the failed producer held, through the new one. A message that cannot be
  // queued within the timeout is reported as failed.
  void resend() {
    std::vector<Kept> kept;
    kept.swap(kept_);
    std::vector<Kept> refused;
    for (Kept& k : kept) {
      const TopicRef topic = topicHandle(*owned_, k.topic);
      const auto give_up = platform::Clock::now() + timeout_;
      rd_kafka_resp_err_t err = topic.rkt ? RD_KAFKA_RESP_ERR__QUEUE_FULL : RD_KAFKA_RESP_ERR__INVALID_ARG;
      while (topic.rkt && (err = producev(*owned_, topic, k.key, k.value)) == RD_KAFKA_RESP_ERR__QUEUE_FULL &&
             platform::Clock::now() < give_up) {
        // Room comes from the reports, which only this thread serves.
        if (rd_kafka_event_t* ev = rd_kafka_queue_poll(owned_->events, 10)) handle(*owned_, ev);
      }
      if (err != RD_KAFKA_RESP_ERR_NO_ERROR) refused.push_back(std::move(k));
    }
    reportFailed(refused, "kafka: {} messages held by a failed producer could not be queued again");
  }

  // Messages that leave the writer unwritten, reported as failed batches.
  void reportFailed(std::vector<Kept>& kept, std::string_view format) {
    if (kept.empty()) return;
    const error err = errors::New(errors::ErrServer, fmt::format(fmt::runtime(format), kept.size()));
    std::vector<Message> batch;
    for (const Kept& k : kept) batch.push_back(Message{k.topic, -1, k.key, k.value});
    std::sort(batch.begin(), batch.end(), [](const Message& a, const Message& b) { return a.Topic < b.Topic; });
    for (std::size_t i = 0; i < batch.size();) {
      std::size_t j = i;
      while (j < batch.size() && batch[j].Topic == batch[i].Topic) ++j;
      callCompletion(std::span(batch).subspan(i, j - i), err);
      i = j;
    }
    kept.clear();
  }

  // Close: what is pending is written within the timeout, the rest purged and
  // reported as failed, and the producer destroyed.
  void finish() {
    {
      platform::WriterLock lock(producer_mu_);  // running sends end; later ones find the writer closed
      current_ = nullptr;
    }
    alive_.store(false);
    if (owned_) {
      // rd_kafka_flush sends the batches at once, without waiting out their
      // linger, but with delivery reports as events it does not serve them:
      // this thread does, meanwhile. Without a thread to spare, the batches go
      // when their linger ends, within the timeout or not.
      auto flusher =
          platform::StartThread("the kafka final flush", [rk = owned_->rk, ms = timeoutMs()] { rd_kafka_flush(rk, ms); });
      drain(platform::Clock::now() + timeout_);
      if (flusher) flusher->join();
      if (owned_->busy()) {
        rd_kafka_purge(owned_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        drain(platform::Clock::now() + std::chrono::milliseconds(kPurgeReportMs));
      }
      while (rd_kafka_event_t* ev = rd_kafka_queue_poll(owned_->events, 0)) handle(*owned_, ev);
      {
        platform::MutexLock state(state_mu_);
        polled_ = nullptr;
      }
      owned_.reset();
    }
    purged_.fetch_add(kept_.size());
    reportFailed(kept_, "kafka: {} messages held by a failed producer were not written before the writer closed");
  }

  void handle(Producer& p, rd_kafka_event_t* ev) {
    switch (rd_kafka_event_type(ev)) {
      case RD_KAFKA_EVENT_DR:
        deliver(p, ev);
        break;
      case RD_KAFKA_EVENT_ERROR: {
        const rd_kafka_resp_err_t err = rd_kafka_event_error(ev);
        // A fatal error is reported by retire, once.
        if (rd_kafka_event_error_is_fatal(ev)) break;
        std::string text = fmt::format("{}: {}", rd_kafka_err2name(err), rd_kafka_event_error_string(ev));
        // A connection that closes or cannot be made is not logged on its own:
        // librdkafka also says so when it closes an idle connection, and opens
        // it again. An outage is logged once it shows in the statistics.
        const bool connection = err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || err == RD_KAFKA_RESP_ERR__TRANSPORT;
        if (!connection) callbacks_->log(3, "ERROR", text);
        std::lock_guard lock(conn_mu_);
        // "All brokers down" sums up the failures reported just before it, whose
        // texts say why (refused, TLS, authentication): it does not replace them.
        if (err != RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN || conn_.Error.empty()) {
          conn_.Error = Redact(text, callbacks_->secret);
        }
        break;
      }
      case RD_KAFKA_EVENT_STATS:
        if (!p.failed()) noteStats(rd_kafka_event_stats(ev));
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

  // One statistics sample: ready while a broker is up and the producer can
  // write. A producer made after a failure takes the senders from the first
  // sample with a broker up and, when idempotent, its producer id assigned.
  // Errors seen while a broker was up are forgotten: Error tells why the
  // producer is not ready. Two samples in a row without a broker up are an
  // outage, logged once; a short reconnection is not.
  void noteStats(const char* json) {
    const StatsSample sample = ReadStats(json ? json : "");
    const int up = sample.BrokersUp;
    if (opening_ && up > 0 && (!opening_idempotent_ || sample.IdempotenceState == "Assigned")) open();
    const bool alive = alive_.load();
    std::string outage;
    bool back = false;
    {
      std::lock_guard lock(conn_mu_);
      conn_.BrokersUp = up;
      samples_without_up_ = up > 0 ? 0 : samples_without_up_ + 1;
      conn_.Ready = alive && up > 0;
      if (up > 0) {
        if (alive) conn_.Error.clear();
        back = outage_logged_;
        outage_logged_ = false;
      } else if (samples_without_up_ >= 2 && !outage_logged_) {
        outage_logged_ = true;
        outage = conn_.Error.empty() ? "no connection" : conn_.Error;
      }
    }
    // They stand for the producer's connection errors: logged as those are.
    if (!settings_.ErrorLog) return;
    if (!outage.empty()) report(StateLevel::Error, fmt::format("kafka: no broker is reachable: {}", outage));
    if (back) report(StateLevel::Info, "kafka: a broker is reachable again");
  }

  void callCompletion(std::span<const Message> batch, const error& err) {
    try {
      completion_(batch, err);
    } catch (...) {
      // The completion counts and logs; a failure there must not stop the reports.
    }
  }

  // Runs on the delivery thread only. The failed reports of a producer that has
  // failed are kept to be sent again by the next one, unless the writer closes.
  void deliver(Producer& p, rd_kafka_event_t* ev) {
    reports_.resize(rd_kafka_event_message_count(ev));
    reports_.resize(rd_kafka_event_message_array(ev, reports_.data(), reports_.size()));
    const bool keep = !closing_.load() && p.failed();

    std::size_t used = 0;
    for (const rd_kafka_message_t* r : reports_) {
      const std::string_view key(static_cast<const char*>(r->key), r->key ? r->key_len : 0);
      const std::string_view value(static_cast<const char*>(r->payload), r->payload ? r->len : 0);
      if (keep && r->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        kept_.push_back(Kept{rd_kafka_topic_name(r->rkt), std::string(key), std::string(value)});
        continue;
      }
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
      batches_[i].messages.push_back(Message{rd_kafka_topic_name(r->rkt), r->partition, key, value});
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
      } else if (!logged_fatal_.empty()) {
        logged_fatal_.clear();  // written again: a later failure is news
        backoff_ = platform::Duration::zero();
      }
      callCompletion(b.messages, err);
    }
  }

  const ProducerSettings settings_;  // each producer is made from them
  const platform::Duration timeout_;
  const Completion completion_;
  const std::unique_ptr<Callbacks> callbacks_;  // must outlive every producer
  const std::vector<std::string> warm_topics_;

  // The producer senders write through; null while none can write. Senders hold
  // the lock shared while they queue; it is taken exclusively to replace the
  // producer and at Close, which thus wait for running sends.
  mutable platform::SharedMutex producer_mu_;
  Producer* current_ GUARDED_BY(producer_mu_) = nullptr;
  // The producer can write: false from its failure until the next one takes over.
  std::atomic<bool> alive_{false};
  // Counts the producers that took over after a failure.
  std::atomic<std::uint64_t> generation_{0};

  // Wakes senders waiting for a producer, and the delivery thread in its back-off.
  platform::Mutex state_mu_;
  std::condition_variable state_cv_;
  std::string fatal_reason_ GUARDED_BY(state_mu_);
  // The queue the delivery thread waits on, for Close to wake it.
  rd_kafka_queue_t* polled_ GUARDED_BY(state_mu_) = nullptr;

  // The delivery thread's own (and Close's once that thread has ended).
  std::thread delivery_;
  std::unique_ptr<Producer> owned_;
  std::vector<Kept> kept_;               // held by a failed producer, to be sent again
  bool without_idempotence_ = false;     // the cluster refused the idempotent producer
  bool opening_ = false;                 // a new producer waits to take the senders
  bool opening_idempotent_ = false;      // and is idempotent
  platform::Duration backoff_{0};        // before the next producer is made
  std::string logged_fatal_;             // the failure last logged, until writing succeeds again
  std::vector<const rd_kafka_message_t*> reports_;  // reused by deliver
  std::vector<Batch> batches_;

  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> stop_waiting_{false};
  std::atomic<std::uint64_t> purged_{0};

  // Producers waiting for room in the local queue.
  std::atomic<int> room_waiters_{0};
  std::mutex room_mu_;
  std::condition_variable room_cv_;

  // What Connection reports, kept by the delivery thread. Not ready until a
  // sample has shown a broker up.
  mutable std::mutex conn_mu_;
  ConnectionState conn_;        // guarded by conn_mu_
  int samples_without_up_ = 2;  // guarded by conn_mu_
  bool outage_logged_ = false;  // guarded by conn_mu_
};

}  // namespace

StatsSample ReadStats(std::string_view stats_json) {
  using nlohmann::json;
  // Only each broker's "state" and "source" and the idempotent producer's state
  // are kept: the rest of the document (topics, partitions, latencies) grows
  // with the topics and is not needed.
  const json::parser_callback_t keep = [](int depth, json::parse_event_t event, json& parsed) {
    if (event != json::parse_event_t::key) return true;
    if (depth == 1) return parsed == "brokers" || parsed == "eos";
    if (depth == 3) return parsed == "state" || parsed == "source";
    return true;
  };
  const json doc = json::parse(stats_json, keep, false);
  StatsSample out;
  if (!doc.is_object()) return out;
  if (doc.contains("eos") && doc["eos"].is_object()) out.IdempotenceState = doc["eos"].value("idemp_state", "");
  if (!doc.contains("brokers") || !doc["brokers"].is_object()) return out;
  for (const auto& [name, broker] : doc["brokers"].items()) {
    if (!broker.is_object()) continue;
    const std::string source = broker.value("source", "");
    if (source == "internal" || source == "logical") continue;
    if (broker.value("state", "") == "UP") ++out.BrokersUp;
  }
  return out;
}

int BrokersUp(std::string_view stats_json) { return ReadStats(stats_json).BrokersUp; }

std::expected<std::unique_ptr<KafkaWriter>, error> NewRdKafkaWriter(const ProducerSettings& settings,
                                                                    Completion completion,
                                                                    const std::vector<std::string>& warm_topics) {
  auto callbacks = std::make_unique<Callbacks>();
  callbacks->debug = settings.DebugLog;
  callbacks->error = settings.ErrorLog;
  callbacks->secret = settings.Password;
  Callbacks* cb = callbacks.get();
  // The writer exists before the producer so that log lines of rd_kafka_new
  // already find their callbacks.
  auto writer = std::make_unique<RdKafkaWriter>(settings, std::move(completion), std::move(callbacks), warm_topics);
  auto producer = newProducer(settings, cb);
  if (!producer) return std::unexpected(producer.error());
  if (error err = writer->Start(std::move(*producer))) {
    return std::unexpected(errors::Wrap(err, errors::ErrServer, "kafka: unable to create producer"));
  }
  return std::unique_ptr<KafkaWriter>(std::move(writer));
}

error TestFatalError(KafkaWriter& w, std::string_view reason) {
  auto* rd = dynamic_cast<RdKafkaWriter*>(&w);
  if (!rd) return errors::New(errors::ErrServer, "kafka: not a librdkafka writer");
  return rd->TestFatalError(reason);
}

}  // namespace quorvex::emitter
