/*
 * Hands metric records to a Kafka writer and counts what becomes of them. NewKafkaEmitter turns
 * the configuration into a writer factory, and the constructor runs it once. A record then goes
 * one of two ways: a refusal by WriteMessages is logged and counted at once under the caller's
 * context, while an accepted record is counted later, when the writer calls completion with its
 * batch. If the writer could not be made, w_ stays null and create_err_ sends every record down
 * the first way.
 */
#include "emitter/kafka_emitter.h"

#include <utility>
#include <vector>

#include "config/config.h"
#include "emitter/log_filter.h"
#include "emitter/producer_settings.h"
#include "emitter/rdkafka_writer.h"
#include "errors/errors.h"

namespace quorvex::emitter {

std::shared_ptr<KafkaEmitter> NewKafkaEmitter(std::shared_ptr<logger::Logger> log,
                                              std::shared_ptr<stats::Telemetry> tel) {
  if (!log) log = logger::NullLog();
  ProducerSettings settings = ReadProducerSettings();
  if (config::KafkaLogDebug()) settings.DebugLog = [log](std::string_view line) { log->Debugf("{}", line); };
  if (config::KafkaLogError()) settings.ErrorLog = [log](std::string_view line) { log->Errorf("{}", line); };
  // The logging lambdas hold their own copies of log, taken before it is moved into the emitter
  // below.
  settings.StateLog = [log](StateLevel level, std::string_view line) {
    switch (level) {
      case StateLevel::Error:
        log->Errorf("{}", line);
        break;
      case StateLevel::Warn:
        log->Warnf("{}", line);
        break;
      case StateLevel::Info:
        log->Infof("{}", line);
        break;
    }
  };
  // A warning quotes a configured value; should the password have been put there
  // by mistake, it stays out of the log.
  for (const std::string& warning : ProducerProperties(settings).Warnings) {
    log->Error(Redact(warning, settings.Password));
  }

  const std::vector<std::string> warm{config::KafkaTopic()};
  // Capturing settings and warm by reference works because the constructor calls the factory
  // before it returns and does not keep it.
  return std::make_shared<KafkaEmitter>(std::move(log), std::move(tel), [&](Completion done) {
    return NewRdKafkaWriter(settings, std::move(done), warm);
  });
}

KafkaEmitter::KafkaEmitter(std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel,
                           const WriterFactory& make_writer)
    : log_(log ? std::move(log) : logger::NullLog()), tel_(std::move(tel)) {
  if (tel_) {
    const platform::Ctx& bg = platform::Background();
    sent_ = tel_->Stats().NewCounter(tel_->Metric(bg, "sent", "message", "send", "operations"));
    errors_ = tel_->Stats().NewCounter(tel_->Metric(bg, "errors", "message", "send", "operations"));
    dropped_ = tel_->Stats().NewCounter(tel_->Metric(bg, "dropped", "message", "send", "operations"));
  }
  // The counters above come first because the writer may call completion from its own thread as
  // soon as it exists.
  auto w = make_writer([this](std::span<const Message> batch, const error& err) { completion(batch, err); });
  if (w) {
    w_ = std::move(*w);
  } else {
    create_err_ = w.error();
    log_->Write(platform::Background(), logger::ERROR, create_err_, nullptr, "unable to create kafka producer");
  }
}

KafkaEmitter::~KafkaEmitter() {
  if (error err = Close()) log_->Write(platform::Background(), logger::ERROR, err, nullptr, "error closing emitter");
}

void KafkaEmitter::SendMetric(const platform::Ctx& ctx, const serializer::Data& data) {
  const std::string json = data.String();
  SendMetric(ctx, serializer::EncodedRecord{.Topic = data.GetTopic(), .Key = {}, .JSON = json});
}

void KafkaEmitter::SendMetric(const platform::Ctx& ctx, const serializer::EncodedRecord& record) {
  // Without a writer this stays the creation error; otherwise the result of WriteMessages replaces
  // it.
  error err = create_err_;
  if (w_) {
    // No key: the record's key is not part of what goes to Kafka.
    const Message message{.Topic = record.Topic, .Partition = -1, .Key = {}, .Value = record.JSON};
    // The wait for room is the emitter's own budget ("kafka/timeout", which the
    // writer applies itself), not the caller's: no per-record context needed.
    err = w_->WriteMessages(platform::Background(), std::span(&message, 1));
  }
  if (err) {
    log_->Write(ctx, logger::ERROR, err, nullptr, "unable to send metric data to emitter");
    countRejected(ctx);
  }
}

error KafkaEmitter::Close() {
  // The exchange lets one caller through, even when several close at once; the destructor's call
  // after an explicit Close gets nullptr and logs nothing.
  if (closed_.exchange(true)) return nullptr;
  return w_ ? w_->Close() : nullptr;
}

ConnectionState KafkaEmitter::Connection() const {
  if (!w_) {
    // An errors::Error gives its bare Msg; another kind of error goes through ErrorText.
    auto e = std::dynamic_pointer_cast<const errors::Error>(create_err_);
    return {.Ready = false, .BrokersUp = 0, .Error = e ? e->Msg : ErrorText(create_err_)};
  }
  return w_->Connection();
}

void KafkaEmitter::StopWaiting() {
  if (w_) w_->StopWaiting();
}

void KafkaEmitter::completion(std::span<const Message> batch, const error& err) {
  if (!err) {
    sent_.Add(batch.size());
    return;
  }
  // A failed batch adds to both counters, so errors and dropped overlap and must not be summed:
  // 500 lost records give 500 in each.
  log_->Write(platform::Background(), logger::ERROR, err, nullptr, "unable to send metric data");
  errors_.Add(batch.size());
  dropped_.Add(batch.size());
}

void KafkaEmitter::countRejected(const platform::Ctx& ctx) {
  if (!tel_) return;
  // Looked up for each refusal because the metric depends on ctx, whereas completion uses counters
  // fixed for the background context.
  tel_->Stats().Increment(tel_->Metric(ctx, "errors", "message", "send", "operations"));
  tel_->Stats().Increment(tel_->Metric(ctx, "dropped", "message", "send", "operations"));
}

}  // namespace quorvex::emitter
