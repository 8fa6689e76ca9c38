// Spans of the tracer: the data of one span (RawSpan), the tracer's own span
// interface (Span: the OpenTracing Span plus the legacy log forms, Operation and
// Start), the events a span reports to a listener, and the recorder role that
// receives finished spans.
//
// Span operations may be called from any thread; each holds the span's mutex
// while it reads or changes the span. A finished span is handed to the recorder
// as an immutable copy, which the recorder owns and reads on its own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <opentracing/span.h>

#include "tracer/span_context.h"

namespace quorvex::tracer {

using SystemTime = opentracing::SystemTime;
using LogField = opentracing::LogRecord::Field;
using TagMap = std::unordered_map<std::string, opentracing::Value>;

// The legacy log form: an event text and an optional payload. A zero timestamp
// means "now"; a null payload means none.
struct LogData {
  SystemTime Timestamp{};
  std::string Event;
  opentracing::Value Payload;
};

// The data of one span.
struct RawSpan {
  SpanContext Context;
  std::int64_t ParentSpanID = 0;  // the span named by the start reference; 0 for a trace's first span
  std::string Operation;
  SystemTime Start{};
  std::int64_t Duration = -1;  // nanoseconds; -1 until finished
  TagMap Tags;
  std::vector<opentracing::LogRecord> Logs;
};

// Finish options with legacy log entries besides the API's log records.
struct FinishOptions : opentracing::FinishSpanOptions {
  std::vector<LogData> BulkLogData;
};

class Span : public opentracing::Span {
 public:
  using opentracing::Span::FinishWithOptions;
  using opentracing::Span::Log;

  // Records fields at the current time (the API's Log(fields) does the same).
  virtual void LogFields(std::vector<LogField> fields) noexcept = 0;
  // Alternating keys (text) and values. A list of odd length or with a key that
  // is not text is logged as the fields "error.object" (the problem) and
  // "function" = "LogKV".
  virtual void LogKV(const std::vector<opentracing::Value>& keyValues) noexcept = 0;
  // The legacy form: the record holds "event" and, with a payload, "payload".
  virtual void Log(const LogData& data) noexcept = 0;
  void LogEvent(std::string_view event) noexcept { Log(LogData{{}, std::string(event), {}}); }
  void LogEventWithPayload(std::string_view event, const opentracing::Value& payload) noexcept {
    Log(LogData{{}, std::string(event), payload});
  }
  virtual void FinishWithOptions(const FinishOptions& options) noexcept = 0;

  // A copy of the span's context (sharing its baggage map, which never changes).
  virtual SpanContext Context() const noexcept = 0;
  virtual std::string Operation() const = 0;
  virtual SystemTime Start() const noexcept = 0;
};

// Events a span reports to its event function, when the tracer has a listener.
struct EventCreate {
  std::string OperationName;
};
struct EventTag {
  std::string Key;
  opentracing::Value Value;
};
struct EventBaggage {
  std::string Key;
  std::string Value;
};
// The data as the caller passed it, before a zero timestamp is filled in.
struct EventLog : LogData {};
struct EventLogFields {
  SystemTime Timestamp{};  // zero for LogFields and LogKV
  std::vector<LogField> Fields;
};
// The span's data, copied at finish.
struct EventFinish : RawSpan {};

using SpanEvent = std::variant<EventCreate, EventTag, EventBaggage, EventLog, EventLogFields, EventFinish>;
using SpanEventFunc = std::function<void(const SpanEvent&)>;

// Receives every finished span. RecordSpan is called with the span's mutex held
// and may wait; Close is called once, at shutdown. A finished span keeps its
// tracer (and the tracer its recorder) alive: a recorder lets go of the spans it
// holds by Close at the latest.
class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  virtual void RecordSpan(std::shared_ptr<const Span> span) = 0;
  virtual void Close() = 0;
};

}  // namespace quorvex::tracer
