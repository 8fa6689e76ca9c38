// SpanContext: what identifies a span within its trace and travels with it to
// children and across process boundaries (ids, the sampled flag, baggage).
//
// A plain value, copied freely. The baggage map a context holds is never
// changed in place (it is const and shared between copies): WithBaggageItem
// builds a new map, so contexts can be read from any thread without a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <opentracing/span.h>

namespace quorvex::tracer {

using BaggageMap = std::unordered_map<std::string, std::string>;

class SpanContext final : public opentracing::SpanContext {
 public:
  std::int64_t TraceID = 0;
  // The parent span id carried in by propagation; spans started by the tracer
  // leave it 0 and keep their parent in RawSpan::ParentSpanID instead.
  std::int64_t ParentSpanID = 0;
  std::int64_t SpanID = 0;
  bool Sampled = false;
  std::shared_ptr<const BaggageMap> Baggage;  // may be null: no baggage
  bool Debug = false;  // nothing sets it; it becomes the exported span's debug flag

  // Calls f for each baggage item, in no defined order, until f returns false.
  void ForeachBaggageItem(std::function<bool(const std::string& key, const std::string& value)> f) const override;
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override;
  // The ids in the propagation encoding (lower-case hexadecimal, "-" when negative).
  std::string ToTraceID() const noexcept override;
  std::string ToSpanID() const noexcept override;

  // A copy of this context whose baggage is a new map with key set to value.
  SpanContext WithBaggageItem(std::string_view key, std::string_view value) const;
};

}  // namespace quorvex::tracer
