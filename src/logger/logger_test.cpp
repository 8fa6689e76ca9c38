#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/config.h"
#include "errors/errors.h"
#include "logger/log_file.h"
#include "request/request.h"

namespace logger_test {
// Counts how often it is rendered, to show that disabled levels render nothing.
struct Counted {};
// Raised by the formatter below, on whichever thread does the formatting. Tests that read it set
// it to 0 first, because it is shared by the whole process.
std::atomic<int> renders{0};
}  // namespace logger_test

// A specialization of a template in namespace fmt cannot be declared inside quorvex::logger, so it
// stands at global scope, and Counted has a namespace of its own to be visible before it.
template <>
struct fmt::formatter<logger_test::Counted> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(logger_test::Counted, FormatContext& ctx) const {
    logger_test::renders++;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace quorvex::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logger_test::Counted;
using logger_test::renders;

// Collects items from worker threads; tests wait for a count, never for a time.
template <class T>
class Recorder {
 public:
  // Called by workers while the test thread may be waiting; the item is stored under the lock
  // before the wake-up, so a waiter that wakes sees it.
  void Add(T item) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(item));
    cv_.notify_all();
  }
  // Waits until n items arrived; the bound only keeps a broken build from hanging.
  std::vector<T> WaitFor(std::size_t n) {
    // Returns a copy of everything recorded so far, which may be more than n items, or fewer when
    // the bound runs out. Callers therefore check the size themselves.
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return items_.size() >= n; });
    return items_;
  }
  // Does not wait. The snapshot is final only once the workers are joined, so tests take it after
  // Close.
  std::vector<T> Items() {
    std::lock_guard l(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Accepts each line whole and never fails a write, so a log using it does not fall back to
// standard error. Close is counted and returns close_err, which a test sets before closing.
class MemorySink final : public Sink {
 public:
  WriteResult Write(std::string_view data) override {
    lines.Add(std::string(data));
    return {data.size(), nullptr};
  }
  [[nodiscard]] error Close() override {
    closes++;
    return close_err;
  }
  Recorder<std::string> lines;
  std::atomic<int> closes{0};
  error close_err;
};

// Records a message before returning fail, so a refused publication still shows up in msgs. The
// field fail has no lock: set it before the publisher is attached, since a worker reads it.
class FakePublisher final : public publisher::RuvoPublisher {
 public:
  struct Msg {
    std::string exchange, route, payload;
  };
  [[nodiscard]] error Pub(const platform::Ctx&, std::string_view exchange, std::string_view route,
            std::string_view payload) override {
    msgs.Add({std::string(exchange), std::string(route), std::string(payload)});
    return fail;
  }
  Recorder<Msg> msgs;
  error fail;
};

// True when text has the shape of pattern, where '9' stands for a decimal digit and
// 'h' for a lower-case hexadecimal digit.
bool shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool digit = c >= '0' && c <= '9';
    // Characters of the pattern other than '9' and 'h' must match exactly: in "-4hhh" the 4
    // accepts only a 4, while each h accepts 0-9 and a-f.
    bool ok = pattern[i] == '9' ? digit : pattern[i] == 'h' ? digit || (c >= 'a' && c <= 'f') : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The text after the time stamp: " [INFO ] quorvex: message...".
std::string afterTime(const std::string& line) {
  // The shape is 26 characters long. A shorter line fails the expectation and is returned whole,
  // so the caller's comparison still shows what was written.
  constexpr std::string_view kTimeShape = "9999-99-99T99:99:99.999999";
  EXPECT_TRUE(shaped(std::string_view(line).substr(0, kTimeShape.size()), kTimeShape)) << line.substr(0, 80);
  return line.size() > kTimeShape.size() ? line.substr(kTimeShape.size()) : line;
}

// Gives each test a fresh sink. With the default single worker, lines arrive in the order they
// were queued, which is what lets tests compare lines[0] and lines[1]; with several workers that
// order is not fixed.
class LogTest : public ::testing::Test {
 protected:
  std::shared_ptr<Log> Make(unsigned workers = 1, std::size_t channel = 64) {
    Log::Options o;
    o.Out = sink_;
    o.Workers = workers;
    o.Channel = channel;
    return Log::New(o);
  }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST_F(LogTest, LevelDecidesBeforeAnythingIsRendered) {
  auto log = Make();
  renders = 0;
  log->Debugf("{}", Counted{});
  log->Debug(Counted{});
  EXPECT_EQ(renders, 0);

  // SetLevel ignores the value instead of clamping it to DEBUG, so the level stays at the INFO
  // that Options starts with.
  log->SetLevel(6);  // above DEBUG: ignored
  EXPECT_EQ(log->Level(), INFO);
  log->Infof("hello {}", "there");
  log->SetLevel(DEBUG);
  log->Debugf("{}", Counted{});
  EXPECT_EQ(renders, 1);
  // The level is tested on the calling thread when an entry is made, not by the worker. Lowering
  // it here stops the next call but leaves the two entries already queued to be written.
  log->SetLevel(NONE);
  log->Errorf("dropped");

  auto lines = sink_->lines.WaitFor(2);
  ASSERT_EQ(log->Close(), nullptr);
  ASSERT_EQ(sink_->lines.Items().size(), 2u);
  EXPECT_EQ(afterTime(lines[0]), " [INFO ] quorvex: hello there\n");
  EXPECT_EQ(afterTime(lines[1]), " [DEBUG] quorvex: counted\n");
}

TEST_F(LogTest, ContextServiceAndTraceID) {
  auto log = Make();
  auto ctx = request::WithValue(platform::Background(), request::ContextKey::Service, "api");
  ctx = request::WithValue(ctx, request::ContextKey::TraceID, "t-1");
  Fields data{{"k", 1}};
  // Sprint puts a blank only between neighbours that are both not text: none between "a" and 1,
  // one between 1 and 2, none between 2 and "b", giving "a1 2b".
  log->Write(ctx, WARN, nullptr, &data, "a", 1, 2, "b");
  EXPECT_EQ(data, Fields({{"k", 1}, {"trace_id", "t-1"}})) << "the caller's map gets the trace ID";

  // An empty context value counts as absent, so the logger's own service name is kept.
  auto empty = request::WithValue(platform::Background(), request::ContextKey::Service, "");
  log->Writef(empty, WARN, nullptr, nullptr, "plain");

  auto lines = sink_->lines.WaitFor(2);
  ASSERT_EQ(log->Close(), nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(afterTime(lines[0]), R"( [WARN ] api: a1 2b {"k":1,"trace_id":"t-1"})"
                                 "\n");
  EXPECT_EQ(afterTime(lines[1]), " [WARN ] quorvex: plain\n");
}

TEST_F(LogTest, StructuredErrorAdjustsTheLevelOfTheLine) {
  auto log = Make();
  auto err = errors::New(errors::ErrNotFound, "missing");
  // Logged at ERROR but shown as WARN: the attached error decides the level of the line. This is
  // why the logger sets ERROR again on its own notes after building them.
  log->Write(platform::Background(), ERROR, err, nullptr, "lookup failed");
  auto lines = sink_->lines.WaitFor(1);
  ASSERT_EQ(log->Close(), nullptr);
  EXPECT_EQ(afterTime(lines[0]), " [WARN ] quorvex: lookup failed " + err->String() + "\n");
}

TEST_F(LogTest, PublishesWithTraceRouteExceptNoRuvoEntries) {
  auto log = Make();
  auto pub = std::make_shared<FakePublisher>();
  log->SetRuvo(pub);
  auto traced = request::WithValue(platform::Background(), request::ContextKey::TraceID, "abc123");
  log->Write(traced, INFO, nullptr, nullptr, "traced");
  log->Info("untraced");
  log->WriteNoRuvof(platform::Background(), INFO, nullptr, nullptr, "about the broker {}", 1);

  // A worker writes the line before it publishes the entry, so seeing three lines does not yet
  // mean that the publisher was called.
  auto lines = sink_->lines.WaitFor(3);
  ASSERT_EQ(log->Close(), nullptr);  // joins the worker: publishing of all three is decided
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(afterTime(lines[2]), " [INFO ] quorvex: about the broker 1\n");

  auto msgs = pub->msgs.Items();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].exchange, "logging");
  EXPECT_EQ(msgs[0].route, "logs.quorvex.abc123");
  auto first = nlohmann::json::parse(msgs[0].payload);
  EXPECT_EQ(first["level"], INFO);
  EXPECT_EQ(first["service"], "quorvex");
  EXPECT_EQ(first["message"], "traced");
  EXPECT_EQ(first["data"], Fields({{"trace_id", "abc123"}}));
  // Compares the raw text, because parsing would lose the order of the fields; rfind with position
  // 0 matches only at the start.
  EXPECT_EQ(msgs[0].payload.rfind(R"({"level":4,"time":")", 0), 0u);

  // Without a trace ID the worker makes up a UUID for the route alone; it is not added to the
  // entry, so the payload has no "data".
  EXPECT_TRUE(shaped(msgs[1].route, "logs.quorvex.hhhhhhhh-hhhh-4hhh-hhhh-hhhhhhhhhhhh")) << msgs[1].route;
  EXPECT_FALSE(nlohmann::json::parse(msgs[1].payload).contains("data"));
}

TEST_F(LogTest, PublishFailureIsReportedOnTheOutputOnly) {
  auto log = Make();
  auto pub = std::make_shared<FakePublisher>();
  pub->fail = NewError("publish queue full");
  log->SetRuvo(pub);
  log->Info("hello");

  // One line is the entry itself, the other the note about the failed publication. The note is
  // written straight to the output instead of being queued, so it does not reach the publisher.
  auto lines = sink_->lines.WaitFor(2);
  ASSERT_EQ(log->Close(), nullptr);
  EXPECT_EQ(pub->msgs.Items().size(), 1u) << "the complaint itself is never published";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(afterTime(lines[0]), " [INFO ] quorvex: hello\n");
  std::string note = afterTime(lines[1]);
  EXPECT_EQ(note.rfind(" [ERROR] quorvex: unable to publish log entry to ruvo {\"code\":\"Log\"", 0), 0u) << note;
  EXPECT_NE(note.find(R"("error":{"message":"publish queue full"})"), std::string::npos) << note;
  EXPECT_NE(note.find(R"( {"entry":{"level":4,"time":")"), std::string::npos) << note;
  EXPECT_NE(note.find(R"("service":"quorvex","message":"hello"}})"
                      "\n"),
            std::string::npos)
      << note;
}

TEST_F(LogTest, EntryThatCannotBeEncodedIsWrittenButNotPublished) {
  auto log = Make();
  auto pub = std::make_shared<FakePublisher>();
  // A publisher must be attached for this case: without one the worker returns after writing the
  // line and never tries the JSON form that fails on NaN.
  log->SetRuvo(pub);
  Fields data{{"ratio", std::nan("")}};
  log->Write(platform::Background(), INFO, nullptr, &data, "odd");

  auto lines = sink_->lines.WaitFor(2);
  ASSERT_EQ(log->Close(), nullptr);
  EXPECT_TRUE(pub->msgs.Items().empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(afterTime(lines[0]), " [INFO ] quorvex: odd LOG ERROR json: unsupported value: NaN\n");
  EXPECT_EQ(afterTime(lines[1]).rfind(" [ERROR] quorvex: unable to encode log entry {\"code\":\"Log\"", 0), 0u)
      << lines[1];
}

// Sends the process's standard error to a file while alive.
class StderrToFile {
 public:
  // Works on the file descriptor, not on a stream object, so it catches whatever is written to
  // descriptor 2. The duplicate in saved_ is what Restore puts back.
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() { Restore(); }
  std::string Restore() {
    // Setting saved_ to -1 makes a second call skip the descriptors, so the destructor may run
    // after an explicit Restore, and also restores when an assertion leaves the test early.
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(LogOutput, RejectedWriteSwitchesToStderrWithoutLosingTheEntry) {
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string,
  // and dir holds the real name afterwards.
  std::string dir = (fs::temp_directory_path() / "logger_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  Log::Options o;
  o.Out = NewLogFile(dir + "/q.log", 1);
  o.Workers = 1;
  auto log = Log::New(o);
  std::string big(1 << 20, 'x');  // the line with its prefix exceeds the 1 MiB file limit

  // Must be in place before the first entry is logged, or the fallback lines would go to the real
  // standard error.
  StderrToFile capture(dir + "/stderr");
  log->Info(big);
  log->Info("after");
  // Close gives the worker only a short grace before it drops what is queued: wait
  // until the worker has taken both entries (it writes the one it holds regardless).
  for (int i = 0; i < 10000 && log->Backlog() > 0; i++) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(log->Close(), nullptr);
  std::string out = capture.Restore();

  EXPECT_EQ(log->Out(), Stderr());
  EXPECT_FALSE(fs::exists(dir + "/q.log"));
  std::vector<std::string> lines;
  std::stringstream ss(out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // One note, then the rejected line written again to standard error, then "after", which goes
  // there directly because the output was switched.
  ASSERT_EQ(lines.size(), 3u) << out.substr(0, 500);
  // The explanation first, at ERROR although the cause is a 400 error.
  EXPECT_EQ(afterTime(lines[0]).rfind(" [ERROR] quorvex: unable to write to log, reverting to stderr {", 0), 0u)
      << lines[0];
  EXPECT_TRUE(errors::ErrorHas(NewError(lines[0]), "unable to write, value exceeds maximum log file size"));
  EXPECT_EQ(afterTime(lines[1]), " [INFO ] quorvex: " + big);
  EXPECT_EQ(afterTime(lines[2]), " [INFO ] quorvex: after");
  fs::remove_all(dir);
}

TEST_F(LogTest, CloseWritesWhatIsQueuedThenDropsLaterWrites) {
  auto log = Make(1, 1000);
  sink_->close_err = NewError("close failed");
  for (int i = 0; i < 200; i++) log->Infof("line {}", i);
  // Close returns the sink's error, yet standard error has already taken the sink's place. That is
  // why the second Close below returns nullptr and leaves the close count at 1.
  EXPECT_EQ(log->Close(), sink_->close_err);

  auto lines = sink_->lines.Items();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(afterTime(lines[199]), " [INFO ] quorvex: line 199\n");
  EXPECT_EQ(sink_->closes, 1);
  EXPECT_EQ(log->Out(), Stderr());

  log->Info("too late");
  EXPECT_EQ(log->Backlog(), 0u);
  EXPECT_EQ(log->Close(), nullptr) << "standard error is not closed";
  EXPECT_EQ(sink_->closes, 1);
  EXPECT_EQ(sink_->lines.Items().size(), 200u);
}

TEST_F(LogTest, ZeroWorkersStillWrites) {
  auto log = Make(0);
  log->Info("one");
  EXPECT_EQ(sink_->lines.WaitFor(1).size(), 1u);
  EXPECT_EQ(log->Close(), nullptr);
}

TEST_F(LogTest, ConcurrentWritersThroughAFullQueueLoseNothing) {
  auto log = Make(4, 8);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; t++) {
    // t is captured by value because the loop changes it while the threads run. The 4 writers make
    // 4 * 250 = 1000 distinct texts through a queue of 8, so callers have to wait for room.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 250; i++) log->Infof("{}-{}", t, i);
    });
  }
  for (auto& w : writers) w.join();
  auto lines = sink_->lines.WaitFor(1000);
  EXPECT_EQ(log->Close(), nullptr);
  EXPECT_EQ(lines.size(), 1000u);
  // With the time removed, an entry written twice would collapse into one element, so 1000 lines
  // with 1000 distinct texts rule out both loss and repetition.
  std::set<std::string> messages;
  for (const auto& l : lines) messages.insert(afterTime(l));
  EXPECT_EQ(messages.size(), 1000u) << "each entry is handled by exactly one worker";
}

TEST(NullLog, DiscardsEverything) {
  auto log = NullLog();
  EXPECT_EQ(log, NullLog());
  EXPECT_EQ(log->Ch(), nullptr);
  auto traced = request::WithValue(platform::Background(), request::ContextKey::TraceID, "t");
  for (Level l : {NONE, FATAL, ERROR, WARN, INFO, DEBUG}) {
    SCOPED_TRACE(l);
    // NONE is the telling case: it is not above the log's level NONE, so only the missing queue
    // makes Enabled false.
    EXPECT_FALSE(log->Enabled(l));
    Fields data{{"k", 1}};
    log->Write(traced, l, nullptr, &data, "x");
    // Write returns before Emit, the place where the trace ID would be added, so the map is
    // unchanged.
    EXPECT_EQ(data, Fields({{"k", 1}}));
  }
  renders = 0;
  log->Errorf("{}", Counted{});
  EXPECT_EQ(renders, 0);
  EXPECT_EQ(log->Backlog(), 0u);
}

TEST(LogFilePath, InsertsTheTypeBeforeTheLastDot) {
  struct Case {
    std::string_view path;
    LogType type;
    std::string_view want;
  } cases[] = {
      {"/var/log/vantorel/quorvex.log", ErrorLog, "/var/log/vantorel/quorvex_error.log"},
      {"/var/log/vantorel/quorvex.log", AccessLog, "/var/log/vantorel/quorvex_access.log"},
      {"/var/log/vantorel/quorvex.log", 7, "/var/log/vantorel/quorvex_.log"},
      {"/srv/x.d/quorvex", ErrorLog, "/srv/x_error.d/quorvex"},  // the last dot counts, even in a directory
      {"/srv/quorvex", ErrorLog, "/srv/quorvex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(LogFilePath(c.path, c.type), c.want);
  }
}

// Settings are global to the process; resetting them before and after keeps one test's values out
// of the next.
class LogConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { config::ResetForTesting(); }
  void TearDown() override { config::ResetForTesting(); }
  static void Set(std::string_view tail, std::string value) {
    config::Set(std::string("vantorel/service/quorvex/") + std::string(tail), std::move(value));
  }
};

TEST_F(LogConfigTest, NewReadsTheSettings) {
  struct Case {
    std::string level, name, file, size;
    Level want_level;
    std::string want_service;
    std::string want_file;  // empty: standard error
    // Sizes are given in MiB: "3" becomes 3 << 20 = 3145728 bytes, and "0" gives 100 MiB. An
    // unknown level such as "verbose" gives INFO, and a blank name gives "quorvex".
    std::int64_t want_size;
  } cases[] = {
      {"Warn", "  api\t", "stderr", "1", WARN, "api", "", 0},
      {"verbose", "   ", "", "1", INFO, "quorvex", "", 0},
      {"debug", "quorvex", "/srv/x.d/quorvex", "3", DEBUG, "quorvex", "/srv/x_error.d/quorvex", 3 << 20},
      {"none", "q", "/srv/quorvex", "0", NONE, "q", "/srv/quorvex", 100 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level + " " + c.file);
    Set("log/level", c.level);
    Set("log/name", c.name);
    Set("log/file", c.file);
    Set("log/size", c.size);
    Set("log/workers", "0");
    auto log = Log::New();
    EXPECT_EQ(log->Level(), c.want_level);
    EXPECT_EQ(log->Service(), c.want_service);
    EXPECT_EQ(log->Type(), ErrorLog);
    EXPECT_EQ(log->Ruvo(), nullptr);
    if (c.want_file.empty()) {
      EXPECT_EQ(log->Out(), Stderr());
    } else {
      auto file = std::dynamic_pointer_cast<LogFile>(log->Out());
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->Name(), c.want_file);
      EXPECT_EQ(file->Size(), c.want_size);
    }
    EXPECT_EQ(log->Close(), nullptr);  // nothing was opened
  }
}

TEST_F(LogConfigTest, SetTypeSwitchesToTheTypedFile) {
  Set("log/file", "/srv/logs/quorvex.log");
  Log::Options o;
  o.Out = Discard();
  auto log = Log::New(o);
  log->SetType(AccessLog);
  EXPECT_EQ(log->Type(), AccessLog);
  auto file = std::dynamic_pointer_cast<LogFile>(log->Out());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Name(), "/srv/logs/quorvex_access.log");

  Set("log/file", "stderr");
  log->SetType(ErrorLog);
  EXPECT_EQ(log->Type(), ErrorLog);
  EXPECT_EQ(log->Out(), file) << "standard error configured: the output stays";
  // A log without an output has nothing to close, so Close returns nullptr.
  log->SetOut(nullptr);
  EXPECT_EQ(log->Close(), nullptr);
}

}  // namespace
}  // namespace quorvex::logger
