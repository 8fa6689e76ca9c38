// Producer settings: what the Kafka producer is told, read once from the
// configuration, and their translation into librdkafka configuration properties.
//
// The translation is a pure function so the whole table can be checked without a
// producer. Values outside what librdkafka accepts are clamped into its range, and
// a zero or negative limit leaves librdkafka's own default in place.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"

namespace quorvex::emitter {

// Receives one line of the producer's own log output.
using LogFunction = std::function<void(std::string_view line)>;

// How much a report of the writer on its producer's state matters.
enum class StateLevel { Error, Warn, Info };

struct ProducerSettings {
  // "kafka/addr" and "kafka/port" joined by BootstrapAddress.
  std::string Brokers = "localhost:9092";
  // "kafka/batch_size": most messages in one batch.
  std::int64_t BatchSize = 131071;
  // "kafka/batch_bytes": most bytes in one batch, before the request cap below.
  std::int64_t BatchBytes = 134217728;
  // "kafka/max_request_bytes": most bytes in one produce request. A broker in its
  // default set-up refuses a record batch above about 1 MiB, and with no
  // acknowledgement a refused batch vanishes unreported, so batches never exceed this.
  std::int64_t MaxRequestBytes = 1000000;
  // "kafka/batch_linger": how long an incomplete batch waits before it is written.
  platform::Duration BatchLinger = std::chrono::milliseconds(100);
  // "kafka/timeout": socket reads and writes, connection set-up, and how long
  // Close may spend writing what is pending. Idle connections stay open.
  platform::Duration Timeout = std::chrono::seconds(10);
  // "kafka/required_acks": "0" (nothing confirmed: a record counts as sent once
  // it is written to the connection), "1" (the partition leader stored it) or
  // "all" (every in-sync replica stored it).
  std::string RequiredAcks = "all";
  // "kafka/idempotence", with "all" only: "auto" or "true" make the producer
  // idempotent, so that retried requests do not write their records twice;
  // "false" does not. With "auto" the writer falls back to a producer without
  // it when the cluster refuses it.
  std::string Idempotence = "auto";
  // "kafka/compression": see CompressionCodec.
  std::string Compression = "none";
  // "kafka/security_protocol": "sasl_ssl", "ssl", "sasl_plaintext" or "plaintext".
  std::string SecurityProtocol = "sasl_ssl";
  // "kafka/ca_file": a PEM bundle of trusted CAs; empty trusts the system's roots.
  std::string CAFile;
  // "kafka/username", "kafka/password": SASL PLAIN credentials, sent as they are.
  std::string Username;
  std::string Password;
  // Messages the writer may hold, from a sender until their report; 0: 100000.
  std::int64_t QueueMessages = 0;
  // The producer's debug and error output; null turns that output off.
  LogFunction DebugLog;
  LogFunction ErrorLog;
  // The writer's own reports on the producer (a fatal error, an outage, a
  // recovery, a fallback), whatever the two settings above say; null: none.
  std::function<void(StateLevel level, std::string_view line)> StateLog;
};

// All settings above from the configuration (no log functions attached).
ProducerSettings ReadProducerSettings();

// "host:port", or "[host]:port" when host contains a colon (an IPv6 literal).
std::string BootstrapAddress(std::string_view host, std::uint64_t port);

// librdkafka's codec name for a compression setting (any case): "gzip", "snappy",
// "lz4", "zstd"; anything else, "none" included, is "none".
std::string_view CompressionCodec(std::string_view setting);

struct Property {
  std::string Name;
  std::string Value;
  bool operator==(const Property&) const = default;
};

// What the writer applies itself: it gathers each partition's messages and hands
// them to librdkafka as one batch once the batch is full or its first message has
// waited the linger, and it bounds what it holds in all.
struct BatchLimits {
  std::int64_t Messages = 0;  // a batch is full at this many messages
  std::int64_t Bytes = 0;     // or at this many bytes of keys and values
  platform::Duration Linger{0};
  std::int64_t MessageBytes = 0;   // the largest single message librdkafka takes
  std::int64_t QueueMessages = 0;  // messages held from their sender until their report
  std::int64_t QueueBytes = 0;     // and their bytes
};

struct ProducerConfig {
  std::vector<Property> Properties;
  BatchLimits Limits;
  // Settings that were not understood and were replaced by their default.
  std::vector<std::string> Warnings;
};

// The librdkafka configuration properties and the writer's batch limits for
// settings. Topic properties
// (request.required.acks) are among them: set on the global configuration, they
// land in its default topic configuration.
ProducerConfig ProducerProperties(const ProducerSettings& settings);

}  // namespace quorvex::emitter
