/*
 * Starts real Telemetry objects on a temporary stats file and checks names, documents, log lines
 * and the restore. TelemetryTest resets the process-wide configuration around each test and points
 * it at a file in a new directory; RestoreTest also fills that file before the start. Tests set
 * their configuration or file content first and then call NewTelemetry, because the file is read
 * and the clearing delay taken during that call. RecordingLog keeps what was logged, so failures
 * can be checked both as errors and as log lines. The last test calls ClearOld directly, without a
 * thread.
 */
#include "stats/telemetry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/system.h"
#include "request/request.h"
#include "stats/stats_file.h"

namespace quorvex::stats {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Full configuration paths of the two settings the tests change.
constexpr const char* kStatsFileKey = "vantorel/service/quorvex/stats/file";
constexpr const char* kClearOldKey = "vantorel/service/quorvex/stats/clear_old";

// Keeps every entry it is given.
class RecordingLog final : public logger::Logger {
 public:
  // One logged entry. The fields are held by value, since Emit gets only a pointer to the caller's
  // map.
  struct Line {
    logger::Level level;
    error err;
    logger::Fields data;
    std::string message;
  };

  // Every level is on, so a line logged at an unexpected level shows up in the counts too.
  bool Enabled(logger::Level) const override { return true; }
  void Emit(const platform::Ctx&, logger::Level level, const error& err, logger::Fields* data, std::string message,
            bool) override {
    std::lock_guard lock(mu_);
    // A null data pointer is stored as empty fields.
    lines_.push_back({level, err, data ? *data : logger::Fields(), std::move(message)});
  }
  // Returns a copy made under the lock, so a test can look through it while logging goes on.
  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Mutable because the const Lines has to lock it.
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Configuration is global to the process; without the reset, settings from another test would
    // leak in.
    config::ResetForTesting();
    char tmpl[] = "/tmp/telemetry_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Only the path is chosen here. The file does not exist yet, so a test that writes nothing
    // starts with a missing file.
    file_ = (dir_ / "quorvex_stats.json").string();
    config::Set(kStatsFileKey, file_);
    // Long enough that the clear pass does not run during a test; tests about clearing set their
    // own delay.
    config::Set(kClearOldKey, "1h");
  }
  void TearDown() override {
    config::ResetForTesting();
    fs::remove_all(dir_);
  }

  // Replaces the whole file. The stream is a temporary, so it is flushed and closed when the
  // statement ends, before a Telemetry reads the file.
  void writeStatsFile(std::string_view content) { std::ofstream(file_, std::ios::binary) << content; }
  std::string readStatsFile() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Fatal gtest assertions cannot be used in a function that returns a value, so a failure is
  // recorded here and null is returned; callers check with ASSERT_TRUE(t).
  std::shared_ptr<Telemetry> newTelemetry() {
    auto t = NewTelemetry(log_, nullptr);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error()->String());
    return t ? *t : nullptr;
  }

  // The names of the stats document, in document order.
  static std::vector<std::string> names(const std::string& doc) {
    std::vector<std::string> out;
    // ordered_json keeps the members as written. The plain json type sorts them by key and would
    // hide a wrong order in the document.
    auto parsed = nlohmann::ordered_json::parse(doc);
    for (const auto& [k, v] : parsed.items()) out.push_back(k);
    return out;
  }

  // The ten statistics every run registers, sorted like the document.
  static std::vector<std::string> registered(const Telemetry& t) {
    // The same service name that InitializeStats uses after a configuration reset, where the
    // default "quorvex" applies.
    auto ctx = request::WithValue(platform::Background(), request::ContextKey::Service, "quorvex");
    // The set sorts by bytes, as the document does. "dropped" is there twice because the operation
    // tag differs, which puts parse before send.
    std::set<std::string> s = {
        t.Metric(ctx, "alloc", "server", "stats", "bytes"),
        t.Metric(ctx, "total_alloc", "server", "stats", "bytes"),
        t.Metric(ctx, "tasks", "server", "stats", ""),
        t.Metric(ctx, "log_backlog", "server", "stats", "messages"),
        t.Metric(ctx, "commit_id", "server", "stats", ""),
        t.Metric(ctx, "received", "message", "ruvo", "operations"),
        t.Metric(ctx, "sent", "message", "send", "operations"),
        t.Metric(ctx, "dropped", "message", "send", "operations"),
        t.Metric(ctx, "dropped", "message", "parse", "operations"),
        t.Metric(ctx, "errors", "message", "send", "operations"),
    };
    return {s.begin(), s.end()};
  }

  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  fs::path dir_;
  std::string file_;
};

TEST_F(TelemetryTest, StatisticNamesCarryStreamTags) {
  config::Set(kStatsFileKey, "");
  auto t = newTelemetry();
  ASSERT_TRUE(t);
  // Repeats the fallback of NewTelemetry, so the test also passes on a machine whose host name
  // cannot be read.
  std::string host = platform::HostName().empty() ? "unknown" : platform::HostName();
  EXPECT_EQ(t->Host(), host);
  auto withSvc = request::WithValue(platform::Background(), request::ContextKey::Service, "ingest");
  // The rows cover a service from the context, the "quorvex" fallback with the units part left
  // out, and extra pairs placed before the closing bracket.
  struct Case {
    std::string got, want;
  } cases[] = {
      {t->Metric(withSvc, "sent", "message", "send", "operations"),
       "sent|ST[component:quorvex,service:ingest,host:" + host + ",kind:message,operation:send,units:operations]"},
      {t->Metric(platform::Background(), "latency", "GET", "health", ""),
       "latency|ST[component:quorvex,service:quorvex,host:" + host + ",kind:GET,operation:health]"},
      {t->MetricData(withSvc, "x", "k", "op", "", {{"a", "1"}, {"b", "2"}}),
       "x|ST[component:quorvex,service:ingest,host:" + host + ",kind:k,operation:op,a:1,b:2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(TelemetryTest, FreshTelemetryShowsTheTenRegisteredStatistics) {
  config::Set(kStatsFileKey, "");
  auto t = newTelemetry();
  ASSERT_TRUE(t);
  auto doc = t->JSONMetrics(platform::Background());
  ASSERT_TRUE(doc.has_value());
  // Comparing the full lists catches a missing name, an additional one and a wrong order alike.
  EXPECT_EQ(names(*doc), registered(*t));
  // Background carries no service, so the name falls back to "quorvex", which equals the
  // configured default here.
  auto commit = nlohmann::json::parse(*doc)[t->Metric(platform::Background(), "commit_id", "server", "stats", "")];
  EXPECT_EQ(commit["_type"], "s");
  EXPECT_EQ(commit["_value"], "");
}

TEST_F(TelemetryTest, MissingOrEmptyStatsFileGivesTheRegisteredStatistics) {
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "empty file" : "missing file");
    if (exists) writeStatsFile("");
    auto t = newTelemetry();
    ASSERT_TRUE(t);
    auto doc = t->JSONMetrics(platform::Background());
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(names(*doc), registered(*t));
    // The file must hold exactly the text that was returned, byte for byte.
    EXPECT_EQ(readStatsFile(), *doc);
    EXPECT_TRUE(log_->Lines().empty());
    // JSONMetrics has just written the file; removing it keeps one turn's document out of the
    // next.
    fs::remove(file_);
  }
}

TEST_F(TelemetryTest, BadStatsFileFailsTheTelemetry) {
  struct Case {
    const char* name;
    // std::function rather than a function pointer, because the lambdas capture the fixture to
    // reach file_.
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"not JSON", [&] { writeStatsFile("{\"requests\":"); }, "unable to decode metrics stats data file"},
      {"member not an object", [&] { writeStatsFile(R"({"requests":7})"); }, "unable to decode metrics stats data file"},
      {"not readable", [&] { fs::create_directory(file_); }, "unable to read metrics stats data file"},
      {"huge", [&] { fs::resize_file((std::ofstream(file_), file_), kMaxStatsFileSize + 1); },
       "unable to read metrics stats data file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "not readable" case leaves a directory at this path, and the next case could not create
    // its file over it.
    fs::remove_all(file_);
    // A new log for each case, so that the count of one line below does not include earlier cases.
    log_ = std::make_shared<RecordingLog>();
    c.prepare();
    // Called directly, since the newTelemetry helper reports a failure to start as a test failure.
    auto t = NewTelemetry(log_, nullptr);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error()->CodeName, "Stats");
    EXPECT_EQ(t.error()->Msg, c.want);
    // The wrapped cause must still be reachable under the general message.
    EXPECT_NE(t.error()->Unwrap(), nullptr);
    auto lines = log_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logger::ERROR);
    EXPECT_EQ(lines[0].message, c.want);
    EXPECT_EQ(lines[0].data, (logger::Fields{{"file", file_}}));
  }
}

TEST_F(TelemetryTest, UnwritableStatsFileIsOnlyLogged) {
  // The parent directory does not exist. Reading treats that as a missing file, so the start
  // succeeds; the trouble appears with the first write.
  std::string file = (dir_ / "missing" / "stats.json").string();
  config::Set(kStatsFileKey, file);
  auto t = newTelemetry();
  ASSERT_TRUE(t);
  auto doc = t->JSONMetrics(platform::Background());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(names(*doc), registered(*t));
  // One line, from the write: the start itself must log nothing.
  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logger::ERROR);
  EXPECT_EQ(lines[0].message, "unable to write metrics stats to data file");
  EXPECT_EQ(lines[0].data, (logger::Fields{{"file", file}}));
}

// The example file: a counter, a histogram and a statistic with a two-letter type,
// plus a registered name that must keep its registered kind.
class RestoreTest : public TelemetryTest {
 protected:
  void SetUp() override {
    // Must run first: it creates the directory and sets file_, which writeStatsFile needs.
    TelemetryTest::SetUp();
    writeStatsFile(R"({"requests":{"_type":"L","_ts":1700000000,"_value":7},"latency":{"_type":"H","_value":"AAEP/QAB"},)"
                   R"("status_code":{"_type":"ss"},"motd":{"_type":"s","_value":"hi"},"odd":{"_type":"x"},)"
                   R"("gone":null,)" +
                   ("\"" + sent() + R"(":{"_type":"s","_value":"text"}})"));
  }
  // Spelled out by hand because the file is written before a Telemetry exists whose Metric could
  // build the name. It must match the registered "sent" name exactly, or the entry would be
  // restored as a separate statistic.
  std::string sent() const {
    return "sent|ST[component:quorvex,service:quorvex,host:" + host() + ",kind:message,operation:send,units:operations]";
  }
  static std::string host() { return platform::HostName().empty() ? "unknown" : platform::HostName(); }
};

TEST_F(RestoreTest, RestoresNamesAndKindsButNotValues) {
  auto t = newTelemetry();
  ASSERT_TRUE(t);
  Stats& s = t->Stats();
  // The file says 7; the name and kind come back, the value starts again at 0.
  EXPECT_EQ(std::get<std::uint64_t>(*s.Get("requests")), 0u);
  EXPECT_EQ(std::get<std::shared_ptr<const loglinear::Histogram>>(*s.Get("latency"))->BinCount(), 0);
  EXPECT_EQ(std::get<std::string>(*s.Get("motd")), "");
  // Three ways to be left out: a type of two letters, a letter the restore does not know, and a
  // null entry that the decoder already drops.
  EXPECT_FALSE(s.Get("status_code"));
  EXPECT_FALSE(s.Get("odd"));
  EXPECT_FALSE(s.Get("gone"));
  // The file calls this one a text, but it was registered as a counter before the file was read.
  // std::get would throw had the file's kind won.
  EXPECT_EQ(std::get<std::uint64_t>(*s.Get(sent())), 0u);
  // The clear-old thread waits an hour; closing must not wait for it.
  t->Close();
  // Closing drops the pending pass, so the restored entry is still there.
  EXPECT_TRUE(s.Get("requests"));
}

TEST_F(RestoreTest, ClearOldRemovesRestoredStatisticsNobodyUsed) {
  // Set before the start, because the delay is read when the clear-old thread is created.
  config::Set(kClearOldKey, "1ms");
  auto t = newTelemetry();
  ASSERT_TRUE(t);
  Stats& s = t->Stats();
  // The pass runs once, on its own thread: wait for its effect.
  while (s.Get("requests") || s.Get("latency") || s.Get("motd")) std::this_thread::sleep_for(1ms);
  auto doc = t->JSONMetrics(platform::Background());
  ASSERT_TRUE(doc.has_value());
  // The registered "sent" is also in the file and still at zero, yet it stays: it was skipped
  // during the restore and so is not on the list to clear.
  EXPECT_EQ(names(*doc), registered(*t));
}

TEST_F(RestoreTest, ClearOldOffKeepsRestoredStatistics) {
  // Zero turns clearing off. Closing before the checks means that no pass can still be running
  // when they are made.
  config::Set(kClearOldKey, "0s");
  auto t = newTelemetry();
  ASSERT_TRUE(t);
  t->Close();  // joins the clear-old thread if one was (wrongly) started
  EXPECT_TRUE(t->Stats().Get("requests"));
  EXPECT_TRUE(t->Stats().Get("latency"));
}

TEST(ClearOld, KeepsWhatWasUsedSinceTheRestore) {
  Stats s;
  // The lists are in the order counters, histograms, texts. "c_gone" is listed but never set, as
  // if it had been removed before the pass; the pass has to cope with that.
  RestoredNames names{{"c0", "c1", "c_text", "c_gone"}, {"h0", "h1"}, {"t0", "t1"}};
  s.Set("c0", 0);
  s.Set("c1", 0);
  // One increment takes "c1" from its restored 0 to 1, which marks it as used; "c0" stays at 0 and
  // goes.
  s.Increment("c1");
  s.SetText("c_text", "");  // replaced by another kind: not the restored counter
  s.NewHistogram("h0");
  s.NewHistogram("h1");
  // A single recording is enough to keep "h1", while the empty "h0" is removed.
  s.RecordDuration("h1", 1ms);
  s.SetText("t0", "");
  s.SetText("t1", "abc");
  ClearOld(s, names);
  for (const char* gone : {"c0", "h0", "t0", "c_gone"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(s.Get(gone));
  }
  // What stays has either gained a value since the restore or changed its kind.
  for (const char* kept : {"c1", "c_text", "h1", "t1"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(s.Get(kept));
  }
}

}  // namespace
}  // namespace quorvex::stats
