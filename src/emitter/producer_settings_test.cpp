/*
 * Checks how producer settings become librdkafka properties and batch limits, without starting a
 * producer. Most tests fill a ProducerSettings, pass it through ProducerProperties and look at the
 * result as a map from name to value. One test pins the default set-up, and a table then changes
 * the defaults row by row and names just the properties that matter to the row. The last test
 * starts a step earlier, from the shared configuration, which it resets before and after use.
 */
#include "emitter/producer_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "config/config.h"

namespace quorvex::emitter {
namespace {

using namespace std::chrono_literals;

// The properties as a map; a name set twice would be a fault, so it fails.
std::map<std::string, std::string> props(const ProducerSettings& s) {
  std::map<std::string, std::string> out;
  // The loop binds to a member of the returned temporary, which keeps the whole ProducerConfig
  // alive until the loop ends. An accessor returning a reference would not give that guarantee in
  // C++20.
  for (const Property& p : ProducerProperties(s).Properties) {
    // emplace keeps the first value and returns false for a repeated name. The check does not
    // abort, so the caller still gets a map.
    EXPECT_TRUE(out.emplace(p.Name, p.Value).second) << "set twice: " << p.Name;
  }
  return out;
}

// A colon anywhere in the host is what selects the brackets. Without them "::1" and 9092 would run
// together as "::1:9092", where the port can't be told from the address. A zone such as "%eth0"
// stays inside the brackets unchanged.
TEST(BootstrapAddressTest, BracketsIPv6Literals) {
  struct Case {
    std::string host;
    std::uint64_t port;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"localhost", 9092, "localhost:9092"},
           {"10.1.2.3", 9093, "10.1.2.3:9093"},
           {"kafka.example.com", 19092, "kafka.example.com:19092"},
           {"::1", 9092, "[::1]:9092"},
           {"fe80::1%eth0", 9092, "[fe80::1%eth0]:9092"},
       }) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(BootstrapAddress(c.host, c.port), c.want);
  }
}

TEST(CompressionCodecTest, MapsKnownCodecsInAnyCaseAndEverythingElseToNone) {
  // The setting is compared whole after lower-casing and is not trimmed, so " gzip" with its
  // leading space gives "none".
  for (const auto& [setting, want] : std::vector<std::pair<std::string, std::string>>{
           {"gzip", "gzip"},
           {"GZIP", "gzip"},
           {"Snappy", "snappy"},
           {"lz4", "lz4"},
           {"zstd", "zstd"},
           {"none", "none"},
           {"brotli", "none"},
           {"", "none"},
           {" gzip", "none"},
       }) {
    SCOPED_TRACE(setting);
    EXPECT_EQ(CompressionCodec(setting), want);
  }
}

TEST(ProducerPropertiesTest, DefaultsGiveTheSpecifiedProducer) {
  ProducerSettings s;
  s.Username = "user";
  s.Password = "secret";
  // Without an error log, log_level would be "0" instead of the "4" expected below.
  s.ErrorLog = [](std::string_view) {};
  auto p = props(s);

  // The queue size comes from a floor: four batches are 4 * 1000000 / 1024 = 3906 KiB, less than
  // the minimum of 65536.
  const std::map<std::string, std::string> want{
      {"bootstrap.servers", "localhost:9092"},
      {"allow.auto.create.topics", "false"},
      {"batch.num.messages", "131071"},
      // batch_bytes (134217728) is capped by the request limit.
      {"batch.size", "1000000"},
      {"message.max.bytes", "1000000"},
      // The writer waits out the batch linger itself.
      {"linger.ms", "1"},
      {"socket.timeout.ms", "10000"},
      {"socket.connection.setup.timeout.ms", "10000"},
      {"request.required.acks", "-1"},
      {"enable.idempotence", "true"},
      {"compression.codec", "none"},
      {"security.protocol", "sasl_ssl"},
      {"enable.ssl.certificate.verification", "true"},
      {"ssl.endpoint.identification.algorithm", "https"},
      {"sasl.mechanisms", "PLAIN"},
      {"sasl.username", "user"},
      {"sasl.password", "secret"},
      {"log_level", "4"},
      // 100000 messages and 64 MiB at most, as the writer holds.
      {"queue.buffering.max.messages", "100000"},
      {"queue.buffering.max.kbytes", "65536"},
  };
  // This goes from the wanted names to the actual ones, so an extra property passes unnoticed.
  // Those that must be absent are checked one by one after the loop.
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    // Must come before p[name], which would insert an empty value for a missing name.
    ASSERT_TRUE(p.contains(name));
    EXPECT_EQ(p[name], value);
  }
  EXPECT_FALSE(p.contains("debug"));
  EXPECT_FALSE(p.contains("ssl.ca.location"));
  // An idle connection is kept: librdkafka reports its close as all brokers down.
  EXPECT_FALSE(p.contains("connections.max.idle.ms"));
  EXPECT_TRUE(ProducerProperties(s).Warnings.empty());
  const BatchLimits l = ProducerProperties(s).Limits;
  EXPECT_EQ(l.Messages, 131071);
  // Nine tenths of the 1000000 byte batch limit, which leaves room for the record overhead. The
  // limit for a single message, next, is not reduced.
  EXPECT_EQ(l.Bytes, 900000);
  EXPECT_EQ(l.MessageBytes, 1000000);
  // The writer gets the full linger, while linger.ms above is cut to at most 1 ms.
  EXPECT_EQ(l.Linger, 100ms);
  EXPECT_EQ(l.QueueMessages, 100000);
  EXPECT_EQ(l.QueueBytes, 65536 * 1024);
}

TEST(ProducerPropertiesTest, SettingsTable) {
  // nullopt: the property must be absent.
  using Want = std::map<std::string, std::optional<std::string>>;
  struct Case {
    std::string name;
    // Applied to fresh defaults, so rows do not affect each other and their order is free.
    std::function<void(ProducerSettings&)> change;
    Want want;
    // Checked in both directions: a row that leaves this false also requires that there are no
    // warnings. Unknown compression is such a row, since it turns into "none" without a warning.
    bool warns = false;
  };
  // The numeric rows follow the clamps. With a cap of 80000000 the default batch bytes, 134217728,
  // shrink to the cap, and the queue grows to 4 * 80000000 / 1024 = 312500 KiB. Batch bytes of 10
  // pass the cap and are raised to 1000. A timeout of 5 ms is raised to a different minimum for
  // each property, 10 and 1000.
  const std::vector<Case> cases{
      {"plaintext has neither TLS nor SASL", [](auto& s) { s.SecurityProtocol = "plaintext"; },
       {{"security.protocol", "plaintext"}, {"ssl.endpoint.identification.algorithm", std::nullopt},
        {"sasl.mechanisms", std::nullopt}, {"sasl.password", std::nullopt}}},
      {"ssl verifies the host without SASL", [](auto& s) { s.SecurityProtocol = "SSL"; },
       {{"security.protocol", "ssl"}, {"ssl.endpoint.identification.algorithm", "https"},
        {"sasl.mechanisms", std::nullopt}}},
      {"sasl_plaintext authenticates without TLS", [](auto& s) { s.SecurityProtocol = "sasl_plaintext"; },
       {{"security.protocol", "sasl_plaintext"}, {"sasl.mechanisms", "PLAIN"},
        {"enable.ssl.certificate.verification", std::nullopt}}},
      {"an unknown protocol falls back to sasl_ssl", [](auto& s) { s.SecurityProtocol = "tls"; },
       {{"security.protocol", "sasl_ssl"}, {"sasl.mechanisms", "PLAIN"}}, true},
      {"a CA file is trusted", [](auto& s) { s.CAFile = "/etc/kafka/ca.pem"; },
       {{"ssl.ca.location", "/etc/kafka/ca.pem"}}},
      {"acks 1", [](auto& s) { s.RequiredAcks = "1"; },
       {{"request.required.acks", "1"}, {"enable.idempotence", std::nullopt}}},
      {"acks all is idempotent", [](auto& s) { s.RequiredAcks = "ALL"; },
       {{"request.required.acks", "-1"}, {"enable.idempotence", "true"}}},
      {"acks 0", [](auto& s) { s.RequiredAcks = "0"; },
       {{"request.required.acks", "0"}, {"enable.idempotence", std::nullopt}}},
      {"acks all without idempotence", [](auto& s) { s.Idempotence = "False"; },
       {{"request.required.acks", "-1"}, {"enable.idempotence", std::nullopt}}},
      {"acks all insisting on idempotence", [](auto& s) { s.Idempotence = "true"; },
       {{"request.required.acks", "-1"}, {"enable.idempotence", "true"}}},
      {"unknown idempotence falls back to auto", [](auto& s) { s.Idempotence = "yes"; },
       {{"request.required.acks", "-1"}, {"enable.idempotence", "true"}}, true},
      {"idempotence plays no part without acks all", [](auto& s) { s.RequiredAcks = "1"; s.Idempotence = "true"; },
       {{"request.required.acks", "1"}, {"enable.idempotence", std::nullopt}}},
      {"unknown acks fall back to all", [](auto& s) { s.RequiredAcks = "2"; },
       {{"request.required.acks", "-1"}, {"enable.idempotence", "true"}}, true},
      {"compression is lower-cased", [](auto& s) { s.Compression = "ZSTD"; }, {{"compression.codec", "zstd"}}},
      {"unknown compression is none", [](auto& s) { s.Compression = "brotli"; }, {{"compression.codec", "none"}}},
      {"both logs off", [](auto& s) { s.ErrorLog = nullptr; }, {{"log_level", "0"}, {"debug", std::nullopt}}},
      {"debug log on", [](auto& s) { s.DebugLog = [](std::string_view) {}; },
       {{"log_level", "7"}, {"debug", "generic,broker,topic,msg,security"}}},
      {"small batch bytes also limit single messages", [](auto& s) { s.BatchBytes = 65536; },
       {{"batch.size", "65536"}, {"message.max.bytes", "65536"}}},
      {"tiny batch bytes stay within librdkafka's minimum", [](auto& s) { s.BatchBytes = 10; },
       {{"batch.size", "1000"}, {"message.max.bytes", "1000"}}},
      {"a larger request cap", [](auto& s) { s.MaxRequestBytes = 80000000; },
       {{"batch.size", "80000000"}, {"message.max.bytes", "80000000"}, {"queue.buffering.max.kbytes", "312500"}}},
      {"batch size beyond librdkafka's range is clamped", [](auto& s) { s.BatchSize = 5000000; },
       {{"batch.num.messages", "1000000"}}},
      {"zero batch size keeps librdkafka's default", [](auto& s) { s.BatchSize = 0; },
       {{"batch.num.messages", "10000"}}},
      {"an explicit queue size", [](auto& s) { s.QueueMessages = 7; }, {{"queue.buffering.max.messages", "7"}}},
      {"a linger below librdkafka's own", [](auto& s) { s.BatchLinger = 500us; }, {{"linger.ms", "0.5"}}},
      {"short timeouts stay within librdkafka's minimums", [](auto& s) { s.Timeout = 5ms; },
       {{"socket.timeout.ms", "10"}, {"socket.connection.setup.timeout.ms", "1000"}}},
      {"zero timeout keeps librdkafka's defaults", [](auto& s) { s.Timeout = 0s; },
       {{"socket.timeout.ms", std::nullopt}, {"socket.connection.setup.timeout.ms", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProducerSettings s;
    // Set before the row's change, so that the row that turns both logs off can still clear it.
    s.ErrorLog = [](std::string_view) {};
    c.change(s);
    auto p = props(s);
    for (const auto& [name, value] : c.want) {
      SCOPED_TRACE(name);
      if (value) {
        // A missing property reads as an empty string here and fails, because no row wants an
        // empty value.
        EXPECT_EQ(p[name], *value);
      } else {
        // The message is evaluated only on failure, so p[name] adds no entry when the property is
        // absent as wanted.
        EXPECT_FALSE(p.contains(name)) << p[name];
      }
    }
    // This translates the settings a second time; the translation is a pure function, so the
    // warnings belong to the same result.
    EXPECT_EQ(!ProducerProperties(s).Warnings.empty(), c.warns);
  }
}

TEST(ReadProducerSettingsTest, ReadsTheConfiguration) {
  // Drops values set earlier, which would otherwise show up in the defaults expected below.
  config::ResetForTesting();
  config::Set("vantorel/service/quorvex/kafka/addr", "::1");
  config::Set("vantorel/service/quorvex/kafka/port", "19092");
  config::Set("vantorel/service/quorvex/kafka/compression", "GZIP");
  config::Set("vantorel/service/quorvex/kafka/batch_linger", "250ms");
  config::Set("vantorel/service/quorvex/kafka/password", "pw");
  ProducerSettings s = ReadProducerSettings();
  // The settings hold their own strings and numbers, so they can still be checked after the reset,
  // and nothing set here reaches a later test.
  config::ResetForTesting();

  EXPECT_EQ(s.Brokers, "[::1]:19092");
  EXPECT_EQ(s.Password, "pw");
  EXPECT_EQ(s.BatchLinger, 250ms);
  // Not set above, so this is the configuration's own default. ReadProducerSettings overwrites the
  // struct's initial value, and the two have to agree.
  EXPECT_EQ(s.BatchSize, 131071);
  EXPECT_EQ(s.Timeout, 10s);
  auto p = props(s);
  // Reading keeps "GZIP" as written; the lower case comes from the translation into properties.
  EXPECT_EQ(p["compression.codec"], "gzip");
  EXPECT_EQ(p["security.protocol"], "sasl_ssl");
  EXPECT_EQ(s.RequiredAcks, "all");
  EXPECT_EQ(s.Idempotence, "auto");
}

}  // namespace
}  // namespace quorvex::emitter
