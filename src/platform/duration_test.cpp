/*
 * Runs tables of texts and durations through ParseDuration and FormatDuration, and parses each
 * formatted text back to check that both agree.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

namespace quorvex::platform {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Parse) {
  struct Case {
    const char* in;
    // Nothing means the whole text is refused: "3000000h" would be 1.08e19 ns, above the signed
    // limit of about 9.22e18.
    std::optional<Duration> want;
  } cases[] = {
      {"30s", 30s},
      {"100ms", 100ms},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"-1.5s", -1500ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"0", 0ns},
      {"30", 30ns},  // a bare number is nanoseconds
      {"", std::nullopt},
      {"s", std::nullopt},
      {"1x", std::nullopt},
      {"abc", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999999999999h", std::nullopt},
      {"3000000h", std::nullopt},  // past the 64-bit range
  };
  for (const auto& c : cases) {
    // Names the failing case, as all share these lines.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseDuration(c.in), c.want);
  }
}

TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {5s, "5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723500ms, "1h2m3.5s"},
      {-2s, "-2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // The round trip must be exact: 3723500ms becomes 3600 + 120 + 3.5 seconds in text and back.
    EXPECT_EQ(ParseDuration(FormatDuration(c.d)), c.d);
  }
}

}  // namespace
}  // namespace quorvex::platform
