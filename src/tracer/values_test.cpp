/*
 * Checks the text forms against a table and verifies that owned copies survive a change to the
 * memory they were made from.
 */
#include "tracer/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvex::tracer {
namespace {

using opentracing::Dictionary;
using opentracing::Value;
using opentracing::Values;

TEST(Values, DefaultTextForm) {
  // The floating-point rows straddle both notation limits: 0.0001 and 123456 stay fixed, 0.00001
  // and 1e6 switch to an exponent. The dictionary lists b before a to show that keys are sorted.
  const std::pair<Value, std::string> cases[] = {
      {Value("text"), "text"},
      {Value(true), "true"},
      {Value(-200), "-200"},
      {Value(std::uint16_t{200}), "200"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.5), "1.5"},
      {Value(100.0), "100"},
      {Value(0.0001), "0.0001"},
      {Value(0.00001), "1e-05"},
      {Value(123456.0), "123456"},
      {Value(1e6), "1e+06"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(std::nan("")), "NaN"},
      {Value(-HUGE_VAL), "-Inf"},
      {Value(nullptr), "<nil>"},
      {Value(Values{1, "a", Values{}}), "[1 a []]"},
      {Value(Dictionary{{"b", 2}, {"a", Value(nullptr)}}), "map[a:<nil> b:2]"},
  };
  for (const auto& [v, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(FormatValue(v), text);
  }
  EXPECT_EQ(FormatFixed(1.5), "1.500000");
  EXPECT_EQ(FormatFixed(HUGE_VAL), "+Inf");
}

TEST(Values, OwnedCopiesHoldTheirText) {
  std::string buf = "abc";
  // Borrows buf twice, as a string_view in the list and as a C string one level deeper in the
  // dictionary.
  Value nested(Values{opentracing::string_view(buf), Dictionary{{"k", buf.c_str()}}});
  Value owned = OwnValue(nested);
  // Changes the characters behind both borrowed values; a copy that still pointed at buf would no
  // longer compare equal to abc.
  buf = "XYZ";
  EXPECT_EQ(owned, Value(Values{std::string("abc"), Dictionary{{"k", std::string("abc")}}}));
  EXPECT_EQ(OwnValue(Value(static_cast<const char*>(nullptr))), Value(nullptr));

  EXPECT_EQ(ValueText(Value("t")), "t");
  EXPECT_EQ(ValueText(Value(opentracing::string_view("v"))), "v");
  EXPECT_EQ(ValueText(Value(1)), std::nullopt);
}

}  // namespace
}  // namespace quorvex::tracer
