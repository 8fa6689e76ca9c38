/*
 * Checks how B2 records turn into export records, dropped counts and errors. Each test builds a
 * bundle with the generated protobuf classes, or by hand where those cannot write the bytes it
 * needs, wraps it as base64 in a tab-separated record and sends it through Parse. The result is
 * then judged by its Records, Dropped and Err together, since a failure must leave no records
 * behind. The fixture sets a default topic in the shared configuration before each test and resets
 * it afterwards.
 */
#include "serializer/bundle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/base64.h"
#include "serializer/pb/bundle.pb.h"

namespace quorvex::serializer {
namespace {

constexpr std::string_view kTopicKey = "vantorel/service/quorvex/kafka/topic";

// A B2 record around base64 text, with the usual check id field.
std::string b2(std::string_view base64, std::string_view check = "a`b`c_42_d::e`0b8f54c6") {
  // The parser needs nine fields: the tag, an unused one, the timestamp, the check id, four empty
  // ones, and the base64 text last. Dropping one of the five tabs after the check id would leave
  // eight and fail every record built here.
  return "B2\tx\t1700000000.5\t" + std::string(check) + "\t\t\t\t\t" + std::string(base64);
}

// Partial: some tests leave required fields out on purpose.
std::string b2(const pb::Bundle& b) { return b2(platform::Base64Encode(b.SerializePartialAsString())); }

// The bundle owns the returned metric, so the pointer is good only while the bundle lives. The
// type is a char here; tests that need a type above one byte overwrite it with set_metrictype.
pb::Metric* add(pb::Bundle& b, std::string name, char type) {
  pb::Metric* m = b.add_metrics();
  m->set_name(std::move(name));
  m->set_metrictype(type);
  return m;
}

// The "value" member of a record's JSON text.
std::string valueOf(const MetricData& r) {
  std::string json = r.String();
  std::size_t at = json.find(R"("value":)");
  // Relies on "value" being the last member: 8 skips the quoted name and its colon, and 9 also
  // leaves out the closing brace. For a tail of "value":1.5} that is 12 characters long, 3 remain.
  return json.substr(at + 8, json.size() - at - 9);
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is global to the process, so it is reset on both sides of a test; settings
    // left by other tests must not decide the topics seen here.
    config::ResetForTesting();
    config::Set(kTopicKey, "configured");
  }
  void TearDown() override { config::ResetForTesting(); }

  // Enters through the general Parse instead of ParseB2, so choosing the reader by the record's
  // first field is tested as well.
  [[nodiscard]] ParseResult parse(std::string_view record) { return Parse(platform::Background(), record); }
};

TEST_F(BundleTest, ReadsTheWireBytesOfAOneMetricBundle) {
  pb::Bundle b;
  add(b, "cpu", 'n')->set_valuedbl(1.5);
  // The explicit length is needed because the bytes contain zeros, at which a plain C string would
  // end. Comparing them with the serialized bundle pins the wire format itself, so a changed field
  // number in the schema shows up here.
  const std::string bytes("\x12\x10\x0a\x03\x63\x70\x75\x10\x6e\x19\x00\x00\x00\x00\x00\x00\xf8\x3f", 18);
  EXPECT_EQ(b.SerializeAsString(), bytes);
  EXPECT_EQ(platform::Base64Encode(bytes), "EhAKA2NwdRBuGQAAAAAAAPg/");

  auto r = parse(b2("EhAKA2NwdRBuGQAAAAAAAPg/"));
  ASSERT_EQ(r.Err, nullptr) << r.Err->String();
  EXPECT_EQ(r.Dropped, 0u);
  ASSERT_EQ(r.Records.size(), 1u);
  // The account id 42 and the check UUID come from the check id field that b2() fills in by
  // default; the timestamp stays text exactly as it stood in the record.
  EXPECT_EQ(r.Records[0].String(),
            R"({"account_id":42,"check_uuid":"0b8f54c6","metric":"cpu","timestamp":"1700000000.5","value":1.5})");
  EXPECT_EQ(r.Records[0].GetKey(), "0b8f54c6`cpu");
  EXPECT_EQ(r.Records[0].GetTopic(), "configured");

  // Base64 split over lines decodes as if joined.
  auto split = parse(b2("EhAKA2Nw\r\ndRBuGQAA\nAAAAAPg/"));
  ASSERT_EQ(split.Err, nullptr);
  EXPECT_EQ(split.Records.size(), 1u);
}

TEST_F(BundleTest, EveryPaddingOfTheBase64TextDecodes) {
  // Names of every length up to several groups: every padding and every
  // place of the last whole group.
  const std::string all = "cpu_metric_name_of_a_good_length_and_some";
  // Each added name byte makes the bundle one byte longer, so its length modulo 3 cycles through
  // all cases: names of 1, 2 and 3 bytes give bundles of 16, 17 and 18 bytes, whose base64 ends in
  // two, one and no padding characters.
  for (std::size_t n = 1; n <= all.size(); n++) {
    const std::string name = all.substr(0, n);
    SCOPED_TRACE(name);
    pb::Bundle b;
    add(b, name, 'n')->set_valuedbl(1.5);
    auto r = parse(b2(b));
    ASSERT_EQ(r.Err, nullptr) << r.Err->String();
    ASSERT_EQ(r.Records.size(), 1u);
    EXPECT_EQ(r.Records[0].MetricName, name);
  }
}

TEST_F(BundleTest, NamesMayHoldAnyBytes) {
  pb::Bundle b;
  add(b, "c\xffpu|ST[k:\xc3]", 'n');
  ::testing::internal::CaptureStderr();
  // b2() runs inside the capture too, so serializing the malformed name has to stay as quiet as
  // parsing it.
  auto r = parse(b2(b));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // outside input is never logged
  ASSERT_EQ(r.Err, nullptr);
  ASSERT_EQ(r.Records.size(), 1u);
  // Each byte that is not valid UTF-8 becomes one U+FFFD in the exported name and tag value, as
  // JSON text must be valid UTF-8.
  EXPECT_EQ(r.Records[0].MetricName, "c\xEF\xBF\xBDpu");
  EXPECT_EQ(r.Records[0].StreamTags[0].Value, "\xEF\xBF\xBD");
  EXPECT_EQ(r.Records[0].Key, "0b8f54c6`c\xffpu|ST[k:\xc3]");  // the name unchanged
}

TEST_F(BundleTest, EachNumericTypeReadsItsOwnValueField) {
  pb::Bundle b;
  add(b, "i", 'i')->set_valuei32(-5);
  add(b, "I", 'I')->set_valueui32(4294967295u);
  // This is -(2^53 + 1), which a double cannot hold; it rounds to the even neighbour, so the
  // expected text ends in 992 and not 993.
  add(b, "l", 'l')->set_valuei64(-(std::int64_t{1} << 53) - 1);
  add(b, "L", 'L')->set_valueui64(std::numeric_limits<std::uint64_t>::max());
  add(b, "n", 'n')->set_valuedbl(0.25);
  pb::Metric* wide = add(b, "upper bits ignored", 0);
  // Only the low byte of the type counts: 0x100 + 'I' is 329, and its low byte is 73, which is 'I'
  // again. The value must therefore come from the unsigned 32-bit field.
  wide->set_metrictype(0x100 + 'I');
  wide->set_valueui32(9);
  add(b, "absent", 'i')->set_valuedbl(3);  // its own field is absent: null
  add(b, "inf", 'n')->set_valuedbl(std::numeric_limits<double>::infinity());
  add(b, "-inf", 'n')->set_valuedbl(-std::numeric_limits<double>::infinity());
  add(b, "nan", 'n')->set_valuedbl(std::nan(""));
  // The entries follow the order in which the metrics were added, and the loop pairs them by
  // index; a new metric needs its entry at the same place.
  const char* want[] = {
      "-5", "4294967295", "-9007199254740992", "", "0.25", "9", "null",
      // JSON has no infinities or NaN: they are written as the largest double
      "1.7976931348623157e+308", "-1.7976931348623157e+308", "1.7976931348623157e+308",
  };

  auto r = parse(b2(b));
  ASSERT_EQ(r.Err, nullptr) << r.Err->String();
  ASSERT_EQ(r.Records.size(), std::size(want));
  for (std::size_t i = 0; i < r.Records.size(); i++) {
    SCOPED_TRACE(r.Records[i].MetricName);
    EXPECT_EQ(r.Records[i].MetricName, b.metrics(static_cast<int>(i)).name());
    // The largest unsigned value is left out of the text comparison, because its printed form may
    // vary; it is compared as a number after the loop.
    if (*want[i] != 0) {
      EXPECT_EQ(valueOf(r.Records[i]), want[i]);
    }
  }
  // 2^64 - 1 has no double of its own: it reads as 2^64.
  EXPECT_EQ(nlohmann::json::parse(valueOf(r.Records[3])).get<double>(), 18446744073709551616.0);
}

TEST_F(BundleTest, TextAndHistogramMetricsAreDropped) {
  pb::Bundle b;
  add(b, "n", 'n')->set_valuedbl(1.5);
  add(b, "s", 's')->set_valuestr("text");
  add(b, "H", 'H');
  add(b, "h", 'h');
  add(b, "0", '0');
  add(b, "nul", 0);
  auto r = parse(b2(b));
  ASSERT_EQ(r.Err, nullptr);
  // Dropped types are counted but are no error, so the one numeric metric out of six still comes
  // through.
  EXPECT_EQ(r.Dropped, 5u);
  ASSERT_EQ(r.Records.size(), 1u);
  EXPECT_EQ(valueOf(r.Records[0]), "1.5");

  // A bundle without metrics is valid: it yields neither records nor drops, unlike a malformed
  // record, which counts as one drop.
  auto empty = parse(b2(pb::Bundle()));
  EXPECT_EQ(empty.Err, nullptr);
  EXPECT_EQ(empty.Dropped, 0u);
  EXPECT_TRUE(empty.Records.empty());
}

TEST_F(BundleTest, RecordsTakeTopicKeyAndTimestampPerMetric) {
  pb::Bundle b;
  // The metrics carry times of their own to show that these are ignored: every record must get the
  // timestamp of the B2 line.
  add(b, "a|MT{__kestrava:a}", 'n')->set_whence_ms(1);
  add(b, "b|ST[host:h]|MT{__kestrava:dev}", 'n')->set_whence_ms(2);
  add(b, "c", 'n');
  auto r = parse(b2(b));
  ASSERT_EQ(r.Records.size(), 3u);
  // The topic is chosen per metric from the tag in its name, and the configured one serves only
  // the metric without such a tag.
  const char* topics[] = {"a", "kestrava_dev", "configured"};
  for (std::size_t i = 0; i < 3; i++) {
    EXPECT_EQ(r.Records[i].Topic, topics[i]);
    EXPECT_EQ(r.Records[i].Timestamp, "1700000000.5");
    // The key keeps the full name with its tags, while MetricName and StreamTags hold the parsed
    // parts.
    EXPECT_EQ(r.Records[i].Key, "0b8f54c6`" + b.metrics(static_cast<int>(i)).name());
  }
  EXPECT_EQ(r.Records[1].MetricName, "b");
  ASSERT_EQ(r.Records[1].StreamTags.size(), 1u);
  EXPECT_EQ(r.Records[1].StreamTags[0].Value, "h");
}

TEST_F(BundleTest, OneBadMetricFailsTheWholeBundle) {
  // The type is an int so that a case can go past one byte: 0x100 + 250 must be reported as 250,
  // its low byte. The last case has a type that would merely be dropped, yet it fails, because the
  // name is parsed before the type is looked at.
  struct Case {
    std::string name;
    int type;
    std::string code;
    std::string msg;
    std::string cause;
  } cases[] = {
      {"x", 'x', "InvalidValue", "invalid B2 metric value type: 120", ""},
      {"x", 0x100 + 250, "InvalidValue", "invalid B2 metric value type: 250", ""},
      {"x|ST[a", 'n', "Parser", "unable to parse metric stream tags", "parse failure, expecting ':' got: "},
      {"x|STx", 's', "Parser", "unable to parse metric stream tags", "parse failure, expecting '[' or '{', got: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    pb::Bundle b;
    add(b, "ok1", 'n')->set_valuedbl(1);
    add(b, "ok2", 's');
    // The bad metric stands third of five, so a good record and a drop come before it and two
    // metrics are never reached.
    add(b, c.name, 0)->set_metrictype(c.type);
    add(b, "ok3", 'n');
    add(b, "ok4", 'n');
    auto r = parse(b2(b));
    EXPECT_TRUE(r.Records.empty());
    // The count is the size of the bundle, not a running sum: ok2 had already been counted as
    // dropped and must not be counted twice.
    EXPECT_EQ(r.Dropped, 5u);
    ASSERT_NE(r.Err, nullptr);
    EXPECT_EQ(r.Err->CodeName, c.code);
    EXPECT_EQ(r.Err->Msg, c.msg);
    EXPECT_EQ(r.Err->Err ? r.Err->Err->Msg : "", c.cause);
  }
}

TEST_F(BundleTest, MalformedRecordsAreDroppedWithTheirError) {
  // Leaving out a required field is possible only because b2() serializes partially; the reader
  // has to notice the gap and name its path, such as metrics[0].name.
  pb::Bundle noName;
  noName.add_metrics()->set_metrictype('n');
  pb::Bundle noStatusField;
  add(noStatusField, "cpu", 'n');
  noStatusField.mutable_status()->set_available(1);
  pb::Bundle noMetadataValue;
  noMetadataValue.add_metadata()->set_key("k");

  // The cases follow the parser's own order: field count, check id, base64, then protobuf. The
  // ninth field takes the rest of the line, so in the case with a further tab that tab is reported
  // as illegal base64 at byte 24, just past the valid text.
  struct Case {
    std::string record;
    std::string msg;  // the whole record follows it
    std::string cause;
  } cases[] = {
      {"B2\t1\t2\ta`b`c_1_d::e`u\t4\t5\t6\t7", "invalid metric data B2 record: ", ""},
      {b2("EhAKA2NwdRBuGQAAAAAAAPg/", "a`b`c_1_d::e"), "invalid metric data B2 record UUID: ", ""},
      {b2("EhAKA2NwdRBuGQAAAAAAAPg/", "a`b`c_1_d`u"), "invalid metric data B2 record UUID segments: ", ""},
      {b2("EhAKA2NwdRBuGQAAAAAAAPg/", "a`b`c::d`u"), "invalid metric data B2 record UUID account id: ", ""},
      {b2("EhAKA2NwdRBuGQAAAAAAAPg/", "a`b`c_x_d::e`u"), "invalid metric data B2 record account id: ", ""},
      {b2("EhAKA2NwdRBuGQAAAAAAAPg"), "unable to decode base64 string data: ",
       "illegal base64 data at input byte 20"},
      {b2("EhAKA2Nw!RBuGQAAAAAAAPg/"), "unable to decode base64 string data: ", "illegal base64 data at input byte 8"},
      {b2("EhAK=2NwdRBuGQAAAAAAAPg/"), "unable to decode base64 string data: ", "illegal base64 data at input byte 4"},
      {b2("EhAKA2NwdRBuGQAAAAAAA==="), "unable to decode base64 string data: ", "illegal base64 data at input byte 21"},
      {b2("EhAKA2NwdRBuGQAAAAAAAPg/\tmore"), "unable to decode base64 string data: ",
       "illegal base64 data at input byte 24"},
      {b2(noName), "unable to deserialize B2 record data: ", "proto: required field not set: metrics[0].name"},
      {b2(noStatusField), "unable to deserialize B2 record data: ",
       "proto: required field not set: status.state, status.duration, status.status"},
      {b2(noMetadataValue), "unable to deserialize B2 record data: ", "proto: required field not set: metadata[0].value"},
      // not protobuf at all, and a field that declares far more bytes than there are
      {b2(platform::Base64Encode("\xff\xff\xff")), "unable to deserialize B2 record data: ",
       "proto: cannot parse invalid wire-format data"},
      {b2(platform::Base64Encode("\x12\xff\xff\xff\xff\x07\x0a")), "unable to deserialize B2 record data: ",
       "proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    auto r = parse(c.record);
    EXPECT_TRUE(r.Records.empty());
    // No metric count is known when the bundle cannot be read, so the record itself counts as one
    // drop.
    EXPECT_EQ(r.Dropped, 1u);
    ASSERT_NE(r.Err, nullptr);
    EXPECT_EQ(r.Err->CodeName, "InvalidValue");
    // The message ends with the entire record, so a changed or shortened record text in the error
    // fails here.
    EXPECT_EQ(r.Err->Msg, c.msg + c.record);
    EXPECT_EQ(r.Err->Err ? r.Err->Err->Msg : "", c.cause);
  }
}

TEST_F(BundleTest, UnknownFieldsAreSkipped) {
  pb::Bundle b;
  add(b, "cpu", 'n')->set_valuedbl(2);
  // Field 15 (varint) on the bundle and field 20 (bytes) inside the metric.
  std::string metric = b.metrics(0).SerializeAsString() + std::string("\xa2\x01\x02hi", 5);
  // The outer bytes are put together by hand because the generated classes have no setters for
  // unknown fields. One byte is enough for the length only while the metric stays below 128 bytes;
  // here it has 21.
  std::string bytes = std::string("\x78\x01", 2) + "\x12" + static_cast<char>(metric.size()) + metric;
  auto r = parse(b2(platform::Base64Encode(bytes)));
  ASSERT_EQ(r.Err, nullptr) << r.Err->String();
  ASSERT_EQ(r.Records.size(), 1u);
  EXPECT_EQ(valueOf(r.Records[0]), "2");
}

// Wire encodings the generated code does not write but reads: the bundle reader
// takes them the same way.
TEST_F(BundleTest, UnusualEncodingsReadLikeTheGeneratedParserReadsThem) {
  using namespace std::string_view_literals;
  // The literals are split before "cpu" so that its c is not read as another hex digit, and the sv
  // suffix keeps embedded zero bytes that would otherwise end the string.
  struct Case {
    std::string bytes;  // one metric's fields, wrapped below in Bundle field 2
    std::string want;   // the record's "value"
  } cases[] = {
      // a later occurrence of a field overrides an earlier one
      {std::string("\x0a\x01x\x10\x69\x30\x05\x30\x07\x0a\x03" "cpu"sv), "7"},
      // an over-long tag (0x30 in two bytes) still names valueI32
      {std::string("\x0a\x03" "cpu\x10\x69\xb0\x00\x09"sv), "9"},
      // an over-long length
      {std::string("\x0a\x83\x00" "cpu\x10\x69\x30\x02"sv), "2"},
      // unknown fields are ignored; valueStr and whence_ms are not used
      {std::string("\x0a\x03" "cpu\x10\x69\x30\x03\x50\x01\x42\x01s\x48\x05"sv), "3"},
      // a negative int32 in ten bytes
      {std::string("\x0a\x03" "cpu\x10\x69\x30\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"sv), "-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::Base64Encode(c.bytes));
    pb::Bundle want;
    // The generated parser reads the bytes first, which proves that each case is valid protobuf; a
    // failure further down then points to the record reader and not to the test data. The length
    // again fits in one byte.
    ASSERT_TRUE(want.ParseFromString("\x12" + std::string(1, static_cast<char>(c.bytes.size())) + c.bytes));
    ASSERT_EQ(want.metrics_size(), 1);
    EXPECT_EQ(want.metrics(0).name(), "cpu");
    auto r = parse(b2(platform::Base64Encode("\x12" + std::string(1, static_cast<char>(c.bytes.size())) + c.bytes)));
    ASSERT_EQ(r.Err, nullptr) << r.Err->String();
    ASSERT_EQ(r.Records.size(), 1u);
    EXPECT_EQ(r.Records[0].MetricName, "cpu");
    EXPECT_EQ(valueOf(r.Records[0]), c.want);
  }
}

}  // namespace
}  // namespace quorvex::serializer
