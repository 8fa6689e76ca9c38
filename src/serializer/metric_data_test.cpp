#include "serializer/metric_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The general writer, as the fast one is called with the fields of r.
std::string general(const MetricData& r, std::span<const metricname::TagView> tags) {
  std::string out;
  AppendExportJsonGeneral(out, {r.AccountID, r.CheckUUID, r.MetricName, tags, r.Timestamp, r.Value});
  return out;
}

// The record's JSON goes into room reserved for its worst case. Tags whose
// texts are empty or escaped to six bytes a byte leave the estimate no slack:
// each tag adds four bytes of punctuation, and the longest account id and
// number forms fill their pieces. Under AddressSanitizer a write past the room
// stops the test; elsewhere the writer's own check does.
TEST(MetricData, ManyTagsOfEmptyOrEscapedTextsStayInsideTheirRoom) {
  const std::string_view texts[] = {"", "\x01", "\xff", "\x01\xff\"", "\x7f", "plain"};
  const std::optional<double> values[] = {std::nullopt, -std::numeric_limits<double>::infinity(), -2.2250738585072014e-308,
                                          -1.2345678901234567e-6};
  for (std::string_view text : texts) {
    for (std::size_t k = 0; k <= 64; k++) {
      const std::vector<metricname::TagView> tags(k, {text, text});
      for (const auto& value : values) {
        SCOPED_TRACE(testing::Message() << "text " << testing::PrintToString(std::string(text)) << ", " << k
                                        << " tags");
        MetricData r;
        r.AccountID = std::numeric_limits<std::int32_t>::min();
        r.CheckUUID = r.MetricName = r.Timestamp = text;
        r.Value = value;
        const std::string want = general(r, tags);
        ASSERT_TRUE(nlohmann::json::accept(want)) << want;
        for (bool plain : {false, true}) {
          if (plain && !PlainJsonText(text)) continue;
          std::string got = "before";  // appended after what the buffer holds
          AppendExportJson(got, {r.AccountID, r.CheckUUID, r.MetricName, tags, r.Timestamp, r.Value, plain});
          ASSERT_EQ(got, "before" + want);
        }
      }
    }
  }
}

// Every byte value at every position of texts of each length the block check
// treats apart (short, 4, 8, 16 bytes and more, overlapping tails): the check
// says plain exactly when each byte is printable ASCII other than the five the
// service escapes, and the record comes out as the general writer writes it.
TEST(MetricData, PlainCheckAgreesWithTheByteClassesAtEveryPosition) {
  auto plainByte = [](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  };
  for (std::size_t n = 1; n <= 40; n++) {
    for (std::size_t at = 0; at < n; at++) {
      for (int b = 0; b < 256; b++) {
        std::string text(n, 'a');
        text[at] = static_cast<char>(b);
        const bool want = plainByte(static_cast<unsigned char>(b));
        ASSERT_EQ(PlainJsonText(text), want) << "byte " << b << " at " << at << " of " << n;
        ASSERT_EQ(PlainJsonText({"x", text, ""}), want) << "byte " << b << " at " << at << " of " << n;
        if (at != 0 && at != n - 1 && at != n / 2) continue;  // the writer's copies, at their edges
        MetricData r = record();
        r.MetricName = text;
        const metricname::TagView tags[] = {{text, "v"}};
        std::string got;
        AppendExportJson(got, {r.AccountID, r.CheckUUID, r.MetricName, tags, r.Timestamp, r.Value, want});
        ASSERT_EQ(got, general(r, tags)) << "byte " << b << " at " << at << " of " << n;
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::serializer
