/*
 * Tests the conversion of spans and the recorder's threads separately. The conversion tests finish
 * spans into keepRecorder on the test's own thread and pass them to BuildZipkinThrift, so they
 * need no waiting. The recorder tests run real workers against fakePublisher and fakeLogger, whose
 * Next blocks until a worker delivers something. Checks that nothing more arrived depend on order:
 * they follow a Close, which joins the workers, or an event that proves the earlier spans were
 * handled.
 */
#include "tracer/ruvo_recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "errors/errors.h"
#include "tracer/span_impl.h"
#include "zipkincore/thrift_reader_testing.h"

// Records are spelled with designated initializers; the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quorvex::tracer {
namespace {

using opentracing::Value;
using zipkincore::AnnotationType;
using zipkincore::BinaryAnnotation;

struct published {
  std::string exchange, route, payload;
};

// Stands in for the broker. Pub runs on worker threads while the test reads, so the messages sit
// behind a mutex.
class fakePublisher final : public publisher::RuvoPublisher {
 public:
  [[nodiscard]] error Pub(const platform::Ctx&, std::string_view exchange, std::string_view route,
            std::string_view payload) override {
    std::lock_guard lock(mu_);
    // The message is stored before fail is returned, so a failed publish is counted as well; the
    // no-retry check needs that.
    got_.push_back({std::string(exchange), std::string(route), std::string(payload)});
    cv_.notify_all();
    return fail;
  }
  // Waits for the next message.
  published Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !got_.empty(); });
    published p = std::move(got_.front());
    got_.pop_front();
    return p;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // What Pub returns; the default null error means success. Set it before the workers start, since
  // they read it and the test writes it without the lock.
  error fail;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<published> got_;
};

struct logged {
  logger::Level level;
  error err;
  logger::Fields data;
  std::string message;
};

// Collects log entries from the worker threads in the same way as fakePublisher collects messages.
// Each level is enabled, so no entry is filtered out before Emit.
class fakeLogger final : public logger::Logger {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Emit(const platform::Ctx&, logger::Level level, const error& err, logger::Fields* data, std::string message,
            bool) override {
    std::lock_guard lock(mu_);
    // The fields are copied because data points at an object of the caller, which may be gone when
    // the test looks. A null pointer is kept as empty fields.
    got_.push_back({level, err, data ? *data : logger::Fields(), std::move(message)});
    cv_.notify_all();
  }
  logged Next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !got_.empty(); });
    logged l = std::move(got_.front());
    got_.pop_front();
    return l;
  }
  std::size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<logged> got_;
};

// Keeps finished spans for the conversion tests.
class keepRecorder final : public SpanRecorder {
 public:
  // Works without a lock because these spans finish on the test's thread, and finishing calls
  // RecordSpan directly.
  void RecordSpan(std::shared_ptr<const Span> span) override { spans.push_back(std::move(span)); }
  // Each kept span holds its tracer, whose options hold this recorder. Clearing the list breaks
  // that ownership cycle, which would otherwise keep all three alive.
  void Close() override { spans.clear(); }
  std::vector<std::shared_ptr<const Span>> spans;
};

// A span that is not the tracer's.
class otherSpan final : public Span {
 public:
  void FinishWithOptions(const opentracing::FinishSpanOptions&) noexcept override {}
  void FinishWithOptions(const FinishOptions&) noexcept override {}
  void SetOperationName(opentracing::string_view) noexcept override {}
  void SetTag(opentracing::string_view, const Value&) noexcept override {}
  void SetBaggageItem(opentracing::string_view, opentracing::string_view) noexcept override {}
  std::string BaggageItem(opentracing::string_view) const noexcept override { return {}; }
  void Log(std::initializer_list<std::pair<opentracing::string_view, Value>>) noexcept override {}
  void Log(SystemTime, std::initializer_list<std::pair<opentracing::string_view, Value>>) noexcept override {}
  void Log(SystemTime, const std::vector<std::pair<opentracing::string_view, Value>>&) noexcept override {}
  void Log(const LogData&) noexcept override {}
  void LogFields(std::vector<LogField>) noexcept override {}
  void LogKV(const std::vector<Value>&) noexcept override {}
  const opentracing::SpanContext& context() const noexcept override { return ctx_; }
  const opentracing::Tracer& tracer() const noexcept override { return *tracer_; }
  SpanContext Context() const noexcept override { return ctx_; }
  std::string Operation() const override { return {}; }
  SystemTime Start() const noexcept override { return {}; }

 private:
  SpanContext ctx_;
  // Needed because tracer() must return a reference to something; no test records through it.
  std::shared_ptr<Tracer> tracer_ = NewWithOptions(DefaultOptions());
};

// The endpoint expected on local components and log annotations. It asks HostIPv4 as the
// conversion does, so the tests pass on any machine; the service name is the one in the default
// options.
zipkincore::Endpoint self() {
  return {.Ipv4 = static_cast<std::int32_t>(HostIPv4()), .Port = 0, .ServiceName = "quorvex"};
}

class ConversionTest : public ::testing::Test {
 protected:
  // Needed for the reason given at keepRecorder: without Close the spans, tracer and recorder keep
  // each other alive.
  void TearDown() override { recorder->Close(); }
  // Finish hands the copy to the recorder before it returns, so the last kept span is the one just
  // finished. If the conversion gives nothing, the expectation fails and an empty span lets the
  // test go on without dereferencing nothing.
  zipkincore::Span Convert(opentracing::Span& span) {
    span.Finish();
    auto z = BuildZipkinThrift(recorder->spans.back().get());
    EXPECT_TRUE(z.has_value());
    return z.value_or(zipkincore::Span{});
  }
  const BinaryAnnotation* Tag(const zipkincore::Span& z, std::string_view key) {
    // Starts at 1 because entry 0 is the local component, not a tag. The pointer returned points
    // into z and is valid while z is unchanged.
    for (std::size_t i = 1; i < z.BinaryAnnotations.size(); i++) {
      if (z.BinaryAnnotations[i].Key == key) return &z.BinaryAnnotations[i];
    }
    return nullptr;
  }

  // Declared before tracer, whose initializer uses it; members are initialized in this order.
  std::shared_ptr<keepRecorder> recorder = std::make_shared<keepRecorder>();
  std::shared_ptr<Tracer> tracer = New(recorder);
};

TEST_F(ConversionTest, RootRequestSpan) {
  const auto steady = opentracing::SteadyClock::now();
  // The last three digits are below a microsecond and must vanish: the expected timestamp ends in
  // 123456.
  const SystemTime start = SystemTime{} + std::chrono::nanoseconds(1700000000123456789);
  // Both clocks are given: the wall time becomes the timestamp, and the steady time is the base
  // from which the duration is measured.
  auto span = tracer->StartSpan("quorvex", {opentracing::StartTimestamp(start, steady)});
  span->SetTag("component", "quorvex");
  span->SetTag("http.method", "get");
  span->SetTag("http.url", "/health");
  span->SetTag("peer.service", "quorvex");
  span->SetTag("span.kind", "server");
  // 1999 ns must come out as 1 microsecond, which shows that the duration is truncated and not
  // rounded to 2. Convert is not used because it finishes the span without options.
  span->Finish({opentracing::FinishTimestamp(steady + std::chrono::nanoseconds(1999))});
  auto z = *BuildZipkinThrift(recorder->spans.back().get());

  SpanContext ctx = dynamic_cast<Span&>(*span).Context();
  EXPECT_EQ(z.TraceID, ctx.TraceID);
  EXPECT_EQ(z.ID, ctx.SpanID);
  EXPECT_EQ(z.ParentID, std::nullopt);
  EXPECT_EQ(z.Name, "quorvex");
  EXPECT_EQ(z.Timestamp, 1700000000123456);
  EXPECT_EQ(z.Duration, 1);
  EXPECT_FALSE(z.Debug);
  EXPECT_TRUE(z.Annotations.empty());
  // Five tags and the local component in front of them.
  ASSERT_EQ(z.BinaryAnnotations.size(), 6u);
  EXPECT_EQ(z.BinaryAnnotations[0], (BinaryAnnotation{.Key = "lc", .Value = "quorvex",
                                                      .AnnotationType = AnnotationType::STRING, .Host = self()}));
  for (auto [key, value] : {std::pair{"component", "quorvex"}, {"http.method", "get"}, {"http.url", "/health"},
                            {"peer.service", "quorvex"}, {"span.kind", "server"}}) {
    SCOPED_TRACE(key);
    const BinaryAnnotation* b = Tag(z, key);
    ASSERT_NE(b, nullptr);
    // Host is left out of the expected value, so the comparison also demands that a tag has no
    // endpoint.
    EXPECT_EQ(*b, (BinaryAnnotation{.Key = key, .Value = value, .AnnotationType = AnnotationType::STRING}));
  }
}

TEST_F(ConversionTest, ChildCarriesItsParent) {
  auto parent = tracer->StartSpan("parent");
  auto child = tracer->StartSpan("child", {opentracing::ChildOf(&parent->context())});
  // The child's record must name the span id of its parent, which is still unfinished at this
  // point.
  EXPECT_EQ(Convert(*child).ParentID, dynamic_cast<Span&>(*parent).Context().SpanID);
}

TEST_F(ConversionTest, TagValuesByType) {
  auto span = tracer->StartSpan("op");
  // Longer than the default limit, so 65535 of the 70000 bytes are expected to remain.
  span->SetTag("long", std::string(70000, 'x'));
  span->SetTag("number", 200);
  span->SetTag("status", std::uint16_t{503});
  span->SetTag("ratio", 0.5);
  span->SetTag("error", true);
  span->SetTag("off", false);
  auto z = Convert(*span);
  struct Case {
    const char* key;
    std::string value;
    AnnotationType type;
  };
  // Numbers are expected as text of type STRING and booleans as a single byte of type BOOL. The
  // value for "off" is built with an explicit length, since it is one zero byte and not an empty
  // string.
  for (const Case& tc : {Case{"long", std::string(65535, 'x'), AnnotationType::STRING},
                         Case{"number", "200", AnnotationType::STRING},
                         Case{"status", "503", AnnotationType::STRING},
                         Case{"ratio", "0.5", AnnotationType::STRING},
                         Case{"error", std::string(1, '\1'), AnnotationType::BOOL},
                         Case{"off", std::string(1, '\0'), AnnotationType::BOOL}}) {
    SCOPED_TRACE(tc.key);
    const BinaryAnnotation* b = Tag(z, tc.key);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Value, tc.value);
    EXPECT_EQ(b->AnnotationType, tc.type);
    EXPECT_EQ(b->Host, std::nullopt);
  }
  // Without a component tag the local component is the service.
  EXPECT_EQ(z.BinaryAnnotations[0].Value, "quorvex");
}

TEST_F(ConversionTest, ComponentTagNamesTheLocalComponentUncut) {
  // Replaces the fixture's tracer before any span is started, keeping the same recorder so that
  // Convert still finds the spans.
  tracer = NewWithOptions([&] {
    Options o = DefaultOptions();
    o.Recorder = recorder;
    o.MaxTagValueLength = 3;
    o.Service = "svc";
    return o;
  }());
  auto span = tracer->StartSpan("op");
  // A number, so this also covers a component that is not text and has to be formatted.
  span->SetTag("component", 12345);
  auto z = Convert(*span);
  EXPECT_EQ(z.BinaryAnnotations[0].Value, "12345");
  EXPECT_EQ(z.BinaryAnnotations[0].Host->ServiceName, "svc");
  EXPECT_EQ(Tag(z, "component")->Value, "123");
}

TEST_F(ConversionTest, LogRecordsBecomeAnnotations) {
  tracer = NewWithOptions([&] {
    Options o = DefaultOptions();
    o.Recorder = recorder;
    // With a limit of 3, the first record is kept and the other two slots form the ring.
    o.MaxLogsPerSpan = 3;
    o.MaxTagValueLength = 40;
    return o;
  }());
  auto span = tracer->StartSpan("op");
  const SystemTime t = SystemTime{} + std::chrono::microseconds(1700000000000001);
  Span& s = dynamic_cast<Span&>(*span);
  s.Log(LogData{t, "plain", {}});
  s.Log(LogData{t, "with", Value(opentracing::Values{1, "x"})});
  s.LogKV({"text", std::string(100, 'y')});
  // Overwrites "with" in slot 1, leaving plain, overflow, text. Finishing rotates the ring to
  // text, overflow and replaces text with the marker, so the two lost records, "with" and "text",
  // give the count of 2.
  s.LogEvent("overflow");  // one too many: the ring drops one and finish adds the marker
  auto z = Convert(*span);
  ASSERT_EQ(z.Annotations.size(), 3u);
  EXPECT_EQ(z.Annotations[0], (zipkincore::Annotation{.Timestamp = 1700000000000001, .Value = "plain", .Host = self()}));
  // The keys are in ascending order, which puts component first, and the text is then cut to the
  // 40 bytes set above.
  const std::string marker = R"({"component":"basictracer","dropped_log_count":"2","event":"dropped Span logs"})";
  EXPECT_EQ(z.Annotations[1].Value, marker.substr(0, 40));
  EXPECT_EQ(z.Annotations[2].Value, "overflow");
}

TEST(MaterializeWithJSON, RendersEveryFieldAsText) {
  struct Case {
    const char* name;
    std::vector<LogField> fields;
    std::string want;
  };
  const Case cases[] = {
      {"event alone", {{"event", std::string("done")}}, "done"},
      {"other key alone", {{"msg", std::string("done")}}, R"({"msg":"done"})"},
      {"none", {}, "{}"},
      {"event and payload", {{"event", std::string("e")}, {"payload", opentracing::Values{1, true}}},
       R"({"event":"e","payload":"[1 true]"})"},
      {"types",
       {{"b", true}, {"i", -3}, {"u", std::uint64_t{7}}, {"f", 1.5}, {"n", nullptr}, {"s", std::string("<&>")}},
       R"({"b":"true","f":"1.500000","i":"-3","n":"\u003cnil\u003e","s":"\u003c\u0026\u003e","u":"7"})"},
      {"later field wins", {{"k", 1}, {"k", 2}}, R"({"k":"2"})"},
      {"repeated event alone", {{"event", std::string("a")}, {"event", std::string("b")}}, "b"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(MaterializeWithJSON(tc.fields), tc.want);
  }
}

TEST(BuildZipkinThrift, NothingForNoneOrAForeignSpan) {
  EXPECT_EQ(BuildZipkinThrift(nullptr), std::nullopt);
  otherSpan other;
  EXPECT_EQ(BuildZipkinThrift(&other), std::nullopt);
}

// Runs a real recorder with its workers. The fakes are created with the fixture, but the workers
// wait for Start, so a test can prepare the publisher or pass null first.
class RecorderTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<publisher::RuvoPublisher> p, std::uint64_t workers = 2) {
    recorder = NewRuvoRecorder(log, std::move(p), workers);
    tracer = New(recorder);
  }
  void TearDown() override {
    // The recorder is null when a test has not called Start. Close joins the workers before the
    // fixture's members go away.
    if (recorder) recorder->Close();
  }
  // A finished span of the trace with the given id.
  void FinishSpanOfTrace(std::int64_t traceID) {
    // A parent context made by hand fixes the trace id, on which the expected route depends. Its
    // span id of 1 is what the published record shows as ParentID.
    SpanContext parent;
    parent.TraceID = traceID;
    parent.SpanID = 1;
    parent.Sampled = true;
    tracer->StartSpan("op", {opentracing::ChildOf(&parent)})->Finish();
  }

  std::shared_ptr<fakeLogger> log = std::make_shared<fakeLogger>();
  std::shared_ptr<fakePublisher> pub = std::make_shared<fakePublisher>();
  std::shared_ptr<RuvoRecorder> recorder;
  std::shared_ptr<Tracer> tracer;
};

TEST_F(RecorderTest, PublishesThriftUnderTheTraceRoute) {
  Start(pub);
  FinishSpanOfTrace(255);
  published p = pub->Next();
  EXPECT_EQ(p.exchange, "logging");
  EXPECT_EQ(p.route, "zipkin.thrift.ff");
  zipkincore::Span z = zipkincore::testing::DecodeSpan(p.payload);
  EXPECT_EQ(z.TraceID, 255);
  EXPECT_EQ(z.ParentID, 1);
  EXPECT_EQ(z.Name, "op");

  // Negative ids are written as a sign and a magnitude: 26 is 1a in hexadecimal, so -26 gives -1a.
  // The first message was taken before this span is finished, so two workers cannot swap the
  // order.
  FinishSpanOfTrace(-26);
  EXPECT_EQ(pub->Next().route, "zipkin.thrift.-1a");
  EXPECT_EQ(log->Count(), 0u);
}

TEST_F(RecorderTest, PublishFailureIsLoggedOnce) {
  // Set before Start, while no worker can read it yet.
  pub->fail = errors::New(errors::ErrRuvo, "publish queue full");
  Start(pub);
  FinishSpanOfTrace(255);
  logged l = log->Next();
  EXPECT_EQ(l.level, logger::ERROR);
  EXPECT_EQ(l.message, "unable to publish span to ruvo");
  EXPECT_EQ(l.err, pub->fail);
  EXPECT_EQ(l.data["span"]["trace_id"], "ff");
  // Joins the workers, so the count below is final. The message was not taken with Next, hence 1;
  // a retry would make it 2.
  recorder->Close();
  EXPECT_EQ(pub->Count(), 1u);  // no retry
}

TEST_F(RecorderTest, ForeignSpansAreLoggedAndWithoutPublisherSpansVanishQuietly) {
  // A single worker is essential here: with two, the foreign span could be reported while the
  // first one is still being handled.
  Start(nullptr, 1);
  FinishSpanOfTrace(255);
  // One worker takes spans in order: once the foreign span is reported, the
  // span before it has been handled without a word.
  recorder->RecordSpan(std::make_shared<otherSpan>());
  logged l = log->Next();
  EXPECT_EQ(l.level, logger::WARN);
  EXPECT_EQ(l.message, "invalid span type");
  auto e = errors::As<errors::Error>(l.err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->CodeName, "Trace");
  EXPECT_EQ(e->Msg, "attempt to record invalid span type");
  // A foreign span is logged as null, because ids and operation can be read from a spanImpl alone.
  EXPECT_EQ(l.data, (logger::Fields{{"span", nullptr}}));
  EXPECT_EQ(log->Count(), 0u);
}

TEST_F(RecorderTest, AfterCloseSpansAreDropped) {
  Start(pub);
  recorder->Close();
  // The second call must return without trying to join the threads again.
  recorder->Close();
  FinishSpanOfTrace(255);
  // No wait is needed: the workers have been joined, so nothing can arrive later.
  EXPECT_EQ(pub->Count(), 0u);
  EXPECT_EQ(log->Count(), 0u);
}

TEST(NewTracing, RecorderFirstThenTracerOnIt) {
  // Both arguments are null on purpose: tracing must work without a logger or a broker.
  Tracing t = NewTracing(nullptr, nullptr);
  ASSERT_NE(t.Recorder, nullptr);
  ASSERT_NE(t.Tracer, nullptr);
  EXPECT_EQ(t.Tracer->Options().Recorder, t.Recorder);
  EXPECT_EQ(t.Tracer->Options().Service, "quorvex");
  t.Tracer->StartSpan("op")->Finish();  // encoded and dropped: no publisher, NullLog
  t.Recorder->Close();
}

}  // namespace
}  // namespace quorvex::tracer
