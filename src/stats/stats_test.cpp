/*
 * Drives a Stats through short sequences of changes and compares what Get and JSONMetrics report
 * afterwards. Entries are turned into short texts by describe, so counters, texts, histograms and
 * absent names can share one table of expectations. Documents are compared as whole strings once
 * maskTimestamps has taken out the clock. The last test changes one Stats from several threads
 * while another thread builds documents, then checks the totals.
 */
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base64.h"

namespace quorvex::stats {
namespace {

using namespace std::chrono_literals;

// "absent", "L 8", "s \"x\"" or "H <base64 of the histogram>".
std::string describe(const std::optional<Value>& v) {
  // Absent is kept apart from a counter at zero ("L 0") and from an empty text, because the cases
  // below depend on that difference.
  if (!v) return "absent";
  if (const auto* n = std::get_if<std::uint64_t>(&*v)) return fmt::format("L {}", *n);
  if (const auto* s = std::get_if<std::string>(&*v)) return fmt::format("s \"{}\"", *s);
  return "H " + platform::Base64Encode(std::get<std::shared_ptr<const loglinear::Histogram>>(*v)->Bytes());
}

// The document with every "_ts" value replaced by T: timestamps are the clock's.
std::string maskTimestamps(std::string doc) {
  const std::string key = "\"_ts\":";
  // The position moves past the key before the digits are replaced, so the next search cannot find
  // the same key again. Example: "_ts":1700000000,"_value" becomes "_ts":T,"_value".
  for (std::size_t at = doc.find(key); at != std::string::npos; at = doc.find(key, at)) {
    at += key.size();
    std::size_t end = doc.find_first_not_of("0123456789", at);
    doc.replace(at, end - at, "T");
  }
  return doc;
}

// Cut down to whole seconds, the unit in which the "_ts" bounds below are compared.
std::uint64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The rule behind the table: a change of another kind replaces the entry, except that recording a
// value or duration leaves an existing counter or text as it is.
TEST(Stats, EachChangeReplacesOrUpdatesTheEntry) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing and reach the Stats
    // through their parameter.
    void (*change)(Stats&);
    std::string want;
  } cases[] = {
      {"add to a counter", [](Stats& s) { s.Set("x", 3); s.Add("x", 5); }, "L 8"},
      {"add to a text replaces it", [](Stats& s) { s.SetText("x", "x"); s.Add("x", 5); }, "L 5"},
      {"add to a histogram replaces it", [](Stats& s) { s.RecordValue("x", 1); s.Add("x", 5); }, "L 5"},
      {"increment an absent name", [](Stats& s) { s.Increment("x"); s.Increment("x"); }, "L 2"},
      {"set over a text", [](Stats& s) { s.SetText("x", "t"); s.Set("x", 7); }, "L 7"},
      {"set text over a counter", [](Stats& s) { s.Set("x", 7); s.SetText("x", "t"); }, "s \"t\""},
      {"new histogram over a counter", [](Stats& s) { s.Set("x", 7); s.NewHistogram("x"); }, "H AAA="},
      {"new histogram drops recorded bins", [](Stats& s) { s.RecordValue("x", 404); s.NewHistogram("x"); }, "H AAA="},
      {"duration recorded in seconds", [](Stats& s) { s.RecordDuration("x", 1500us); }, "H AAEP/QAB"},
      {"value into an existing histogram",
       [](Stats& s) {
         // Created first, so the recordings have to go into an existing entry; two different
         // values and 300 repeats of one cover both a second bin and a growing count.
         s.NewHistogram("x");
         s.RecordValue("x", 404);
         for (int i = 0; i < 300; i++) s.RecordValue("x", 500);
       },
       "H AAIoAgABMgIBLAE="},
      {"duration leaves a counter alone", [](Stats& s) { s.Set("x", 3); s.RecordDuration("x", 1s); }, "L 3"},
      {"value leaves a text alone", [](Stats& s) { s.SetText("x", "t"); s.RecordValue("x", 1); }, "s \"t\""},
      {"remove", [](Stats& s) { s.Set("x", 3); s.Remove("x"); s.Remove("x"); }, "absent"},
      // A handle's additions behave as Add at the moment they were made.
      {"handle adds to a counter", [](Stats& s) { s.Set("x", 3); auto c = s.NewCounter("x"); c.Add(5); }, "L 8"},
      {"handle and add together",
       [](Stats& s) {
         // Making the handle adds nothing by itself. Additions through the handle and by name meet
         // in one entry: 1 + 2 + 1 = 4.
         auto c = s.NewCounter("x");
         c.Increment();
         s.Add("x", 2);
         c.Increment();
       },
       "L 4"},
      {"handle add over a text replaces it",
       [](Stats& s) {
         s.SetText("x", "t");
         // The handle is a temporary that is gone at the end of this statement; its 5 must outlive
         // it.
         s.NewCounter("x").Add(5);
       },
       "L 5"},
      {"set after a handle's add",
       [](Stats& s) {
         auto c = s.NewCounter("x");
         c.Add(5);
         // Set overrides what the handle added before it: the result is 1, not 6.
         s.Set("x", 1);
       },
       "L 1"},
      {"handle adds after a removal make a new entry",
       [](Stats& s) {
         auto c = s.NewCounter("x");
         c.Add(5);
         s.Remove("x");
         // The removal took the earlier 5 with it, yet the handle still works: the result is 2,
         // not 7.
         c.Add(2);
       },
       "L 2"},
      {"handle that never added", [](Stats& s) { s.NewCounter("x"); }, "absent"},
      {"handle adding zero makes the entry, as Add does", [](Stats& s) { s.NewCounter("x").Add(0); }, "L 0"},
      {"default handle counts nothing", [](Stats&) { Counter().Add(1); }, "absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Stats for each case, since they share the name "x".
    Stats s;
    c.change(s);
    EXPECT_EQ(describe(s.Get("x")), c.want);
  }
}

TEST(Stats, RemoveIfRemovesOnlyWhenThePredicateHolds) {
  Stats s;
  s.Set("x", 1);
  // std::get throws when the value is a text or a histogram, so this predicate fits only names
  // that hold counters.
  auto isZero = [](const Value& v) { return std::get<std::uint64_t>(v) == 0; };
  EXPECT_FALSE(s.RemoveIf("x", isZero));
  EXPECT_EQ(describe(s.Get("x")), "L 1");
  // A missing name gives false, the same answer as a predicate that does not hold.
  EXPECT_FALSE(s.RemoveIf("absent", isZero));
  s.Set("x", 0);
  EXPECT_TRUE(s.RemoveIf("x", isZero));
  EXPECT_EQ(describe(s.Get("x")), "absent");
}

TEST(Stats, RecordValueOnAnAbsentNameCreatesAStampedHistogram) {
  Stats s;
  // The clock is read on both sides of the recording. The stamp must lie between the two readings,
  // and may equal either, since a second rarely passes in between.
  std::uint64_t before = unixNow();
  s.RecordValue("status_code", 404);
  std::uint64_t after = unixNow();
  EXPECT_EQ(describe(s.Get("status_code")), "H AAEoAgAB");
  auto doc = nlohmann::json::parse(s.JSONMetrics());
  EXPECT_EQ(doc["status_code"]["_type"], "H");
  EXPECT_GE(doc["status_code"]["_ts"].get<std::uint64_t>(), before);
  EXPECT_LE(doc["status_code"]["_ts"].get<std::uint64_t>(), after);
}

TEST(Stats, DocumentOrdersNamesByBytesAndEscapesLikeTheOtherDocuments) {
  Stats s;
  // Names are added out of order on purpose. By bytes, "B" (0x42) comes before "a" (0x61), and "a"
  // before the longer "a<b>&c" that starts with it.
  s.Set("b", 42);
  s.SetText("a<b>&c", "\"q\"\t<x>");
  s.RecordDuration("B", 1500us);
  s.Set("\xC3\xA9", 1);  // é: bytes above ASCII sort last
  s.SetText("a", "");
  std::string doc = maskTimestamps(s.JSONMetrics());
  EXPECT_EQ(doc,
            R"({"B":{"_type":"H","_ts":T,"_value":"AAEP/QAB"},)"
            R"("a":{"_type":"s","_ts":T,"_value":""},)"
            R"("a\u003cb\u003e\u0026c":{"_type":"s","_ts":T,"_value":"\"q\"\t\u003cx\u003e"},)"
            R"("b":{"_type":"L","_ts":T,"_value":42},)"
            "\"\xC3\xA9\":{\"_type\":\"L\",\"_ts\":T,\"_value\":1}}");
  EXPECT_EQ(Stats().JSONMetrics(), "{}");
}

// Every message and request changes statistics from its own thread while "/stats"
// reads them: no update may be lost.
TEST(Stats, ConcurrentChangesAreAllCounted) {
  Stats s;
  constexpr int kThreads = 4, kPerThread = 1000;
  {
    // The vector lives in an inner block: the jthread destructors join at its end, so the totals
    // below are read after the last change.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&s] {
        // Handles come and go while others are folded in by the readers.
        for (int i = 0; i < kPerThread; i++) {
          s.NewCounter("handled").Increment();
          s.Increment("requests");
          s.Add("received", 2);
          s.RecordDuration("latency", std::chrono::milliseconds(1 + i % 50));
        }
      });
    }
    // Building documents during the changes must neither lose an addition nor count one twice.
    threads.emplace_back([&s] {
      for (int i = 0; i < 50; i++) s.JSONMetrics();
    });
  }
  EXPECT_EQ(describe(s.Get("requests")), fmt::format("L {}", kThreads * kPerThread));
  EXPECT_EQ(describe(s.Get("handled")), fmt::format("L {}", kThreads * kPerThread));
  // Two per turn: 2 * 4 * 1000 = 8000.
  EXPECT_EQ(describe(s.Get("received")), fmt::format("L {}", 2 * kThreads * kPerThread));
  auto h = std::get<std::shared_ptr<const loglinear::Histogram>>(*s.Get("latency"));
  std::uint64_t total = 0;
  // Durations from 1 to 50 ms spread over several bins, so it takes the sum of their counts, 4000,
  // to show whether a recording was lost.
  for (const auto& b : h->Bins()) total += b.Count;
  EXPECT_EQ(total, std::uint64_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace quorvex::stats
