/*
 * Moves finished spans from the threads that end them to a broker: RecordSpan pushes onto a
 * bounded queue, and each Worker pops a span, converts it with BuildZipkinThrift, encodes it and
 * publishes the bytes. The queue, publisher and logger are shared under one reader/writer lock,
 * and a worker copies the three pointers once at its start, then runs without the lock. Close
 * relies on that: it can take the write lock while workers are busy, cancel them, drop the queue
 * and then join. MaterializeWithJSON renders log records for the conversion, which touches no
 * recorder state and can be called by itself.
 */
#include "tracer/ruvo_recorder.h"

#include <map>
#include <mutex>

#include "config/config.h"
#include "errors/errors.h"
#include "platform/json.h"
#include "platform/thread.h"
#include "tracer/propagation.h"
#include "tracer/span_impl.h"
#include "tracer/values.h"

namespace quorvex::tracer {
namespace {

using opentracing::Value;

constexpr std::string_view kExchange = "logging";
constexpr std::string_view kRoutePrefix = "zipkin.thrift.";

// The cast drops the part below a microsecond: 1700000000123456789 ns becomes 1700000000123456.
std::int64_t micros(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The limit counts bytes. A negative max is taken as 0 and gives an empty string; cast directly to
// size_t it would become a huge limit and cut nothing.
std::string cut(std::string s, int max) {
  const std::size_t limit = max < 0 ? 0 : static_cast<std::size_t>(max);
  if (s.size() > limit) s.resize(limit);
  return s;
}

// A log field's value as text: integers in decimal, floating point as %f, the
// rest in the default text form.
std::string logValueText(const Value& v) {
  if (auto text = ValueText(v)) return std::string(*text);
  // Tags do not take this path: tagAnnotation formats a double with FormatValue, so 0.5 is "0.5"
  // as a tag but "0.500000" in a log.
  if (v.is<double>()) return FormatFixed(v.get<double>());
  return FormatValue(v);
}

// Host stays unset here; in a converted span the local component is the one binary annotation that
// carries the endpoint.
zipkincore::BinaryAnnotation tagAnnotation(const std::string& key, const Value& v, int max) {
  zipkincore::BinaryAnnotation b;
  b.Key = key;
  if (auto text = ValueText(v)) {
    b.Value = cut(std::string(*text), max);
    b.AnnotationType = zipkincore::AnnotationType::STRING;
  } else if (v.is<bool>()) {
    // A boolean is one raw byte, 1 or 0, and max does not apply to it. The count-and-character
    // constructor keeps the zero byte, so false has length 1 and is not empty.
    b.Value = std::string(1, v.get<bool>() ? '\1' : '\0');
    b.AnnotationType = zipkincore::AnnotationType::BOOL;
  } else {
    b.Value = cut(FormatValue(v), max);
    b.AnnotationType = zipkincore::AnnotationType::STRING;
  }
  return b;
}

// What a log entry about a span says of it: its ids and operation, never its
// tags or log records, which may carry anything.
logger::Fields spanData(const spanImpl& s) {
  const RawSpan& raw = s.Raw();
  return {{"trace_id", FormatID(raw.Context.TraceID)},
          {"span_id", FormatID(raw.Context.SpanID)},
          {"parent_span_id", FormatID(raw.ParentSpanID)},
          {"operation", raw.Operation}};
}

}  // namespace

std::string MaterializeWithJSON(const std::vector<LogField>& fields) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : fields) m.insert_or_assign(k, logValueText(v));
  // Tested after the map has merged duplicates, so two "event" fields "a" and "b" still give the
  // bare text b.
  if (m.size() == 1 && m.begin()->first == "event") return m.begin()->second;
  platform::JsonWriter w;
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).String(v);
  w.EndObject();
  return w.Take();
}

std::optional<zipkincore::Span> BuildZipkinThrift(const Span* span) {
  // dynamic_cast turns a null pointer into null, so this one test covers both a missing span and a
  // foreign one.
  const auto* s = dynamic_cast<const spanImpl*>(span);
  if (!s) return std::nullopt;
  const RawSpan& raw = s->Raw();
  const Options& opts = s->Owner().options();

  zipkincore::Endpoint self;
  self.Ipv4 = static_cast<std::int32_t>(HostIPv4());
  self.Port = 0;
  self.ServiceName = opts.Service;

  zipkincore::Span z;
  z.TraceID = raw.Context.TraceID;
  z.ID = raw.Context.SpanID;
  // A parent id of 0 marks a root span, whose ParentID is left unset instead of being sent as 0.
  if (raw.ParentSpanID != 0) z.ParentID = raw.ParentSpanID;
  z.Name = raw.Operation;
  z.Timestamp = micros(raw.Start);
  // Nanoseconds to whole microseconds, rounded down: 1999 gives 1, and anything under 1000 gives
  // 0.
  z.Duration = raw.Duration / 1000;
  z.Debug = raw.Context.Debug;

  // Spans carry no kind, so there are no client/server core annotations and
  // every span names its local component.
  z.Annotations.reserve(raw.Logs.size());
  // The cut comes after rendering, so a long JSON text can end in the middle of the object.
  for (const auto& record : raw.Logs) {
    z.Annotations.push_back(
        {.Timestamp = micros(record.timestamp), .Value = cut(MaterializeWithJSON(record.fields), opts.MaxTagValueLength),
         .Host = self});
  }

  z.BinaryAnnotations.reserve(raw.Tags.size() + 1);
  zipkincore::BinaryAnnotation lc;
  lc.Key = zipkincore::LOCAL_COMPONENT;
  lc.AnnotationType = zipkincore::AnnotationType::STRING;
  lc.Host = self;
  // The component is not cut here, while the loop below emits the same tag again with the limit.
  // With a limit of 3, component 12345 gives "12345" as local component and "123" as tag.
  if (auto it = raw.Tags.find("component"); it != raw.Tags.end()) {
    auto text = ValueText(it->second);
    lc.Value = text ? std::string(*text) : FormatValue(it->second);
  } else {
    lc.Value = opts.Service;
  }
  z.BinaryAnnotations.push_back(std::move(lc));
  for (const auto& [key, value] : raw.Tags) {
    z.BinaryAnnotations.push_back(tagAnnotation(key, value, opts.MaxTagValueLength));
  }
  return z;
}

// A null logger is replaced so that Worker can write without a check; a null publisher stays null
// and is tested there. The write lock is held while threads start, so a new worker waits at its
// read lock until the constructor is done.
RuvoRecorder::RuvoRecorder(std::shared_ptr<logger::Logger> log, std::shared_ptr<publisher::RuvoPublisher> pub,
                           std::uint64_t workers)
    : log_(log ? std::move(log) : logger::NullLog()),
      pub_(std::move(pub)),
      ch_(std::make_shared<Queue>(kQueueSize)) {
  if (workers == 0) workers = 1;
  platform::WriterLock lock(mu_);
  for (std::uint64_t i = 0; i < workers; i++) {
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    auto t = platform::StartThread("a span recorder worker", [this, ctx = ctx] { Worker(ctx); });
    if (!t) {
      // Out of threads: the workers that did start serve the queue.
      start_err_ = t.error();
      break;
    }
    // Stored once the thread exists, so cancels_ and threads_ stay the same length.
    cancels_.push_back(std::move(cancel));
    threads_.push_back(std::move(*t));
  }
}

error RuvoRecorder::StartError() const {
  platform::ReaderLock lock(mu_);
  return start_err_;
}

RuvoRecorder::~RuvoRecorder() { Close(); }

void RuvoRecorder::RecordSpan(std::shared_ptr<const Span> span) {
  // The read lock is held while waiting on a full queue, so Close cannot
  // discard the queue under a waiting caller; the workers, which Close cancels
  // only once it holds the write lock, keep draining meanwhile.
  platform::ReaderLock lock(mu_);
  if (ch_) ch_->Push(std::move(span));
}

// A repeated call finds no cancel functions, queue or threads left, and so has nothing to do.
void RuvoRecorder::Close() {
  std::vector<std::thread> threads;
  {
    platform::WriterLock lock(mu_);
    for (auto& cancel : cancels_) cancel();
    cancels_.clear();
    if (ch_) ch_->Close();
    // Drops just the recorder's reference; a running worker keeps the queue alive through its own
    // copy until its loop ends.
    ch_.reset();
    threads.swap(threads_);
  }
  // Joined outside the lock: a worker that is only starting takes the read lock.
  for (auto& t : threads) t.join();
}

void RuvoRecorder::Worker(const platform::Ctx& ctx) {
  std::shared_ptr<Queue> ch;
  std::shared_ptr<publisher::RuvoPublisher> pub;
  std::shared_ptr<logger::Logger> log;
  {
    // The lock covers the copying alone. Held across the loop, it would keep Close from getting
    // the write lock.
    platform::ReaderLock lock(mu_);
    ch = ch_;
    pub = pub_;
    log = log_;
  }
  // Close may have run between the start of this thread and its read lock.
  if (!ch) return;
  while (auto item = ch->Pop(ctx)) {
    const auto* s = dynamic_cast<const spanImpl*>(item->get());
    if (!s) {
      logger::Fields data = {{"span", nullptr}};
      log->Write(ctx, logger::WARN, errors::New(errors::ErrTrace, "attempt to record invalid span type"), &data,
                 "invalid span type");
      continue;
    }
    zipkincore::BinaryProtocol buf;
    // The dereference is sound because s has already passed the cast on which BuildZipkinThrift
    // returns nothing.
    if (error err = BuildZipkinThrift(s)->Write(buf)) {
      logger::Fields data = {{"span", spanData(*s)}};
      log->Write(ctx, logger::WARN, err, &data, "unable to write thrift encoding");
      continue;
    }
    // Comes after the encoding, so encoding errors are logged even without a publisher.
    if (!pub) continue;
    std::string route(kRoutePrefix);
    route += FormatID(s->Raw().Context.TraceID);
    if (error err = pub->Pub(ctx, kExchange, route, buf.Bytes())) {
      logger::Fields data = {{"span", spanData(*s)}};
      log->Write(ctx, logger::ERROR, err, &data, "unable to publish span to ruvo");
    }
  }
}

std::shared_ptr<RuvoRecorder> NewRuvoRecorder(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<publisher::RuvoPublisher> pub) {
  return NewRuvoRecorder(std::move(log), std::move(pub), config::TraceWorkers());
}

std::shared_ptr<RuvoRecorder> NewRuvoRecorder(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<publisher::RuvoPublisher> pub, std::uint64_t workers) {
  return std::make_shared<RuvoRecorder>(std::move(log), std::move(pub), workers);
}

Tracing NewTracing(std::shared_ptr<logger::Logger> log, std::shared_ptr<publisher::RuvoPublisher> pub) {
  Tracing t;
  t.Recorder = NewRuvoRecorder(std::move(log), std::move(pub));
  t.Tracer = New(t.Recorder);
  return t;
}

}  // namespace quorvex::tracer
