#include "emitter/rdkafka_writer.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "emitter/least_bytes.h"
#include "emitter/log_filter.h"
#include "emitter/message_buffer.h"
#include "errors/errors.h"
#include "platform/duration.h"
#include "platform/mutex.h"
#include "platform/string_map.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace quorvex::emitter {
namespace {

using namespace std::chrono_literals;
using Clock = platform::Clock;

// How long a sender waiting for room sleeps at most before looking again; the
// producing thread normally wakes it sooner.
constexpr auto kRoomRetry = 10ms;
// After a purge the reports of the purged messages are already queued; this only
// bounds the wait for the producing thread to hand them over.
constexpr auto kPurgeReportWait = 5s;
// The producing thread's longest sleep; a message, an event or Close wakes it.
constexpr auto kIdleWait = 1s;
// A batch librdkafka could not take at once (its producer failed) is tried again
// this much later.
constexpr auto kHandOverRetry = 10ms;
// Events served in one round before the thread looks at its senders again.
constexpr int kEventsPerRound = 64;
// The wait before the first producer after a failure, doubled for each further
// failure before a message is written again, up to the longest.
constexpr platform::Duration kFirstBackoff = 1s;
constexpr platform::Duration kMaxBackoff = 8s;
// How often a sender waiting for a producer looks at its context.
constexpr auto kProducerWaitRetry = 100ms;
// A topic's partitions are looked up when its first message comes, again this
// long after a lookup that found nothing, and every kRecount while it is used
// (as often as librdkafka refreshes its own metadata), so that added
// partitions are used. One lookup waits at most kLookupWait for its answer.
constexpr auto kLookupRetry = 100ms;
constexpr auto kRecount = 5min;
constexpr auto kLookupWait = 1s;
// Topics the writer keeps a state for. Topic names come from the records, so
// past this many, topics that hold no message are forgotten, counts included.
constexpr std::size_t kMaxTopics = 4096;

// What librdkafka's C callbacks reach through their opaque pointers. Lives until
// rd_kafka_destroy has returned.
struct Callbacks {
  LogFunction debug;
  LogFunction error;
  std::string secret;
  // Called from librdkafka's threads when the event queue was empty and no
  // longer is; must not call librdkafka.
  std::function<void()> events_waiting;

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

void eventsTrampoline(rd_kafka_t* /*rk*/, void* opaque) noexcept {
  try {
    static_cast<const Callbacks*>(opaque)->events_waiting();
  } catch (...) {
  }
}

// One librdkafka producer with its event queue. A writer replaces its producer
// after a fatal error; the writer destroys the topic handles it made with one
// before the producer.
struct Producer {
  rd_kafka_t* rk = nullptr;
  rd_kafka_queue_t* events = nullptr;

  Producer() = default;
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;
  ~Producer() {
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

  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return std::unexpected(errors::New(errors::ErrConfiguration,
                                       Redact(fmt::format("kafka: unable to create producer: {}", errstr), cb->secret)));
  }
  auto p = std::make_unique<Producer>();
  p->rk = rk;
  p->events = rd_kafka_queue_get_main(rk);
  rd_kafka_queue_cb_event_enable(p->events, eventsTrampoline, cb);
  return p;
}

// A fatal error that says the cluster will not have an idempotent producer: no
// broker offers it, or this principal may not use it.
bool refusesIdempotence(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR__UNSUPPORTED_FEATURE || err == RD_KAFKA_RESP_ERR_CLUSTER_AUTHORIZATION_FAILED ||
         err == RD_KAFKA_RESP_ERR_TRANSACTIONAL_ID_AUTHORIZATION_FAILED;
}

// A lookup answer that says the topic cannot be written: it does not exist (and
// is not created for us), its name is invalid, or we may not write it.
bool topicRefused(rd_kafka_resp_err_t err) {
  return err == RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART || err == RD_KAFKA_RESP_ERR_TOPIC_EXCEPTION ||
         err == RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED || err == RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC;
}

std::size_t bytesOf(const Message& m) { return m.Key.size() + m.Value.size(); }

class RdKafkaWriter final : public KafkaWriter {
 public:
  RdKafkaWriter(const ProducerSettings& settings, Completion completion, std::unique_ptr<Callbacks> callbacks,
                std::vector<std::string> warm_topics)
      : settings_(settings),
        limits_(ProducerProperties(settings).Limits),
        timeout_(settings.Timeout > platform::Duration::zero() ? settings.Timeout : platform::Duration(10s)),
        completion_(std::move(completion)),
        callbacks_(std::move(callbacks)),
        warm_topics_(std::move(warm_topics)) {
    callbacks_->events_waiting = [this] {
      std::lock_guard lock(hand_mu_);
      events_waiting_ = true;
      hand_cv_.notify_one();
    };
  }

  // The owner closes first and hears the error then; a message dropped here still
  // reaches completion_ as failed.
  ~RdKafkaWriter() override { (void)Close(); }

  // Takes over the first producer and starts the producing thread. Without a
  // thread for it, the producer is destroyed at once: nothing was sent yet.
  [[nodiscard]] error Start(std::unique_ptr<Producer> first) {
    {
      platform::WriterLock lock(producer_mu_);
      current_ = first.get();
    }
    owned_ = std::move(first);
    warm();
    alive_.store(true);
    auto t = platform::StartThread("the kafka producer", [this] { run(); });
    if (t) {
      thread_ = std::move(*t);
      return nullptr;
    }
    alive_.store(false);
    {
      platform::WriterLock lock(producer_mu_);
      current_ = nullptr;
    }
    dropProducer();
    return t.error();
  }

  [[nodiscard]] error WriteMessages(const platform::Ctx& ctx, std::span<const Message> messages) override {
    for (const Message& m : messages) {
      if (m.Topic.empty()) return errors::New(errors::ErrServer, "kafka: message has no topic");
      if (bytesOf(m) > static_cast<std::size_t>(limits_.MessageBytes)) {
        return errors::New(errors::ErrServer, fmt::format("kafka: unable to queue a message for topic \"{}\": {}",
                                                          m.Topic,
                                                          rd_kafka_err2str(RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE)));
      }
      for (;;) {
        std::uint64_t seen = 0;
        {
          platform::ReaderLock lock(producer_mu_);
          if (closed_.load()) return closedError();
          seen = generation_.load();
          if (alive_.load()) {
            const Accepted r = accept(ctx, m);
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
    const auto by = Clock::now() + timeout_;
    std::int64_t none = 0;
    stop_by_.compare_exchange_strong(none, by.time_since_epoch().count());
    platform::MutexLock state(state_mu_);
    state_cv_.notify_all();
  }

  [[nodiscard]] error Close() override {
    if (closing_.exchange(true)) return nullptr;
    closed_.store(true);
    {
      platform::MutexLock state(state_mu_);
      state_cv_.notify_all();
    }
    {
      std::lock_guard lock(hand_mu_);
      hand_cv_.notify_all();
      room_cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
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
  // One partition's messages not yet handed to librdkafka.
  struct Batch {
    MessageBuffer messages;
    // Counts the hand-overs, so that a due time set before the last one is known
    // to be stale.
    std::uint64_t round = 0;
  };

  // What the producing thread keeps per topic.
  struct TopicState {
    std::string name;
    rd_kafka_topic_t* rkt = nullptr;  // of the current producer; made on first use
    LeastBytes chooser;               // no partitions until they are looked up
    std::vector<Batch> batches;       // by partition
    MessageBuffer waiting;            // messages that came before the partitions were known
    Clock::time_point next_lookup{};  // no lookup before this
    Clock::time_point counted{};      // when the partitions were last looked up
    bool lookup = false;              // among lookups_
    bool holds() const {
      if (!waiting.Empty()) return true;
      return std::any_of(batches.begin(), batches.end(), [](const Batch& b) { return !b.messages.Empty(); });
    }
  };

  // When a partition's batch is to be handed over at the latest.
  struct Due {
    Clock::time_point at;
    TopicState* topic;
    std::int32_t partition;
    std::uint64_t round;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  struct Accepted {
    error err;            // refused: the caller hears why
    bool failed = false;  // the producer has failed: wait for the next one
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

  // ---- The senders' side.

  // Hands the message to the producing thread once the writer holds few enough
  // messages and bytes. Waits for room until ctx ends or the writer's timeout.
  Accepted accept(const platform::Ctx& ctx, const Message& m) {
    const std::size_t bytes = bytesOf(m);
    std::optional<Clock::time_point> give_up;  // set when the writer is first found full
    std::unique_lock lock(hand_mu_);
    for (;;) {
      if (held_messages_ < static_cast<std::size_t>(limits_.QueueMessages) &&
          held_bytes_ + bytes <= static_cast<std::size_t>(limits_.QueueBytes)) {
        const bool wake = handoff_.Empty();
        handoff_.Append(Message{m.Topic, -1, m.Key, m.Value});
        ++held_messages_;
        held_bytes_ += bytes;
        if (wake) hand_cv_.notify_one();
        return {};
      }
      const auto now = Clock::now();
      if (!give_up) {
        give_up = now + timeout_;
        if (ctx) {
          if (auto deadline = ctx->Deadline()) give_up = std::min(*give_up, *deadline);
        }
      }
      // A stop waits for room once, for the writer's timeout, not once per
      // message: a backlog of messages would otherwise hold it for as many
      // timeouts while Kafka is unreachable.
      const std::int64_t stop_by = stop_by_.load();
      const bool stopped = stop_by != 0 && now.time_since_epoch().count() >= stop_by;
      std::string why;
      if (error ended = ctx ? ctx->Err() : nullptr) {
        why = ErrorText(ended);
      } else if (stopped) {
        why = "stopping, and no room came within the timeout";
      } else if (now >= *give_up) {
        why = ErrorText(platform::DeadlineExceeded());
      } else if (closed_.load()) {
        why = "writer closed";
      }
      if (!why.empty()) {
        const std::string text =
            fmt::format("kafka: local queue full, message for topic \"{}\" not queued: {}", m.Topic, why);
        return {errors::New(errors::ErrServer, text)};
      }
      if (!alive_.load()) return {.err = nullptr, .failed = true};
      ++room_waiters_;
      room_cv_.wait_until(lock, std::min(now + kRoomRetry, *give_up));
      --room_waiters_;
    }
  }

  // Until a producer newer than generation `seen` writes; an error when the
  // writer closes, StopWaiting was called or ctx ends first.
  error waitForProducer(const platform::Ctx& ctx, std::uint64_t seen) {
    platform::MutexLock state(state_mu_);
    for (;;) {
      if (closed_.load()) return closedError();
      if (generation_.load() != seen && alive_.load()) return nullptr;
      error ended = ctx ? ctx->Err() : nullptr;
      if (stop_by_.load() != 0 || ended) {
        return errors::New(errors::ErrServer, fmt::format("kafka: no producer can write: {}",
                                                          ended ? ErrorText(ended) : fatal_reason_));
      }
      // A context cannot wake this wait: it is looked at again now and then.
      state_cv_.wait_for(state.native(), kProducerWaitRetry);
    }
  }

  // Messages reported (written or failed) leave the writer: room for senders.
  void release(std::size_t messages, std::size_t bytes) {
    std::lock_guard lock(hand_mu_);
    held_messages_ -= std::min(messages, held_messages_);
    held_bytes_ -= std::min(bytes, held_bytes_);
    if (room_waiters_ > 0) room_cv_.notify_all();
  }

  // ---- The producing thread.

  // Takes the senders' messages, gives each its partition and its place in that
  // partition's batch, hands batches to librdkafka when full or due, serves the
  // producer's events, replaces a producer that failed, and at Close writes what
  // is pending and destroys the producer.
  void run() {
    while (!closing_.load()) {
      if (!owned_) {
        replace();
        continue;
      }
      const bool more_events = serveEvents();
      if (owned_->failed()) {
        retire();
        continue;
      }
      take();
      lookUp();
      handOverDue();
      if (!more_events) sleep();
    }
    finish();
  }

  // Serves the producer's events; true when more may be waiting.
  bool serveEvents() {
    {
      std::lock_guard lock(hand_mu_);
      events_waiting_ = false;
    }
    for (int i = 0; i < kEventsPerRound; ++i) {
      rd_kafka_event_t* ev = rd_kafka_queue_poll(owned_->events, 0);
      if (!ev) return false;
      handle(*owned_, ev);
    }
    return true;
  }

  // Until a sender hands a message over, an event comes, Close, or the next
  // batch or lookup is due.
  void sleep() {
    auto until = Clock::now() + kIdleWait;
    if (!due_.empty()) until = std::min(until, due_.top().at);
    if (brokers_up_ != 0) {
      for (const TopicState* t : lookups_) until = std::min(until, t->next_lookup);
    }
    std::unique_lock lock(hand_mu_);
    hand_cv_.wait_until(lock, until, [&] { return !handoff_.Empty() || events_waiting_ || closing_.load(); });
  }

  // The senders' messages, each to its topic's batches.
  void take() {
    {
      std::lock_guard lock(hand_mu_);
      taken_.Swap(handoff_);
    }
    if (taken_.Empty()) return;
    now_ = Clock::now();
    for (std::size_t i = 0; i < taken_.Size(); ++i) route(taken_[i]);
    taken_.Clear();
  }

  void route(const Message& m) {
    TopicState* t = topic(m.Topic);
    if (!t) {
      MessageBuffer one;
      one.Append(m);
      reportFailed(one, "not written: more topics at once than the writer keeps");
      return;
    }
    if (t->chooser.Partitions() == 0) {
      t->waiting.Append(m);
      needsLookup(*t);
      return;
    }
    if (now_ - t->counted >= kRecount) needsLookup(*t);
    append(*t, t->chooser.Choose(bytesOf(m)), m);
  }

  // The message joins its partition's batch, which is handed over once full.
  void append(TopicState& t, std::int32_t partition, const Message& m) {
    const auto p = static_cast<std::size_t>(partition);
    if (t.batches.size() <= p) t.batches.resize(p + 1);
    Batch& b = t.batches[p];
    if (b.messages.Empty()) due_.push(Due{now_ + limits_.Linger, &t, partition, b.round});
    b.messages.Append(Message{m.Topic, partition, m.Key, m.Value});
    if (b.messages.Size() >= static_cast<std::size_t>(limits_.Messages) ||
        b.messages.PayloadBytes() >= static_cast<std::size_t>(limits_.Bytes)) {
      handOver(t, partition);
    }
  }

  // The topic's state, made on its first message; null when kMaxTopics topics
  // hold messages.
  TopicState* topic(std::string_view name) {
    if (last_topic_ && last_topic_->name == name) return last_topic_;
    auto it = topics_.find(name);
    if (it == topics_.end()) {
      if (topics_.size() >= kMaxTopics && !forgetIdleTopics()) return nullptr;
      auto made = std::make_unique<TopicState>();
      made->name = std::string(name);
      it = topics_.emplace(made->name, std::move(made)).first;
    }
    last_topic_ = it->second.get();
    return last_topic_;
  }

  // Forgets the topics that hold no message and wait for no lookup; false when
  // there is none.
  bool forgetIdleTopics() {
    std::size_t forgotten = 0;
    for (auto it = topics_.begin(); it != topics_.end();) {
      TopicState& t = *it->second;
      if (t.holds() || t.lookup) {
        ++it;
        continue;
      }
      if (t.rkt) rd_kafka_topic_destroy(t.rkt);
      it = topics_.erase(it);
      ++forgotten;
    }
    if (forgotten == 0) return false;
    last_topic_ = nullptr;
    // Due times of forgotten topics are stale (they held nothing): keep the rest.
    std::vector<Due> kept;
    for (; !due_.empty(); due_.pop()) {
      const Due& d = due_.top();
      const bool known = std::any_of(topics_.begin(), topics_.end(),
                                     [&](const auto& kv) { return kv.second.get() == d.topic; });
      if (known) kept.push_back(d);
    }
    for (const Due& d : kept) due_.push(d);
    return true;
  }

  // librdkafka's handle of the topic for the current producer; null when it
  // refuses the name.
  rd_kafka_topic_t* handleOf(TopicState& t) {
    if (!t.rkt) t.rkt = rd_kafka_topic_new(owned_->rk, t.name.c_str(), nullptr);
    return t.rkt;
  }

  void needsLookup(TopicState& t) {
    if (t.lookup) return;
    t.lookup = true;
    lookups_.push_back(&t);
  }

  // Looks up the partitions of the topics that need it. A lookup waits for the
  // cluster's answer, so none is made while the latest statistics show no
  // broker up; the topics' messages wait meanwhile, bounded as all are.
  void lookUp() {
    if (lookups_.empty()) return;
    if (brokers_up_ == 0) return;
    const auto now = Clock::now();
    std::vector<TopicState*> again;
    for (TopicState* t : lookups_) {
      if (now < t->next_lookup) {
        again.push_back(t);
        continue;
      }
      if (!lookUp(*t)) {
        t->next_lookup = Clock::now() + kLookupRetry;
        again.push_back(t);
        continue;
      }
      t->lookup = false;
    }
    lookups_.swap(again);
  }

  // One topic's partitions; false when the cluster gave no answer yet.
  bool lookUp(TopicState& t) {
    rd_kafka_topic_t* rkt = handleOf(t);
    if (!rkt) {
      failWaiting(t, rd_kafka_last_error());
      return true;
    }
    const rd_kafka_metadata_t* md = nullptr;
    const auto wait = std::min<platform::Duration>(timeout_, kLookupWait);
    rd_kafka_resp_err_t err = rd_kafka_metadata(
        owned_->rk, 0, rkt, &md, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
    int partitions = 0;
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (md->topic_cnt == 1) {
        err = md->topics[0].err;
        partitions = md->topics[0].partition_cnt;
      } else {
        err = RD_KAFKA_RESP_ERR__UNKNOWN_TOPIC;
      }
      rd_kafka_metadata_destroy(md);
    }
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR && partitions > 0) t.chooser.Resize(partitions);
    if (t.chooser.Partitions() > 0) {
      // A topic already known keeps its partitions when the lookup fails, until
      // the next recount: librdkafka reports what it cannot write to them.
      t.counted = Clock::now();
      now_ = t.counted;
      MessageBuffer waiting;
      waiting.Swap(t.waiting);
      for (std::size_t i = 0; i < waiting.Size(); ++i) {
        const Message m = waiting[i];
        append(t, t.chooser.Choose(bytesOf(m)), m);
      }
      return true;
    }
    if (topicRefused(err)) {
      // Its later messages are gathered for a while and refused together.
      failWaiting(t, err);
      t.next_lookup = Clock::now() + kLookupRetry;
      return true;
    }
    return false;
  }

  void failWaiting(TopicState& t, rd_kafka_resp_err_t err) {
    reportFailed(t.waiting, fmt::format("to topic \"{}\" not written: {}", t.name, rd_kafka_err2str(err)));
  }

  // Hands over the batches whose first message has waited the linger.
  void handOverDue() {
    if (due_.empty()) return;
    now_ = Clock::now();
    while (!due_.empty() && due_.top().at <= now_) {
      const Due d = due_.top();
      due_.pop();
      if (d.topic->batches[static_cast<std::size_t>(d.partition)].round == d.round) handOver(*d.topic, d.partition);
    }
  }

  // Hands one partition's batch to librdkafka in one call, so that its messages
  // lie together in librdkafka's memory too. What librdkafka cannot take now
  // (its queue is full, or its producer failed) stays for the next try; what it
  // refuses is reported as failed.
  void handOver(TopicState& t, std::int32_t partition) {
    Batch& b = t.batches[static_cast<std::size_t>(partition)];
    ++b.round;
    if (b.messages.Empty() || !owned_) return;
    rd_kafka_topic_t* rkt = handleOf(t);
    if (!rkt) {
      reportFailed(b.messages,
                   fmt::format("to topic \"{}\" not written: {}", t.name, rd_kafka_err2str(rd_kafka_last_error())));
      return;
    }
    const std::size_t n = b.messages.Size();
    produce_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const Message m = b.messages[i];
      rd_kafka_message_t& r = produce_[i];
      r = rd_kafka_message_t{};
      r.payload = const_cast<char*>(m.Value.data());
      r.len = m.Value.size();
      r.key = m.Key.empty() ? nullptr : const_cast<char*>(m.Key.data());
      r.key_len = m.Key.size();
    }
    const int queued =
        rd_kafka_produce_batch(rkt, partition, RD_KAFKA_MSG_F_COPY, produce_.data(), static_cast<int>(n));
    if (queued == static_cast<int>(n)) {
      b.messages.Clear();
      return;
    }
    MessageBuffer later, refused;
    rd_kafka_resp_err_t why = RD_KAFKA_RESP_ERR_NO_ERROR;
    for (std::size_t i = 0; i < n; ++i) {
      const rd_kafka_resp_err_t err = produce_[i].err;
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) continue;
      if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL || err == RD_KAFKA_RESP_ERR__FATAL) {
        later.Append(b.messages[i]);
      } else {
        refused.Append(b.messages[i]);
        why = err;
      }
    }
    if (!refused.Empty()) {
      reportFailed(refused, fmt::format("to topic \"{}\" partition {} not written: {}", t.name, partition,
                                        rd_kafka_err2str(why)));
    }
    b.messages.Swap(later);
    if (!b.messages.Empty()) due_.push(Due{Clock::now() + kHandOverRetry, &t, partition, b.round});
  }

  // Every batch now, as at Close; false while some remain, or messages that
  // wait for their topic's partitions.
  bool handOverAll() {
    bool all = true;
    for (auto& [name, t] : topics_) {
      for (std::size_t p = 0; p < t->batches.size(); ++p) {
        handOver(*t, static_cast<std::int32_t>(p));
        all = all && t->batches[p].messages.Empty();
      }
      all = all && t->waiting.Empty();
    }
    return all;
  }

  void warm() {
    // Their partitions are looked up before their first message comes.
    for (const auto& name : warm_topics_) {
      if (name.empty()) continue;
      if (TopicState* t = topic(name)) {
        (void)handleOf(*t);
        if (t->chooser.Partitions() == 0) needsLookup(*t);
      }
    }
  }

  // The topic handles belong to the producer: they go first.
  void dropProducer() {
    for (auto& [name, t] : topics_) {
      if (t->rkt) rd_kafka_topic_destroy(t->rkt);
      t->rkt = nullptr;
    }
    owned_.reset();
  }

  // The producer has failed (librdkafka calls such errors fatal): nothing more
  // can be written through it. Senders are kept out, what it held comes back
  // through its reports to be sent again by the next producer, and it is
  // destroyed. The batches not yet handed over wait for the next one.
  void retire() {
    char text[512] = {};
    const rd_kafka_resp_err_t why = rd_kafka_fatal_error(owned_->rk, text, sizeof text);
    const std::string reason = Redact(fmt::format("{}: {}", rd_kafka_err2name(why), text), callbacks_->secret);
    alive_.store(false);
    opening_ = false;
    {
      platform::WriterLock lock(producer_mu_);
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
    drain(Clock::now() + kPurgeReportWait);
    dropProducer();
  }

  int millisecondsUntil(Clock::time_point until) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<int>::max()));
  }

  platform::Duration nextBackoff() const {
    if (backoff_ <= platform::Duration::zero()) return kFirstBackoff;
    return std::min<platform::Duration>(backoff_ * 2, kMaxBackoff);
  }

  // Serves the producer's events until it holds nothing more, or until `until`.
  void drain(Clock::time_point until) {
    while (owned_->busy() && Clock::now() < until) {
      if (rd_kafka_event_t* ev = rd_kafka_queue_poll(owned_->events, 100)) handle(*owned_, ev);
    }
  }

  // After the back-off, a new producer takes over: first what the failed one
  // held, then the waiting senders.
  void replace() {
    {
      platform::MutexLock state(state_mu_);
      const auto until = Clock::now() + backoff_;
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
    warm();
    resend();
    {
      std::lock_guard lock(conn_mu_);
      samples_without_up_ = 2;  // ready once a broker is seen up
    }
    brokers_up_ = -1;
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

  // What the failed producer held goes back to the batches of its partitions,
  // counted there already; one whose partition is gone is placed anew.
  void resend() {
    now_ = Clock::now();
    MessageBuffer kept;
    kept.Swap(kept_);
    for (std::size_t i = 0; i < kept.Size(); ++i) {
      const Message m = kept[i];
      TopicState* t = topic(m.Topic);
      if (t && m.Partition >= 0 && m.Partition < t->chooser.Partitions()) {
        append(*t, m.Partition, m);
      } else {
        route(m);
      }
    }
  }

  // Messages that leave the writer unwritten, reported as failed batches, one
  // per topic, with the error "kafka: <number> messages <why>".
  void reportFailed(MessageBuffer& failed, std::string_view why) {
    if (failed.Empty()) return;
    const error err = errors::New(errors::ErrServer, fmt::format("kafka: {} messages {}", failed.Size(), why));
    std::vector<Message> batch;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < failed.Size(); ++i) {
      batch.push_back(failed[i]);
      bytes += bytesOf(batch.back());
    }
    std::stable_sort(batch.begin(), batch.end(), [](const Message& a, const Message& b) { return a.Topic < b.Topic; });
    for (std::size_t i = 0; i < batch.size();) {
      std::size_t j = i;
      while (j < batch.size() && batch[j].Topic == batch[i].Topic) ++j;
      callCompletion(std::span(batch).subspan(i, j - i), err);
      i = j;
    }
    release(batch.size(), bytes);
    failed.Clear();
  }

  // Close: what is pending is handed over and written within the timeout, the
  // rest purged or dropped and reported as failed, and the producer destroyed.
  void finish() {
    {
      platform::WriterLock lock(producer_mu_);  // running sends end; later ones find the writer closed
      current_ = nullptr;
    }
    alive_.store(false);
    const auto deadline = Clock::now() + timeout_;
    take();
    if (owned_ && !owned_->failed()) {
      while (Clock::now() < deadline) {
        const bool more_events = serveEvents();
        if (owned_->failed()) break;
        lookUp();
        if (handOverAll()) break;
        if (!more_events) std::this_thread::sleep_for(kHandOverRetry);
      }
      // rd_kafka_flush sends the batches at once, without waiting out their
      // linger, but with delivery reports as events it does not serve them:
      // this thread does, meanwhile. Without a thread to spare, the batches go
      // when their linger ends, within the timeout or not.
      auto flusher = platform::StartThread(
          "the kafka final flush", [rk = owned_->rk, ms = millisecondsUntil(deadline)] { rd_kafka_flush(rk, ms); });
      drain(deadline);
      if (flusher) flusher->join();
    }
    if (owned_) {
      if (owned_->busy()) {
        rd_kafka_purge(owned_->rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
        drain(Clock::now() + kPurgeReportWait);
      }
      while (rd_kafka_event_t* ev = rd_kafka_queue_poll(owned_->events, 0)) handle(*owned_, ev);
      dropProducer();
    }
    // What is still here was never handed to a producer that could write it.
    MessageBuffer left;
    left.Swap(kept_);
    for (auto& [name, t] : topics_) {
      for (std::size_t i = 0; i < t->waiting.Size(); ++i) left.Append(t->waiting[i]);
      for (Batch& b : t->batches) {
        for (std::size_t i = 0; i < b.messages.Size(); ++i) left.Append(b.messages[i]);
        b.messages.Clear();
      }
      t->waiting.Clear();
    }
    purged_.fetch_add(left.Size());
    reportFailed(left, "were not written before the writer closed");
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
    rd_kafka_event_destroy(ev);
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
    brokers_up_ = up;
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

  // The reports of one event, grouped by topic, partition and outcome, each
  // group one call of the completion. The failed reports of a producer that has
  // failed are kept to be sent again by the next one, unless the writer closes.
  void deliver(Producer& p, rd_kafka_event_t* ev) {
    reports_.resize(rd_kafka_event_message_count(ev));
    reports_.resize(rd_kafka_event_message_array(ev, reports_.data(), reports_.size()));
    const bool keep = !closing_.load() && p.failed();

    std::size_t used = 0;
    std::size_t reported = 0, reported_bytes = 0;
    for (const rd_kafka_message_t* r : reports_) {
      const std::string_view key(static_cast<const char*>(r->key), r->key ? r->key_len : 0);
      const std::string_view value(static_cast<const char*>(r->payload), r->payload ? r->len : 0);
      const Message m{rd_kafka_topic_name(r->rkt), r->partition, key, value};
      if (keep && r->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        kept_.Append(m);
        continue;
      }
      ++reported;
      reported_bytes += bytesOf(m);
      std::size_t i = 0;
      while (i < used && !(groups_[i].rkt == r->rkt && groups_[i].partition == r->partition &&
                           groups_[i].err == r->err)) {
        ++i;
      }
      if (i == used) {
        if (used == groups_.size()) groups_.emplace_back();
        Group& g = groups_[used++];
        g.rkt = r->rkt;
        g.partition = r->partition;
        g.err = r->err;
        g.messages.clear();
      }
      groups_[i].messages.push_back(m);
      if (r->err == RD_KAFKA_RESP_ERR__PURGE_QUEUE || r->err == RD_KAFKA_RESP_ERR__PURGE_INFLIGHT) {
        purged_.fetch_add(1);
      }
    }

    for (std::size_t i = 0; i < used; ++i) {
      const Group& g = groups_[i];
      error err;
      if (g.err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        err = errors::New(errors::ErrServer,
                          fmt::format("kafka: {} messages to topic \"{}\" partition {} not written: {}",
                                      g.messages.size(), g.messages.front().Topic, g.partition,
                                      rd_kafka_err2str(g.err)));
      } else if (!logged_fatal_.empty()) {
        logged_fatal_.clear();  // written again: a later failure is news
        backoff_ = platform::Duration::zero();
      }
      callCompletion(g.messages, err);
    }
    release(reported, reported_bytes);
  }

  // The reports of one topic, partition and outcome within one event.
  struct Group {
    const rd_kafka_topic_t* rkt = nullptr;
    std::int32_t partition = 0;
    rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
    std::vector<Message> messages;
  };

  const ProducerSettings settings_;  // each producer is made from them
  const BatchLimits limits_;
  const platform::Duration timeout_;
  const Completion completion_;
  const std::unique_ptr<Callbacks> callbacks_;  // must outlive every producer
  const std::vector<std::string> warm_topics_;

  // Senders hold it shared while they hand a message over; Close takes it
  // exclusively, and so waits for running sends, before the last take.
  mutable platform::SharedMutex producer_mu_;
  // The producer that writes; null while none can (for TestFatalError).
  Producer* current_ GUARDED_BY(producer_mu_) = nullptr;
  // The producer can write: false from its failure until the next one takes over.
  std::atomic<bool> alive_{false};
  // Counts the producers that took over after a failure.
  std::atomic<std::uint64_t> generation_{0};

  // Wakes senders waiting for a producer, and the producing thread in its back-off.
  platform::Mutex state_mu_;
  std::condition_variable state_cv_;
  std::string fatal_reason_ GUARDED_BY(state_mu_);

  // The hand-over from the senders to the producing thread, and what the writer
  // holds: messages from their hand-over until their report.
  std::mutex hand_mu_;
  std::condition_variable hand_cv_;   // wakes the producing thread
  std::condition_variable room_cv_;   // wakes senders waiting for room
  MessageBuffer handoff_;             // guarded by hand_mu_
  std::size_t held_messages_ = 0;     // guarded by hand_mu_
  std::size_t held_bytes_ = 0;        // guarded by hand_mu_
  int room_waiters_ = 0;              // guarded by hand_mu_
  bool events_waiting_ = false;       // guarded by hand_mu_

  // The producing thread's own (and Close's once that thread has ended).
  std::thread thread_;
  std::unique_ptr<Producer> owned_;
  MessageBuffer taken_;  // the last hand-over
  Clock::time_point now_{};
  platform::StringMap<std::unique_ptr<TopicState>> topics_;
  TopicState* last_topic_ = nullptr;
  std::vector<TopicState*> lookups_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::vector<rd_kafka_message_t> produce_;  // reused by handOver
  int brokers_up_ = -1;                      // in the latest statistics; -1 before the first
  MessageBuffer kept_;                       // held by a failed producer, to be sent again
  bool without_idempotence_ = false;         // the cluster refused the idempotent producer
  bool opening_ = false;                     // a new producer waits to take the senders
  bool opening_idempotent_ = false;          // and is idempotent
  platform::Duration backoff_{0};            // before the next producer is made
  std::string logged_fatal_;                 // the failure last logged, until writing succeeds again
  std::vector<const rd_kafka_message_t*> reports_;  // reused by deliver
  std::vector<Group> groups_;

  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  // From StopWaiting on: when waits for room end (the clock's count); 0 before.
  std::atomic<std::int64_t> stop_by_{0};
  std::atomic<std::uint64_t> purged_{0};

  // What Connection reports, kept by the producing thread. Not ready until a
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
