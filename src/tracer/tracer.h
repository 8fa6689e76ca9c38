// The service's OpenTracing tracer: starts spans with 63-bit random ids, applies
// sampling, trimming and the log-record bound, hands finished spans to its
// SpanRecorder, and carries span contexts through carriers (tracer/propagation.h).
//
// A Tracer holds only its options and is safe to use from any thread. It is
// always owned by a std::shared_ptr (New, NewWithOptions); every span keeps
// its tracer alive. The recorder is shared with whoever created it, who also
// closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <opentracing/tracer.h>

#include "tracer/propagation.h"
#include "tracer/span.h"

namespace quorvex::tracer {

struct Options {
  // Decides whether a new trace is sampled; called once per span that starts a
  // trace. An empty function samples everything.
  std::function<bool(std::int64_t traceID)> ShouldSample;
  // An unsampled span keeps no tags, log records or baggage.
  bool TrimUnsampledSpans = false;
  // Receives every finished span; none means finished spans go nowhere.
  std::shared_ptr<SpanRecorder> Recorder;
  // Called once per new span; the function it returns receives that span's events.
  std::function<SpanEventFunc()> NewSpanEventListener;
  // The log operations keep nothing.
  bool DropAllLogs = false;
  // The most log records a span keeps; 0 (or less) means no bound.
  int MaxLogsPerSpan = 100;
  // Bound in bytes on tag values and log texts when a finished span is exported.
  int MaxTagValueLength = 65535;
  // Service name of the exported spans' endpoint and their default local component.
  std::string Service = "quorvex";
};

// Samples every trace, no trimming, no listener, 100 logs, 65535 bytes, "quorvex".
Options DefaultOptions();

class Tracer final : public opentracing::Tracer, public std::enable_shared_from_this<Tracer> {
 public:
  struct Private {};
  Tracer(Private, tracer::Options options);

  std::unique_ptr<opentracing::Span> StartSpanWithOptions(opentracing::string_view operation,
                                                          const opentracing::StartSpanOptions& options) const
      noexcept override;

  // Binary carriers: nothing is written or read.
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                                   std::ostream& writer) const override;
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::TextMapWriter& writer) const override;
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::HTTPHeadersWriter& writer) const override;
  // A DelegatingCarrier uses the accessor propagator; any other custom carrier
  // is an unsupported format.
  [[nodiscard]] opentracing::expected<void> Inject(const opentracing::SpanContext& sc,
                                     const opentracing::CustomCarrierWriter& writer) const override;

  // Null context and no error when the carrier holds no span context.
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      std::istream& reader) const override;
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::TextMapReader& reader) const override;
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::HTTPHeadersReader& reader) const override;
  [[nodiscard]] opentracing::expected<std::unique_ptr<opentracing::SpanContext>> Extract(
      const opentracing::CustomCarrierReader& reader) const override;

  // A copy of the tracer's options.
  tracer::Options Options() const { return options_; }
  // The options themselves, for spans and the recorder (never changed).
  const tracer::Options& options() const { return options_; }

 private:
  const tracer::Options options_;
  const textMapPropagator textPropagator_{};
  const binaryPropagator binaryPropagator_{};
  const accessorPropagator accessorPropagator_{};
};

// A tracer with DefaultOptions() recording into recorder.
std::shared_ptr<Tracer> New(std::shared_ptr<SpanRecorder> recorder);
// A tracer holding a copy of options.
std::shared_ptr<Tracer> NewWithOptions(tracer::Options options);

// The host's first non-loopback IPv4 address (plain or IPv4-mapped IPv6) as a
// big-endian number, in the order the system lists its interface addresses; 0
// when there is none or the listing fails. Lists the interfaces on every call.
std::uint32_t HostIPv4();

}  // namespace quorvex::tracer
