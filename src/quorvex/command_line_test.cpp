#include "quorvex/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.h"
#include "config/test_support.h"

namespace quorvex::cli {
namespace {

using config::testing::ScopedEnv;
using config::testing::TempDir;

const std::string kPrefix = "vantorel/service/quorvex/";

TEST(CommandLine, ParsesOneOptionOrNone) {
  struct Case {
    std::vector<std::string_view> args;
    Command want;
    std::string error;  // with Command::Usage
  } cases[] = {
      {{}, Command::Run, ""},
      {{"--version"}, Command::Version, ""},
      {{"--help"}, Command::Help, ""},
      {{"-h"}, Command::Help, ""},
      {{"--check-config"}, Command::CheckConfig, ""},
      {{"--bogus"}, Command::Usage, "unknown argument \"--bogus\""},
      {{"--VERSION"}, Command::Usage, "unknown argument \"--VERSION\""},
      {{"version"}, Command::Usage, "unknown argument \"version\""},
      {{""}, Command::Usage, "unknown argument \"\""},
      {{"--version", "--help"}, Command::Usage, "unexpected argument \"--help\" after --version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : std::string(c.args[0]));
    Parsed p = ParseCommandLine(c.args);
    EXPECT_EQ(p.command, c.want);
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(CommandLine, RedactsSecretsAndCredentialsOnly) {
  struct Case {
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"vantorel/service/quorvex/kafka/password", "hunter2", "<redacted>"},
      {"vantorel/service/quorvex/ruvo/password", "", ""},  // none set is worth seeing
      {"vantorel/service/quorvex/api_TOKEN", "abc", "<redacted>"},
      {"vantorel/service/quorvex/kafka/addr", "https://user:s3cret@host:8080/path", "https://user:<redacted>@host:8080/path"},
      {"vantorel/service/quorvex/kafka/addr", "https://user:p@ss@host/", "https://user:<redacted>@host/"},
      {"vantorel/service/quorvex/kafka/addr", "https://tok123@host/", "https://<redacted>@host/"},
      {"vantorel/service/quorvex/kafka/addr", "user:s3cret@host:9092", "user:<redacted>@host:9092"},
      {"vantorel/service/quorvex/kafka/addr", "http://host/a@b", "http://host/a@b"},
      {"vantorel/service/quorvex/log/name", "ops@example.org", "ops@example.org"},
      {"vantorel/service/quorvex/ruvo/sender", "quorvex/quorvex/mem:drop,public,backlog=1000000",
       "quorvex/quorvex/mem:drop,public,backlog=1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    EXPECT_EQ(Redact(c.key, c.value), c.want);
  }
}

TEST(CommandLine, VersionShowsTheBuildIdentity) {
  EXPECT_EQ(VersionText({"v1.2.3", "0123456789abcdef0123456789abcdef01234567", "1700000000"}),
            "quorvex v1.2.3\ncommit 0123456789abcdef0123456789abcdef01234567\nbuilt 2023-11-14T22:13:20Z (1700000000)\n");
  EXPECT_EQ(VersionText({"v1", "c", "soon"}), "quorvex v1\ncommit c\nbuilt soon\n");
}

TEST(CommandLine, HelpNamesSourcesInPrecedenceFilesAndEveryVariable) {
  std::string help = HelpText();
  // Highest precedence first.
  auto consul = help.find("Consul");
  auto env = help.find("environment variables");
  auto file = help.find("/opt/vantorel/etc/quorvex.<ext>");
  auto defaults = help.find("the defaults");
  ASSERT_NE(file, std::string::npos) << help;
  EXPECT_LT(consul, env);
  EXPECT_LT(env, file);
  EXPECT_LT(file, defaults);
  // The file written and the setting it comes from, together.
  EXPECT_NE(help.find("/var/log/vantorel/quorvex_error.log: the setting log/file,\n"
                      "         \"/var/log/vantorel/quorvex.log\", with \"_error\""),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("/var/log/vantorel/quorvex_stats.json"), std::string::npos) << help;
  for (const auto& s : config::RegisteredSettings()) {
    SCOPED_TRACE(s.Key);
    EXPECT_NE(help.find(config::EnvVar(s.Key) + " "), std::string::npos);
  }
  EXPECT_NE(help.find("VANTOREL_SERVICE_QUORVEX_KAFKA_BATCH_SIZE"), std::string::npos);
}

TEST(CommandLine, WhereTextNamesTheFilesTheServiceWrites) {
  struct Case {
    const char* logFile;
    const char* statsFile;
    const char* want;
  } cases[] = {
      {"/var/log/vantorel/quorvex.log", "/var/log/vantorel/quorvex_stats.json",
       "quorvex: log to /var/log/vantorel/quorvex_error.log, statistics to /var/log/vantorel/quorvex_stats.json\n"},
      {"/srv/x.d/quorvex", "/srv/s.json", "quorvex: log to /srv/x_error.d/quorvex, statistics to /srv/s.json\n"},
      {"stderr", "", "quorvex: log to standard error, statistics to no file\n"},
      {"", "/tmp/s.json", "quorvex: log to standard error, statistics to /tmp/s.json\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logFile);
    config::Set(kPrefix + "log/file", c.logFile);
    config::Set(kPrefix + "stats/file", c.statsFile);
    EXPECT_EQ(WhereText(), c.want);
  }
  config::ResetForTesting();
}

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTesting();
    // The default stats folder need not exist on a build machine.
    config::Set(kPrefix + "stats/file", (dir_.path() / "stats.json").string());
    // The default security protocol needs credentials (see below).
    config::Set(kPrefix + "kafka/username", "quorvex");
    config::Set(kPrefix + "kafka/password", "hunter2");
  }
  void TearDown() override { config::ResetForTesting(); }
  TempDir dir_;
};

// Each value the service would read as zero, fall back from, or fail on gives one
// line that names the key; a value it takes gives none.
TEST_F(CheckTest, OneLinePerSettingTheServiceWouldNotTakeAsItIs) {
  ASSERT_EQ(CheckSettings(), std::vector<std::string>());
  std::string tmp = dir_.path().string();
  struct Case {
    std::string key;
    std::string value;
    std::string want;  // the one line expected, or empty for none
  } cases[] = {
      {"kafka/compression", "brotli", "kafka/compression = \"brotli\": not one of none, gzip"},
      {"kafka/compression", "GZIP", ""},
      {"kafka/security_protocol", "tls",
       "kafka producer: unknown kafka security protocol \"tls\" (allowed: sasl_ssl, ssl, sasl_plaintext, plaintext)"},
      {"kafka/security_protocol", "plaintext", ""},
      {"kafka/required_acks", "2", "kafka producer: unknown kafka required acks \"2\" (allowed: 0, 1, all or -1)"},
      {"kafka/idempotence", "maybe", "kafka producer: unknown kafka idempotence \"maybe\" (allowed: auto, true, false)"},
      {"kafka/required_acks", "all", ""},
      {"kafka/timeout", "ten seconds", "kafka/timeout = \"ten seconds\": not a duration"},
      {"kafka/timeout", "-1s", "kafka/timeout = \"-1s\": negative duration"},
      {"kafka/timeout", "10", "kafka/timeout = \"10\": no unit, so read as 10 nanoseconds"},
      {"kafka/timeout", "1500ms", ""},
      {"server/timeout", "0", ""},
      {"kafka/topic", "", "kafka/topic = \"\": empty"},
      {"kafka/addr", "", "kafka/addr = \"\": empty"},
      {"kafka/password", "", "kafka/password = \"\": empty, and security protocol \"sasl_ssl\" needs"},
      {"kafka/port", "70000", "kafka/port = \"70000\": not a port"},
      {"kafka/port", "0x2384", ""},
      {"ruvo/port", "-1", "ruvo/port = \"-1\": not a port"},
      {"ruvo/host", "", "ruvo/host = \"\": empty"},
      {"ruvo/workers", "four", "ruvo/workers = \"four\": not an integer"},
      {"ruvo/workers", "0", "ruvo/workers = \"0\": not 1 or more"},
      {"ruvo/workers", "-2", "ruvo/workers = \"-2\": not 1 or more"},
      {"ruvo/workers", "1", ""},
      {"ruvo/rebind_interval", "1fortnight", "ruvo/rebind_interval = \"1fortnight\": not a duration"},
      {"ruvo/rebind_interval", "0", ""},
      {"ruvo/max_message_bytes", "lots", "ruvo/max_message_bytes = \"lots\": not an unsigned integer"},
      {"log/size", "-1", "log/size = \"-1\": negative size"},
      {"log/size", "big", "log/size = \"big\": not an integer"},
      {"log/size", "0", ""},
      {"log/workers", "-1", "log/workers = \"-1\": not an unsigned integer"},
      {"server/max_connections", "many", "server/max_connections = \"many\": not an unsigned integer"},
      {"trace/interval", "soon", "trace/interval = \"soon\": not a duration"},
      {"trace/disable", "maybe", "trace/disable = \"maybe\": not a boolean"},
      {"vantorel/maintenance", "yes", "vantorel/maintenance = \"yes\": not a boolean"},
      {"log/level", "verbose", "log/level = \"verbose\": not one of none"},
      {"log/level", "DEBUG", ""},
      {"emitter", "stdout", "emitter = \"stdout\": not \"kafka\""},
      {"server/address", "localhost", "server/address = \"localhost\": not an address"},
      {"server/address", "[::1]:9000", ""},
      {"server/address", "user:hunter2@host", "server/address = \"user:<redacted>@host\": not an address"},
      {"stats/file", tmp + "/missing/stats.json", "stats/file = \"" + tmp + "/missing/stats.json\": folder"},
      {"stats/file", "", ""},
      {"log/file", "/dev/null/sub/quorvex.log", "log/file = \"/dev/null/sub/quorvex.log\": folder /dev/null/sub"},
      {"log/file", tmp + "/new/sub/quorvex.log", ""},  // the logger creates its folders
      {"log/file", "stderr", ""},
      {"kafka/ca_file", tmp + "/none.pem", "kafka/ca_file = \"" + tmp + "/none.pem\": " + tmp + "/none.pem cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    std::string key = c.key.starts_with("vantorel/") ? c.key : kPrefix + c.key;
    config::Set(key, c.value);
    auto lines = CheckSettings();
    if (c.want.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>());
    } else {
      ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
      std::string want = c.want.starts_with("kafka producer") ? c.want : kPrefix + c.want;
      if (c.key.starts_with("vantorel/")) want = c.want;
      EXPECT_TRUE(lines[0].starts_with(want)) << lines[0];
      EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
    }
    SetUp();
  }
}

// librdkafka refuses a SASL producer without a user name and a password, so the
// defaults (sasl_ssl, no credentials) do not make a service that starts.
TEST_F(CheckTest, SaslNeedsBothCredentials) {
  struct Case {
    const char* protocol;
    const char* username;
    const char* password;
    std::vector<std::string> flagged;  // the keys of the credential lines, in order
  } cases[] = {
      {"sasl_ssl", "", "", {"kafka/username", "kafka/password"}},
      {"SASL_PLAINTEXT", "quorvex", "", {"kafka/password"}},
      {"sasl_ssl", "", "hunter2", {"kafka/username"}},
      {"tls", "", "", {"kafka/username", "kafka/password"}},  // unknown: the producer uses sasl_ssl
      {"ssl", "", "", {}},
      {"plaintext", "", "", {}},
      {"sasl_ssl", "quorvex", "hunter2", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " user=" + c.username + " password=" + c.password);
    config::Set(kPrefix + "kafka/security_protocol", c.protocol);
    config::Set(kPrefix + "kafka/username", c.username);
    config::Set(kPrefix + "kafka/password", c.password);
    std::vector<std::string> flagged;
    for (const auto& line : CheckSettings()) {
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      if (line.starts_with("kafka producer: ")) continue;
      ASSERT_TRUE(line.starts_with(kPrefix)) << line;
      flagged.push_back(line.substr(kPrefix.size(), line.find(' ') - kPrefix.size()));
      EXPECT_NE(line.find("would not start"), std::string::npos) << line;
    }
    EXPECT_EQ(flagged, c.flagged);
  }
  config::ResetForTesting();
  config::Set(kPrefix + "stats/file", (dir_.path() / "stats.json").string());
  EXPECT_EQ(CheckSettings().size(), 2u) << "the defaults have no Kafka credentials";
}

TEST_F(CheckTest, ReportShowsEverySettingWithItsSourceAndNoSecret) {
  ScopedEnv env("VANTOREL_SERVICE_QUORVEX_KAFKA_TOPIC", "from-env");
  config::Set(kPrefix + "kafka/password", "hunter2");
  config::Set(kPrefix + "log/ruvo/host", "amqp://quorvex:hunter2@broker");
  std::string report = SettingsReport();
  for (const std::string& line : {
           kPrefix + "kafka/password = \"<redacted>\" (explicit)\n",
           kPrefix + "ruvo/password = \"\" (default)\n",
           kPrefix + "kafka/topic = \"from-env\" (environment)\n",
           kPrefix + "log/ruvo/host = \"amqp://quorvex:<redacted>@broker\" (explicit)\n",
           std::string("vantorel/maintenance = \"0\" (default)\n"),
       }) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "not in\n" << report;
  }
  EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
  EXPECT_EQ(static_cast<std::size_t>(std::count(report.begin(), report.end(), '\n')), config::Settings().size());
}

}  // namespace
}  // namespace quorvex::cli
