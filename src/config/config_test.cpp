/*
 * Tests the settings store from the bottom up. The converter tests call the text conversions
 * directly, with no stored state. The fixture tests then go through the accessors, first each key
 * with its default and a set value, then the precedence of environment, file, Consul and explicit
 * values, and last the listing that reports where a value came from. Explicit values and the file
 * layer are process-wide, so the fixture drops them before and after a test; the environment is
 * not touched by that reset.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <limits>

#include "config/convert.h"
#include "config/store.h"
#include "config/test_support.h"

namespace quorvex::config {
namespace {

using testing::ScopedEnv;
using namespace std::chrono_literals;

// A leading 0 selects octal, so "017" is 1 * 8 + 7 = 15 and "08" is junk because 8 is no octal
// digit. The two limits are paired with their neighbours one step outside the range. The negative
// limit needs care in a converter: its magnitude, 9223372036854775808, does not fit a positive
// int64.
TEST(ConfigConvert, Integers) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0", 0},
      {"-0", 0},
      {"0x1F", 31},
      {"0X1f", 31},
      {"-0x10", -16},
      {"017", 15},
      {"-017", -15},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      // Junk and overflow read as zero rather than as a prefix of the text.
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"0xFFFFFFFFFFFFFFFFF", 0},
      {"08", 0},
      {"0x", 0},
      {"0xG", 0},
      {"", 0},
      {"-", 0},
      {" 5", 0},
      {"5 ", 0},
      {"12abc", 0},
      {"1.0", 0},
      {"1e3", 0},
      {"--1", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A result of 0 cannot be told from a real "0", so the junk cases pin only the value and not
    // that an error was noticed.
    EXPECT_EQ(ToInt64(c.text), c.want);
  }
}

// The largest 64-bit value is accepted and the next one reads 0. A negative reads 0 too, instead
// of wrapping round to a huge number, in decimal as well as in hexadecimal.
TEST(ConfigConvert, Unsigned) {
  struct Case {
    const char* text;
    std::uint64_t want;
  } cases[] = {
      {"8765", 8765},
      {"0x10", 16},
      {"010", 8},
      {"+3", 3},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 0},
      {"-1", 0},
      {"-0x10", 0},
      {"junk", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToUint64(c.text), c.want);
  }
}

// Only the exact listed spellings count as true. "yes", "on", mixed case such as "tRUE" and a
// trailing blank all read false, so a switch that defaults to true is turned off by a value like
// "yes".
TEST(ConfigConvert, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(ToBool(t));
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", "true ", ""}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(ToBool(f));
  }
}

// A bare "30" is 30 nanoseconds, not seconds. Units add up, so "1m30s" is 60 + 30 = 90 seconds,
// and fractions are allowed, so "1.5h" is 90 minutes; a blank before the unit makes the whole text
// junk.
TEST(ConfigConvert, Durations) {
  struct Case {
    const char* text;
    platform::Duration want;
  } cases[] = {
      {"30", 30ns}, {"30s", 30s}, {"1m30s", 90s}, {"100ms", 100ms}, {"1.5h", 90min},
      {"2µs", 2us}, {"0", 0ns},   {"", 0ns},      {"junk", 0ns},    {"10 s", 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToDuration(c.text), c.want);
  }
}

// Resets on both sides, so a test neither sees values left by an earlier one nor leaves its own
// behind.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override { ResetForTesting(); }
};

// These overloads bring accessor results of different types to one text form, so that a single
// table can hold them all.
std::string show(const std::string& v) { return v; }
// Without this overload a bool would reach the template below, where std::to_string prints it as
// "1" or "0" instead of the words the table expects.
std::string show(bool v) { return v ? "true" : "false"; }
// Prints the raw tick count, so "10s" appears in the table as "10000000000ns".
std::string show(platform::Duration v) { return std::to_string(v.count()) + "ns"; }
// Takes the integer types. As an exact match it is preferred over converting a std::uint16_t port
// to bool for the overload above.
template <class T>
std::string show(T v) {
  return std::to_string(v);
}

// Every accessor against its published key: the default it reads, and what it
// reads once the key is set. A key misspelt in the table or an accessor wired
// to the wrong key or converter shows up here.
TEST_F(ConfigTest, EveryAccessorReadsItsKey) {
  // def and want are the accessor's result as show prints it, while set is the raw text stored;
  // the two differ wherever a value is converted, as with "GZIP" and "gzip".
  struct Case {
    std::string key;
    std::function<std::string()> get;
    const char* def;
    const char* set;
    const char* want;
  };
  const std::string p = "vantorel/service/quorvex/";
  auto q = [&](const char* tail) { return p + tail; };
// The lambda calls the accessor anew at each get(), which the loop needs because it reads once
// before Set and once after. It captures nothing, so it fits the std::function member directly.
#define ACC(f) [] { return show(f()); }
  // Several set values are picked for their conversion. Port "70000" keeps its low 16 bits, 70000
  // - 65536 = 4464, while "-1" for an unsigned setting reads 0. "8589934592" is 2 to the 33rd, so
  // a 32-bit step on the way would lose it. An explicit empty text for stats/file is kept as the
  // value, unlike an empty environment variable, which counts as unset.
  std::vector<Case> cases = {
      {q("kafka/addr"), ACC(KafkaAddr), "localhost", "k1", "k1"},
      {q("kafka/port"), ACC(KafkaPort), "9092", "0x10", "16"},
      {q("kafka/topic"), ACC(KafkaTopic), "kestrava", "t", "t"},
      {q("kafka/timeout"), ACC(KafkaTimeout), "10000000000ns", "1s", "1000000000ns"},
      {q("kafka/username"), ACC(KafkaUsername), "", "u", "u"},
      {q("kafka/password"), ACC(KafkaPassword), "", "pw", "pw"},
      {q("kafka/batch_size"), ACC(KafkaBatchSize), "131071", "10", "10"},
      {q("kafka/batch_bytes"), ACC(KafkaBatchBytes), "134217728", "8589934592", "8589934592"},
      {q("kafka/batch_linger"), ACC(KafkaBatchLinger), "100000000ns", "1ms", "1000000ns"},
      {q("kafka/compression"), ACC(KafkaCompression), "none", "GZIP", "gzip"},
      {q("kafka/log_debug"), ACC(KafkaLogDebug), "false", "T", "true"},
      {q("kafka/log_error"), ACC(KafkaLogError), "true", "0", "false"},
      {q("kafka/security_protocol"), ACC(KafkaSecurityProtocol), "sasl_ssl", "SASL_PLAINTEXT", "sasl_plaintext"},
      {q("kafka/ca_file"), ACC(KafkaCAFile), "", "/ca.pem", "/ca.pem"},
      {q("kafka/required_acks"), ACC(KafkaRequiredAcks), "all", "0", "0"},
      {q("kafka/idempotence"), ACC(KafkaIdempotence), "auto", "TRUE", "true"},
      {q("kafka/max_request_bytes"), ACC(KafkaMaxRequestBytes), "1000000", "2000000", "2000000"},
      {q("ruvo/host"), ACC(RuvoHost), "localhost", "b", "b"},
      {q("ruvo/port"), ACC(RuvoPort), "8765", "70000", "4464"},
      {q("ruvo/sender"), ACC(RuvoSender), "quorvex/quorvex/mem:drop,public,backlog=1000000", "s", "s"},
      {q("ruvo/password"), ACC(RuvoPass), "", "pw", "pw"},
      {q("ruvo/exchange"), ACC(RuvoExchange), "picker", "x", "x"},
      {q("ruvo/program"), ACC(RuvoProgram), "prefix:", "all:", "all:"},
      {q("ruvo/workers"), ACC(RuvoWorkers), "4", "-2", "-2"},
      {q("ruvo/max_message_bytes"), ACC(RuvoMaxMessageBytes), "16777216", "1048576", "1048576"},
      {q("ruvo/rebind_interval"), ACC(RuvoRebindInterval), "10000000000ns", "200ms", "200000000ns"},
      {q("log/level"), ACC(LogLevel), "info", "debug", "debug"},
      {q("log/file"), ACC(LogFile), "/var/log/vantorel/quorvex.log", "stderr", "stderr"},
      {q("log/size"), ACC(LogSize), "500", "0", "0"},
      {q("log/name"), ACC(LogName), "quorvex", "n", "n"},
      {q("log/workers"), ACC(LogWorkers), "8", "-1", "0"},
      {q("log/channel"), ACC(LogChannel), "65535", "10", "10"},
      {q("log/ruvo/host"), ACC(LogRuvoHost), "", "lb", "lb"},
      {q("log/ruvo/port"), ACC(LogRuvoPort), "8765", "-1", "0"},
      {q("log/ruvo/sender"), ACC(LogRuvoSender), "quorvex//mem:drop,public,backlog=4096", "s", "s"},
      {q("log/ruvo/password"), ACC(LogRuvoPass), "", "pw", "pw"},
      {q("emitter"), ACC(RuntimeEmitter), "kafka", "other", "other"},
      {q("server/address"), ACC(ServerAddr), ":8092", ":9000", ":9000"},
      {q("server/timeout"), ACC(ServerTimeout), "30000000000ns", "30", "30ns"},
      {q("server/idle_timeout"), ACC(ServerIdleTimeout), "5000000000ns", "junk", "0ns"},
      {q("server/max_connections"), ACC(ServerMaxConnections), "0", "4", "4"},
      {q("server/token"), ACC(ServerToken), "", "t0k", "t0k"},
      {"vantorel/web/domain", ACC(ServerDomain), "vantorel.com", "example.org", "example.org"},
      {q("server/force_ssl"), ACC(ServerForceSSL), "true", "False", "false"},
      {q("service_name"), ACC(ServiceName), "quorvex", "svc", "svc"},
      {q("version"), ACC(ServiceVersion), "", "v1.2.3", "v1.2.3"},
      {q("commit_id"), ACC(ServiceCommitID), "", "abc", "abc"},
      {q("build_time"), ACC(ServiceBuildTime), "", "1700000000", "1700000000"},
      {"vantorel/maintenance", ACC(ServiceMaintenance), "false", "yes", "false"},
      {q("stats/file"), ACC(StatsFile), "/var/log/vantorel/quorvex_stats.json", "", ""},
      {q("stats/clear_old"), ACC(StatsClearOld), "300000000000ns", "0", "0ns"},
      {q("trace/workers"), ACC(TraceWorkers), "8", "2", "2"},
  };
#undef ACC
  // Values set for earlier cases stay in place while later ones run, so an accessor wired to an
  // earlier key tends to show that key's set value instead of its own default. The first check
  // also presumes that the environment holds no variable for the key, since that would beat the
  // default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(c.get(), c.def);
    Set(c.key, c.set);
    EXPECT_EQ(c.get(), c.want);
  }
}

// The empty variable must fall through to ":8092"; taken literally it would leave the server with
// an empty address.
TEST_F(ConfigTest, EnvironmentOverridesDefaultUnlessEmpty) {
  {
    ScopedEnv env("VANTOREL_SERVICE_QUORVEX_SERVER_ADDRESS", "0.0.0.0:9000");
    EXPECT_EQ(ServerAddr(), "0.0.0.0:9000");
  }
  {
    ScopedEnv env("VANTOREL_SERVICE_QUORVEX_SERVER_ADDRESS", "");
    EXPECT_EQ(ServerAddr(), ":8092");
  }
  // Looked up on every read, not captured once.
  ScopedEnv env("VANTOREL_MAINTENANCE", "1");
  EXPECT_TRUE(ServiceMaintenance());
}

// After the reset the variable is visible again, which shows that the explicit value only covered
// it and that the reset leaves the environment alone.
TEST_F(ConfigTest, ExplicitValueBeatsEnvironment) {
  ScopedEnv env("VANTOREL_SERVICE_QUORVEX_KAFKA_TOPIC", "from-env");
  EXPECT_EQ(KafkaTopic(), "from-env");
  Set("vantorel/service/quorvex/kafka/topic", "explicit");
  EXPECT_EQ(KafkaTopic(), "explicit");
  ResetForTesting();
  EXPECT_EQ(KafkaTopic(), "from-env");
}

// Both spellings must land on the same entry: the second Set replaces the first, where a store
// that kept case would hold two values. EnvName folds "-" and "/" to the same character, so keys
// differing only there share one variable.
TEST_F(ConfigTest, KeysCompareWithoutCase) {
  Set("VANTOREL/Service/QUORVEX/kafka/ADDR", "upper");
  EXPECT_EQ(KafkaAddr(), "upper");
  Set("vantorel/service/quorvex/kafka/addr", "lower");
  EXPECT_EQ(KafkaAddr(), "lower");
  EXPECT_EQ(EnvName("vantorel/a-b/c"), "VANTOREL_A_B_C");
}

// These keys have no accessor in the header, so the accessor table cannot cover them; the test
// asks the default table directly and checks presence, not the value.
TEST_F(ConfigTest, KeysNoComponentReadsStillHaveDefaults) {
  const Values& d = Defaults();
  for (const char* key : {"kafka/balancer", "export_tag", "serializer", "server/certificate", "server/key",
                          "short_description", "long_description", "trace/name", "trace/host", "trace/port",
                          "trace/log", "trace/size", "trace/interval", "trace/disable"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(d.contains(std::string("vantorel/service/quorvex/") + key));
  }
}

// Each layer is reported as the source of the value it gives, the highest layer
// winning, as the accessors read it.
TEST_F(ConfigTest, SettingsTellEachValueAndItsSource) {
  const std::string p = "vantorel/service/quorvex/";
  {
    // ReplaceFileLayer and SetExplicit run under the exclusive lock held here, as in
    // LoadConfigFiles. The scope must end before the Set calls below, because Set takes the same
    // lock exclusively and would block on it.
    platform::WriterLock lock(configLock);
    ReplaceFileLayer({{p + "kafka/addr", "from-file"},
                      {p + "kafka/topic", "from-file"},
                      {p + "not/registered", "typo"},
                      {"vantorel/service/other/key", "not ours"}});
    SetExplicit(p + "ruvo/host", "from-consul", /*consul=*/true);
    SetExplicit(p + "ruvo/exchange", "from-consul", /*consul=*/true);
  }
  // The file layer also holds kafka/topic, so this key shows the environment winning over the
  // file.
  ScopedEnv env("VANTOREL_SERVICE_QUORVEX_KAFKA_TOPIC", "from-env");
  Set(p + "RUVO/EXCHANGE", "explicit");  // an explicit value replaces Consul's
  Set(p + "version", "v1");

  // One key for each source, plus version, which has no registered default, and an unregistered
  // key that only the file holds. The latter is listed so that a misspelt key in a file can be
  // seen.
  struct Case {
    std::string key;
    const char* value;
    Source from;
  } cases[] = {
      {p + "kafka/port", "9092", Source::Default},
      {p + "kafka/addr", "from-file", Source::File},
      {p + "kafka/topic", "from-env", Source::Environment},
      {p + "ruvo/host", "from-consul", Source::Consul},
      {p + "ruvo/exchange", "explicit", Source::Explicit},
      {p + "version", "v1", Source::Explicit},
      {p + "not/registered", "typo", Source::File},
  };
  auto all = Settings();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.Key < b.Key; }));
  // The other/key entry from the file lies outside the service's prefix and must not add a third.
  EXPECT_EQ(all.size(), Defaults().size() + 2);  // plus the version and the unregistered key
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The search is by lower-case key, so finding ruvo/exchange also proves that the upper-case
    // spelling passed to Set was folded.
    auto it = std::find_if(all.begin(), all.end(), [&](const Setting& s) { return s.Key == c.key; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->Value, c.value);
    // Comparing the names instead of the enum values makes a failure print readable text.
    EXPECT_EQ(SourceName(it->From), SourceName(c.from));
  }
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Setting& s) { return s.Key.starts_with("vantorel/service/other"); }), 0);

  // The layers set above are still in force here, yet the registered list must ignore them:
  // kafka/addr currently reads "from-file" but has to appear with its default. version is absent
  // because it has none, so the size equals that of Defaults exactly.
  auto registered = RegisteredSettings();
  EXPECT_EQ(registered.size(), Defaults().size());
  EXPECT_TRUE(std::is_sorted(registered.begin(), registered.end(), [](auto& a, auto& b) { return a.Key < b.Key; }));
  for (const auto& r : registered) EXPECT_EQ(r.Value, Defaults().at(r.Key)) << r.Key;  // defaults, not the file's
  EXPECT_EQ(EnvVar("vantorel/service/quorvex/log/ruvo/host"), "VANTOREL_SERVICE_QUORVEX_LOG_RUVO_HOST");
}

}  // namespace
}  // namespace quorvex::config
