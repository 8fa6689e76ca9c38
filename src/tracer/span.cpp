/*
 * Implements a span that several threads may change until it is finished. Setters and log calls
 * update raw_ under mu_ and, if event_ is set, report the change to it as well, even when trimming
 * keeps it out of raw_. appendLog bounds the log records with a ring, which FinishWithOptions puts
 * in order before it stores the duration and gives the tracer's recorder a separate copy. Changes
 * made after that do not reach the copy.
 */
#include "tracer/span_impl.h"

#include <algorithm>

#include <fmt/format.h>

#include "tracer/values.h"

namespace quorvex::tracer {
namespace {

using opentracing::LogRecord;
using opentracing::Value;

// A default-constructed time, the clock's epoch, stands for "not given", so a record cannot be
// logged at exactly that instant.
SystemTime nowIfZero(SystemTime t) { return t == SystemTime{} ? opentracing::SystemClock::now() : t; }

// Serves both initializer lists and vectors. Keys are copied into strings because the views may
// not outlive the call.
template <class Fields>
std::vector<LogField> ownFields(const Fields& fields) {
  std::vector<LogField> out;
  out.reserve(fields.size());
  for (const auto& [k, v] : fields) out.emplace_back(std::string(k), OwnValue(v));
  return out;
}

// The record of the legacy form: "event", then "payload" when there is one.
LogRecord legacyRecord(const LogData& data) {
  LogRecord r;
  r.timestamp = nowIfZero(data.Timestamp);
  r.fields.emplace_back("event", data.Event);
  // Without a payload the record has "event" as its sole field, which MaterializeWithJSON renders
  // as bare text.
  if (!data.Payload.is<std::nullptr_t>()) r.fields.emplace_back("payload", OwnValue(data.Payload));
  return r;
}

// What LogKV logs in place of a list it cannot read as keys and values.
std::vector<LogField> logKVError(std::string problem) {
  std::vector<LogField> fields;
  fields.emplace_back("error.object", std::move(problem));
  fields.emplace_back("function", std::string("LogKV"));
  return fields;
}

}  // namespace

spanImpl::spanImpl(std::shared_ptr<const Tracer> tracer, SpanEventFunc event, RawSpan raw,
                   opentracing::SteadyTime startSteady)
    : tracer_(std::move(tracer)), event_(std::move(event)), startSteady_(startSteady), raw_(std::move(raw)) {}

// Takes no lock on from: FinishWithOptions makes the copy while holding that mutex. finished_
// starts as true so that destroying the copy does not finish it and record yet another one. event_
// is left out, so the copy reports no events.
spanImpl::spanImpl(finishedCopy, const spanImpl& from)
    : tracer_(from.tracer_),
      startSteady_(from.startSteady_),
      raw_(from.raw_),
      numDroppedLogs_(from.numDroppedLogs_),
      finished_(true) {}

// A span dropped without Finish is finished here, so it still reaches the recorder. The flag is
// read under the lock, which must be released first because Finish takes it too.
spanImpl::~spanImpl() {
  bool finished;
  {
    platform::MutexLock lock(mu_);
    finished = finished_;
  }
  if (!finished) Finish();
}

// The caller must hold mu_, since a sampling.priority tag can change Sampled at any time.
bool spanImpl::trimmed() const { return !raw_.Context.Sampled && tracer_->options().TrimUnsampledSpans; }

// The caller must hold mu_. A limit of 0 or less means no limit.
void spanImpl::appendLog(LogRecord record) {
  const int maxLogs = tracer_->options().MaxLogsPerSpan;
  if (maxLogs <= 0 || raw_.Logs.size() < static_cast<std::size_t>(maxLogs)) {
    raw_.Logs.push_back(std::move(record));
    return;
  }
  // The oldest records stay; the rest form a ring of the newest, written over in place.
  const int numOld = (maxLogs - 1) / 2;
  const int numNew = maxLogs - numOld;
  raw_.Logs[numOld + numDroppedLogs_ % numNew] = std::move(record);
  numDroppedLogs_++;
}

void spanImpl::SetOperationName(opentracing::string_view name) noexcept {
  platform::MutexLock lock(mu_);
  raw_.Operation.assign(name.data(), name.size());
}

void spanImpl::SetTag(opentracing::string_view key, const Value& value) noexcept {
  Value owned = OwnValue(value);
  std::string k(key);
  {
    platform::MutexLock lock(mu_);
    // Unsigned integers are the API's spelling of the 16-bit sampling priority.
    if (k == "sampling.priority" && owned.is<std::uint64_t>() && owned.get<std::uint64_t>() <= 0xFFFF) {
      raw_.Context.Sampled = owned.get<std::uint64_t>() != 0;
    } else if (!trimmed()) {
      raw_.Tags.insert_or_assign(k, owned);
    }
  }
  // Outside the lock, so the handler may call back into this span.
  if (event_) event_(EventTag{std::move(k), std::move(owned)});
}

void spanImpl::LogFields(std::vector<LogField> fields) noexcept {
  for (auto& f : fields) f.second = OwnValue(f.second);
  logFieldsAt(SystemTime{}, std::move(fields));
}

void spanImpl::Log(std::initializer_list<std::pair<opentracing::string_view, Value>> fields) noexcept {
  logFieldsAt(SystemTime{}, ownFields(fields));
}

void spanImpl::Log(SystemTime timestamp,
                   std::initializer_list<std::pair<opentracing::string_view, Value>> fields) noexcept {
  logFieldsAt(timestamp, ownFields(fields));
}

void spanImpl::Log(SystemTime timestamp,
                   const std::vector<std::pair<opentracing::string_view, Value>>& fields) noexcept {
  logFieldsAt(timestamp, ownFields(fields));
}

void spanImpl::logFieldsAt(SystemTime timestamp, std::vector<LogField> fields) {
  {
    platform::MutexLock lock(mu_);
    if (!trimmed() && !tracer_->options().DropAllLogs) {
      // The fields are copied when the event below still needs them, and moved otherwise. The
      // event gets the timestamp as passed in, which may be zero, and not the time filled in here.
      appendLog(LogRecord{nowIfZero(timestamp), event_ ? fields : std::move(fields)});
    }
  }
  if (event_) event_(EventLogFields{timestamp, std::move(fields)});
}

void spanImpl::LogKV(const std::vector<Value>& keyValues) noexcept {
  // One bad entry replaces the whole list with an error record; pairs already read are not logged.
  if (keyValues.size() % 2 != 0) {
    LogFields(logKVError(fmt::format("key/value list of odd length {}", keyValues.size())));
    return;
  }
  std::vector<LogField> fields;
  fields.reserve(keyValues.size() / 2);
  for (std::size_t i = 0; i < keyValues.size(); i += 2) {
    auto key = ValueText(keyValues[i]);
    if (!key) {
      // Pairs count from 0: a bad key at index 4 is reported as pair 2.
      LogFields(logKVError(fmt::format("key of pair {} is not text", i / 2)));
      return;
    }
    fields.emplace_back(std::string(*key), keyValues[i + 1]);
  }
  LogFields(std::move(fields));
}

void spanImpl::Log(const LogData& data) noexcept {
  {
    platform::MutexLock lock(mu_);
    if (!trimmed() && !tracer_->options().DropAllLogs) appendLog(legacyRecord(data));
  }
  if (event_) event_(EventLog{{data.Timestamp, data.Event, OwnValue(data.Payload)}});
}

void spanImpl::FinishWithOptions(const opentracing::FinishSpanOptions& options) noexcept {
  FinishOptions full;
  // Copies the base part and leaves BulkLogData empty.
  static_cast<opentracing::FinishSpanOptions&>(full) = options;
  FinishWithOptions(full);
}

void spanImpl::FinishWithOptions(const FinishOptions& options) noexcept {
  // The steady clock is used so that changes to the wall clock do not distort the duration.
  const auto finish = options.finish_steady_timestamp == opentracing::SteadyTime{}
                          ? opentracing::SteadyClock::now()
                          : options.finish_steady_timestamp;
  const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(finish - startSteady_).count();

  platform::MutexLock lock(mu_);
  // Records given at finish are kept even when trimming or DropAllLogs would
  // refuse them: the caller handed them over explicitly.
  for (const auto& r : options.log_records) appendLog(LogRecord{r.timestamp, ownFields(r.fields)});
  for (const auto& d : options.BulkLogData) appendLog(legacyRecord(d));

  if (numDroppedLogs_ > 0) {
    // Put the ring in arrival order, then let its oldest record say how many went.
    auto& logs = raw_.Logs;
    // Records are dropped just when the list is full, so its size equals the limit and this split
    // matches appendLog's. With a limit of 5 and seven records, the ring holds 6, 7, 5; rotating
    // by 2 % 3 = 2 gives 5, 6, 7.
    const std::size_t numOld = (logs.size() - 1) / 2;
    const std::size_t numNew = logs.size() - numOld;
    std::rotate(logs.begin() + numOld, logs.begin() + numOld + numDroppedLogs_ % numNew, logs.end());
    LogRecord marker;
    marker.timestamp = logs[numOld].timestamp;
    marker.fields.emplace_back("event", std::string("dropped Span logs"));
    // One more than were overwritten, because the marker itself replaces a record. In the example
    // 3 and 4 were overwritten and 5 gives way, so the count is 3.
    marker.fields.emplace_back("dropped_log_count", numDroppedLogs_ + 1);
    marker.fields.emplace_back("component", std::string("basictracer"));
    logs[numOld] = std::move(marker);
  }
  raw_.Duration = duration;
  finished_ = true;

  // Runs with mu_ held, unlike the other events, so the handler must not call methods of this span
  // that lock.
  if (event_) event_(EventFinish{raw_});
  // The recorder gets its own copy: it reads it on its threads while the caller
  // may still read this span's context.
  if (const auto& recorder = tracer_->options().Recorder) {
    recorder->RecordSpan(std::shared_ptr<const Span>(new spanImpl(finishedCopy{}, *this)));
  }
}

void spanImpl::SetBaggageItem(opentracing::string_view key, opentracing::string_view value) noexcept {
  if (event_) event_(EventBaggage{std::string(key), std::string(value)});
  platform::MutexLock lock(mu_);
  if (trimmed()) return;
  raw_.Context = raw_.Context.WithBaggageItem(std::string_view(key.data(), key.size()),
                                              std::string_view(value.data(), value.size()));
}

std::string spanImpl::BaggageItem(opentracing::string_view key) const noexcept {
  platform::MutexLock lock(mu_);
  // Baggage is null while there are no items. An unknown key also gives an empty string, so
  // callers cannot tell a missing item from an empty one.
  if (!raw_.Context.Baggage) return {};
  auto it = raw_.Context.Baggage->find(std::string(key));
  return it == raw_.Context.Baggage->end() ? std::string() : it->second;
}

SpanContext spanImpl::Context() const noexcept {
  platform::MutexLock lock(mu_);
  return raw_.Context;
}

std::string spanImpl::Operation() const {
  platform::MutexLock lock(mu_);
  return raw_.Operation;
}

}  // namespace quorvex::tracer
