/*
 * Starts spans and passes their contexts to the propagator that fits the carrier. A start settles
 * its two clock times, takes trace, sampling and baggage from a parent or opens a new trace, and
 * moves the finished RawSpan into a spanImpl. That span holds the tracer through shared_from_this,
 * so a Tracer must be owned by a shared_ptr, as NewWithOptions arranges. HostIPv4 stands apart and
 * uses no tracer state.
 */
#include "tracer/tracer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <exception>

#include "tracer/errors.h"
#include "tracer/ids.h"
#include "tracer/span_impl.h"
#include "tracer/values.h"

namespace quorvex::tracer {
namespace {

using opentracing::expected;
using opentracing::make_unexpected;

// Carriers are the caller's code and may throw; the error stays on this side.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return make_unexpected(opentracing::invalid_carrier_error);
  }
}

// The usable parent among the start references: the first ChildOf or
// FollowsFrom reference to one of our span contexts.
const SpanContext* parentOf(const opentracing::StartSpanOptions& options) {
  for (const auto& [type, ref] : options.references) {
    if (type != opentracing::SpanReferenceType::ChildOfRef && type != opentracing::SpanReferenceType::FollowsFromRef) {
      continue;
    }
    // The cast gives null for a foreign context and for a null reference, and the search goes on.
    // Position decides, not type: a FollowsFrom listed before a ChildOf becomes the parent.
    if (const auto* ctx = dynamic_cast<const SpanContext*>(ref)) return ctx;
  }
  return nullptr;
}

}  // namespace

Options DefaultOptions() {
  Options o;
  o.ShouldSample = [](std::int64_t) { return true; };
  return o;
}

std::shared_ptr<Tracer> New(std::shared_ptr<SpanRecorder> recorder) {
  Options o = DefaultOptions();
  o.Recorder = std::move(recorder);
  return NewWithOptions(std::move(o));
}

std::shared_ptr<Tracer> NewWithOptions(Options options) {
  return std::make_shared<Tracer>(Tracer::Private{}, std::move(options));
}

Tracer::Tracer(Private, tracer::Options options) : options_(std::move(options)) {}

std::unique_ptr<opentracing::Span> Tracer::StartSpanWithOptions(opentracing::string_view operation,
                                                                const opentracing::StartSpanOptions& options) const
    noexcept {
  using opentracing::SteadyClock;
  using opentracing::SystemClock;
  SystemTime start = options.start_system_timestamp;
  opentracing::SteadyTime startSteady = options.start_steady_timestamp;
  // A zero time means the caller gave none. With one time given, the other is converted from it
  // rather than read now, so both clocks describe the same moment and the steady-clock duration
  // fits the start.
  if (start == SystemTime{} && startSteady == opentracing::SteadyTime{}) {
    start = SystemClock::now();
    startSteady = SteadyClock::now();
  } else if (start == SystemTime{}) {
    start = opentracing::convert_time_point<SystemClock>(startSteady);
  } else if (startSteady == opentracing::SteadyTime{}) {
    startSteady = opentracing::convert_time_point<SteadyClock>(start);
  }

  RawSpan raw;
  if (const SpanContext* parent = parentOf(options)) {
    raw.Context.TraceID = parent->TraceID;
    raw.Context.SpanID = randomID();
    raw.Context.Sampled = parent->Sampled;
    raw.ParentSpanID = parent->SpanID;
    // A copy: the child's baggage must not be the parent's map.
    if (parent->Baggage && !parent->Baggage->empty()) {
      raw.Context.Baggage = std::make_shared<const BaggageMap>(*parent->Baggage);
    }
  }
  // Reached without a parent, or with one whose trace id is 0. For such a parent with span id 77,
  // the random SpanID set above is replaced by the new trace id and sampling is decided afresh,
  // while ParentSpanID 77 and the baggage stay.
  if (raw.Context.TraceID == 0) {
    const std::int64_t id = randomID();
    raw.Context.TraceID = id;
    raw.Context.SpanID = id;
    raw.Context.Sampled = options_.ShouldSample ? options_.ShouldSample(id) : true;
  }
  raw.Operation.assign(operation.data(), operation.size());
  raw.Start = start;
  raw.Duration = -1;
  // When a key is given twice the later value wins. OwnValue is needed because a value may point
  // at the caller's text.
  for (const auto& [k, v] : options.tags) raw.Tags.insert_or_assign(k, OwnValue(v));

  SpanEventFunc event = options_.NewSpanEventListener ? options_.NewSpanEventListener() : nullptr;
  auto span = std::make_unique<spanImpl>(shared_from_this(), event, std::move(raw), startSteady);
  // Sent before the caller gets the span, so it precedes the events of the caller's own operations
  // on it.
  if (event) event(EventCreate{std::string(operation)});
  return span;
}

expected<void> Tracer::Inject(const opentracing::SpanContext& sc, std::ostream& writer) const {
  return binaryPropagator_.Inject(sc, writer);
}

expected<void> Tracer::Inject(const opentracing::SpanContext& sc, const opentracing::TextMapWriter& writer) const {
  return guarded([&] { return textPropagator_.Inject(sc, writer); });
}

expected<void> Tracer::Inject(const opentracing::SpanContext& sc, const opentracing::HTTPHeadersWriter& writer) const {
  return guarded([&] { return textPropagator_.Inject(sc, writer); });
}

expected<void> Tracer::Inject(const opentracing::SpanContext& sc, const opentracing::CustomCarrierWriter& writer) const {
  // A custom carrier of another kind is refused here, before the propagator sees it; the pointer
  // cast gives null instead of throwing.
  if (!dynamic_cast<const DelegatingCarrier*>(&writer)) return make_unexpected(ErrUnsupportedFormat);
  return guarded([&] { return accessorPropagator_.Inject(sc, writer); });
}

expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(std::istream& reader) const {
  return binaryPropagator_.Extract(reader);
}

expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(const opentracing::TextMapReader& reader) const {
  return guarded([&] { return textPropagator_.Extract(reader); });
}

expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(
    const opentracing::HTTPHeadersReader& reader) const {
  return guarded([&] { return textPropagator_.Extract(reader); });
}

expected<std::unique_ptr<opentracing::SpanContext>> Tracer::Extract(
    const opentracing::CustomCarrierReader& reader) const {
  if (!dynamic_cast<const DelegatingCarrier*>(&reader)) return make_unexpected(ErrUnsupportedFormat);
  return guarded([&] { return accessorPropagator_.Extract(reader); });
}

std::uint32_t HostIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  std::uint32_t found = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    std::uint32_t ip = 0;  // host byte order
    if (a->ifa_addr->sa_family == AF_INET) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&in6)) continue;
      std::uint32_t be;
      // A mapped IPv4 address sits in the last four of the sixteen bytes, in network order: 1, 2,
      // 3, 4 become 0x01020304 after ntohl.
      std::memcpy(&be, in6.s6_addr + 12, 4);
      ip = ntohl(be);
    } else {
      continue;
    }
    if ((ip >> 24) == 127) continue;  // loopback
    found = ip;
    break;
  }
  // The loop leaves by break, not return, so the list is freed whether or not an address was
  // found.
  freeifaddrs(list);
  return found;
}

}  // namespace quorvex::tracer
