#include "platform/text.h"

#include <gtest/gtest.h>

namespace quorvex::platform {
namespace {

TEST(Excerpt, CutsLongTextAndNamesItsLength) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      // "é" is two bytes: a cut inside it backs off to the character's start
      {"abc\xc3\xa9z", 4, "abc... (6 bytes)"},
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9... (5 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Excerpt(c.text, c.max), c.want);
  }
  EXPECT_EQ(Excerpt(std::string(5000, 'a')), std::string(kExcerptBytes, 'a') + "... (5000 bytes)");
}

}  // namespace
}  // namespace quorvex::platform
