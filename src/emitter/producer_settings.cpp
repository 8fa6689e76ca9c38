#include "emitter/producer_settings.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/text.h"

namespace quorvex::emitter {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

std::int64_t milliseconds(platform::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

ProducerSettings ReadProducerSettings() {
  ProducerSettings s;
  s.Brokers = BootstrapAddress(config::KafkaAddr(), config::KafkaPort());
  s.BatchSize = config::KafkaBatchSize();
  s.BatchBytes = config::KafkaBatchBytes();
  s.MaxRequestBytes = config::KafkaMaxRequestBytes();
  s.BatchLinger = config::KafkaBatchLinger();
  s.Timeout = config::KafkaTimeout();
  s.RequiredAcks = config::KafkaRequiredAcks();
  s.Idempotence = config::KafkaIdempotence();
  s.Compression = config::KafkaCompression();
  s.SecurityProtocol = config::KafkaSecurityProtocol();
  s.CAFile = config::KafkaCAFile();
  s.Username = config::KafkaUsername();
  s.Password = config::KafkaPassword();
  return s;
}

std::string BootstrapAddress(std::string_view host, std::uint64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string_view CompressionCodec(std::string_view setting) {
  const std::string s = platform::ToLowerASCII(setting);
  for (std::string_view codec : {"gzip", "snappy", "lz4", "zstd"}) {
    if (s == codec) return codec;
  }
  return "none";
}

ProducerConfig ProducerProperties(const ProducerSettings& s) {
  ProducerConfig out;
  auto set = [&](std::string name, std::string value) { out.Properties.push_back({std::move(name), std::move(value)}); };
  auto setInt = [&](std::string name, std::int64_t v, std::int64_t lo, std::int64_t hi) {
    set(std::move(name), std::to_string(std::clamp(v, lo, hi)));
  };

  set("bootstrap.servers", s.Brokers);
  // Records name their topics; the broker must not invent topics for them.
  set("allow.auto.create.topics", "false");

  // Batching. The request cap bounds the batch bytes, and message.max.bytes (also
  // the largest single message librdkafka accepts) is the batch limit, so a message
  // that could never fit a batch is refused at once instead of being sent and
  // silently refused by the broker. librdkafka sends one partition's batch per
  // request, so the request never exceeds the cap either.
  const std::int64_t requestCap = s.MaxRequestBytes > 0 ? s.MaxRequestBytes : 1000000;
  const std::int64_t batchBytes =
      std::clamp<std::int64_t>(s.BatchBytes > 0 ? std::min(s.BatchBytes, requestCap) : requestCap, 1000, 1000000000);
  setInt("message.max.bytes", batchBytes, 1000, 1000000000);
  setInt("batch.size", batchBytes, 1000, 1000000000);
  const std::int64_t batchMessages = s.BatchSize > 0 ? std::min<std::int64_t>(s.BatchSize, 1000000) : 10000;
  setInt("batch.num.messages", batchMessages, 1, 1000000);
  // The writer gathers each partition's batch itself, in one block of memory, and
  // hands it over whole when it is full or has waited the linger: librdkafka's
  // walks over a batch then stay in the cache, where messages handed over one by
  // one lie among every other partition's. librdkafka's own linger only lets the
  // batches handed over together go out together. A batch is handed over a little
  // below the byte limit, so that with the record overhead it still fits one.
  out.Limits.Messages = batchMessages;
  out.Limits.Bytes = batchBytes * 9 / 10;
  out.Limits.MessageBytes = batchBytes;
  out.Limits.Linger =
      std::clamp<platform::Duration>(s.BatchLinger, platform::Duration::zero(), std::chrono::minutes(15));
  const double ms = std::min(std::chrono::duration<double, std::milli>(out.Limits.Linger).count(), 1.0);
  set("linger.ms", fmt::format("{}", ms));
  // What the writer holds in all, in its batches and in librdkafka's queue, is
  // bounded by count and by bytes: that bounds the memory held while Kafka is
  // unreachable. librdkafka's queue gets the same bounds, which it thus never
  // reaches, as the writer counts a message before librdkafka does and after.
  out.Limits.QueueMessages = std::clamp<std::int64_t>(s.QueueMessages > 0 ? s.QueueMessages : 100000, 1, kInt32Max);
  const std::int64_t queueKiB =
      std::clamp<std::int64_t>(std::max<std::int64_t>(65536, 4 * batchBytes / 1024), 1, kInt32Max);
  out.Limits.QueueBytes = queueKiB * 1024;
  setInt("queue.buffering.max.messages", out.Limits.QueueMessages, 1, kInt32Max);
  setInt("queue.buffering.max.kbytes", queueKiB, 1, kInt32Max);

  // Idle connections are kept (librdkafka's default): librdkafka reports the
  // close of an idle connection as "all brokers down", which is no fault.
  if (s.Timeout > platform::Duration::zero()) {
    const std::int64_t ms = milliseconds(s.Timeout);
    setInt("socket.timeout.ms", ms, 10, 300000);
    setInt("socket.connection.setup.timeout.ms", ms, 1000, kInt32Max);
  }

  std::string acks = platform::ToLowerASCII(s.RequiredAcks);
  if (acks != "0" && acks != "1" && acks != "all" && acks != "-1") {
    // The safe choice: an unknown value never weakens what "sent" means.
    out.Warnings.push_back(fmt::format("unknown kafka required acks \"{}\" (allowed: 0, 1, all or -1), using \"all\"", s.RequiredAcks));
    acks = "all";
  }
  if (acks == "0" || acks == "1") {
    set("request.required.acks", acks);
  } else {
    set("request.required.acks", "-1");
    // A request that timed out while the broker stalled is sent again, and without
    // idempotence the broker appends its records a second time. With it the broker
    // recognises the retried batch by its producer id and sequence and keeps one
    // copy. librdkafka allows it only with acknowledgement by all replicas.
    const std::string idempotence = platform::ToLowerASCII(s.Idempotence);
    if (idempotence != "auto" && idempotence != "true" && idempotence != "false") {
      out.Warnings.push_back(fmt::format("unknown kafka idempotence \"{}\" (allowed: auto, true, false), using \"auto\"", s.Idempotence));
    }
    if (idempotence != "false") set("enable.idempotence", "true");
  }

  set("compression.codec", std::string(CompressionCodec(s.Compression)));

  std::string protocol = platform::ToLowerASCII(s.SecurityProtocol);
  if (protocol != "sasl_ssl" && protocol != "ssl" && protocol != "sasl_plaintext" && protocol != "plaintext") {
    // The safe choice: an unknown value never weakens the transport.
    out.Warnings.push_back(fmt::format(
        "unknown kafka security protocol \"{}\" (allowed: sasl_ssl, ssl, sasl_plaintext, plaintext), using \"sasl_ssl\"",
        s.SecurityProtocol));
    protocol = "sasl_ssl";
  }
  set("security.protocol", protocol);
  if (protocol == "ssl" || protocol == "sasl_ssl") {
    // OpenSSL 3 (what librdkafka is linked with here) refuses anything below TLS 1.2
    // at its default security level, so the minimum version needs no setting.
    set("enable.ssl.certificate.verification", "true");
    set("ssl.endpoint.identification.algorithm", "https");
    if (!s.CAFile.empty()) set("ssl.ca.location", s.CAFile);
  }
  if (protocol == "sasl_ssl" || protocol == "sasl_plaintext") {
    set("sasl.mechanisms", "PLAIN");
    set("sasl.username", s.Username);
    set("sasl.password", s.Password);
  }

  // Output is routed by level: warnings and worse to the error log, the rest to
  // the debug log. librdkafka skips formatting what log_level excludes.
  if (s.DebugLog) {
    set("log_level", "7");
    set("debug", "generic,broker,topic,msg,security");
  } else {
    set("log_level", s.ErrorLog ? "4" : "0");
  }
  return out;
}

}  // namespace quorvex::emitter
