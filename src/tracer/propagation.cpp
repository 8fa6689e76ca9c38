/*
 * Moves a span context into a carrier and back: as text entries, as nothing for binary streams, or
 * by direct calls on a DelegatingCarrier. FormatID and ParseID are the two halves of the text
 * encoding of ids. Text extraction gathers values in locals and builds a SpanContext only after
 * the whole carrier has been read and counted, so a failure gives no partial context. The
 * DelegatingCarrier hooks at the end check the tracer's type and then pass the carrier itself to
 * accessorPropagator.
 */
#include "tracer/propagation.h"

#include <limits>

#include "platform/text.h"
#include "tracer/errors.h"
#include "tracer/tracer.h"

namespace quorvex::tracer {
namespace {

using opentracing::expected;
using opentracing::make_unexpected;
using ContextResult = expected<std::unique_ptr<opentracing::SpanContext>>;

// These must stay lower case: Extract lowers each incoming key before comparing, so a capital here
// would never match.
constexpr const char* kTraceID = "x-b3-traceid";
constexpr const char* kParentSpanID = "x-b3-parentspanid";
constexpr const char* kSpanID = "x-b3-spanid";
constexpr const char* kSampled = "x-b3-sampled";
constexpr std::string_view kBaggagePrefix = "baggage-";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal digits only, at least one, at most `limit`.
bool parseHex(std::string_view s, std::uint64_t limit, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = hexDigit(c);
    // Testing v before the multiplication keeps v * 16 from wrapping.
    if (d < 0 || v > (limit >> 4)) return false;
    v = v * 16 + static_cast<std::uint64_t>(d);
    // Needed when the limit is 2^63: v = 2^59 passes the test above, and a last digit of 1 would
    // then give 2^63 + 1.
    if (v > limit) return false;
  }
  // Written only on success, so a failed parse leaves the caller's value alone.
  out = v;
  return true;
}

// The B3 sampled flag: the usual words, else a hexadecimal number that is not 0.
bool parseSampled(std::string_view s, bool& out) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == yes) {
      out = true;
      return true;
    }
  }
  // These words must be tried before parseHex: "f" is also a hexadecimal digit and would read as
  // 15, which means true.
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == no) {
      out = false;
      return true;
    }
  }
  std::uint64_t v = 0;
  // No sign is accepted here, so "-1" fails, while "2" gives true and "00" gives false.
  if (!parseHex(s, std::numeric_limits<std::uint64_t>::max(), v)) return false;
  out = v != 0;
  return true;
}

}  // namespace

std::string FormatID(std::int64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The magnitude in unsigned arithmetic, so the most negative id has one too.
  std::uint64_t v = id < 0 ? ~static_cast<std::uint64_t>(id) + 1 : static_cast<std::uint64_t>(id);
  char buf[17];
  char* end = buf + sizeof buf;
  char* p = end;
  // The body runs before the test so that zero still yields one digit, "0". Digits are filled in
  // from the end of buf backwards.
  do {
    *--p = kDigits[v & 0xF];
    v >>= 4;
  } while (v != 0);
  std::string out;
  if (id < 0) out.push_back('-');
  out.append(p, end);
  return out;
}

bool ParseID(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative side reaches one further: "-8000000000000000" is accepted, "8000000000000000" is
  // not.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  std::uint64_t v = 0;
  if (!parseHex(s, limit, v)) return false;
  // Negates in unsigned arithmetic, which also works for 2^63, a magnitude that std::int64_t
  // cannot hold.
  out = static_cast<std::int64_t>(negative ? ~v + 1 : v);
  return true;
}

expected<void> textMapPropagator::Inject(const opentracing::SpanContext& sc,
                                         const opentracing::TextMapWriter& carrier) const {
  const auto* ctx = dynamic_cast<const SpanContext*>(&sc);
  if (!ctx) return make_unexpected(opentracing::invalid_span_context_error);
  // The API's writers can fail, unlike the carriers this layout was made for:
  // the first failure is passed on rather than dropped.
  if (auto r = carrier.Set(kTraceID, FormatID(ctx->TraceID)); !r) return r;
  if (auto r = carrier.Set(kParentSpanID, FormatID(ctx->ParentSpanID)); !r) return r;
  if (auto r = carrier.Set(kSpanID, FormatID(ctx->SpanID)); !r) return r;
  if (ctx->Sampled) {
    if (auto r = carrier.Set(kSampled, "1"); !r) return r;
  }
  if (ctx->Baggage) {
    std::string key;
    for (const auto& [k, v] : *ctx->Baggage) {
      // Reuses one string for all items. The item's key goes out in its own case.
      key.assign(kBaggagePrefix);
      key += k;
      if (auto r = carrier.Set(key, v); !r) return r;
    }
  }
  return {};
}

ContextResult textMapPropagator::Extract(const opentracing::TextMapReader& carrier) const {
  std::int64_t traceID = 0, parentSpanID = 0, spanID = 0;
  bool sampled = false;
  BaggageMap baggage;
  // Accepted B3 entries, not distinct keys: all four once, or any four, make a context.
  int count = 0;
  std::string key;
  auto read = [&](opentracing::string_view k, opentracing::string_view v) -> expected<void> {
    key.assign(k.data(), k.size());
    // Makes matching independent of case, and lowers baggage keys too: "baggage-User-Id" arrives
    // as item "user-id".
    platform::LowerASCIIInPlace(key);
    std::string_view value(v.data(), v.size());
    std::int64_t* id = key == kTraceID ? &traceID : key == kSpanID ? &spanID : key == kParentSpanID ? &parentSpanID : nullptr;
    if (id) {
      if (!ParseID(value, *id)) return make_unexpected(opentracing::span_context_corrupted_error);
      count++;
    } else if (key == kSampled) {
      if (!parseSampled(value, sampled)) return make_unexpected(opentracing::span_context_corrupted_error);
      count++;
    } else if (key.starts_with(kBaggagePrefix)) {
      // A repeated baggage key keeps its last value, as repeated ids do.
      baggage.insert_or_assign(key.substr(kBaggagePrefix.size()), std::string(value));
    }
    return {};
  };
  if (auto r = carrier.ForeachKey(read); !r) return make_unexpected(r.error());
  // Baggage does not add to count, so a carrier with baggage alone also ends here and its items
  // are dropped.
  if (count == 0) return std::unique_ptr<opentracing::SpanContext>();
  if (count < 4) return make_unexpected(opentracing::span_context_corrupted_error);
  auto ctx = std::make_unique<SpanContext>();
  ctx->TraceID = traceID;
  ctx->ParentSpanID = parentSpanID;
  ctx->SpanID = spanID;
  ctx->Sampled = sampled;
  // Set even when no item was read, so a context extracted from text has a non-null Baggage.
  ctx->Baggage = std::make_shared<const BaggageMap>(std::move(baggage));
  return std::unique_ptr<opentracing::SpanContext>(std::move(ctx));
}

expected<void> binaryPropagator::Inject(const opentracing::SpanContext&, std::ostream&) const { return {}; }

ContextResult binaryPropagator::Extract(std::istream&) const { return std::unique_ptr<opentracing::SpanContext>(); }

expected<void> accessorPropagator::Inject(const opentracing::SpanContext& sc,
                                          const opentracing::CustomCarrierWriter& carrier) const {
  // The carrier is checked before the context, so if both are of the wrong type the caller gets
  // invalid_carrier_error.
  const auto* dc = dynamic_cast<const DelegatingCarrier*>(&carrier);
  if (!dc) return make_unexpected(opentracing::invalid_carrier_error);
  const auto* ctx = dynamic_cast<const SpanContext*>(&sc);
  if (!ctx) return make_unexpected(opentracing::invalid_span_context_error);
  // Three arguments share one type, so a swap of span and parent id would still compile.
  dc->SetState(ctx->TraceID, ctx->SpanID, ctx->ParentSpanID, ctx->Sampled);
  if (ctx->Baggage) {
    for (const auto& [k, v] : *ctx->Baggage) dc->SetBaggageItem(k, v);
  }
  return {};
}

ContextResult accessorPropagator::Extract(const opentracing::CustomCarrierReader& carrier) const {
  const auto* dc = dynamic_cast<const DelegatingCarrier*>(&carrier);
  if (!dc) return make_unexpected(opentracing::invalid_carrier_error);
  CarrierState st = dc->State();
  // There is no "not found" here: a carrier with a default state gives a context whose ids are
  // zero.
  auto ctx = std::make_unique<SpanContext>();
  ctx->TraceID = st.TraceID;
  ctx->SpanID = st.SpanID;
  ctx->ParentSpanID = st.ParentSpanID;
  ctx->Sampled = st.Sampled;
  std::shared_ptr<BaggageMap> baggage;
  dc->GetBaggage([&](std::string_view k, std::string_view v) {
    // The map is made at the first item, so Baggage stays null when the carrier has none.
    if (!baggage) baggage = std::make_shared<BaggageMap>();
    baggage->insert_or_assign(std::string(k), std::string(v));
  });
  ctx->Baggage = std::move(baggage);
  return std::unique_ptr<opentracing::SpanContext>(std::move(ctx));
}

opentracing::expected<std::unique_ptr<opentracing::SpanContext>> DelegatingCarrier::Extract(
    const opentracing::Tracer& tracer) const {
  // The tracer is used only for its type, and a temporary propagator does the work.
  if (dynamic_cast<const Tracer*>(&tracer)) return accessorPropagator{}.Extract(*this);
  return make_unexpected(ErrUnsupportedFormat);
}

opentracing::expected<void> DelegatingCarrier::Inject(const opentracing::Tracer& tracer,
                                                      const opentracing::SpanContext& sc) const {
  if (dynamic_cast<const Tracer*>(&tracer)) return accessorPropagator{}.Inject(sc, *this);
  return make_unexpected(ErrUnsupportedFormat);
}

}  // namespace quorvex::tracer
