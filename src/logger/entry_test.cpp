/*
 * Checks level names and parsing, time formatting, both encodings of an entry, the choices
 * NewEntry makes, and how Sprint joins its arguments. Most tests walk a table of cases and name
 * the current one with SCOPED_TRACE, so a failure tells which row broke. The encoding tests build
 * entries through entryAt with a fixed time, which lets them compare whole strings. NewEntry reads
 * the system clock, so its tests look at the other fields and just the length of the time.
 */
#include "logger/entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "errors/errors.h"
#include "logger/logger.h"

namespace quorvex::logger {
namespace {

constexpr char kTime[] = "2024-05-02T12:30:00.000000";

// Fills the fields directly instead of calling NewEntry, which would stamp the current time and
// might change the level. Publish, Type, Error, Data and DataEntry keep their defaults until a
// test sets them.
Entry entryAt(Level level, std::string service, std::string message) {
  Entry e;
  e.Level = level;
  e.Time = kTime;
  e.Service = std::move(service);
  e.Message = std::move(message);
  return e;
}

// 9 lies outside the defined levels and reaches the default branch; its seven-letter name also
// covers the cut to five characters.
TEST(Levels, NamesAndTags) {
  struct Case {
    Level level;
    std::string_view name, tag;
  } cases[] = {
      {NONE, "NONE", "NONE "}, {FATAL, "FATAL", "FATAL"}, {ERROR, "ERROR", "ERROR"}, {WARN, "WARN", "WARN "},
      {INFO, "INFO", "INFO "}, {DEBUG, "DEBUG", "DEBUG"}, {9, "UNKNOWN", "UNKNO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LevelName(c.level), c.name);
    EXPECT_EQ(LevelTag(c.level), c.tag);
  }
}

// Whole words are matched, so "warning" is not taken as WARN but falls back to INFO, as the empty
// string does.
TEST(Levels, ParseIgnoresCaseAndFallsBackToInfo) {
  struct Case {
    std::string_view text;
    Level want;
  } cases[] = {
      {"none", NONE},   {"FATAL", FATAL},  {"error", ERROR}, {"Warn", WARN},    {"info", INFO},
      {"DeBuG", DEBUG}, {"verbose", INFO}, {"", INFO},       {"warning", INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseLevel(c.text), c.want);
  }
}

// The second case has a single microsecond, which shows that the fraction is padded with zeros to
// six digits.
TEST(FormatTime, MicrosecondsInUtc) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    std::string_view want;
  } cases[] = {
      {system_clock::time_point(seconds(1714653000)), "2024-05-02T12:30:00.000000"},
      {system_clock::time_point(seconds(0) + microseconds(1)), "1970-01-01T00:00:00.000001"},
      // Nanoseconds are cut, not rounded up into the next second.
      {system_clock::time_point(seconds(1714653000) + nanoseconds(999'999'999)), "2024-05-02T12:30:00.999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

// Covers each shape of the line: bare, with an error, with data, with data that fails to encode,
// and with a nested entry.
TEST(Entry, TextLine) {
  // The expected line below is built from this same object's String, so the test does not depend
  // on how a structured error words itself.
  auto structured = errors::New(errors::ErrNotFound, "no <such> thing");
  auto nested = std::make_shared<Entry>(entryAt(INFO, "svc", "inner"));
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  } cases[] = {
      {"plain", entryAt(INFO, "quorvex", "starting"), "2024-05-02T12:30:00.000000 [INFO ] quorvex: starting"},
      {"unknown level", entryAt(9, "quorvex", "odd"), "2024-05-02T12:30:00.000000 [UNKNO] quorvex: odd"},
      {"plain error",
       [] {
         auto e = entryAt(WARN, "svc", "failed");
         e.Error = NewError("dial: refused <&>");
         return e;
       }(),
       "2024-05-02T12:30:00.000000 [WARN ] svc: failed dial: refused <&>"},
      {"structured error",
       [&] {
         auto e = entryAt(ERROR, "svc", "failed");
         e.Error = structured;
         return e;
       }(),
       "2024-05-02T12:30:00.000000 [ERROR] svc: failed " + structured->String()},
      // Keys ascending, no HTML escaping, invalid UTF-8 replaced.
      {"data",
       [] {
         auto e = entryAt(DEBUG, "svc", "m");
         // The inner list becomes a JSON array because its elements are not key and value pairs,
         // while the outer list of pairs becomes an object.
         e.Data = Fields{{"b", 1}, {"a", "<x>&"}, {"c", "\xff"}, {"d", {1.5, nullptr, true}}};
         return e;
       }(),
       R"(2024-05-02T12:30:00.000000 [DEBUG] svc: m {"a":"<x>&","b":1,"c":"\ufffd","d":[1.5,null,true]})"},
      {"data that cannot be encoded",
       [] {
         auto e = entryAt(INFO, "svc", "m");
         e.Data = Fields{{"x", std::numeric_limits<double>::quiet_NaN()}};
         return e;
       }(),
       "2024-05-02T12:30:00.000000 [INFO ] svc: m LOG ERROR json: unsupported value: NaN"},
      {"nested entry",
       [&] {
         auto e = entryAt(ERROR, "svc", "unable to publish log entry to ruvo");
         // Data stays null here: DataEntry alone is enough to add the JSON part, under the key
         // "entry".
         e.DataEntry = nested;
         return e;
       }(),
       R"(2024-05-02T12:30:00.000000 [ERROR] svc: unable to publish log entry to ruvo )"
       R"({"entry":{"level":4,"time":"2024-05-02T12:30:00.000000","service":"svc","message":"inner"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.String(), c.want);
  }
}

// Publish is set to true and yet missing from the expected text, since it steers delivery and is
// not part of the JSON form.
TEST(Entry, JsonFormKeepsDeclarationOrderAndLeavesOutEmptyMembers) {
  auto e = entryAt(WARN, "svc", "a <b> & c");
  e.Error = errors::New(errors::ErrInvalidValue, "bad <value>");
  e.Data = Fields{{"z", 1}, {"trace_id", "t1"}};
  e.Publish = true;
  // Encodes the error on its own, so the expected text checks where it sits in the entry without
  // fixing its inner layout.
  platform::JsonWriter w(false);
  std::static_pointer_cast<const errors::Error>(e.Error)->WriteJson(w);
  EXPECT_EQ(e.JSON().value(),
            R"({"level":3,"time":"2024-05-02T12:30:00.000000","service":"svc","message":"a <b> & c","error":)" +
                w.str() + R"(,"data":{"trace_id":"t1","z":1}})");

  Entry bare;
  EXPECT_EQ(bare.JSON().value(), "{}");

  // Level NONE, the empty strings and the empty data object all drop out, but a plain error still
  // leaves its key with an empty object.
  Entry plain = entryAt(NONE, "", "");
  plain.Error = NewError("not structured");
  plain.Data = Fields::object();
  EXPECT_EQ(plain.JSON().value(), R"({"time":"2024-05-02T12:30:00.000000","error":{}})");

  Entry bad = entryAt(INFO, "svc", "m");
  bad.Data = Fields{{"x", -std::numeric_limits<double>::infinity()}};
  ASSERT_FALSE(bad.JSON().has_value());
  EXPECT_EQ(ErrorText(bad.JSON().error()), "json: unsupported value: -Inf");
}

// Status 500 itself counts as ERROR, and 400 and 404 as WARN. INFO and FATAL stay as given
// whatever the status, and a structured error hidden in a plain wrapper has no say.
TEST(NewEntry, StructuredErrorStatusDecidesBetweenErrorAndWarn) {
  struct Case {
    std::string name;
    Level level;
    error err;
    Level want;
  } cases[] = {
      {"404 at ERROR", ERROR, errors::New(errors::ErrNotFound, "m"), WARN},
      {"503 at WARN", WARN, errors::New(errors::ErrMaintenance, "m"), ERROR},
      {"500 at ERROR", ERROR, errors::New(errors::ErrServer, "m"), ERROR},
      {"400 at WARN", WARN, errors::New(errors::ErrInvalidValue, "m"), WARN},
      {"503 at INFO", INFO, errors::New(errors::ErrMaintenance, "m"), INFO},
      {"404 at FATAL", FATAL, errors::New(errors::ErrNotFound, "m"), FATAL},
      {"plain error at ERROR", ERROR, NewError("m"), ERROR},
      {"structured error wrapped in a plain one", ERROR, WrapError("x", errors::New(errors::ErrNotFound, "m")), ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NewEntry(c.level, ErrorLog, "svc", "m", c.err, nullptr, true).Level, c.want);
  }
}

TEST(NewEntry, CopiesWhatItKeeps) {
  auto cause = NewError("disk full");
  auto err = errors::Wrap(errors::New(errors::ErrLog, "inner"), errors::ErrLog, "outer");
  // The const is cast away to attach a cause, so that the check on kept->Cause below can show that
  // Copy drops it.
  auto with_cause = std::const_pointer_cast<errors::Error>(err);
  with_cause->Cause = cause;
  Fields data{{"k", "v"}};
  auto e = NewEntry(INFO, AccessLog, "svc", "msg", err, &data, false);
  // Changed after the call: the entry must still hold "v", which proves that it owns its data.
  data["k"] = "changed";

  EXPECT_FALSE(e.Publish);
  EXPECT_EQ(e.Type, AccessLog);
  EXPECT_EQ(e.Data, Fields({{"k", "v"}}));
  auto kept = std::dynamic_pointer_cast<const errors::Error>(e.Error);
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, err);
  EXPECT_TRUE(kept->Equal(err));
  EXPECT_EQ(kept->Cause, nullptr);
  EXPECT_EQ(e.Time.size(), std::string_view(kTime).size());

  // An empty object and an array are both refused as data, so Data stays null rather than becoming
  // an empty value.
  Fields empty = Fields::object();
  EXPECT_TRUE(NewEntry(INFO, ErrorLog, "", "", nullptr, &empty, true).Data.is_null());
  Fields not_a_map = Fields::array({1, 2});
  EXPECT_TRUE(NewEntry(INFO, ErrorLog, "", "", nullptr, &not_a_map, true).Data.is_null());
}

// In the first mixed call a blank goes between 1 and 2, but none beside "a" or "b". Errors do not
// count as text here: boom and the null error, printed as <nil>, are set apart by a blank.
TEST(Sprint, BlankOnlyBetweenNeighboursThatAreNotText) {
  std::string s = "s";
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint("x", "y", s), "xys");
  EXPECT_EQ(Sprint(1, 2.5, true), "1 2.5 true");
  EXPECT_EQ(Sprint("err: ", NewError("boom"), error()), "err: boom <nil>");
  // Position 0 means that the structured error is printed as its JSON, starting with the code.
  EXPECT_EQ(Sprint(errors::New(errors::ErrLog, "m"), 1).find(R"({"code":"Log")"), 0u);
}

}  // namespace
}  // namespace quorvex::logger
