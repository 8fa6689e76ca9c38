#include "serializer/serializer.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "platform/base64.h"
#include "serializer/pb/bundle.pb.h"

namespace quorvex::serializer {
namespace {

using namespace std::string_literals;

constexpr std::string_view kTopicKey = "vantorel/service/quorvex/kafka/topic";
const std::string kCheck = "a`b`c_42_d::e`0b8f54c6";

// An M record with the usual check id field.
std::string m(std::string_view name, std::string_view type, std::string_view value, std::string_view check = kCheck) {
  return fmt::format("M\t123.250\t{}\t{}\t{}\t{}", check, name, type, value);
}

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTesting();
    config::Set(kTopicKey, "configured");
  }
  void TearDown() override { config::ResetForTesting(); }

  [[nodiscard]] ParseResult parse(std::string_view record) { return Parse(platform::Background(), record); }

  // The one record a good M record yields.
  MetricData one(std::string_view record) {
    auto r = parse(record);
    EXPECT_EQ(r.Err, nullptr) << r.Err->String();
    EXPECT_EQ(r.Dropped, 0u);
    EXPECT_EQ(r.Records.size(), 1u);
    return r.Records.empty() ? MetricData{} : r.Records[0];
  }
};

TEST_F(ParseTest, MRecordBecomesOneExportRecord) {
  MetricData r = one(m("cpu|ST[host:a]", "n", "1.5"));
  EXPECT_EQ(r.String(),
            R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"cpu","stream_tags":[["host","a"]],)"
            R"("timestamp":"123.250","value":1.5})");
  EXPECT_EQ(r.GetTopic(), "configured");
  EXPECT_EQ(r.GetKey(), "0b8f54c6`cpu|ST[host:a]");  // the tag sets stay in the key

  MetricData bare = one(m("cpu", "L", "7"));
  EXPECT_EQ(bare.String(), R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"cpu","timestamp":"123.250","value":7})");

  // The fourth backquote part is the UUID, backquotes and all.
  EXPECT_EQ(one(m("cpu", "n", "1", "a`b`c_1_d::e`u`v")).CheckUUID, "u`v");
}

TEST_F(ParseTest, CheckIDsReadAlikeWhateverFollowsThem) {
  // Each third backquote part with a short and a long UUID after it: the
  // account is found the same way however many bytes follow.
  struct Case {
    std::string segments;
    std::int32_t account;
    std::string fault;  // the message's start, empty for none
  } cases[] = {
      {"c_42_d::e", 42, ""},
      {"c_42_d_f::e", 42, ""},
      {"_7_::", 7, ""},
      {"c_42_d:e::f", 42, ""},
      {"x_1_y:::z", 1, ""},
      {"c_+42_d::e", 42, ""},
      {"c_-1_d::e", -1, ""},
      {"c_4294967338_d::e", 42, ""},                                    // the low 32 bits
      {"c_123456789012345678_d::e", std::int32_t(-1506741426), ""},     // 18 digits
      {"c_1234567890123456789_d::e", std::int32_t(2112454933), ""},     // 19 digits
      {"c_42_a_segment_longer_than_a_block::x", 42, ""},
      {"c_42::e_f", 0, "invalid metric data M record UUID account id: "},
      {"c_42_d:e", 0, "invalid metric data M record UUID segments: "},
      {"c_42_d:", 0, "invalid metric data M record UUID segments: "},
      {"c__d::e", 0, "invalid metric data M record account id: "},
      {"c_4x2_d::e", 0, "invalid metric data M record account id: "},
  };
  for (const auto& c : cases) {
    for (std::string uuid : {"u", "0b8f54c6-0000-4000-8000-000000000000"}) {
      const std::string record = m("cpu", "n", "1", "a`b`" + c.segments + "`" + uuid);
      SCOPED_TRACE(record);
      auto r = parse(record);
      if (c.fault.empty()) {
        ASSERT_EQ(r.Err, nullptr) << r.Err->String();
        ASSERT_EQ(r.Records.size(), 1u);
        EXPECT_EQ(r.Records[0].AccountID, c.account);
        EXPECT_EQ(r.Records[0].CheckUUID, uuid);
      } else {
        ASSERT_NE(r.Err, nullptr);
        EXPECT_EQ(r.Err->Msg, c.fault + record);
      }
    }
  }
}

TEST_F(ParseTest, RecordKinds) {
  struct Case {
    std::string record;
    std::size_t dropped;
    std::string err;  // message, empty for none
  } cases[] = {
      {"H1\tanything\tat all", 1, ""},
      {"H1", 1, ""},
      {"X\t1\t2", 1, "unknown metric data record type: X\t1\t2"},
      {"", 1, "unknown metric data record type: "},
      {"m\t1\t2\t3\t4\t5", 1, "unknown metric data record type: m\t1\t2\t3\t4\t5"},
      {"M", 1, "invalid metric data M record: M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto r = parse(c.record);
    EXPECT_TRUE(r.Records.empty());
    EXPECT_EQ(r.Dropped, c.dropped);
    EXPECT_EQ(r.Err ? r.Err->Msg : "", c.err);
    if (r.Err) {
      EXPECT_EQ(r.Err->CodeName, "InvalidValue");
    }
  }
}

TEST_F(ParseTest, MalformedMRecordsAreDroppedWithTheirError) {
  struct Case {
    std::string record;
    std::string code;
    std::string msg;    // the whole record follows it unless it is a Parser error
    std::string cause;  // the wrapped error's message, when there is one
  } cases[] = {
      {"M\t1\t" + kCheck + "\tcpu\tn", "InvalidValue", "invalid metric data M record: ", ""},
      {m("cpu", "n", "1", "a`b`c_42_d::e"), "InvalidValue", "invalid metric data M record UUID: ", ""},
      {m("cpu", "n", "1", "a`b`c_42_d:e`u"), "InvalidValue", "invalid metric data M record UUID segments: ", ""},
      {m("cpu", "n", "1", "a`b`c_42::e_f`u"), "InvalidValue", "invalid metric data M record UUID account id: ", ""},
      {m("cpu", "n", "1", "a`b`c_4x2_d::e`u"), "InvalidValue", "invalid metric data M record account id: ", ""},
      {m("cpu", "n", "1", "a`b`c__d::e`u"), "InvalidValue", "invalid metric data M record account id: ", ""},
      {m("cpu", "n", "1", "a`b`c_+-1_d::e`u"), "InvalidValue", "invalid metric data M record account id: ", ""},
      {m("cpu", "n", "1", "a`b`c_9223372036854775808_d::e`u"), "InvalidValue",
       "invalid metric data M record account id: ", ""},
      {m("cpu|ST[a:1", "n", "1"), "Parser", "unable to parse metric tags", "should have ',' or ']', or '}', got: "},
      {m("cpu", "", "1"), "InvalidValue", "invalid metric value type: ", ""},
      {m("cpu", "x", "1"), "InvalidValue", "invalid metric value type: ", ""},
      {m("cpu", "N", "1"), "InvalidValue", "invalid metric value type: ", ""},
      {m("cpu", "n", "abc"), "InvalidValue", "invalid metric value data: ", R"(parsing "abc": invalid syntax)"},
      {m("cpu", "n", ""), "InvalidValue", "invalid metric value data: ", R"(parsing "": invalid syntax)"},
      // the sixth field keeps every later tab: "1\t2" is one value text
      {m("cpu", "n", "1\t2"), "InvalidValue", "invalid metric value data: ", "parsing \"1\t2\": invalid syntax"},
      {m("cpu", "n", "1e400"), "InvalidValue", "invalid metric value data: ", R"(parsing "1e400": value out of range)"},
      {m("cpu", "n", "+nan"), "InvalidValue", "invalid metric value data: ", R"(parsing "+nan": invalid syntax)"},
      {m("cpu", "n", "nan(1)"), "InvalidValue", "invalid metric value data: ", R"x(parsing "nan(1)": invalid syntax)x"},
      {m("cpu", "n", "0x10"), "InvalidValue", "invalid metric value data: ", R"(parsing "0x10": invalid syntax)"},
      {m("cpu", "n", "1e"), "InvalidValue", "invalid metric value data: ", R"(parsing "1e": invalid syntax)"},
      // the name is read before the type, so a bad name fails even a dropped type
      {m("cpu|STx", "s", "text"), "Parser", "unable to parse metric tags", "parse failure, expecting '[' or '{', got: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto r = parse(c.record);
    EXPECT_TRUE(r.Records.empty());
    EXPECT_EQ(r.Dropped, 1u);
    ASSERT_NE(r.Err, nullptr);
    EXPECT_EQ(r.Err->CodeName, c.code);
    EXPECT_EQ(r.Err->Msg, c.code == "Parser" ? c.msg : c.msg + c.record);
    EXPECT_EQ(r.Err->Err ? r.Err->Err->Msg : "", c.cause);
  }
}

TEST_F(ParseTest, TextAndHistogramTypesAreDroppedQuietly) {
  for (std::string type : {"s"s, "string"s, "h"s, "H"s, "0"s, "\0"s}) {
    SCOPED_TRACE(type);
    auto r = parse(m("cpu", type, "whatever"));
    EXPECT_TRUE(r.Records.empty());
    EXPECT_EQ(r.Dropped, 1u);
    EXPECT_EQ(r.Err, nullptr);
  }
}

TEST_F(ParseTest, ValueTexts) {
  struct Case {
    std::string text;
    std::string json;  // the "value" member as written
  } cases[] = {
      {"1.5", "1.5"},
      {"42", "42"},
      {"+1.5", "1.5"},
      {" \t-2.25\r\n", "-2.25"},
      {".5", "0.5"},
      {"1E3", "1000"},
      {" NaN ", "1.7976931348623157e+308"},
      {"INF", "1.7976931348623157e+308"},
      {"+Inf", "1.7976931348623157e+308"},
      {"-Inf", "-1.7976931348623157e+308"},
      {"-nan", "-1.7976931348623157e+308"},
      // other spellings of infinity read like "inf": JSON has no infinity
      {"infinity", "1.7976931348623157e+308"},
      {"-Infinity", "-1.7976931348623157e+308"},
      {"NULL", "null"},
      {"[[null]]", "null"},
      {"0.000001", "0.000001"},
      {"1e-7", "1e-7"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"1e-400", "0"},  // too small for a double: zero, as with any reader
      {"9007199254740993", "9007199254740992"},
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0.1", "0.1"},
      {"007.50", "7.5"},
      {"5.", "5"},
      {"123456789012345", "123456789012345"},
      {"0.000000000000001", "1e-15"},
      {"1234567.00000001", "1234567.00000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string json = one(m("cpu", "n", c.text)).String();
    EXPECT_EQ(json.substr(json.find(R"("value":)") + 8), c.json + "}");
  }
  for (std::string type : {"i", "I", "l", "L", "n", "long"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(one(m("cpu", type, "2.5")).Value, 2.5);
  }
}

// Short decimals take a quicker road than the full reader: they must come out
// the same, bit for bit.
TEST_F(ParseTest, ShortDecimalsReadAsTheFullReaderReadsThem) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    const int n = 1 + static_cast<int>(rng() % 17);  // up to two digits more than the quick road takes
    std::string text = rng() % 2 ? "-" : "";
    for (int d = 0; d < n; d++) text.push_back(static_cast<char>('0' + rng() % 10));
    if (const auto point = rng() % (n + 1); point > 0 && point < static_cast<unsigned>(n)) {
      text.insert(text.size() - point, ".");
    }
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    SCOPED_TRACE(text);
    const std::optional<double> got = one(m("cpu", "n", text)).Value;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(want));
  }
}

TEST_F(ParseTest, AccountIDKeepsTheLow32Bits) {
  struct Case {
    std::string id;
    std::int32_t want;
  } cases[] = {
      {"12345", 12345}, {"+7", 7},           {"-1", -1},
      {"4294967297", 1}, {"2147483648", INT32_MIN}, {"9223372036854775807", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(one(m("cpu", "n", "1", "a`b`x_" + c.id + "_y::z`u")).AccountID, c.want);
  }
}

TEST_F(ParseTest, MeasurementTagChoosesTheTopic) {
  struct Case {
    std::string name;
    std::string topic;
    std::size_t streamTags;
  } cases[] = {
      {"cpu", "configured", 0},
      {"cpu|MT{__kestrava:dev}", "kestrava_dev", 0},
      {"cpu|MT{__kestrava:metrics}", "metrics", 0},
      {"cpu|MT{other:x,__kestrava:a}|MT{__kestrava:b}", "a", 0},  // the first one wins
      {R"(cpu|MT{b"X19rZXN0cmF2YQ==":"q"})", "q", 0},                // compared after decoding
      {"cpu|MT{__Kestrava:a}", "configured", 0},
      {"cpu|ST[__kestrava:dev]", "configured", 1},  // stream tags never choose, but are exported
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricData r = one(m(c.name, "n", "1"));
    EXPECT_EQ(r.GetTopic(), c.topic);
    EXPECT_EQ(r.MetricName, "cpu");
    EXPECT_EQ(r.StreamTags.size(), c.streamTags);
  }
}

TEST_F(ParseTest, ConfiguredTopicIsReadForEveryRecord) {
  EXPECT_EQ(one(m("cpu", "n", "1")).Topic, "configured");
  config::Set(kTopicKey, "changed");
  EXPECT_EQ(one(m("cpu", "n", "1")).Topic, "changed");
}

TEST_F(ParseTest, ParserKeepsTheTopicItWasMadeWith) {
  const Parser parser("given");
  config::Set(kTopicKey, "changed");
  for (const std::string& record : {m("cpu", "n", "1"), fmt::format("B2\t1\t123.250\t{}\t-\t-\t-\t-\tEhAKA2NwdRBuGQAAAAAAAPg/", kCheck)}) {
    SCOPED_TRACE(record);
    ParseResult r = parser.Parse(record);
    ASSERT_EQ(r.Err, nullptr) << r.Err->String();
    ASSERT_EQ(r.Records.size(), 1u);
    EXPECT_EQ(r.Records[0].GetTopic(), "given");
    EXPECT_EQ(r.Records[0].String(), parse(record).Records.at(0).String());
  }
  EXPECT_EQ(parser.Parse(m("cpu|MT{__kestrava:dev}", "n", "1")).Records.at(0).GetTopic(), "kestrava_dev");
}

TEST_F(ParseTest, EncoderGivesWhatParseGives) {
  // B2 bundles: cpu (n, 1.5); cpu (n, 1.5), a text metric and x|MT{__kestrava:dev} (n, no
  // value); one metric of type "x".
  const std::string b2 = "B2\t1\t123.250\t" + kCheck + "\t-\t-\t-\t-\t";
  const std::string records[] = {
      m("cpu|ST[host:a,env:\"<p>\"]|MT{__kestrava:metrics}", "n", "1.5"),
      m("cpu", "L", " NULL "),
      m("cpu", "s", "text"),
      m("cpu|ST[a:1", "n", "1"),
      m("cpu", "n", "x"),
      b2 + "EhAKA2NwdRBuGQAAAAAAAPg/",
      b2 + "EhAKA2NwdRBuGQAAAAAAAPg/EgUKAXQQcxIYChR4fE1Ue19fa2VzdHJhdmE6ZGV2fRBu",
      b2 + "EgUKAXQQeA==",
      "H1\tx",
      "X\ty",
  };
  Encoder encoder("configured");
  Encoder keyless("configured", /*keys=*/false);
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    ParseResult want = parse(record);
    Encoder::Result got = encoder.Parse(record);
    Encoder::Result without = keyless.Parse(record);
    ASSERT_EQ(without.Records.size(), got.Records.size());
    for (std::size_t i = 0; i < got.Records.size(); i++) {
      EXPECT_EQ(without.Records[i].Topic, got.Records[i].Topic);
      EXPECT_EQ(without.Records[i].Key, "");
      EXPECT_EQ(without.Records[i].JSON, got.Records[i].JSON);
    }
    EXPECT_EQ(got.Dropped, want.Dropped);
    ASSERT_EQ(got.Err == nullptr, want.Err == nullptr);
    if (want.Err) {
      EXPECT_EQ(got.Err->Msg, want.Err->Msg);
    }
    ASSERT_EQ(got.Records.size(), want.Records.size());
    for (std::size_t i = 0; i < want.Records.size(); i++) {
      EXPECT_EQ(got.Records[i].Topic, want.Records[i].GetTopic());
      EXPECT_EQ(got.Records[i].Key, want.Records[i].GetKey());
      EXPECT_EQ(got.Records[i].JSON, want.Records[i].String());
    }
  }
}

// An error quotes its record whole up to 1 KiB; past that, its first KiB and its
// length, so that a record of many megabytes does not become a line of many
// megabytes in the log. The cut is the only difference: the same code, the same
// text before the record.
TEST_F(ParseTest, ErrorsQuoteALongRecordCutAfterItsFirstKiB) {
  const std::string pad(3000, 'a');
  const std::string cases[] = {
      "X\tbad",                                                  // unknown kind
      "M\t1\t" + kCheck + "\tcpu",                               // too few fields
      m("cpu", "x", "1"),                                       // value type
      m("cpu", "n", "1", "bad"),                                // check id
      m("cpu", "n", "x"),                                       // value
      "B2\t1\t123.250\t" + kCheck + "\t-\t-\t-\t-\t!!!!",       // base64
  };
  for (const std::string& record : cases) {
    SCOPED_TRACE(record);
    const ParseResult short_ = parse(record);
    const ParseResult long_ = parse(record + pad);
    ASSERT_NE(short_.Err, nullptr);
    ASSERT_NE(long_.Err, nullptr);
    EXPECT_EQ(long_.Err->CodeName, short_.Err->CodeName);
    EXPECT_EQ(long_.Err->Status, short_.Err->Status);
    ASSERT_TRUE(short_.Err->Msg.ends_with(record)) << short_.Err->Msg;
    const std::string before = short_.Err->Msg.substr(0, short_.Err->Msg.size() - record.size());
    const std::string whole = record + pad;
    EXPECT_EQ(long_.Err->Msg, before + whole.substr(0, 1024) + "... (" + std::to_string(whole.size()) + " bytes)");
  }
}

// One broker message can name any number of stream tags, each with empty,
// control-byte or invalid UTF-8 texts, with the longest account id and number
// forms: the shape that once wrote past the room reserved for a record's JSON.
// Through Parse and through the encoder (with and without keys), M and B2,
// every record is the general writer's text.
TEST_F(ParseTest, ManyTagsOfEmptyOrEscapedTextsGiveTheGeneralWritersText) {
  const std::string check = "a`b`c_2147483648_d::e`";  // account id -2147483648, empty UUID
  Encoder encoder("configured");
  Encoder keyless("configured", /*keys=*/false);
  for (std::string_view tag : {":", "\x01:\x01", "\xff:\xfe", "\x01\xff:"}) {
    for (std::size_t k = 1; k <= 64; k++) {
      std::string name = "|ST[";
      for (std::size_t i = 0; i < k; i++) name.append(i ? "," : "").append(tag);
      name += "]";
      pb::Bundle bundle;
      pb::Metric* metric = bundle.add_metrics();
      metric->set_name(name);
      metric->set_metrictype('n');
      metric->set_valuedbl(-std::numeric_limits<double>::infinity());
      const std::string records[] = {
          fmt::format("M\t\t{}\t{}\tn\t-inf", check, name),
          fmt::format("B2\t1\t\t{}\t-\t-\t-\t-\t{}", check, platform::Base64Encode(bundle.SerializeAsString())),
      };
      for (const std::string& record : records) {
        SCOPED_TRACE(testing::Message() << k << " tags " << testing::PrintToString(std::string(tag)) << " in "
                                        << record.substr(0, 2));
        ParseResult want = parse(record);
        ASSERT_EQ(want.Err, nullptr) << want.Err->String();
        ASSERT_EQ(want.Records.size(), 1u);
        ASSERT_EQ(want.Records[0].StreamTags.size(), k);
        const std::string json = ExportJsonGeneral(want.Records[0]);
        EXPECT_EQ(want.Records[0].String(), json);
        for (Encoder* e : {&encoder, &keyless}) {
          Encoder::Result got = e->Parse(record);
          ASSERT_EQ(got.Err, nullptr) << got.Err->String();
          ASSERT_EQ(got.Records.size(), 1u);
          EXPECT_EQ(got.Records[0].JSON, json);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::serializer
