/*
 * Turns the service's settings, kept as text under slash-separated keys, into typed values. A
 * getter hands its key to read, which copies the current text under configLock; the getter then
 * converts the copy, if it isn't wanted as text, after the lock is gone. Set and ResetForTesting
 * change the shared store under the same lock held for writing, so a getter called later sees the
 * change without any reload step. Defaults is a fixed table apart from that store and needs no
 * lock; it also tells Settings which keys outside the service's own prefix to list.
 */
#include "config/config.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "config/convert.h"
#include "config/store.h"
#include "platform/text.h"

namespace quorvex::config {
namespace {

// A key is spelled once here and shared by its getter and its row in Defaults, so the two can't
// drift apart. Keys written out as literals in the Defaults table have no getter in this
// namespace.
constexpr std::string_view kKafkaAddr = "vantorel/service/quorvex/kafka/addr";
constexpr std::string_view kKafkaPort = "vantorel/service/quorvex/kafka/port";
constexpr std::string_view kKafkaTopic = "vantorel/service/quorvex/kafka/topic";
constexpr std::string_view kKafkaTimeout = "vantorel/service/quorvex/kafka/timeout";
constexpr std::string_view kKafkaUsername = "vantorel/service/quorvex/kafka/username";
constexpr std::string_view kKafkaPassword = "vantorel/service/quorvex/kafka/password";
constexpr std::string_view kKafkaBatchSize = "vantorel/service/quorvex/kafka/batch_size";
constexpr std::string_view kKafkaBatchBytes = "vantorel/service/quorvex/kafka/batch_bytes";
constexpr std::string_view kKafkaBatchLinger = "vantorel/service/quorvex/kafka/batch_linger";
constexpr std::string_view kKafkaCompression = "vantorel/service/quorvex/kafka/compression";
constexpr std::string_view kKafkaLogDebug = "vantorel/service/quorvex/kafka/log_debug";
constexpr std::string_view kKafkaLogError = "vantorel/service/quorvex/kafka/log_error";
constexpr std::string_view kKafkaSecurityProtocol = "vantorel/service/quorvex/kafka/security_protocol";
constexpr std::string_view kKafkaCAFile = "vantorel/service/quorvex/kafka/ca_file";
constexpr std::string_view kKafkaRequiredAcks = "vantorel/service/quorvex/kafka/required_acks";
constexpr std::string_view kKafkaIdempotence = "vantorel/service/quorvex/kafka/idempotence";
constexpr std::string_view kKafkaMaxRequestBytes = "vantorel/service/quorvex/kafka/max_request_bytes";

constexpr std::string_view kRuvoHost = "vantorel/service/quorvex/ruvo/host";
constexpr std::string_view kRuvoPort = "vantorel/service/quorvex/ruvo/port";
constexpr std::string_view kRuvoSender = "vantorel/service/quorvex/ruvo/sender";
constexpr std::string_view kRuvoPass = "vantorel/service/quorvex/ruvo/password";
constexpr std::string_view kRuvoExchange = "vantorel/service/quorvex/ruvo/exchange";
constexpr std::string_view kRuvoProgram = "vantorel/service/quorvex/ruvo/program";
constexpr std::string_view kRuvoWorkers = "vantorel/service/quorvex/ruvo/workers";
constexpr std::string_view kRuvoMaxMessageBytes = "vantorel/service/quorvex/ruvo/max_message_bytes";
constexpr std::string_view kRuvoRebindInterval = "vantorel/service/quorvex/ruvo/rebind_interval";

constexpr std::string_view kLogLevel = "vantorel/service/quorvex/log/level";
constexpr std::string_view kLogFile = "vantorel/service/quorvex/log/file";
constexpr std::string_view kLogSize = "vantorel/service/quorvex/log/size";
constexpr std::string_view kLogName = "vantorel/service/quorvex/log/name";
constexpr std::string_view kLogWorkers = "vantorel/service/quorvex/log/workers";
constexpr std::string_view kLogChannel = "vantorel/service/quorvex/log/channel";
// The log's ruvo connection has its own host, port, sender and password. LogRuvoHost and its
// neighbours read these keys alone and don't fall back to the ruvo/ ones: the default host here is
// empty, while kRuvoHost defaults to localhost.
constexpr std::string_view kLogRuvoHost = "vantorel/service/quorvex/log/ruvo/host";
constexpr std::string_view kLogRuvoPort = "vantorel/service/quorvex/log/ruvo/port";
constexpr std::string_view kLogRuvoSender = "vantorel/service/quorvex/log/ruvo/sender";
constexpr std::string_view kLogRuvoPass = "vantorel/service/quorvex/log/ruvo/password";

constexpr std::string_view kRuntimeEmitter = "vantorel/service/quorvex/emitter";
constexpr std::string_view kServerAddr = "vantorel/service/quorvex/server/address";
constexpr std::string_view kServerTimeout = "vantorel/service/quorvex/server/timeout";
constexpr std::string_view kServerIdleTimeout = "vantorel/service/quorvex/server/idle_timeout";
constexpr std::string_view kServerMaxConnections = "vantorel/service/quorvex/server/max_connections";
// This key and kServiceMaintenance lie outside vantorel/service/quorvex/, so Settings lists them
// only because Defaults has a row for them.
constexpr std::string_view kServerDomain = "vantorel/web/domain";
constexpr std::string_view kServerToken = "vantorel/service/quorvex/server/token";
constexpr std::string_view kServerForceSSL = "vantorel/service/quorvex/server/force_ssl";
constexpr std::string_view kServiceName = "vantorel/service/quorvex/service_name";
// Version, commit id and build time have no row in Defaults. Settings can still list them, since
// they carry the service prefix.
constexpr std::string_view kServiceVersion = "vantorel/service/quorvex/version";
constexpr std::string_view kServiceCommitID = "vantorel/service/quorvex/commit_id";
constexpr std::string_view kServiceBuildTime = "vantorel/service/quorvex/build_time";
constexpr std::string_view kServiceMaintenance = "vantorel/maintenance";

constexpr std::string_view kStatsFile = "vantorel/service/quorvex/stats/file";
constexpr std::string_view kStatsClearOld = "vantorel/service/quorvex/stats/clear_old";
constexpr std::string_view kTraceWorkers = "vantorel/service/quorvex/trace/workers";

// One locked read of the current text of key; empty when no layer has it.
std::string read(std::string_view key) {
  // Lookup runs with configLock held, and the returned string is built before the lock is
  // released, so a writer can't change the text halfway through the copy.
  platform::ReaderLock lock(configLock);
  // A key that is missing and a key set to empty text look the same to the getters; use Settings
  // to learn where a value came from.
  return Lookup(key).value_or(std::string());
}

}  // namespace

// Built on the first call and never changed afterwards, so references into it stay good and
// readers need no lock. As a function-local static it is also ready for code that runs during
// static initialisation, whatever the order of the source files.
const Values& Defaults() {
  // Values are text in the form the matching getter converts: a duration carries its unit ("10s"),
  // a size is a plain count. Sizes mix two bases: 134217728 is 128 * 1024 * 1024 and 16777216 is
  // 16 * 1024 * 1024, but max_request_bytes is a decimal million, not 1048576.
  static const Values defaults{
      {std::string(kKafkaAddr), "localhost"},
      {std::string(kKafkaPort), "9092"},
      {std::string(kKafkaTopic), "kestrava"},
      {std::string(kKafkaTimeout), "10s"},
      {std::string(kKafkaUsername), ""},
      {std::string(kKafkaPassword), ""},
      {std::string(kKafkaBatchSize), "131071"},
      {std::string(kKafkaBatchBytes), "134217728"},
      {std::string(kKafkaBatchLinger), "100ms"},
      {std::string(kKafkaCompression), "none"},
      {std::string(kKafkaLogDebug), "false"},
      {std::string(kKafkaLogError), "true"},
      {std::string(kKafkaSecurityProtocol), "sasl_ssl"},
      {std::string(kKafkaCAFile), ""},
      {std::string(kKafkaRequiredAcks), "all"},
      {std::string(kKafkaIdempotence), "auto"},
      {std::string(kKafkaMaxRequestBytes), "1000000"},
      {"vantorel/service/quorvex/kafka/balancer", "leastbytes"},

      {std::string(kRuvoHost), "localhost"},
      {std::string(kRuvoPort), "8765"},
      {std::string(kRuvoSender), "quorvex/quorvex/mem:drop,public,backlog=1000000"},
      {std::string(kRuvoPass), ""},
      {std::string(kRuvoExchange), "picker"},
      {std::string(kRuvoProgram), "prefix:"},
      {std::string(kRuvoWorkers), "4"},
      {std::string(kRuvoMaxMessageBytes), "16777216"},
      {std::string(kRuvoRebindInterval), "10s"},

      {std::string(kLogLevel), "info"},
      {std::string(kLogFile), "/var/log/vantorel/quorvex.log"},
      {std::string(kLogSize), "500"},
      {std::string(kLogName), "quorvex"},
      {std::string(kLogWorkers), "8"},
      {std::string(kLogChannel), "65535"},
      {std::string(kLogRuvoHost), ""},
      {std::string(kLogRuvoPort), "8765"},
      {std::string(kLogRuvoSender), "quorvex//mem:drop,public,backlog=4096"},
      {std::string(kLogRuvoPass), ""},

      {std::string(kRuntimeEmitter), "kafka"},
      {"vantorel/service/quorvex/export_tag", "_kestrava"},
      {"vantorel/service/quorvex/serializer", "kestrava"},

      {std::string(kServerAddr), ":8092"},
      {std::string(kServerTimeout), "30s"},
      {std::string(kServerIdleTimeout), "5s"},
      {std::string(kServerMaxConnections), "0"},
      {std::string(kServerToken), ""},
      {std::string(kServerDomain), "vantorel.com"},
      {std::string(kServerForceSSL), "true"},
      {"vantorel/service/quorvex/server/certificate", ""},
      {"vantorel/service/quorvex/server/key", ""},

      {std::string(kServiceName), "quorvex"},
      {std::string(kServiceMaintenance), "0"},
      {"vantorel/service/quorvex/short_description", "Vantorel Quorvex"},
      {"vantorel/service/quorvex/long_description", "Service used to stream metric data to external services"},

      {std::string(kStatsFile), "/var/log/vantorel/quorvex_stats.json"},
      {std::string(kStatsClearOld), "300s"},

      {std::string(kTraceWorkers), "8"},
      {"vantorel/service/quorvex/trace/name", "quorvex"},
      {"vantorel/service/quorvex/trace/host", ""},
      {"vantorel/service/quorvex/trace/port", "6831"},
      {"vantorel/service/quorvex/trace/log", "false"},
      {"vantorel/service/quorvex/trace/size", "100"},
      {"vantorel/service/quorvex/trace/interval", "1s"},
      {"vantorel/service/quorvex/trace/disable", "false"},
  };
  return defaults;
}

// The text is stored without being checked; it is converted when a getter reads it. Each call
// locks on its own, so a reader can run between two calls and see the first change without the
// second.
void Set(std::string_view key, std::string value) {
  platform::WriterLock lock(configLock);
  SetExplicit(key, std::move(value));
}

// The views point at string literals, so callers may keep them for as long as they like.
std::string_view SourceName(Source s) {
  switch (s) {
    case Source::File:
      return "file";
    case Source::Environment:
      return "environment";
    case Source::Consul:
      return "consul";
    case Source::Explicit:
      return "explicit";
    // Covers Source::Default and any value without a case above. A new Source needs its own case,
    // or it will be reported as "default"; with this label present, compilers don't usually warn
    // about the gap.
    default:
      return "default";
  }
}

// Lists the defaults themselves, not the values in force, and so takes no lock.
std::vector<Setting> RegisteredSettings() {
  std::vector<Setting> out;
  for (const auto& [k, v] : Defaults()) out.push_back({platform::ToLowerASCII(k), v, Source::Default});
  // Sorted after the keys are lowercased, since changing case can change their order.
  std::sort(out.begin(), out.end(), [](const Setting& a, const Setting& b) { return a.Key < b.Key; });
  return out;
}

std::string EnvVar(std::string_view key) { return EnvName(key); }

// One reader lock spans the whole loop, so the list is a single snapshot and no Set can land
// between two rows. It calls Lookup directly because read would lock again, and taking a shared
// mutex twice in one thread can deadlock.
std::vector<Setting> Settings() {
  std::vector<Setting> out;
  platform::ReaderLock lock(configLock);
  for (const auto& key : KnownKeys()) {
    bool registered = Defaults().contains(key);
    // Keeps a key that has a default or sits under the service prefix. "vantorel/web/domain"
    // passes by its default and "vantorel/service/quorvex/version" by its prefix, while an
    // unregistered "vantorel/web/other" is dropped. The closing slash keeps out siblings such as
    // "vantorel/service/quorvex2/".
    if (!registered && !key.starts_with("vantorel/service/quorvex/")) continue;
    // From starts as Default so that it holds a definite value before Lookup gets a pointer to it.
    Setting s{key, {}, Source::Default};
    s.Value = Lookup(key, &s.From).value_or(std::string());
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Setting& a, const Setting& b) { return a.Key < b.Key; });
  return out;
}

// Both layers are emptied under one writer lock, so no reader sees one cleared and the other still
// filled. Nothing here resets the environment or consul sources.
void ResetForTesting() {
  platform::WriterLock lock(configLock);
  ClearExplicit();
  ReplaceFileLayer({});
}

std::string KafkaAddr() { return read(kKafkaAddr); }
// Kept at 64 bits, unlike RuvoPort, so "70000" stays 70000. Address and port are two separate
// reads, and a Set between them can pair an old address with a new port.
std::uint64_t KafkaPort() { return ToUint64(read(kKafkaPort)); }
std::string KafkaTopic() { return read(kKafkaTopic); }
platform::Duration KafkaTimeout() { return ToDuration(read(kKafkaTimeout)); }
std::string KafkaUsername() { return read(kKafkaUsername); }
std::string KafkaPassword() { return read(kKafkaPassword); }
std::int64_t KafkaBatchSize() { return ToInt64(read(kKafkaBatchSize)); }
std::int64_t KafkaBatchBytes() { return ToInt64(read(kKafkaBatchBytes)); }
platform::Duration KafkaBatchLinger() { return ToDuration(read(kKafkaBatchLinger)); }
// Folded to lower case, as are the security protocol and idempotence, so callers can compare
// against lower-case names. KafkaRequiredAcks is not folded: "ALL" reaches its caller as "ALL".
std::string KafkaCompression() { return platform::ToLowerASCII(read(kKafkaCompression)); }
bool KafkaLogDebug() { return ToBool(read(kKafkaLogDebug)); }
bool KafkaLogError() { return ToBool(read(kKafkaLogError)); }
std::string KafkaSecurityProtocol() { return platform::ToLowerASCII(read(kKafkaSecurityProtocol)); }
std::string KafkaCAFile() { return read(kKafkaCAFile); }
std::string KafkaRequiredAcks() { return read(kKafkaRequiredAcks); }
std::string KafkaIdempotence() { return platform::ToLowerASCII(read(kKafkaIdempotence)); }
std::int64_t KafkaMaxRequestBytes() { return ToInt64(read(kKafkaMaxRequestBytes)); }

std::string RuvoHost() { return read(kRuvoHost); }
// Only the low 16 bits survive, so "70000" reads as 4464.
std::uint16_t RuvoPort() { return static_cast<std::uint16_t>(ToUint64(read(kRuvoPort))); }
std::string RuvoSender() { return read(kRuvoSender); }
std::string RuvoPass() { return read(kRuvoPass); }
std::string RuvoExchange() { return read(kRuvoExchange); }
std::string RuvoProgram() { return read(kRuvoProgram); }
std::int64_t RuvoWorkers() { return ToInt64(read(kRuvoWorkers)); }
std::uint64_t RuvoMaxMessageBytes() { return ToUint64(read(kRuvoMaxMessageBytes)); }
platform::Duration RuvoRebindInterval() { return ToDuration(read(kRuvoRebindInterval)); }

std::string LogLevel() { return read(kLogLevel); }
std::string LogFile() { return read(kLogFile); }
std::int64_t LogSize() { return ToInt64(read(kLogSize)); }
std::string LogName() { return read(kLogName); }
std::uint64_t LogWorkers() { return ToUint64(read(kLogWorkers)); }
std::uint64_t LogChannel() { return ToUint64(read(kLogChannel)); }
std::string LogRuvoHost() { return read(kLogRuvoHost); }
// Narrowed like RuvoPort: 74301 reads as 8765, since 74301 - 65536 = 8765.
std::uint16_t LogRuvoPort() { return static_cast<std::uint16_t>(ToUint64(read(kLogRuvoPort))); }
std::string LogRuvoSender() { return read(kLogRuvoSender); }
std::string LogRuvoPass() { return read(kLogRuvoPass); }

std::string RuntimeEmitter() { return read(kRuntimeEmitter); }
// Host and port stay together in one text, as in the default ":8092" with its empty host; Kafka
// and ruvo have a separate key for the port.
std::string ServerAddr() { return read(kServerAddr); }
platform::Duration ServerTimeout() { return ToDuration(read(kServerTimeout)); }
platform::Duration ServerIdleTimeout() { return ToDuration(read(kServerIdleTimeout)); }
std::uint64_t ServerMaxConnections() { return ToUint64(read(kServerMaxConnections)); }
std::string ServerToken() { return read(kServerToken); }
std::string ServerDomain() { return read(kServerDomain); }
bool ServerForceSSL() { return ToBool(read(kServerForceSSL)); }
std::string ServiceName() { return read(kServiceName); }
std::string ServiceVersion() { return read(kServiceVersion); }
std::string ServiceCommitID() { return read(kServiceCommitID); }
std::string ServiceBuildTime() { return read(kServiceBuildTime); }
// The default here is "0" while ServerForceSSL's is "true", so ToBool has to understand both
// spellings.
bool ServiceMaintenance() { return ToBool(read(kServiceMaintenance)); }

std::string StatsFile() { return read(kStatsFile); }
platform::Duration StatsClearOld() { return ToDuration(read(kStatsClearOld)); }
std::uint64_t TraceWorkers() { return ToUint64(read(kTraceWorkers)); }

}  // namespace quorvex::config
