// KafkaEmitter: the output of the message pipeline. SendMetric hands one export
// record to the Kafka producer (the record's topic, its JSON text as the value, no
// key); the producer batches and writes asynchronously and reports every written
// batch to completion, which counts "sent", or "errors" and "dropped", in the
// telemetry (kind "message", operation "send", units "operations").
//
// Settings ("vantorel/service/quorvex/kafka/..."), read once by NewKafkaEmitter:
// the producer settings of producer_settings.h; "kafka/timeout" also bounds how
// long SendMetric waits for room in a full local queue and how long Close writes
// what is pending; "kafka/log_debug" (default false) and "kafka/log_error" (default
// true) attach the producer's debug and error output to Debugf and Errorf of the
// logger; "kafka/topic" is looked up at start so its first records do not wait.
// The writer's own reports on the producer (a fatal error, a fallback without
// idempotence, an outage and its end) go to Errorf, Warnf and Infof.
//
// While no producer can write (after a fatal error, until the next one takes
// over), SendMetric waits: its caller, a broker client's handler, takes no more
// records meanwhile. StopWaiting ends such waits for an orderly stop.
//
// Thread-safety: SendMetric may run on any number of threads at once and takes no
// lock: the writer is fixed at construction, and its Close waits for running
// sends and rejects later ones, which are then counted. completion runs on the
// writer's producing thread.
// Ownership: the emitter owns its writer; Close (or the destructor) closes it. The
// logger and the telemetry are shared with the caller.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "emitter/kafka_writer.h"
#include "logger/logger.h"
#include "platform/context.h"
#include "platform/error.h"
#include "serializer/metric_data.h"
#include "serializer/serializer.h"
#include "stats/telemetry.h"

namespace quorvex::emitter {

class KafkaEmitter;

// An emitter on a producer made from the configuration. log may be null (NullLog
// is used), tel may be null (nothing is counted). It cannot fail: connections are
// made when the producer first writes. A producer that librdkafka refuses to
// create (for example an unreadable "kafka/ca_file") is logged at ERROR, and every
// record is then rejected and counted.
std::shared_ptr<KafkaEmitter> NewKafkaEmitter(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<stats::Telemetry> tel);

class KafkaEmitter {
 public:
  // A writer made by make_writer, given this emitter's completion; for tests and
  // other producers. make_writer's error is handled as in NewKafkaEmitter.
  using WriterFactory = std::function<std::expected<std::unique_ptr<KafkaWriter>, error>(Completion)>;
  KafkaEmitter(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel,
               const WriterFactory& make_writer);
  ~KafkaEmitter();  // Close
  KafkaEmitter(const KafkaEmitter&) = delete;
  KafkaEmitter& operator=(const KafkaEmitter&) = delete;

  // Queues the record; never reports back. A record the producer refuses at once
  // (closed, empty topic, larger than a batch may be, queue still full after the
  // send timeout) is logged at ERROR with ctx, "unable to send metric data to
  // emitter", and counted in "errors" and "dropped".
  void SendMetric(const platform::Ctx& ctx, const serializer::Data& data);
  // The same for a record already encoded (its topic, key and JSON text).
  void SendMetric(const platform::Ctx& ctx, const serializer::EncodedRecord& record);

  // Closes the producer: pending batches are written (within "kafka/timeout") and
  // counted; what could not be written is counted as failed. Returns the
  // producer's close result; later calls return nullptr.
  [[nodiscard]] error Close();

  // The producer's broker connections (see ConnectionState); never waits on the
  // network. A producer that could not be made is not ready and gives its error.
  ConnectionState Connection() const;

  // Why no producer could be made, or nullptr when one was.
  error CreateError() const { return create_err_; }

  // Records waiting for a producer that can write stop waiting and are counted
  // as refused (see KafkaWriter::StopWaiting); for an orderly stop.
  void StopWaiting();

 private:
  // One written batch: counts it, and logs a failed one at ERROR.
  void completion(std::span<const Message> batch, const error& err);
  void countRejected(const platform::Ctx& ctx);

  const std::shared_ptr<logger::Logger> log_;
  const std::shared_ptr<stats::Telemetry> tel_;
  // The counters of completion, which names them without a service (the
  // background context); they count nothing without telemetry.
  stats::Counter sent_, errors_, dropped_;

  // Both set by the constructor only, so sends read them without a lock.
  std::unique_ptr<KafkaWriter> w_;  // null when it could not be made
  error create_err_;                // why w_ is null

  std::atomic<bool> closed_{false};
};

}  // namespace quorvex::emitter
