// The value reader's short road (plain decimals of at most fifteen digits) against
// the general reader: the same value, to the bit, or the same error, for any
// text. And a number as the JSON writer puts it reads back to the same double.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/json.h"
#include "serializer/record_fields.h"

namespace {

bool same(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::bit_cast<std::uint64_t>(*a) == std::bit_cast<std::uint64_t>(*b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quorvex::serializer::ReadValue;
  using quorvex::serializer::ReadValueGeneral;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fast = ReadValue(text);
  const auto general = ReadValueGeneral(text);
  if (fast.has_value() != general.has_value()) std::abort();
  if (!fast && fast.error()->String() != general.error()->String()) std::abort();
  if (fast && !same(*fast, *general)) std::abort();

  if (size >= 8) {
    double v;
    std::memcpy(&v, data, sizeof v);
    if (std::isfinite(v)) {
      char buf[quorvex::platform::kJsonNumberMax];
      const std::string_view written(buf, quorvex::platform::FormatJsonNumber(buf, v));
      const auto back = ReadValue(written);
      if (!back || !same(*back, v)) std::abort();
    }
  }
  return 0;
}
