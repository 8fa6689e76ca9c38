// Carrying span contexts across process boundaries.
//
// The text map propagator writes and reads the B3 keys ("x-b3-traceid",
// "x-b3-parentspanid", "x-b3-spanid", "x-b3-sampled") plus "baggage-<key>" per
// baggage item; it serves the TextMap and HTTPHeaders carriers. The binary
// propagator writes and reads nothing. The accessor propagator serves carriers
// that implement DelegatingCarrier. The Tracer picks one by carrier type.
//
// Propagators keep no state (they need nothing of their tracer) and may be used
// from any thread; the carrier belongs to the caller. Errors are the
// std::error_code values of tracer/errors.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <opentracing/propagation.h>
#include <opentracing/tracer.h>

#include "tracer/span_context.h"

namespace quorvex::tracer {

// An identifier in the propagation encoding: base 16, lower-case digits, no
// leading zeros, no prefix, a leading "-" when negative; zero is "0".
std::string FormatID(std::int64_t id);
// Reads a signed 64-bit identifier in base 16: an optional "+" or "-", then at
// least one hexadecimal digit of either case. False on anything else or out of range.
bool ParseID(std::string_view s, std::int64_t& out);

// The identifiers and flag a DelegatingCarrier holds.
struct CarrierState {
  std::int64_t TraceID = 0;
  std::int64_t SpanID = 0;
  std::int64_t ParentSpanID = 0;
  bool Sampled = false;
};

// A carrier that takes and gives the span context's parts directly rather than
// as text. Passing one to the tracer's Inject or Extract uses the accessor
// propagator. Ids go in and come out in one order: trace id, span id, parent
// span id, sampled. The setters are const, as the API's writers are: a carrier
// is handed around as const and keeps what it is given in mutable state.
class DelegatingCarrier : public opentracing::CustomCarrierReader, public opentracing::CustomCarrierWriter {
 public:
  virtual void SetState(std::int64_t traceID, std::int64_t spanID, std::int64_t parentSpanID, bool sampled) const = 0;
  virtual CarrierState State() const = 0;
  virtual void SetBaggageItem(std::string_view key, std::string_view value) const = 0;
  // Calls f once for each baggage item.
  virtual void GetBaggage(const std::function<void(std::string_view key, std::string_view value)>& f) const = 0;

  // The custom-carrier hooks of the API: with this tracer they run the accessor
  // propagator; any other tracer gets ErrUnsupportedFormat (never a call back
  // into that tracer, which could loop).
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::Tracer& tracer) const final;
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::Tracer& tracer,
                                     const opentracing::SpanContext& sc) const final;
};

struct textMapPropagator {
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::TextMapWriter& carrier) const;
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& carrier) const;
};

struct binaryPropagator {
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::SpanContext& sc, std::ostream& carrier) const;
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(std::istream& carrier) const;
};

struct accessorPropagator {
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::CustomCarrierWriter& carrier) const;
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::CustomCarrierReader& carrier) const;
};

}  // namespace quorvex::tracer
