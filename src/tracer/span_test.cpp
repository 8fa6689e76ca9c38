/*
 * Drives the tracer through its public calls and checks what reaches the recorder and the event
 * listener. The fixture builds each tracer around one capturingRecorder; a test starts and
 * finishes spans, then reads the recorded copies through spanImpl::Raw, while the live span is
 * asked through Span. Tests that run a table of cases clear the recorded spans before each case,
 * so that index 0 means the current one. The last two tests need no fixture.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "tracer/span_impl.h"
#include "tracer/tracer.h"

namespace quorvex::tracer {
namespace {

using opentracing::LogRecord;
using opentracing::Value;
using opentracing::Values;
using std::chrono::seconds;

// Keeps every finished span, so a test can inspect it after the live one has changed or gone. The
// lock covers the vector only; the spans in it are immutable copies that can be read without it.
class capturingRecorder final : public SpanRecorder {
 public:
  void RecordSpan(std::shared_ptr<const Span> span) override {
    std::lock_guard lock(mu);
    spans.push_back(std::move(span));
  }
  void Close() override {}

  std::size_t Count() {
    std::lock_guard lock(mu);
    return spans.size();
  }
  // The cast reaches Raw and Owner, which Span does not offer. The reference outlives the lock
  // because the vector's shared_ptr holds the span, until spans is cleared.
  const spanImpl& At(std::size_t i) {
    std::lock_guard lock(mu);
    return dynamic_cast<const spanImpl&>(*spans.at(i));
  }

  std::mutex mu;
  std::vector<std::shared_ptr<const Span>> spans;
};

// A span context of some other tracer.
class foreignContext final : public opentracing::SpanContext {
 public:
  void ForeachBaggageItem(std::function<bool(const std::string&, const std::string&)>) const override {}
  std::unique_ptr<opentracing::SpanContext> Clone() const noexcept override {
    return std::make_unique<foreignContext>();
  }
};

class TracerTest : public ::testing::Test {
 protected:
  // Recorded spans keep their tracer, and so this recorder, alive.
  void TearDown() override { recorder->spans.clear(); }

  // adjust runs after the fixture's own settings, so a test can override any of them. The events
  // of all spans go to one vector, in the order they are reported.
  std::shared_ptr<Tracer> Make(std::function<void(Options&)> adjust = nullptr) {
    Options o = DefaultOptions();
    o.Recorder = recorder;
    o.NewSpanEventListener = [this] { return [this](const SpanEvent& e) { events.push_back(e); }; };
    if (adjust) adjust(o);
    return NewWithOptions(std::move(o));
  }
  static Span& Ours(const std::unique_ptr<opentracing::Span>& s) { return dynamic_cast<Span&>(*s); }
  // Gives -1 for a record without the field "i", such as the drop marker; logged numbers start at
  // 0, so the two cannot be confused.
  static std::int64_t LogI(const LogRecord& r) {
    for (const auto& [k, v] : r.fields) {
      if (k == "i") return v.get<std::int64_t>();
    }
    return -1;
  }

  std::shared_ptr<capturingRecorder> recorder = std::make_shared<capturingRecorder>();
  std::vector<SpanEvent> events;
};

TEST_F(TracerTest, FirstSpanStartsATrace) {
  auto tracer = Make();
  auto span = tracer->StartSpan("op");
  SpanContext ctx = Ours(span).Context();
  EXPECT_EQ(ctx.TraceID, ctx.SpanID);
  EXPECT_GE(ctx.TraceID, 0);
  EXPECT_EQ(ctx.ParentSpanID, 0);
  EXPECT_TRUE(ctx.Sampled);
  EXPECT_EQ(Ours(span).Operation(), "op");
  span->Finish();
  ASSERT_EQ(recorder->Count(), 1u);
  const RawSpan& raw = recorder->At(0).Raw();
  EXPECT_EQ(raw.ParentSpanID, 0);
  EXPECT_GE(raw.Duration, 0);
  EXPECT_EQ(raw.Context.TraceID, ctx.TraceID);
  EXPECT_EQ(&recorder->At(0).Owner(), tracer.get());
}

TEST_F(TracerTest, ChildOfAndFollowsFromJoinTheParentsTrace) {
  // Nothing is sampled, but TrimUnsampledSpans keeps its default of false, so the parent still
  // stores the baggage item set below.
  auto tracer = Make([](Options& o) { o.ShouldSample = [](std::int64_t) { return false; }; });
  auto parent = tracer->StartSpan("parent");
  parent->SetBaggageItem("user", "ann");
  const SpanContext pctx = Ours(parent).Context();
  using Ref = opentracing::SpanReference (*)(const opentracing::SpanContext*) noexcept;
  for (Ref ref : {Ref(&opentracing::ChildOf), Ref(&opentracing::FollowsFrom)}) {
    auto child = tracer->StartSpan("child", {ref(&parent->context())});
    SpanContext c = Ours(child).Context();
    EXPECT_EQ(c.TraceID, pctx.TraceID);
    EXPECT_NE(c.SpanID, pctx.SpanID);
    EXPECT_FALSE(c.Sampled);
    EXPECT_EQ(c.ParentSpanID, 0);
    EXPECT_EQ(child->BaggageItem("user"), "ann");
    EXPECT_NE(c.Baggage, pctx.Baggage);  // a copy, not the parent's map

    child->SetBaggageItem("user", "bob");
    EXPECT_EQ(child->BaggageItem("user"), "bob");
    EXPECT_EQ(parent->BaggageItem("user"), "ann");
    child->Finish();
    EXPECT_EQ(recorder->At(recorder->Count() - 1).Raw().ParentSpanID, pctx.SpanID);
  }
}

TEST_F(TracerTest, UnusableReferencesAreSkipped) {
  auto tracer = Make();
  auto parent = tracer->StartSpan("parent");
  foreignContext foreign;
  opentracing::StartSpanOptions o;
  // The first reference has one of our contexts but an unknown type, the second a known type but a
  // context of another class. Each fails a different check in parentOf, so the span starts its own
  // trace.
  o.references.emplace_back(static_cast<opentracing::SpanReferenceType>(99), &parent->context());
  o.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, &foreign);
  auto lone = tracer->StartSpanWithOptions("lone", o);
  SpanContext l = Ours(lone).Context();
  EXPECT_NE(l.TraceID, Ours(parent).Context().TraceID);
  EXPECT_EQ(l.TraceID, l.SpanID);

  o.references.emplace_back(opentracing::SpanReferenceType::FollowsFromRef, &parent->context());
  auto child = tracer->StartSpanWithOptions("child", o);
  EXPECT_EQ(Ours(child).Context().TraceID, Ours(parent).Context().TraceID);
}

TEST_F(TracerTest, ReferenceWithoutTraceStartsANewTraceUnderIt) {
  auto tracer = Make();
  SpanContext outside;
  // TraceID stays 0 and Sampled false. The new span therefore draws its own trace id and asks
  // ShouldSample, ending up sampled, yet it still takes over the baggage and names 77 as its
  // parent.
  outside.SpanID = 77;
  outside.Baggage = std::make_shared<const BaggageMap>(BaggageMap{{"k", "v"}});
  auto span = tracer->StartSpan("op", {opentracing::ChildOf(&outside)});
  SpanContext c = Ours(span).Context();
  EXPECT_NE(c.TraceID, 0);
  EXPECT_EQ(c.TraceID, c.SpanID);
  EXPECT_TRUE(c.Sampled);
  EXPECT_EQ(span->BaggageItem("k"), "v");
  span->Finish();
  EXPECT_EQ(recorder->At(0).Raw().ParentSpanID, 77);
}

TEST_F(TracerTest, LogRingKeepsTheOldestAndTheNewest) {
  struct Case {
    int max;
    int logs;
  };
  for (Case tc : {Case{100, 150}, Case{1, 5}, Case{4, 7}, Case{4, 8}, Case{3, 3}, Case{0, 150}}) {
    SCOPED_TRACE(testing::Message() << "max " << tc.max << " logs " << tc.logs);
    recorder->spans.clear();
    auto tracer = Make([&](Options& o) { o.MaxLogsPerSpan = tc.max; });
    auto span = tracer->StartSpan("op");
    const SystemTime t0 = SystemTime{} + seconds(1000);
    for (int i = 0; i < tc.logs; i++) span->Log(t0 + seconds(i), {{"i", i}});
    span->Finish();
    const auto& logs = recorder->At(0).Raw().Logs;

    if (tc.max == 0 || tc.logs <= tc.max) {
      ASSERT_EQ(logs.size(), static_cast<std::size_t>(tc.logs));
      for (int i = 0; i < tc.logs; i++) EXPECT_EQ(LogI(logs[i]), i);
      continue;
    }
    // With max 4 and 7 logs, numOld is 1 and numNew 3, so replaced is 4: the result is record 0,
    // the marker at the time of record 4, then 5 and 6. Records 1 to 4 are gone, and 7 - 4 + 1
    // gives that count of 4; the extra one is the record the marker displaced.
    const int numOld = (tc.max - 1) / 2;
    const int numNew = tc.max - numOld;
    ASSERT_EQ(logs.size(), static_cast<std::size_t>(tc.max));
    for (int i = 0; i < numOld; i++) EXPECT_EQ(LogI(logs[i]), i);
    // The marker takes the place, and the time, of the oldest record left in the ring.
    const int replaced = tc.logs - numNew;
    const LogRecord& marker = logs[numOld];
    EXPECT_EQ(marker.timestamp, t0 + seconds(replaced));
    ASSERT_EQ(marker.fields.size(), 3u);
    EXPECT_EQ(marker.fields[0], LogField("event", std::string("dropped Span logs")));
    EXPECT_EQ(marker.fields[1], LogField("dropped_log_count", tc.logs - tc.max + 1));
    EXPECT_EQ(marker.fields[2], LogField("component", std::string("basictracer")));
    for (int k = numOld + 1; k < tc.max; k++) EXPECT_EQ(LogI(logs[k]), replaced + (k - numOld));
  }
}

TEST_F(TracerTest, SamplingPriorityTag) {
  struct Case {
    const char* name;
    Value value;
    bool sampled;
    bool stored;
  };
  // The unsigned values act as a priority: they set the sampled flag, 0 for off and 1 for on, and
  // are not kept as a tag. Signed 0 and the text "0" leave the flag at the true that ShouldSample
  // gave and are stored like other tags.
  const Case cases[] = {
      {"unsigned 0", Value(std::uint16_t{0}), false, false},
      {"unsigned 1", Value(std::uint16_t{1}), true, false},
      {"signed 0", Value(0), true, true},
      {"text", Value("0"), true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    recorder->spans.clear();
    auto tracer = Make();
    auto span = tracer->StartSpan("op");
    span->SetTag("sampling.priority", tc.value);
    EXPECT_EQ(Ours(span).Context().Sampled, tc.sampled);
    span->Finish();
    EXPECT_EQ(recorder->At(0).Raw().Tags.count("sampling.priority"), tc.stored ? 1u : 0u);
  }
}

TEST_F(TracerTest, UnsampledSpansAreTrimmedButReportEveryEvent) {
  auto tracer = Make([](Options& o) {
    o.TrimUnsampledSpans = true;
    o.ShouldSample = [](std::int64_t) { return false; };
  });
  // The start option's tag is put into RawSpan before the span exists, so trimming does not touch
  // it and no EventTag reports it.
  auto span = tracer->StartSpan("op", {opentracing::SetTag("start", 1)});
  Span& s = Ours(span);
  s.SetTag("k", "v");
  s.LogFields({{"a", 1}});
  s.LogKV({"b", 2});
  s.LogEvent("e");
  s.SetBaggageItem("bag", "x");
  EXPECT_EQ(s.BaggageItem("bag"), "");

  FinishOptions fin;
  fin.log_records.push_back(LogRecord{SystemTime{} + seconds(5), {{"given", true}}});
  fin.BulkLogData.push_back(LogData{{}, "bulk", {}});
  s.FinishWithOptions(fin);

  const RawSpan& raw = recorder->At(0).Raw();
  EXPECT_EQ(raw.Tags.size(), 1u);  // only the start option's tag
  // Records given at finish are kept even on a trimmed span: the API's log records first, then the
  // bulk entries, whose zero timestamp is filled in.
  ASSERT_EQ(raw.Logs.size(), 2u);
  EXPECT_EQ(raw.Logs[0].fields[0].first, "given");
  EXPECT_EQ(raw.Logs[1].fields[0], LogField("event", std::string("bulk")));
  EXPECT_NE(raw.Logs[1].timestamp, SystemTime{});

  std::vector<std::size_t> kinds;
  for (const auto& e : events) kinds.push_back(e.index());
  // The numbers are positions in SpanEvent: create, tag, LogFields, LogKV, legacy log, baggage,
  // finish. LogKV reports as EventLogFields, hence the second 4, and the bulk entry passed at
  // finish raises no EventLog of its own.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 4, 4, 3, 2, 5}));
}

TEST_F(TracerTest, DropAllLogsKeepsTagsAndFinishRecords) {
  auto tracer = Make([](Options& o) { o.DropAllLogs = true; });
  auto span = tracer->StartSpan("op");
  span->SetTag("k", "v");
  span->Log({{"a", 1}});
  Ours(span).LogEvent("e");
  opentracing::FinishSpanOptions fin;
  fin.log_records.push_back(LogRecord{SystemTime{} + seconds(5), {{"given", true}}});
  span->FinishWithOptions(fin);
  EXPECT_EQ(recorder->At(0).Raw().Tags.size(), 1u);
  EXPECT_EQ(recorder->At(0).Raw().Logs.size(), 1u);
}

TEST_F(TracerTest, LogFormsBecomeRecords) {
  auto tracer = Make();
  auto span = tracer->StartSpan("op");
  Span& s = Ours(span);
  s.LogKV({"a", 1, std::string("b"), true});
  // Three values leave "count" without a partner; the next call has a number where a key belongs.
  // Both turn into an error record instead of being lost.
  s.LogKV({"odd", 1, "count"});
  s.LogKV({1, 2});
  s.LogEvent("plain");
  s.LogEventWithPayload("with", Value(Values{1, "x"}));
  s.Finish();
  const auto& logs = recorder->At(0).Raw().Logs;
  ASSERT_EQ(logs.size(), 5u);
  EXPECT_EQ(logs[0].fields, (std::vector<LogField>{{"a", 1}, {"b", true}}));
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(logs[i].fields.size(), 2u);
    EXPECT_EQ(logs[i].fields[0].first, "error.object");
    EXPECT_EQ(logs[i].fields[1], LogField("function", std::string("LogKV")));
  }
  EXPECT_EQ(logs[3].fields, (std::vector<LogField>{{"event", std::string("plain")}}));
  // The payload was built with a C string and compares equal to one holding std::string, so the
  // nested text was copied into an owned value.
  EXPECT_EQ(logs[4].fields, (std::vector<LogField>{{"event", std::string("with")}, {"payload", Values{1, std::string("x")}}}));
  for (const auto& r : logs) EXPECT_NE(r.timestamp, SystemTime{});

  // The legacy event carries the data as given: no time filled in.
  const auto* logEvent = std::get_if<EventLog>(&events.at(4));
  // Index 4 because the create event is 0 and the three LogKV calls are 1 to 3.
  ASSERT_NE(logEvent, nullptr);
  EXPECT_EQ(logEvent->Event, "plain");
  EXPECT_EQ(logEvent->Timestamp, SystemTime{});
}

TEST_F(TracerTest, ValuesOutliveTheCallersBuffers) {
  auto tracer = Make();
  std::string buf = "caller-text";
  auto span = tracer->StartSpan("op", {opentracing::SetTag("start", opentracing::string_view(buf))});
  span->SetTag("view", opentracing::string_view(buf));
  span->Log({{"field", buf.c_str()}});
  // Same length, so the text is overwritten in place: a tag or field still pointing into buf would
  // now read as a row of X.
  buf.assign(buf.size(), 'X');
  span->Finish();
  const RawSpan& raw = recorder->At(0).Raw();
  EXPECT_EQ(raw.Tags.at("start"), Value(std::string("caller-text")));
  EXPECT_EQ(raw.Tags.at("view"), Value(std::string("caller-text")));
  EXPECT_EQ(raw.Logs.at(0).fields.at(0).second, Value(std::string("caller-text")));
}

TEST_F(TracerTest, FinishTimesAndRepeats) {
  auto tracer = Make();
  const auto steady = opentracing::SteadyClock::now();
  const SystemTime start = SystemTime{} + seconds(1700000000);
  auto span = tracer->StartSpan("op", {opentracing::StartTimestamp(start, steady)});
  EXPECT_EQ(Ours(span).Start(), start);
  span->Finish({opentracing::FinishTimestamp(steady + std::chrono::nanoseconds(1500))});
  // The second finish also counts from the span's start, not from the first finish, and is
  // recorded again: durations 1500 and 2500 in two separate copies.
  span->Finish({opentracing::FinishTimestamp(steady + std::chrono::nanoseconds(2500))});
  ASSERT_EQ(recorder->Count(), 2u);
  EXPECT_EQ(recorder->At(0).Raw().Duration, 1500);
  EXPECT_EQ(recorder->At(1).Raw().Duration, 2500);
  EXPECT_EQ(recorder->At(0).Raw().Start, start);

  const auto* fin = std::get_if<EventFinish>(&events.back());
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->Duration, 2500);

  span.reset();  // already finished: not recorded again
  EXPECT_EQ(recorder->Count(), 2u);
  // The returned pointer is a temporary that dies at the end of the statement, and the destructor
  // then finishes the span, which makes the third record.
  tracer->StartSpan("dropped unfinished");
  EXPECT_EQ(recorder->Count(), 3u);
}

TEST_F(TracerTest, RecordedCopyIsNotTheLiveSpan) {
  auto tracer = Make();
  auto span = tracer->StartSpan("op");
  span->Finish();
  span->SetTag("late", 1);
  span->SetOperationName("renamed");
  EXPECT_EQ(recorder->At(0).Raw().Tags.count("late"), 0u);
  EXPECT_EQ(recorder->At(0).Raw().Operation, "op");
}

TEST(SpanContext, Baggage) {
  SpanContext empty;
  int calls = 0;
  empty.ForeachBaggageItem([&](const std::string&, const std::string&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  SpanContext one = empty.WithBaggageItem("a", "1");
  SpanContext two = one.WithBaggageItem("b", "2").WithBaggageItem("a", "3");
  EXPECT_EQ(empty.Baggage, nullptr);
  EXPECT_EQ(*one.Baggage, (BaggageMap{{"a", "1"}}));
  EXPECT_EQ(*two.Baggage, (BaggageMap{{"a", "3"}, {"b", "2"}}));

  // calls is still 0 here; returning false after the first item stops the walk with one left
  // unvisited.
  two.ForeachBaggageItem([&](const std::string&, const std::string&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

TEST(Tracer, DefaultOptions) {
  Options o = DefaultOptions();
  EXPECT_TRUE(o.ShouldSample(12345));
  EXPECT_FALSE(o.TrimUnsampledSpans);
  EXPECT_EQ(o.Recorder, nullptr);
  EXPECT_FALSE(o.NewSpanEventListener);
  EXPECT_FALSE(o.DropAllLogs);
  EXPECT_EQ(o.MaxLogsPerSpan, 100);
  EXPECT_EQ(o.MaxTagValueLength, 65535);
  EXPECT_EQ(o.Service, "quorvex");

  auto rec = std::make_shared<capturingRecorder>();
  auto tracer = New(rec);
  EXPECT_EQ(tracer->Options().Recorder, rec);
  EXPECT_EQ(tracer->Options().MaxLogsPerSpan, 100);
  // Without a recorder finishing is harmless.
  NewWithOptions(Options{})->StartSpan("op")->Finish();
}

}  // namespace
}  // namespace quorvex::tracer
