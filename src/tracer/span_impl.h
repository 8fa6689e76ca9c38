// The tracer's one span implementation. Module-internal: the Tracer makes
// spans, and the recorder reads the finished copies it is handed.
//
// Thread-safety: mu_ guards raw_, numDroppedLogs_ and finished_. The copy a
// finish hands to the recorder is never changed again, so Raw, NumDroppedLogs
// and Owner read it without the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/mutex.h"
#include "tracer/span.h"
#include "tracer/tracer.h"

namespace quorvex::tracer {

class spanImpl final : public Span {
 public:
  spanImpl(std::shared_ptr<const Tracer> tracer, SpanEventFunc event, RawSpan raw,
           opentracing::SteadyTime startSteady);
  // A span that was never finished is finished when its owner lets go of it.
  ~spanImpl() override;

  void FinishWithOptions(const opentracing::FinishSpanOptions& options) noexcept override;
  void FinishWithOptions(const FinishOptions& options) noexcept override;
  void SetOperationName(opentracing::string_view name) noexcept override;
  void SetTag(opentracing::string_view key, const opentracing::Value& value) noexcept override;
  void SetBaggageItem(opentracing::string_view key, opentracing::string_view value) noexcept override;
  std::string BaggageItem(opentracing::string_view key) const noexcept override;
  void Log(std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept override;
  void Log(SystemTime timestamp,
           std::initializer_list<std::pair<opentracing::string_view, opentracing::Value>> fields) noexcept override;
  void Log(SystemTime timestamp,
           const std::vector<std::pair<opentracing::string_view, opentracing::Value>>& fields) noexcept override;
  void Log(const LogData& data) noexcept override;
  void LogFields(std::vector<LogField> fields) noexcept override;
  void LogKV(const std::vector<opentracing::Value>& keyValues) noexcept override;
  // The OpenTracing interface hands out a reference, which no lock can cover: it is
  // read while nothing changes the span's baggage or sampling at the same time.
  // Context() is the copy taken under the lock.
  const opentracing::SpanContext& context() const noexcept override NO_THREAD_SAFETY_ANALYSIS { return raw_.Context; }
  const opentracing::Tracer& tracer() const noexcept override { return *tracer_; }

  SpanContext Context() const noexcept override;
  std::string Operation() const override;
  SystemTime Start() const noexcept override {
    platform::MutexLock lock(mu_);
    return raw_.Start;
  }

  // Of a finished copy only (no lock): what the recorder exports.
  const RawSpan& Raw() const NO_THREAD_SAFETY_ANALYSIS { return raw_; }
  std::int64_t NumDroppedLogs() const NO_THREAD_SAFETY_ANALYSIS { return numDroppedLogs_; }
  const Tracer& Owner() const { return *tracer_; }

 private:
  struct finishedCopy {};
  spanImpl(finishedCopy, const spanImpl& from);

  bool trimmed() const REQUIRES(mu_);
  void appendLog(opentracing::LogRecord record) REQUIRES(mu_);
  void logFieldsAt(SystemTime timestamp, std::vector<LogField> fields);  // REQUIRES: fields own their values

  const std::shared_ptr<const Tracer> tracer_;
  const SpanEventFunc event_;
  const opentracing::SteadyTime startSteady_;  // the durations are measured on the steady clock

  mutable platform::Mutex mu_;
  RawSpan raw_ GUARDED_BY(mu_);
  std::int64_t numDroppedLogs_ GUARDED_BY(mu_) = 0;  // records written over by the ring
  bool finished_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvex::tracer
