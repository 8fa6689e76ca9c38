// Duration text: parse and format in the notation of the service's settings and logs.
// Parse accepts a sequence of decimal numbers, each with an optional fraction and a
// unit ("ns", "us", "µs", "ms", "s", "m", "h"), with an optional leading sign, such
// as "300ms", "-1.5h" or "2h45m"; a bare number without any unit is nanoseconds.
// Format writes the shortest such text: "1h2m3.5s", "1.5ms", "150µs", "0s".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex::platform {

using Duration = std::chrono::nanoseconds;

// Nothing when the text is not a duration or overflows.
std::optional<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace quorvex::platform
