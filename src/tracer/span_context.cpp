/*
 * Walks, clones and formats a span context, and derives a new context with one more baggage item.
 * No existing map is changed, so contexts that share one are unaffected.
 */
#include "tracer/span_context.h"

#include "tracer/propagation.h"

namespace quorvex::tracer {

void SpanContext::ForeachBaggageItem(std::function<bool(const std::string&, const std::string&)> f) const {
  if (!Baggage) return;
  for (const auto& [k, v] : *Baggage) {
    if (!f(k, v)) return;
  }
}

std::unique_ptr<opentracing::SpanContext> SpanContext::Clone() const noexcept {
  try {
    return std::make_unique<SpanContext>(*this);
  } catch (...) {
    return nullptr;  // the API's answer to a failed copy
  }
}

std::string SpanContext::ToTraceID() const noexcept { return FormatID(TraceID); }
std::string SpanContext::ToSpanID() const noexcept { return FormatID(SpanID); }

SpanContext SpanContext::WithBaggageItem(std::string_view key, std::string_view value) const {
  // The third argument is a bucket count: with two items it asks for at least three buckets, room
  // for the item added below.
  auto baggage = Baggage ? std::make_shared<BaggageMap>(Baggage->begin(), Baggage->end(), Baggage->size() + 1)
                         : std::make_shared<BaggageMap>();
  baggage->insert_or_assign(std::string(key), std::string(value));
  SpanContext next = *this;
  next.Baggage = std::move(baggage);
  return next;
}

}  // namespace quorvex::tracer
