#include "metricname/metricname.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::metricname {
namespace {

using namespace std::string_literals;

using Tags = std::vector<Tag>;

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD, what an invalid byte reads as

TEST(ParseMetricName, ParsesNamesAndTagSets) {
  struct Case {
    std::string in;
    std::string name;
    std::string canonical;
    Tags stream;
    Tags measurement;
  } cases[] = {
      {"", "", "", {}, {}},
      {"cpu", "cpu", "cpu", {}, {}},
      {"a|b", "a|b", "a|b", {}, {}},
      {"cpu|ST[host:a,env:prod]", "cpu", "cpu|ST[host:a,env:prod]", {{"host", "a"}, {"env", "prod"}}, {}},
      // duplicates are kept, order is the input order
      {"cpu|ST[b:2,a:1,b:2]", "cpu", "cpu|ST[b:2,a:1,b:2]", {{"b", "2"}, {"a", "1"}, {"b", "2"}}, {}},
      // either opening bracket after either marker; the canonical one is the marker's
      {"cpu|ST{host:a]", "cpu", "cpu|ST[host:a]", {{"host", "a"}}, {}},
      {"cpu|MT[k:v}", "cpu", "cpu|MT{k:v}", {}, {{"k", "v"}}},
      {"cpu|ST[a:1]|MT{b:2}|ST[c:3]", "cpu", "cpu|ST[a:1]|MT{b:2}|ST[c:3]", {{"a", "1"}, {"c", "3"}}, {{"b", "2"}}},
      // text between sets that is no marker is dropped
      {"a|ST[b:c]tail", "a", "a|ST[b:c]", {{"b", "c"}}, {}},
      {"a|ST[b:c]|XY|MT{d:e}", "a", "a|ST[b:c]|MT{d:e}", {{"b", "c"}}, {{"d", "e"}}},
      // "|" and the two characters after it go together: "||S" is dropped whole
      {"a|ST[b:c]||ST[d:e]", "a", "a|ST[b:c]", {{"b", "c"}}, {}},
      // only an unquoted ":" ends a category; ":" never ends a value
      {"a|ST[x,y:1]", "a", "a|ST[x,y:1]", {{"x,y", "1"}}, {}},
      {"a|ST[k:v:w]", "a", "a|ST[k:v:w]", {{"k", "v:w"}}, {}},
      // the other set's closing bracket is an ordinary character of a value
      {"a|MT{k:v]}", "a", "a|MT{k:v]}", {}, {{"k", "v]"}}},
      {"a|ST[k:v}]", "a", "a|ST[k:v}]", {{"k", "v}"}}, {}},
      // quotes protect ":" in a category and ",", "]" in a value; the canonical name keeps them
      {R"(a|ST["k:1":"v,2]"])", "a", R"(a|ST["k:1":"v,2]"])", {{"k:1", "v,2]"}}, {}},
      {R"(a|ST[""k"":v])", "a", R"(a|ST[""k"":v])", {{"k", "v"}}, {}},
      // inside quotes \" and \\ escape; any other backslash stays
      {R"(a|ST["k\"q":"v\\w\n"])", "a", R"(a|ST["k\"q":"v\\w\n"])", {{R"(k"q)", R"(v\w\n)"}}, {}},
      {R"(a|ST[k\:v])", "a", R"(a|ST[k\:v])", {{R"(k\)", "v"}}, {}},
      // base64 texts are decoded; the canonical name keeps them as written
      {R"(a|ST[b"Zm9v":b"YmFy"])", "a", R"(a|ST[b"Zm9v":b"YmFy"])", {{"foo", "bar"}}, {}},
      {"a|MT{b\"Zm\r\n9v\":x}", "a", "a|MT{b\"Zm\r\n9v\":x}", {}, {{"foo", "x"}}},
      {R"(a|ST[b"":v])", "a", R"(a|ST[b"":v])", {{"", "v"}}, {}},
      {R"(a|ST[k:b"/w=="])", "a", R"(a|ST[k:b"/w=="])", {{"k", "\xff"}}, {}},  // decoded bytes stay as they are
      {R"(a|ST[k:b"ImZvbyI="])", "a", R"(a|ST[k:b"ImZvbyI="])", {{"k", "foo"}}, {}},  // decodes to "foo" in quotes
      // a NUL ends the token it is in and reading goes on after it
      {"cp\0u|ST[a:b]"s, "cp", "cp|ST[a:b]", {{"a", "b"}}, {}},
      {"a|ST[k\0:v\0]"s, "a", "a|ST[k:v]", {{"k", "v"}}, {}},
      // ... but a NUL met by the marker search ends the parse
      {"a|ST[b:c]\0|MT{d:e}"s, "a", "a|ST[b:c]", {{"b", "c"}}, {}},
      // invalid UTF-8 reads as U+FFFD, one per bad byte
      {"c\xffu|ST[h\xc3:\xe2\x82]", "c" + kBad + "u", "c" + kBad + "u|ST[h" + kBad + ":" + kBad + kBad + "]",
       {{"h" + kBad, kBad + kBad}}, {}},
      {"h\xc3\xa9|ST[\xf0\x9f\x98\x80:1]", "h\xc3\xa9", "h\xc3\xa9|ST[\xf0\x9f\x98\x80:1]", {{"\xf0\x9f\x98\x80", "1"}}, {}},
      // texts longer than the sixteen bytes looked at in one go
      {"a_metric_name_longer_than_a_block|ST[a_category_of_twenty:a_value_of_more_than_16,x:y]|MT{k:v}",
       "a_metric_name_longer_than_a_block",
       "a_metric_name_longer_than_a_block|ST[a_category_of_twenty:a_value_of_more_than_16,x:y]|MT{k:v}",
       {{"a_category_of_twenty", "a_value_of_more_than_16"}, {"x", "y"}},
       {{"k", "v"}}},
      {"a_metric_name_longer_than_a_block_with_a_quote_\"_late", "a_metric_name_longer_than_a_block_with_a_quote_\"_late",
       "a_metric_name_longer_than_a_block_with_a_quote_\"_late", {}, {}},
  };
  // One reader used again and again, as a worker does: nothing of an earlier
  // name may stay, whether it was viewed in its input or parsed into the
  // reader's own texts.
  NameReader reader;
  auto tags = [](const std::vector<TagView>& views) {
    std::vector<Tag> out;
    for (const auto& t : views) out.push_back(t.Owned());
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseMetricName(c.in);
    ASSERT_TRUE(got.has_value()) << got.error()->String();
    EXPECT_EQ(got->Name, c.name);
    EXPECT_EQ(got->CanonicalName, c.canonical);
    EXPECT_EQ(got->StreamTags, c.stream);
    EXPECT_EQ(got->MeasurementTags, c.measurement);

    // Without the canonical name everything else comes out the same.
    auto lean = MetricParser(c.in, /*canonical=*/false).Parse();
    ASSERT_TRUE(lean.has_value());
    EXPECT_EQ(lean->CanonicalName, "");
    EXPECT_EQ(lean->Name, c.name);
    EXPECT_EQ(lean->StreamTags, c.stream);
    EXPECT_EQ(lean->MeasurementTags, c.measurement);

    // The general parse alone, which the plain pass spares the usual names.
    auto general = ParseMetricNameGeneral(c.in);
    ASSERT_TRUE(general.has_value()) << general.error()->String();
    EXPECT_EQ(general->Name, c.name);
    EXPECT_EQ(general->CanonicalName, c.canonical);
    EXPECT_EQ(general->StreamTags, c.stream);
    EXPECT_EQ(general->MeasurementTags, c.measurement);

    ASSERT_EQ(reader.Read(c.in), nullptr);
    EXPECT_EQ(reader.Name().Name, c.name);
    EXPECT_EQ(tags(reader.Name().StreamTags), c.stream);
    EXPECT_EQ(tags(reader.Name().MeasurementTags), c.measurement);
  }
}

TEST(ParseMetricName, ReportsWhatWasReadInstead) {
  struct Case {
    std::string in;
    std::string want;
    bool wraps;  // the decoder's error stays reachable
  } cases[] = {
      {"a|STx", "parse failure, expecting '[' or '{', got: x", false},
      {"a|ST", "parse failure, expecting '[' or '{', got: ", false},
      {"a|ST\xff", "parse failure, expecting '[' or '{', got: " + kBad, false},
      {"a|ST[]", "parse failure, expecting ':' got: ", false},  // "]" was read as the category
      {"a|ST[b]", "parse failure, expecting ':' got: ", false},
      {"a|ST[b:c", "should have ',' or ']', or '}', got: ", false},
      {"a|MT{b:c]", "should have ',' or ']', or '}', got: ", false},
      {"a|ST[b:c]|MT{d:e]", "should have ',' or ']', or '}', got: ", false},  // fails after a good set
      {"a|ST[b:c,]", "parse failure, expecting ':' got: ", false},
      {R"(a|ST[b"Zm9v!":v])", "unable to parse base64 tag category: illegal base64 data at input byte 4", true},
      {R"(a|ST[b"Zm9":v])", "unable to parse base64 tag category: illegal base64 data at input byte 0", true},
      {R"(a|ST[k:b"Z=9v"])", "unable to parse base64 stream tag value: illegal base64 data at input byte 1", true},
      {R"(a|MT{k:b"Zm9v="})", "unable to parse base64 stream tag value: illegal base64 data at input byte 4", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseMetricName(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error()->String(), c.want);
    EXPECT_EQ(got.error()->Unwrap() != nullptr, c.wraps);
    auto general = ParseMetricNameGeneral(c.in);
    ASSERT_FALSE(general.has_value());
    EXPECT_EQ(general.error()->String(), c.want);
  }
}

// The byte classes against the grammar, byte by byte.
TEST(ByteClass, EveryByteHasTheClassesOfTheGrammar) {
  for (int b = 0; b < 256; b++) {
    SCOPED_TRACE(b);
    const bool high = b >= 0x80;  // part of a multi-byte or an invalid sequence
    const std::uint8_t c = kByteClass[static_cast<std::size_t>(b)];
    EXPECT_EQ((c & kLook) != 0, b == 0 || b == '"' || b == '\\' || high);
    EXPECT_EQ((c & kNameLook) != 0, b == 0 || b == '|' || high);
    EXPECT_EQ((c & kPipe) != 0, b == '|');
    EXPECT_EQ((c & kColon) != 0, b == ':');
    EXPECT_EQ((c & kComma) != 0, b == ',');
    EXPECT_EQ((c & kRBracket) != 0, b == ']');
    EXPECT_EQ((c & kRBrace) != 0, b == '}');
  }
}

// Every byte value at every place of a run of 40 bytes (two blocks of the
// plain pass's vector loop and a tail), in the name, a category, a value and
// between sets: ParseMetricName, whose plain pass reads such runs a block at a
// time, gives what the general parse gives.
TEST(ParseMetricName, EveryByteInEveryPlaceParsesAsTheGeneralParse) {
  const std::string run(40, 'a');
  const std::pair<std::string, std::string> around[] = {
      {"", "|ST[k:v]"},
      {"n|ST[", ":v,k:w]"},
      {"n|MT{k:", ",k:w}"},
      {"n|ST[k:v]", "|MT{a:b}"},
  };
  for (const auto& [before, after] : around) {
    for (std::size_t at = 0; at < run.size(); at++) {
      for (int b = 0; b < 256; b++) {
        std::string in = before + run + after;
        in[before.size() + at] = static_cast<char>(b);
        auto got = ParseMetricName(in);
        auto general = ParseMetricNameGeneral(in);
        const std::string where = before + "…" + after + " byte " + std::to_string(b) + " at " + std::to_string(at);
        ASSERT_EQ(got.has_value(), general.has_value()) << where;
        if (!got) {
          ASSERT_EQ(got.error()->String(), general.error()->String()) << where;
          continue;
        }
        ASSERT_EQ(got->Name, general->Name) << where;
        ASSERT_EQ(got->CanonicalName, general->CanonicalName) << where;
        ASSERT_EQ(got->StreamTags, general->StreamTags) << where;
        ASSERT_EQ(got->MeasurementTags, general->MeasurementTags) << where;
      }
    }
  }
}

TEST(ParseMetricName, LongInputsStayLinear) {
  std::string name(1 << 20, 'x');
  std::string in = name;
  for (int i = 0; i < 50000; i++) in += "|ST[k:v]";
  auto got = ParseMetricName(in);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, name);
  EXPECT_EQ(got->StreamTags.size(), 50000u);
  EXPECT_EQ(got->CanonicalName, in);
}

}  // namespace
}  // namespace quorvex::metricname
