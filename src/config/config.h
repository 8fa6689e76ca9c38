// Process-wide settings: every key with its default and one typed accessor.
//
// Layers, highest first: explicit values (Set, and everything loaded from Consul),
// environment variables (looked up on every read), the local configuration file,
// the registered defaults. Keys compare without regard to case. The environment
// variable of a key is the key in upper case with "/" and "-" replaced by "_"; a
// variable that is set but empty counts as unset.
//
// Every value is stored as text and converted at each read by the accessor's type.
// A value that does not convert reads as the type's zero value, silently:
//   integer, unsigned: "0x" hexadecimal and a leading "0" octal are honoured;
//                      unsigned rejects negatives; junk or out of range gives 0;
//   duration:          unit suffixes ("300ms", "1m30s"); a bare number is nanoseconds;
//   boolean:           1 t T TRUE true True / 0 f F FALSE false False.
//
// Defaults register themselves on first use; nobody needs to call an init function.
// Thread-safe: each accessor takes the process-wide configLock shared for its one
// read, Set takes it exclusively. No accessor caches its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"

namespace quorvex::config {

// Stores value as an explicit value of key (the top layer); seen by the next read.
void Set(std::string_view key, std::string value);

// Keys below are named by their tail after "vantorel/service/quorvex/" unless
// they start with "vantorel/".

// --- Kafka output ---
std::string KafkaAddr();                // "kafka/addr", "localhost": bootstrap host
std::uint64_t KafkaPort();              // "kafka/port", "9092"
std::string KafkaTopic();               // "kafka/topic", "kestrava": topic of records naming none
platform::Duration KafkaTimeout();      // "kafka/timeout", "10s"
std::string KafkaUsername();            // "kafka/username", ""
std::string KafkaPassword();            // "kafka/password", ""
std::int64_t KafkaBatchSize();          // "kafka/batch_size", "131071": messages per batch
std::int64_t KafkaBatchBytes();         // "kafka/batch_bytes", "134217728"
platform::Duration KafkaBatchLinger();  // "kafka/batch_linger", "100ms"
std::string KafkaCompression();         // "kafka/compression", "none"; lower-cased
bool KafkaLogDebug();                   // "kafka/log_debug", "false"
bool KafkaLogError();                   // "kafka/log_error", "true"
std::string KafkaSecurityProtocol();    // "kafka/security_protocol", "sasl_ssl"; lower-cased
std::string KafkaCAFile();              // "kafka/ca_file", "": extra CA bundle for the brokers
// "kafka/required_acks", "all": "0" (nothing confirmed), "1" (the partition
// leader stored it) or "all" (every in-sync replica stored it).
std::string KafkaRequiredAcks();
// "kafka/idempotence", "auto"; lower-cased. With "all": "auto" uses the
// idempotent producer where the cluster offers it, "true" insists on it,
// "false" never uses it.
std::string KafkaIdempotence();
// "kafka/max_request_bytes", "1000000": the largest produce request sent to a
// cluster; clusters in their default set-up refuse anything larger.
std::int64_t KafkaMaxRequestBytes();

// --- Broker subscription ---
std::string RuvoHost();      // "ruvo/host", "localhost"
std::uint16_t RuvoPort();    // "ruvo/port", "8765"; keeps the low 16 bits
std::string RuvoSender();    // "ruvo/sender", "quorvex/quorvex/mem:drop,public,backlog=1000000"
std::string RuvoPass();      // "ruvo/password", ""
std::string RuvoExchange();  // "ruvo/exchange", "picker"
std::string RuvoProgram();   // "ruvo/program", "prefix:"
std::int64_t RuvoWorkers();  // "ruvo/workers", "4": number of subscription clients
// "ruvo/max_message_bytes", "16777216": the longest delivered message taken;
// longer ones are refused, counted and skipped.
std::uint64_t RuvoMaxMessageBytes();
// "ruvo/rebind_interval", "10s": how often each subscription client binds again,
// so that a route removed at the broker comes back; 0 only binds after a login.
platform::Duration RuvoRebindInterval();

// --- Logging ---
std::string LogLevel();       // "log/level", "info"
std::string LogFile();        // "log/file", "/var/log/vantorel/quorvex.log"; "" or "stderr": standard error
std::int64_t LogSize();       // "log/size", "500": MiB per file before rotation
std::string LogName();        // "log/name", "quorvex"
std::uint64_t LogWorkers();   // "log/workers", "8"
std::uint64_t LogChannel();   // "log/channel", "65535": capacity of the entry queue
std::string LogRuvoHost();    // "log/ruvo/host", "": empty means no log broker
std::uint16_t LogRuvoPort();  // "log/ruvo/port", "8765"; keeps the low 16 bits
std::string LogRuvoSender();  // "log/ruvo/sender", "quorvex//mem:drop,public,backlog=4096"
std::string LogRuvoPass();    // "log/ruvo/password", ""

// --- Runtime, server, service ---
std::string RuntimeEmitter();            // "emitter", "kafka"
std::string ServerAddr();                // "server/address", ":8092"
platform::Duration ServerTimeout();      // "server/timeout", "30s"
platform::Duration ServerIdleTimeout();  // "server/idle_timeout", "5s"
// "server/max_connections", "0": admin connections open at once; 0 means as many as
// the file limit leaves room for.
std::uint64_t ServerMaxConnections();
// "server/token", "": when set, changing the health and the profiling routes need
// "Authorization: Bearer <token>". A secret: never logged, redacted when shown.
std::string ServerToken();
std::string ServerDomain();              // "vantorel/web/domain", "vantorel.com"
bool ServerForceSSL();                   // "server/force_ssl", "true"
std::string ServiceName();               // "service_name", "quorvex"
std::string ServiceVersion();            // "version", set at start from the build
std::string ServiceCommitID();           // "commit_id", set at start from the build
std::string ServiceBuildTime();          // "build_time", set at start from the build
bool ServiceMaintenance();               // "vantorel/maintenance", "0"

// --- Stats and tracing ---
std::string StatsFile();             // "stats/file", "/var/log/vantorel/quorvex_stats.json"
platform::Duration StatsClearOld();  // "stats/clear_old", "300s"
std::uint64_t TraceWorkers();        // "trace/workers", "8"

// --- What is set where (for the command line; not for the service's own reads) ---

// The layer a value comes from. Consul's values are explicit values that
// remember their origin.
enum class Source { Default, File, Environment, Consul, Explicit };
// "default", "file", "environment", "consul", "explicit".
std::string_view SourceName(Source s);

struct Setting {
  std::string Key;  // lower case
  std::string Value;
  Source From = Source::Default;
};

// The registered keys with their defaults (source Default), in ascending order.
std::vector<Setting> RegisteredSettings();
// The environment variable that overrides key: upper case, "/" and "-" as "_".
std::string EnvVar(std::string_view key);
// Every registered key, and every other key under "vantorel/service/quorvex/"
// that some layer holds, in ascending order, with its current value and layer;
// one consistent read.
std::vector<Setting> Settings();

// --- Test seams ---
// Drops every explicit value and the file layer; defaults and the environment stay.
void ResetForTesting();

}  // namespace quorvex::config
