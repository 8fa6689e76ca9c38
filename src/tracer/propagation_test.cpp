/*
 * Exercises the propagators through a tracer's Inject and Extract, and FormatID and ParseID
 * directly. The fake carriers keep what they are given in public members, so a test can inject,
 * inspect the stored parts and hand the same object to Extract. A table of entries covers which
 * text input is accepted, rejected or taken as holding no context. The casts at the calls choose
 * the carrier format, since one carrier class can stand for several.
 */
#include "tracer/propagation.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tracer/errors.h"
#include "tracer/tracer.h"

namespace quorvex::tracer {
namespace {

using opentracing::expected;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A text map over a list of entries, read in order; usable as both formats.
class mapCarrier final : public opentracing::HTTPHeadersReader, public opentracing::HTTPHeadersWriter {
 public:
  mapCarrier() = default;
  explicit mapCarrier(Entries e) : entries(std::move(e)) {}
  expected<void> Set(opentracing::string_view key, opentracing::string_view value) const override {
    // Appends rather than overwrites, so the order of writes and repeated keys stay visible to the
    // tests.
    entries.emplace_back(key, value);
    return {};
  }
  expected<void> ForeachKey(
      std::function<expected<void>(opentracing::string_view, opentracing::string_view)> f) const override {
    for (const auto& [k, v] : entries) {
      // Stops at the first error and returns it, which is how a corrupted value found by Extract's
      // callback gets back to Extract.
      if (auto r = f(k, v); !r) return r;
    }
    return {};
  }
  // Loses order and duplicates, so tests that care about those look at entries instead.
  std::map<std::string, std::string> Map() const { return {entries.begin(), entries.end()}; }

  mutable Entries entries;
};

class stateCarrier final : public DelegatingCarrier {
 public:
  void SetState(std::int64_t t, std::int64_t s, std::int64_t p, bool sampled) const override {
    // The braces fill CarrierState in its declared order: trace, span, parent, sampled.
    state = {t, s, p, sampled};
  }
  CarrierState State() const override { return state; }
  // emplace keeps the first value if a key is set twice, unlike the insert_or_assign used in
  // Extract.
  void SetBaggageItem(std::string_view k, std::string_view v) const override { baggage.emplace(k, v); }
  void GetBaggage(const std::function<void(std::string_view, std::string_view)>& f) const override {
    for (const auto& [k, v] : baggage) f(k, v);
  }
  mutable CarrierState state;
  mutable std::map<std::string, std::string> baggage;
};

// A custom carrier that is not a DelegatingCarrier. Its hooks call straight back into the tracer,
// so a tracer that answered by calling the hook would recurse without end; OtherFormats expects an
// error instead.
class otherCarrier final : public opentracing::CustomCarrierReader, public opentracing::CustomCarrierWriter {
 public:
  expected<std::unique_ptr<opentracing::SpanContext>> Extract(const opentracing::Tracer& t) const override {
    return t.Extract(static_cast<const opentracing::CustomCarrierReader&>(*this));
  }
  expected<void> Inject(const opentracing::Tracer& t, const opentracing::SpanContext& sc) const override {
    return t.Inject(sc, static_cast<const opentracing::CustomCarrierWriter&>(*this));
  }
};

// Takes the parent id before the span id, the reverse of SetState. An empty bag leaves Baggage
// null, which exercises the null checks in Inject.
SpanContext context(std::int64_t trace, std::int64_t parent, std::int64_t span, bool sampled, BaggageMap bag = {}) {
  SpanContext c;
  c.TraceID = trace;
  c.ParentSpanID = parent;
  c.SpanID = span;
  c.Sampled = sampled;
  if (!bag.empty()) c.Baggage = std::make_shared<const BaggageMap>(std::move(bag));
  return c;
}

// The pointer must not be null. A context of another type makes the reference cast throw
// std::bad_cast, which fails the test.
const SpanContext& ours(const std::unique_ptr<opentracing::SpanContext>& c) {
  return dynamic_cast<const SpanContext&>(*c);
}

class PropagationTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no tracer is shared between them.
  std::shared_ptr<Tracer> tracer = NewWithOptions(DefaultOptions());
};

TEST_F(PropagationTest, TextMapRoundTrip) {
  // Covers a negative id, the largest id and a baggage key with capitals: -26 is -(16 + 10), hence
  // "-1a" below.
  SpanContext sent = context(0x1234, -26, 0x7fffffffffffffff, true, {{"User-Id", "Ann"}, {"k", "v"}});
  mapCarrier carrier;
  ASSERT_TRUE(tracer->Inject(sent, static_cast<const opentracing::TextMapWriter&>(carrier)));
  // Four B3 entries plus two baggage items.
  EXPECT_EQ(carrier.entries.size(), 6u);
  EXPECT_EQ(carrier.Map(), (std::map<std::string, std::string>{{"x-b3-traceid", "1234"},
                                                               {"x-b3-parentspanid", "-1a"},
                                                               {"x-b3-spanid", "7fffffffffffffff"},
                                                               {"x-b3-sampled", "1"},
                                                               {"baggage-User-Id", "Ann"},
                                                               {"baggage-k", "v"}}));
  // B3 keys come first and in a fixed order.
  EXPECT_EQ(carrier.entries[0].first, "x-b3-traceid");
  EXPECT_EQ(carrier.entries[3].first, "x-b3-sampled");

  // Written as a text map but read as HTTP headers, which works because both formats share one
  // layout.
  auto got = tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(carrier));
  ASSERT_TRUE(got);
  ASSERT_NE(*got, nullptr);
  const SpanContext& c = ours(*got);
  EXPECT_EQ(c.TraceID, sent.TraceID);
  EXPECT_EQ(c.ParentSpanID, sent.ParentSpanID);
  EXPECT_EQ(c.SpanID, sent.SpanID);
  EXPECT_TRUE(c.Sampled);
  EXPECT_FALSE(c.Debug);
  // The key comes back in lower case although it was sent as "User-Id"; the values keep their
  // case.
  EXPECT_EQ(*c.Baggage, (BaggageMap{{"user-id", "Ann"}, {"k", "v"}}));
}

TEST_F(PropagationTest, StartedSpanAndUnsampledContext) {
  auto span = tracer->StartSpan("op");
  mapCarrier carrier;
  ASSERT_TRUE(tracer->Inject(span->context(), static_cast<const opentracing::HTTPHeadersWriter&>(carrier)));
  // A span started without a parent still writes the parent key, with id 0.
  EXPECT_EQ(carrier.Map().at("x-b3-parentspanid"), "0");

  mapCarrier unsampled;
  ASSERT_TRUE(tracer->Inject(context(1, 2, 3, false), static_cast<const opentracing::TextMapWriter&>(unsampled)));
  // An unsampled context writes no flag, which leaves three B3 entries, one short of the four that
  // Extract counts.
  EXPECT_EQ(unsampled.Map().count("x-b3-sampled"), 0u);
  auto got = tracer->Extract(static_cast<const opentracing::TextMapReader&>(unsampled));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), opentracing::span_context_corrupted_error);
}

TEST_F(PropagationTest, ExtractCases) {
  const Entries full = {{"x-b3-traceid", "1"}, {"x-b3-parentspanid", "2"}, {"x-b3-spanid", "3"}, {"x-b3-sampled", "1"}};
  // Copies the full set and replaces one value, so such a case differs from a valid carrier in a
  // single entry.
  auto with = [&](std::string key, std::string value) {
    Entries e = full;
    for (auto& [k, v] : e) {
      if (k == key) v = value;
    }
    return e;
  };
  enum Want { NotFound, Corrupted, Found };
  struct Case {
    const char* name;
    Entries entries;
    Want want;
    // The defaults match the values in full, so a row states only what it changes.
    std::int64_t traceID = 1;
    bool sampled = true;
  };
  // In the "any four entries count" row, three trace ids and one span id reach the count of four;
  // the last trace id, 7, wins and sampled stays false. For "key and digits in any case", 1A2B is
  // 4096 + 2560 + 32 + 11 = 6699. The "64 bits" row is 2^63, one more than the largest positive
  // id.
  const Case cases[] = {
      {"empty", {}, NotFound},
      {"baggage only", {{"baggage-a", "b"}, {"other", "x"}}, NotFound},
      {"one key", {{"x-b3-traceid", "1"}}, Corrupted},
      {"three keys", {full.begin(), full.end() - 1}, Corrupted},
      {"four keys", full, Found},
      {"any four entries count", {{"x-b3-traceid", "5"}, {"X-B3-TraceId", "6"}, {"x-b3-traceid", "7"}, {"x-b3-spanid", "1"}},
       Found, 7, false},
      {"key and digits in any case", {{"X-B3-TRACEID", "1A2B"}, full[1], full[2], full[3]}, Found, 6699},
      {"negative", with("x-b3-traceid", "-1a"), Found, -26},
      {"plus sign", with("x-b3-traceid", "+ff"), Found, 255},
      {"leading zeros", with("x-b3-traceid", "000000000000000000000001"), Found, 1},
      {"largest", with("x-b3-traceid", "7fffffffffffffff"), Found, 0x7fffffffffffffff},
      {"smallest", with("x-b3-traceid", "-8000000000000000"), Found, std::numeric_limits<std::int64_t>::min()},
      {"64 bits", with("x-b3-traceid", "8000000000000000"), Corrupted},
      {"128 bits", with("x-b3-traceid", "463ac35c9f6413ad48485a3953bb6124"), Corrupted},
      {"0x prefix", with("x-b3-spanid", "0x1a"), Corrupted},
      {"empty id", with("x-b3-parentspanid", ""), Corrupted},
      {"sign only", with("x-b3-spanid", "-"), Corrupted},
      {"junk", with("x-b3-spanid", "12 34"), Corrupted},
      {"sampled True", with("x-b3-sampled", "True"), Found},
      {"sampled t", with("x-b3-sampled", "t"), Found},
      {"sampled False", with("x-b3-sampled", "False"), Found, 1, false},
      {"sampled 0", with("x-b3-sampled", "0"), Found, 1, false},
      {"sampled 2", with("x-b3-sampled", "2"), Found},
      {"sampled 00", with("x-b3-sampled", "00"), Found, 1, false},
      {"sampled yes", with("x-b3-sampled", "yes"), Corrupted},
      {"sampled -1", with("x-b3-sampled", "-1"), Corrupted},
  };
  for (const Case& tc : cases) {
    // Adds the row's name to any failure reported inside the loop.
    SCOPED_TRACE(tc.name);
    mapCarrier carrier(tc.entries);
    auto got = tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(carrier));
    switch (tc.want) {
      case NotFound:
        // Finding nothing is a success that holds a null pointer, so both the result and the
        // pointer are checked. A failed ASSERT leaves the test body, and later rows then do not
        // run.
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, nullptr);
        break;
      case Corrupted:
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), opentracing::span_context_corrupted_error);
        break;
      case Found:
        ASSERT_TRUE(got);
        ASSERT_NE(*got, nullptr);
        EXPECT_EQ(ours(*got).TraceID, tc.traceID);
        EXPECT_EQ(ours(*got).Sampled, tc.sampled);
        // Holds for rows without baggage too, since text extraction stores a map even when it is
        // empty.
        EXPECT_NE(ours(*got).Baggage, nullptr);
        break;
    }
  }
}

TEST_F(PropagationTest, CarrierFailuresComeBack) {
  struct failingWriter final : opentracing::TextMapWriter {
    expected<void> Set(opentracing::string_view, opentracing::string_view) const override {
      // No propagator produces this error itself, so seeing it in the result shows that the
      // writer's own error was passed on.
      return opentracing::make_unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
  };
  struct throwingReader final : opentracing::TextMapReader {
    expected<void> ForeachKey(std::function<expected<void>(opentracing::string_view, opentracing::string_view)>)
        const override {
      throw std::runtime_error("broken carrier");
    }
  };
  auto injected = tracer->Inject(context(1, 0, 1, true), failingWriter{});
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), std::make_error_code(std::errc::no_space_on_device));
  // textMapPropagator catches nothing, so the exception passes through it; the tracer's Extract is
  // expected to turn it into an error code.
  auto extracted = tracer->Extract(throwingReader{});
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error(), opentracing::invalid_carrier_error);
}

TEST_F(PropagationTest, OtherFormats) {
  std::ostringstream out;
  EXPECT_TRUE(tracer->Inject(context(1, 0, 1, true), out));
  // Binary injection reports success but must leave the stream empty.
  EXPECT_EQ(out.str(), "");
  std::istringstream in("anything");
  auto bin = tracer->Extract(in);
  ASSERT_TRUE(bin);
  // The stream's content makes no difference, as the binary propagator does not read it.
  EXPECT_EQ(*bin, nullptr);

  otherCarrier other;
  auto inj = tracer->Inject(context(1, 0, 1, true), static_cast<const opentracing::CustomCarrierWriter&>(other));
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error(), ErrUnsupportedFormat);
  auto ext = tracer->Extract(static_cast<const opentracing::CustomCarrierReader&>(other));
  ASSERT_FALSE(ext);
  EXPECT_EQ(ext.error(), ErrUnsupportedFormat);

  // A context from another implementation: the propagators' dynamic_cast to this tracer's
  // SpanContext gives null for it.
  struct foreign final : opentracing::SpanContext {
    void ForeachBaggageItem(std::function<bool(const std::string&, const std::string&)>) const override {}
    std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override { return nullptr; }
  };
  mapCarrier carrier;
  auto bad = tracer->Inject(foreign{}, static_cast<const opentracing::TextMapWriter&>(carrier));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), opentracing::invalid_span_context_error);
  // This carrier has the right type, so the accessor propagator gets past its carrier check and
  // rejects the context.
  stateCarrier state;
  bad = tracer->Inject(foreign{}, static_cast<const opentracing::CustomCarrierWriter&>(state));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), opentracing::invalid_span_context_error);
}

TEST_F(PropagationTest, AccessorRoundTrip) {
  stateCarrier empty;
  auto none = tracer->Extract(static_cast<const opentracing::CustomCarrierReader&>(empty));
  ASSERT_TRUE(none);
  // Unlike an empty text map, an untouched DelegatingCarrier yields a real context with zero ids
  // and null baggage.
  ASSERT_NE(*none, nullptr);
  EXPECT_EQ(ours(*none).TraceID, 0);
  EXPECT_EQ(ours(*none).SpanID, 0);
  EXPECT_EQ(ours(*none).Baggage, nullptr);

  stateCarrier carrier;
  // Through the API's custom-carrier hook, as a caller holding only opentracing types would.
  const opentracing::CustomCarrierWriter& writer = carrier;
  // Trace 9, parent 8, span 7: three different numbers, so a mix-up between the orders of context
  // and SetState would show.
  ASSERT_TRUE(writer.Inject(*tracer, context(9, 8, 7, true, {{"k", "v"}})));
  EXPECT_EQ(carrier.state.SpanID, 7);
  auto got = static_cast<const opentracing::CustomCarrierReader&>(carrier).Extract(*tracer);
  ASSERT_TRUE(got);
  const SpanContext& c = ours(*got);
  EXPECT_EQ(c.TraceID, 9);
  EXPECT_EQ(c.ParentSpanID, 8);
  EXPECT_EQ(c.SpanID, 7);
  EXPECT_TRUE(c.Sampled);
  EXPECT_EQ(*c.Baggage, (BaggageMap{{"k", "v"}}));
}

TEST(PropagationIDs, FormatAndParse) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0"}, {255, "ff"}, {-26, "-1a"}, {6699, "1a2b"},
      {std::numeric_limits<std::int64_t>::max(), "7fffffffffffffff"},
      {std::numeric_limits<std::int64_t>::min(), "-8000000000000000"},
  };
  for (const auto& [id, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FormatID(id), text);
    // Starts at a value that is not among the cases, so a ParseID that returned true without
    // writing would be noticed, even for 0.
    std::int64_t back = 1;
    ASSERT_TRUE(ParseID(text, back));
    EXPECT_EQ(back, id);
  }
}

}  // namespace
}  // namespace quorvex::tracer
