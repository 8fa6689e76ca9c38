#include "serializer/metric_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace quorvex::serializer {
namespace {

MetricData record() {
  MetricData r;
  r.AccountID = -7;
  r.CheckUUID = "u";
  r.MetricName = "cpu";
  r.Timestamp = "1700000000";
  r.Value = 1;
  return r;
}

TEST(MetricData, StringsAreEscapedForJSON) {
  MetricData r = record();
  r.CheckUUID = "a\"b\\c";
  r.MetricName = "<x>&\t\x01\xE2\x80\xA8";
  r.StreamTags = {{"k\n", "\xff"}, {"env", "prod"}};
  EXPECT_EQ(r.String(),
            R"({"account_id":-7,"check_uuid":"a\"b\\c","metric":"\u003cx\u003e\u0026\t\u0001\u2028",)"
            R"("stream_tags":[["k\n","\ufffd"],["env","prod"]],"timestamp":"1700000000","value":1})");
  EXPECT_TRUE(nlohmann::json::accept(r.String()));
}

TEST(MetricData, ValuesJSONCannotHoldAreWrittenAsTheLargestDouble) {
  struct Case {
    std::optional<double> v;
    std::string want;
  } cases[] = {
      {std::nullopt, "null"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::infinity(), "-1.7976931348623157e+308"},
      {std::nan(""), "1.7976931348623157e+308"},
      {-std::nan(""), "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    MetricData r = record();
    r.Value = c.v;
    EXPECT_EQ(r.String(), R"({"account_id":-7,"check_uuid":"u","metric":"cpu","timestamp":"1700000000","value":)" +
                              c.want + "}");
  }
}

// Texts of every length the block checks and copies treat apart (short, 4, 8,
// 16 bytes and more, overlapping tails), with a byte that needs escaping at each
// place: the plain check finds it, and a plain record's JSON is the one the
// escaping writer gives.
TEST(MetricData, PlainTextsAreFoundAndWrittenAsTheEscapingWriterWrites) {
  for (std::size_t n = 0; n <= 40; n++) {
    std::string text;
    for (std::size_t i = 0; i < n; i++) text.push_back(static_cast<char>('!' + (i * 7) % 90));  // printable ASCII
    for (char& c : text) {
      if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') c = 'z';
    }
    SCOPED_TRACE(text);
    ASSERT_TRUE(PlainJsonText(text));
    ASSERT_TRUE(PlainJsonText({text, "x", text}));
    for (std::size_t at = 0; at < n; at++) {
      for (char bad : {'"', '\\', '<', '>', '&', '\t', '\x1f', '\x80', '\xff'}) {
        std::string t = text;
        t[at] = bad;
        EXPECT_FALSE(PlainJsonText(t)) << at << " " << int{bad};
        EXPECT_FALSE(PlainJsonText({text, t, "x"})) << at << " " << int{bad};
      }
      for (char good : {' ', '$', '%', '\'', '=', '?', '~', '\x7f'}) {  // neighbours of the escaped ones
        std::string t = text;
        t[at] = good;
        EXPECT_TRUE(PlainJsonText(t)) << at << " " << int{good};
      }
    }
    MetricData r = record();
    r.CheckUUID = text;
    r.MetricName = text;
    r.StreamTags = {{text, text}};
    r.Timestamp = text;
    std::string want = r.String();
    std::string got;
    const metricname::TagView tags[] = {{text, text}};
    AppendExportJson(got, {r.AccountID, r.CheckUUID, r.MetricName, tags, r.Timestamp, r.Value, true});
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quorvex::serializer
