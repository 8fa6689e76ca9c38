// Conversions of stored text to the accessors' types. Each is total: text that
// does not convert gives the type's zero value, as callers apply their own
// fallbacks. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/duration.h"

namespace quorvex::config {

// Optional sign, then "0x"/"0X" hexadecimal, a leading "0" octal, or decimal.
std::int64_t ToInt64(std::string_view text);
// As ToInt64, but negative values give 0 and the whole unsigned range is accepted.
std::uint64_t ToUint64(std::string_view text);
// Exactly 1 t T TRUE true True (true); anything else, recognised or not, is false.
bool ToBool(std::string_view text);
platform::Duration ToDuration(std::string_view text);

}  // namespace quorvex::config
