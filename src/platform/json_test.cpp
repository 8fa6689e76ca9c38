#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvex::platform {
namespace {

std::string str(std::string_view s, bool html = true) {
  std::string out;
  AppendJsonString(out, s, html);
  return out;
}

std::string num(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonNumber(out, v));
  return out;
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("\x01\x08\x0c\x1f", 4), R"("\u0001\u0008\u000c\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},          // truncated sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(str(c.in), c.want);
  }
  EXPECT_EQ(str("<&>", false), R"("<&>")");
}

TEST(Json, Numbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-1.5, "-1.5"},
      {0.3, "0.3"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-2.5e-10, "-2.5e-10"},
      // Values with a few decimals take a shorter road to the same texts.
      {-0.0, "-0"},
      {0.001, "0.001"},
      {-0.05, "-0.05"},
      {0.0005, "0.0005"},
      {1.1, "1.1"},
      {2.675, "2.675"},
      {1234.25, "1234.25"},
      {999999999.999, "999999999.999"},
      {1e9, "1000000000"},
      {123456789.1234, "123456789.1234"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(num(c.v), c.want);
    // The general search alone writes every one of them the same.
    char buf[kJsonNumberMax];
    EXPECT_EQ(std::string(buf, FormatJsonNumberGeneral(buf, c.v)), c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonNumber(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendJsonNumber(out, std::nan("")));
  EXPECT_EQ(out, "");
}

TEST(Json, WriterNesting) {
  JsonWriter w;
  w.BeginObject().Key("a").Int(1).Key("b").BeginArray().String("x").Null().Bool(true).EndArray();
  w.Key("c").BeginObject().EndObject().Key("d").Raw("{\"r\":1}");
  w.Key("e");
  EXPECT_TRUE(w.Number(0.5));
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":["x",null,true],"c":{},"d":{"r":1},"e":0.5})");
}

}  // namespace
}  // namespace quorvex::platform
