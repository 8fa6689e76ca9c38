/*
 * Exercises size and hourly rotation, backup naming, trimming, reopening and error reports against
 * real files. Each fixture test gets its own temporary directory and a clock that moves only when
 * the test sets it, so rotation times and backup names are known exactly. File modification times
 * still come from the system unless PutSized sets them, and trimming compares them with the fake
 * clock. This is why the trimming tests set the clock ahead of real time while the others leave it
 * in the past.
 */
#include "logger/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "errors/errors.h"

namespace quorvex::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::int64_t kMiB = 1 << 20;
// A whole hour (1,700,002,800 = 472,223 hours) in the past: files written by the
// test are all newer than any time the fake clock shows, so trimming never picks
// them unless a test dates them back.
constexpr std::int64_t kHour0 = 1'700'002'800;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so tmpl holds the real directory name
    // afterwards.
    std::string tmpl = (fs::temp_directory_path() / "logfile_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SetClock(kHour0 * 1'000'000'000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void SetClock(std::int64_t unix_nanos) { now_ns_ = unix_nanos; }
  void SetClockSeconds(std::int64_t unix_seconds) { SetClock(unix_seconds * 1'000'000'000); }
  // Reads now_ns_ at each call, so SetClock also affects files that are already open. The function
  // captures the fixture, which must outlive each call to it.
  LogFile::Clock Clock() {
    return [this] { return system_clock::time_point(std::chrono::nanoseconds(now_ns_.load())); };
  }
  std::shared_ptr<LogFile> Open(const std::string& name, std::int64_t size_mib) {
    return NewLogFile(Path(name), size_mib, Clock());
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  // A file of the given size (sparse) last modified at the given Unix time.
  static void PutSized(const std::string& path, std::int64_t size, std::int64_t mtime) {
    Put(path, "");
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // Names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::atomic<std::int64_t> now_ns_{0};
};

// Compares the outermost structured error. The ASSERT leaves this helper but not the calling test.
void ExpectLogError(const WriteResult& r, std::string_view code, std::string_view msg) {
  auto e = As<errors::Error>(r.err);
  ASSERT_NE(e, nullptr) << ErrorText(r.err);
  EXPECT_EQ(e->CodeName, code);
  EXPECT_EQ(e->Msg, msg);
}

TEST_F(LogFileTest, SizeLimitAndExactLimitWrite) {
  auto f = Open("q.log", 1);
  EXPECT_EQ(f->Size(), kMiB);

  // One byte over the limit is refused with status 400, whereas failures of the file system are
  // reported with code Log and status 500.
  auto r = f->Write(std::string(kMiB + 1, 'x'));
  ExpectLogError(r, "InvalidValue", "unable to write, value exceeds maximum log file size");
  EXPECT_EQ(r.err ? As<errors::Error>(r.err)->Status : 0, 400);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Names().empty()) << "an oversized write must not even create the file";

  // Exactly the limit fits into the empty file without rotating.
  r = f->Write(std::string(kMiB, 'a'));
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(r.n, static_cast<std::size_t>(kMiB));
  EXPECT_EQ(Names(), std::vector<std::string>{"q.log"});

  // One byte more rotates first, and the byte lands in the new, empty file.
  r = f->Write("b");
  EXPECT_EQ(r.err, nullptr);
  EXPECT_EQ(Read(Path("q.log")), "b");
  // The clock has not moved since SetUp, so the backup carries kHour0 as its suffix.
  EXPECT_EQ(Read(Path("q.log." + std::to_string(kHour0))), std::string(kMiB, 'a'));
  EXPECT_EQ(f->Close(), nullptr);
}

// With 10 bytes present the new text is appended. With kMiB - 5 present, the 5 new bytes would
// reach the limit exactly, which is enough to rotate when the file is first opened.
TEST_F(LogFileTest, ExistingFileIsAppendedToOrRotatedBeforeFirstWrite) {
  struct Case {
    std::string name;
    std::int64_t existing;
    bool rotated;
  } cases[] = {
      {"smaller than the limit", 10, false},
      {"reaching the limit with the first write", kMiB - 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string old(static_cast<std::size_t>(c.existing), 'o');
    Put(Path("q.log"), old);
    auto f = Open("q.log", 1);
    ASSERT_EQ(f->Write("new!!").err, nullptr);  // 5 bytes
    if (c.rotated) {
      EXPECT_EQ(Read(Path("q.log")), "new!!");
      EXPECT_EQ(Read(Path("q.log." + std::to_string(kHour0))), old);
    } else {
      EXPECT_EQ(Read(Path("q.log")), old + "new!!");
      EXPECT_EQ(Names().size(), 1u);
    }
  }
}

// The second rotation finds the seconds name taken by "first" and moves that file to the
// nanoseconds name. Both backups exceed the limit of 1 MiB by 5 bytes, but their real modification
// times are later than the fake clock, so trimming leaves them.
TEST_F(LogFileTest, TwoRotationsInOneSecondKeepBothBackups) {
  const std::int64_t ns = kHour0 * 1'000'000'000 + 123'456'789;
  SetClock(ns);
  auto f = Open("q.log", 1);
  ASSERT_EQ(f->Write("first").err, nullptr);
  ASSERT_EQ(f->Write(std::string(kMiB, 's')).err, nullptr);  // rotates "first" away
  ASSERT_EQ(f->Write("third").err, nullptr);                 // rotates again, same second

  const std::string secs = "q.log." + std::to_string(kHour0);
  const std::string nanos = "q.log." + std::to_string(ns);
  EXPECT_EQ(Names(), (std::vector<std::string>{"q.log", secs, nanos}));
  EXPECT_EQ(Read(Path(nanos)), "first");  // the earlier backup moved aside
  EXPECT_EQ(Read(Path(secs)), std::string(kMiB, 's'));
  EXPECT_EQ(Read(Path("q.log")), "third");
}

TEST_F(LogFileTest, TrimRemovesOldestBackupsUntilUnderLimit) {
  // The clock runs an hour ahead of the files so every backup is a candidate.
  const std::int64_t now = ::time(nullptr) + 3600;
  SetClockSeconds(now);
  // At the rotation the backups hold 6 + 3 + 4 = 13 MiB plus the 6 bytes of "before", over the
  // limit of 10. Removing the oldest, q.log.1, leaves about 7 MiB, and trimming stops.
  PutSized(Path("q.log.1"), 6 * kMiB, now - 7200);
  PutSized(Path("q.log.2"), 3 * kMiB, now - 7100);
  PutSized(Path("q.log.3"), 4 * kMiB, now - 7000);
  // Names that begin with the live name but are directories count for nothing.
  fs::create_directories(Path("q.log.d"));
  // Older and larger than any backup: if directories were counted or entered, the sum would stay
  // above the limit and more backups would go.
  PutSized(Path("q.log.d/inner"), 20 * kMiB, now - 9000);
  auto f = Open("q.log", 10);
  ASSERT_EQ(f->Write("before").err, nullptr);

  SetClockSeconds(now + 3600);  // the hourly rotation makes a backup and trims
  ASSERT_EQ(f->Write("after").err, nullptr);
  const std::string rotated = "q.log." + std::to_string(now + 3600);
  std::vector<std::string> want{"q.log", "q.log.2", "q.log.3", "q.log.d", rotated};
  // Sorted because the place of the rotated name among the others depends on the digits of the
  // current time.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);
  EXPECT_EQ(Read(Path(rotated)), "before");
  EXPECT_TRUE(fs::exists(Path("q.log.d/inner")));
}

TEST_F(LogFileTest, TrimLeavesFilesThatOnlyLookLikeThePatternAlone) {
  // Unescaped, "app[1].log*" would match app1.log.old and trim it.
  const std::int64_t now = ::time(nullptr) + 3600;
  SetClockSeconds(now);
  // The oldest file here, so it would be the first to go if the brackets in the live name acted as
  // a pattern.
  PutSized(Path("app1.log.old"), 5 * kMiB, now - 9000);
  // These 2 MiB and the one byte of "x" exceed the limit of 1 MiB, so this file is removed and the
  // new backup stays.
  PutSized(Path("app[1].log.1"), 2 * kMiB, now - 8000);
  auto f = Open("app[1].log", 1);
  ASSERT_EQ(f->Write("x").err, nullptr);
  SetClockSeconds(now + 3600);
  ASSERT_EQ(f->Write("y").err, nullptr);
  EXPECT_TRUE(fs::exists(Path("app1.log.old")));
  EXPECT_FALSE(fs::exists(Path("app[1].log.1"))) << "the real backup over the limit goes";
  EXPECT_EQ(Read(Path("app[1].log." + std::to_string(now + 3600))), "x");
}

TEST_F(LogFileTest, HourlyRotation) {
  struct Step {
    std::int64_t at;  // seconds after kHour0
    bool rotates;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      // Made a second before the full hour: the first rotation comes at the hour,
      // the next one an hour after that write.
      {"first write at the full hour", {{-1, false}, {0, true}, {3599, false}, {3600, true}}},
      // After the first rotation the schedule follows the writes, not full hours.
      {"first write later", {{-1, false}, {1200, true}, {3600, false}, {4799, false}, {4800, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Set before Open because the constructor works out the first rotation from the clock: one
    // second before the hour gives kHour0.
    SetClockSeconds(kHour0 - 1);
    auto f = Open("q.log", 1);
    std::size_t backups = 0;
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at);
      SetClockSeconds(kHour0 + s.at);
      // Each write stores its own offset, so the live file shows whether it was started by this
      // step. In the second case the write at 1200 moves the next rotation to 4800, so 3600 and
      // 4799 do not rotate.
      ASSERT_EQ(f->Write(std::to_string(s.at)).err, nullptr);
      if (s.rotates) {
        backups++;
        EXPECT_EQ(Read(Path("q.log")), std::to_string(s.at));
        EXPECT_TRUE(fs::exists(Path("q.log." + std::to_string(kHour0 + s.at))));
      }
      // One live file plus one backup for each rotation so far; a rotation that was not expected
      // would raise the number.
      EXPECT_EQ(Names().size(), backups + 1);
    }
  }
}

// Five hours pass, but Close neither looks at the clock nor creates a file.
TEST_F(LogFileTest, FileWithoutWritesIsNeverRotated) {
  SetClockSeconds(kHour0 - 1);
  auto f = Open("q.log", 1);
  SetClockSeconds(kHour0 + 5 * 3600);
  EXPECT_EQ(f->Close(), nullptr);
  EXPECT_TRUE(Names().empty());
}

TEST_F(LogFileTest, RemovedDirectoryIsMadeAgainAtTheNextRotation) {
  SetClockSeconds(kHour0 - 1);
  auto f = NewLogFile(Path("sub/dir/q.log"), 1, Clock());
  ASSERT_EQ(f->Write("one").err, nullptr);
  // The open descriptor still refers to the deleted file, so the loss is not noticed until the
  // hour is reached. The rotation then makes the directories again and finds no live file to back
  // up.
  fs::remove_all(Path("sub"));
  SetClockSeconds(kHour0);
  ASSERT_EQ(f->Write("two").err, nullptr);
  EXPECT_EQ(Read(Path("sub/dir/q.log")), "two");
}

// The write after Close opens the file again and takes its length from the disk, so "b" follows
// "a".
TEST_F(LogFileTest, CloseThenWriteAppendsToTheSameFile) {
  auto f = Open("q.log", 1);
  EXPECT_EQ(f->Close(), nullptr);  // nothing open yet
  ASSERT_EQ(f->Write("a").err, nullptr);
  EXPECT_EQ(f->Close(), nullptr);
  ASSERT_EQ(f->Write("b").err, nullptr);
  EXPECT_EQ(f->Close(), nullptr);
  EXPECT_EQ(Read(Path("q.log")), "ab");
}

TEST_F(LogFileTest, FailedOpenIsReportedAndRetriedOnTheNextWrite) {
  // A plain file in place of the directory makes stat fail with "Not a directory" instead of "No
  // such file", so open reports the error and does not try to create anything.
  Put(Path("blocker"), "a file where the log directory should be");
  auto f = NewLogFile(Path("blocker/q.log"), 1, Clock());
  auto r = f->Write("x");
  ExpectLogError(r, "Log", "unable to open log file");
  EXPECT_EQ(As<errors::Error>(r.err)->Status, 500);
  // The location comes from the call to wrap inside Write, so the outermost error names Write and
  // not a helper.
  EXPECT_EQ(As<errors::Error>(r.err)->Proc, "logger.LogFile.Write");
  EXPECT_TRUE(errors::ErrorHas(r.err, "unable to retrieve log file information")) << ErrorText(r.err);
  EXPECT_TRUE(errors::ErrorHas(r.err, "Not a directory")) << ErrorText(r.err);

  // With the blocker gone, the same object works again: stat now finds nothing, and the directory
  // and the file are created.
  fs::remove(Path("blocker"));
  ASSERT_EQ(f->Write("y").err, nullptr);
  EXPECT_EQ(Read(Path("blocker/q.log")), "y");
}

// INT64_MAX / 2 mebibytes do not fit into 64 bits as bytes, so the limit is capped. The path need
// not exist, because construction opens nothing.
TEST(NewLogFile, SizeInMebibytes) {
  struct Case {
    std::int64_t mib, want;
  } cases[] = {
      {1, kMiB}, {500, 500 * kMiB}, {0, 100 * kMiB}, {-3, 100 * kMiB}, {INT64_MAX / 2, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mib);
    EXPECT_EQ(NewLogFile("/nonexistent/q.log", c.mib)->Size(), c.want);
  }
}

}  // namespace
}  // namespace quorvex::logger
