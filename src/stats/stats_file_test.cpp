/*
 * Runs the stats file functions against literal documents and real files. Decoding is checked
 * through two tables: one pairs JSON text with the names and types it must give, the other pairs
 * it with a fragment of the expected error text. Reading and writing work in a temporary directory
 * made anew for each test, so system error texts and file modes can be compared exactly.
 */
#include "stats/stats_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorvex::stats {
namespace {

namespace fs = std::filesystem;
using Names = std::map<std::string, std::string>;

// The largest "_ts" here, 18446744073709551615, is the top of an unsigned 64-bit integer; that
// number plus one is in the rejecting table below. A "_type" or "_ts" nested inside "_value" must
// not be taken for the statistic's own.
TEST(StatsFile, DecodeKeepsNamesAndTypes) {
  struct Case {
    const char* in;
    Names want;
  } cases[] = {
      {R"({"requests":{"_type":"L","_value":7},"latency":{"_type":"H"},"status_code":{"_type":"ss"}})",
       {{"latency", "H"}, {"requests", "L"}, {"status_code", "ss"}}},
      {R"({"a":null,"b":{},"c":{"_type":null,"_ts":null,"_value":null}})", {{"b", ""}, {"c", ""}}},
      {R"({"a":{"_type":"L"}} anything after the first value)", {{"a", "L"}}},
      {"null", {}},
      {R"({"a":{"_value":{"_type":[1,{"_ts":-1}]},"_type":"s","_ts":12,"other":[true]}})", {{"a", "s"}}},
      {R"({"a":{"_type":"L"},"a":null})", {}},  // the last of two equal names counts
      {R"({"a":{"_type":"L","_ts":18446744073709551615}})", {{"a", "L"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeStatsFile(c.in);
    // Dereferencing an expected that holds an error is undefined, so a failure has to end the test
    // here.
    ASSERT_TRUE(got.has_value()) << ErrorText(got.error());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(StatsFile, DecodeRejectsWhatIsNotAnObjectOfStatistics) {
  struct Case {
    const char* in;
    const char* want;  // contained in the error text
  } cases[] = {
      {"not json", "parse error"},
      {" ", "parse error"},
      {R"({"a":{"_type":"L"})", "parse error"},
      {"[]", "stats file does not hold an object of statistics"},
      {R"("x")", "stats file does not hold an object of statistics"},
      {R"({"a":1})", R"(statistic "a" is not an object)"},
      {R"({"a":"x"})", R"(statistic "a" is not an object)"},
      {R"({"a":[]})", R"(statistic "a" is not an object)"},
      {R"({"a":{"_type":5}})", R"("_type" of statistic "a" is not a string)"},
      {R"({"a":{"_type":{}}})", R"("_type" of statistic "a" is not a string)"},
      {R"({"a":{"_ts":-1}})", R"("_ts" of statistic "a" is not an unsigned integer)"},
      {R"({"a":{"_ts":1.5}})", R"("_ts" of statistic "a" is not an unsigned integer)"},
      {R"({"a":{"_ts":"1"}})", R"("_ts" of statistic "a" is not an unsigned integer)"},
      {R"({"a":{"_ts":18446744073709551616}})", R"("_ts" of statistic "a" is not an unsigned integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeStatsFile(c.in);
    ASSERT_FALSE(got.has_value());
    // Matching a fragment keeps the test independent of the rest of the message, such as the JSON
    // parser's own wording.
    EXPECT_NE(ErrorText(got.error()).find(c.want), std::string::npos) << ErrorText(got.error());
  }
}

// Gives each test an empty directory of its own and removes it afterwards with whatever the test
// left in it.
class StatsFileOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stats_file_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // A file that cannot be opened also comes back as empty text, so an empty result alone does not
  // prove that the file exists.
  static std::string contents(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST_F(StatsFileOnDisk, ReadsWholeFileAndTreatsMissingAsEmpty) {
  EXPECT_EQ(ReadStatsFile(path("missing.json")).value(), "");
  std::string big(200 * 1024, 'x');  // more than one read
  std::ofstream(path("s.json"), std::ios::binary) << big;
  EXPECT_EQ(ReadStatsFile(path("s.json")).value(), big);
}

TEST_F(StatsFileOnDisk, ReadFailsOnUnreadableAndOversizedFiles) {
  // A directory cannot be read as a file even by root, whereas a file without read permission
  // could be.
  fs::create_directory(path("dir.json"));
  auto r = ReadStatsFile(path("dir.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorText(r.error()), "read " + path("dir.json") + ": Is a directory");

  // Sparse: costs no disk, but reading it would cost memory without the limit.
  fs::resize_file((std::ofstream(path("huge.json")), path("huge.json")), kMaxStatsFileSize + 1);
  // The file is one byte over the limit: 64 << 20 is 67108864, the number in the message.
  r = ReadStatsFile(path("huge.json"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(ErrorText(r.error()), "read " + path("huge.json") + ": larger than 67108864 bytes");
}

TEST_F(StatsFileOnDisk, WriteReplacesTheWholeFileWithMode0644) {
  ::mode_t old = ::umask(022);
  // The old content is longer than the new: overwriting in place without truncating would leave 98
  // of the 100 'o' bytes after "{}".
  std::string p = path("s.json");
  std::ofstream(p) << std::string(100, 'o');
  ::chmod(p.c_str(), 0600);
  ASSERT_EQ(WriteStatsFile(p, "{}"), nullptr);
  ::umask(old);
  EXPECT_EQ(contents(p), "{}");
  // The old file was 0600, so 0644 shows that its mode was not carried over; the umask of 022 set
  // above takes no bits away from 0644.
  EXPECT_EQ(fs::status(p).permissions(), fs::perms(0644));
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST_F(StatsFileOnDisk, WriteIntoAMissingDirectoryFails) {
  std::string p = path("no/such/dir/s.json");
  EXPECT_EQ(ErrorText(WriteStatsFile(p, "{}")), "open " + p + ".tmp: No such file or directory");
  // The writer must not create missing parent directories.
  EXPECT_FALSE(fs::exists(path("no")));
}

}  // namespace
}  // namespace quorvex::stats
