/*
 * Exercises the configuration file loader from end to end: the tests write real files into a
 * temporary directory, call LoadConfigFiles and look at the outcome through the public accessors.
 * They cover the supported formats, the search order, the place of the file among the other
 * layers, and the state left behind by a failed load. The store and the search directory are
 * process-wide, so the fixture resets both around a test.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/test_support.h"

namespace quorvex::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class ConfigFileTest : public ::testing::Test {
 protected:
  // The reset must drop explicit values as well as the file layer, because an explicit value would
  // hide whatever the file supplies.
  void SetUp() override {
    ResetForTesting();
    SetConfigDir(dir_.path().string());
  }
  // The search directory outlives the fixture, so the default path is put back rather than left
  // pointing at this test's directory.
  void TearDown() override {
    ResetForTesting();
    SetConfigDir("/opt/vantorel/etc");
  }

  TempDir dir_;
};

// Each text sets one string and one number, so a format that passes numbers on in another textual
// form would show up in RuvoWorkers, which reads 0 for text that is not an integer.
TEST_F(ConfigFileTest, EveryFormatThroughARealFile) {
  struct Case {
    const char* ext;
    const char* text;
  } cases[] = {
      {"json", R"({"vantorel/service/quorvex/kafka/addr": "file-host", "vantorel/service/quorvex/ruvo/workers": 2})"},
      {"toml",
       "\"vantorel/service/quorvex/kafka/addr\" = \"file-host\"\n\"vantorel/service/quorvex/ruvo/workers\" = 2\n"},
      {"yaml", "vantorel/service/quorvex/kafka/addr: file-host\nvantorel/service/quorvex/ruvo/workers: 2\n"},
      {"yml", "vantorel/service/quorvex/kafka/addr: file-host\nvantorel/service/quorvex/ruvo/workers: 2\n"},
      {"properties", "vantorel/service/quorvex/kafka/addr=file-host\nvantorel/service/quorvex/ruvo/workers=2\n"},
      {"props", "vantorel/service/quorvex/kafka/addr file-host\nvantorel/service/quorvex/ruvo/workers: 2\n"},
      {"prop", "vantorel/service/quorvex/kafka/addr=file-host\nvantorel/service/quorvex/ruvo/workers=2\n"},
      {"hcl",
       "\"vantorel/service/quorvex/kafka/addr\" = \"file-host\"\n\"vantorel/service/quorvex/ruvo/workers\" = 2\n"},
      {"tfvars",
       "\"vantorel/service/quorvex/kafka/addr\" = \"file-host\"\n\"vantorel/service/quorvex/ruvo/workers\" = 2\n"},
      {"dotenv", "vantorel/service/quorvex/kafka/addr=file-host\nvantorel/service/quorvex/ruvo/workers=\"2\"\n"},
      {"env", "export vantorel/service/quorvex/kafka/addr=file-host\nvantorel/service/quorvex/ruvo/workers=2\n"},
      // Upper-case keys fold like every other key.
      {"ini", "VANTOREL/SERVICE/QUORVEX/KAFKA/ADDR = file-host\nvantorel/service/quorvex/ruvo/workers = 2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    auto path = dir_.Write(std::string("quorvex.") + c.ext, c.text);
    ASSERT_EQ(LoadConfigFiles(), nullptr);
    EXPECT_EQ(KafkaAddr(), "file-host");
    EXPECT_EQ(RuvoWorkers(), 2);
    // Without this the file of an earlier case would stay first in the search order: quorvex.json
    // would be loaded again in place of quorvex.toml, and the later formats would pass untested.
    std::filesystem::remove(path);
  }
}

// The YAML file is written first to show that creation order does not count. Its topic must not
// appear either: files are not merged, so the key missing from the JSON file falls back to its
// default.
TEST_F(ConfigFileTest, FirstExtensionInTheListWins) {
  dir_.Write("quorvex.yaml",
             "vantorel/service/quorvex/kafka/addr: from-yaml\nvantorel/service/quorvex/kafka/topic: t\n");
  dir_.Write("quorvex.json", R"({"vantorel/service/quorvex/kafka/addr": "from-json"})");
  ASSERT_EQ(LoadConfigFiles(), nullptr);
  EXPECT_EQ(KafkaAddr(), "from-json");
  EXPECT_EQ(KafkaTopic(), "kestrava");
}

// Covers an unknown extension, a wrong base name, a directory bearing a searched name, and a
// search directory that does not exist.
TEST_F(ConfigFileTest, WhatIsNotFoundIsNoError) {
  dir_.Write("quorvex.xml", "<x/>");
  dir_.Write("other.json", R"({"vantorel/service/quorvex/kafka/addr": "other"})");
  std::filesystem::create_directory(dir_.path() / "quorvex.toml");  // not a file
  EXPECT_EQ(LoadConfigFiles(), nullptr);
  EXPECT_EQ(KafkaAddr(), "localhost");
  SetConfigDir((dir_.path() / "missing").string());
  EXPECT_EQ(LoadConfigFiles(), nullptr);
}

// Keys are flat text containing slashes, so a nested section is not joined into a path; both
// accessors keep their defaults.
TEST_F(ConfigFileTest, NestedSectionsMatchNoKey) {
  dir_.Write("quorvex.yaml",
             "vantorel:\n  service:\n    quorvex:\n      kafka/addr: nested\n      ruvo:\n        workers: 9\n");
  ASSERT_EQ(LoadConfigFiles(), nullptr);
  EXPECT_EQ(KafkaAddr(), "localhost");
  EXPECT_EQ(RuvoWorkers(), 4);
}

// Climbs the layers one at a time: the file beats the default, the environment beats the file, and
// the explicit value set last beats the file once the variable's scope has ended.
TEST_F(ConfigFileTest, FileSitsBetweenEnvironmentAndDefaults) {
  dir_.Write("quorvex.properties", "vantorel/service/quorvex/server/address=:7000\n");
  ASSERT_EQ(LoadConfigFiles(), nullptr);
  EXPECT_EQ(ServerAddr(), ":7000");
  {
    ScopedEnv env("VANTOREL_SERVICE_QUORVEX_SERVER_ADDRESS", ":9000");
    EXPECT_EQ(ServerAddr(), ":9000");
  }
  Set("vantorel/service/quorvex/server/address", ":6000");
  EXPECT_EQ(ServerAddr(), ":6000");
}

// The texts are std::string with explicit lengths where they contain NUL bytes, since a plain
// literal would be cut at the first one. The UTF-16 case already fails at 0xFF, which is no valid
// lead byte; the huge case is one byte over 4 << 20 = 4194304.
TEST_F(ConfigFileTest, BadFileIsReportedAndEmptiesTheFileLayer) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string want;
  } cases[] = {
      {"parse error", "quorvex.json", "{\"vantorel/service/quorvex/kafka/addr\": ", "unable to parse "},
      {"own parser error", "quorvex.env", "A=1\nB=\"open", "quorvex.env: line 2: unterminated quoted value"},
      {"UTF-16", "quorvex.properties",
       std::string("\xFF\xFE"
                   "a\0=\0"
                   "1\0",
                   8),
       "quorvex.properties is not UTF-8 text"},
      {"invalid UTF-8", "quorvex.yaml", "a: \xC3\x28\n", "quorvex.yaml is not UTF-8 text"},
      {"NUL byte", "quorvex.ini", std::string("a = 1\0b", 7), "quorvex.ini is not UTF-8 text"},
      {"huge", "quorvex.hcl", std::string((4 << 20) + 1, '#'), "quorvex.hcl is larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good load comes first so that the file layer holds something to lose; otherwise reading
    // "localhost" after the failure would prove nothing.
    auto good = dir_.Write("quorvex.json", R"({"vantorel/service/quorvex/kafka/addr": "good"})");
    ASSERT_EQ(LoadConfigFiles(), nullptr);
    ASSERT_EQ(KafkaAddr(), "good");
    // The good file has to go before the bad one is tried, because quorvex.json comes first in the
    // search and would hide it.
    std::filesystem::remove(good);

    auto bad = dir_.Write(c.file, c.text);
    error err = LoadConfigFiles();
    EXPECT_NE(ErrorText(err).find(c.want), std::string::npos) << ErrorText(err);
    EXPECT_EQ(KafkaAddr(), "localhost");
    std::filesystem::remove(bad);
  }
}

// The mark is itself valid UTF-8 and would pass the encoding check, so if it were kept it would
// become part of the first key and KafkaAddr would still read its default.
TEST_F(ConfigFileTest, ByteOrderMarkIsSkipped) {
  dir_.Write("quorvex.properties", "\xEF\xBB\xBFvantorel/service/quorvex/kafka/addr=bom");
  ASSERT_EQ(LoadConfigFiles(), nullptr);
  EXPECT_EQ(KafkaAddr(), "bom");
}

}  // namespace
}  // namespace quorvex::config
