// RuvoRecorder: the SpanRecorder that publishes finished spans to the broker.
//
// RecordSpan puts a finished span on a queue of 2048 (waiting while it is full);
// worker threads take spans off it, convert each into a Zipkin v1 span
// (BuildZipkinThrift), encode it in the Thrift binary layout and publish the
// bytes with the RuvoPublisher to the exchange "logging" under the route
// "zipkin.thrift.<trace id in hexadecimal>", one message per span. Failures are
// logged (the encoding at WARN, the publishing at ERROR) and the span dropped.
// Without a publisher spans are converted, encoded and dropped silently.
//
// Thread-safety: all operations may be called from any thread; a reader/writer
// lock guards the queue, publisher and logger. Ownership: the recorder owns its
// worker threads; Close cancels them, discards the queue (queued spans are not
// published) and joins them. Later RecordSpan calls drop their spans.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/bounded_queue.h"
#include "platform/context.h"
#include "platform/mutex.h"
#include "publisher/publisher.h"
#include "tracer/span.h"
#include "tracer/tracer.h"
#include "zipkincore/zipkincore.h"

namespace quorvex::tracer {

class RuvoRecorder final : public SpanRecorder {
 public:
  using Queue = platform::BoundedQueue<std::shared_ptr<const Span>>;
  static constexpr std::size_t kQueueSize = 2048;

  // Starts the workers at once. Use NewRuvoRecorder.
  RuvoRecorder(std::shared_ptr<logger::Logger> log, std::shared_ptr<publisher::RuvoPublisher> pub,
               std::uint64_t workers);
  ~RuvoRecorder() override;  // Close
  RuvoRecorder(const RuvoRecorder&) = delete;
  RuvoRecorder& operator=(const RuvoRecorder&) = delete;

  // Queues a finished span, waiting while the queue is full; after Close the
  // span is dropped.
  void RecordSpan(std::shared_ptr<const Span> span) override;
  // Stops and joins the workers and discards the queue. Repeated calls do nothing.
  void Close() override;
  // The body of one worker thread: handles spans until ctx ends or the queue closes.
  void Worker(const platform::Ctx& ctx);
  // Why a worker could not be started (no thread to be had), or nullptr; the
  // workers that did start serve the queue.
  error StartError() const;

 private:
  mutable platform::SharedMutex mu_;
  std::shared_ptr<logger::Logger> log_ GUARDED_BY(mu_);
  std::shared_ptr<publisher::RuvoPublisher> pub_ GUARDED_BY(mu_);
  std::shared_ptr<Queue> ch_ GUARDED_BY(mu_);  // null after Close
  std::vector<platform::CancelFunc> cancels_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  error start_err_ GUARDED_BY(mu_);
};

// A started recorder with "trace/workers" worker threads. A null logger logs
// nowhere (NullLog); a null publisher drops the encoded spans.
std::shared_ptr<RuvoRecorder> NewRuvoRecorder(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<publisher::RuvoPublisher> pub);
// The same with an explicit worker count (0 counts as 1: nobody would empty the
// queue and every Finish would wait for good once it is full).
std::shared_ptr<RuvoRecorder> NewRuvoRecorder(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<publisher::RuvoPublisher> pub, std::uint64_t workers);

// The Zipkin record of a finished span of this tracer; nothing for null or for a
// span of another implementation. Tag values and log texts are cut to the
// tracer's MaxTagValueLength bytes; the endpoint is HostIPv4, port 0 and the
// tracer's Service.
std::optional<zipkincore::Span> BuildZipkinThrift(const Span* span);

// Log fields as one text: the value alone when the only field is "event",
// otherwise a JSON object of strings with keys in ascending order (later
// duplicates win); booleans true/false, integers in decimal, floating point
// with six decimals, anything else in its default text form.
std::string MaterializeWithJSON(const std::vector<LogField>& fields);

// What the telemetry holds for tracing: the recorder, created first, and the
// tracer with the default options recording into it. The holder closes the
// recorder when it closes.
struct Tracing {
  std::shared_ptr<RuvoRecorder> Recorder;
  std::shared_ptr<tracer::Tracer> Tracer;
};
Tracing NewTracing(std::shared_ptr<logger::Logger> log, std::shared_ptr<publisher::RuvoPublisher> pub);

}  // namespace quorvex::tracer
