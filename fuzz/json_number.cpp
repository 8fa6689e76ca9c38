// The JSON number writer's short road (values with at most three decimals
// below 1e9) against the general shortest-form search, byte for byte: on the
// input's bits read as doubles, and on the short-decimal shapes built from the
// input (an integer of up to twelve digits with zero to three decimals put in,
// and its neighbouring doubles).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/json.h"

namespace {

void check(double v) {
  if (!std::isfinite(v)) return;
  char fast[quorvex::platform::kJsonNumberMax];
  char general[quorvex::platform::kJsonNumberMax];
  const std::size_t n = quorvex::platform::FormatJsonNumber(fast, v);
  const std::size_t g = quorvex::platform::FormatJsonNumberGeneral(general, v);
  if (n != g || n > sizeof fast || std::string_view(fast, n) != std::string_view(general, g)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr double kScale[] = {1, 10, 100, 1000};
  for (std::size_t at = 0; at + 8 <= size; at += 8) {
    std::uint64_t bits;
    std::memcpy(&bits, data + at, sizeof bits);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    check(v);
    // The same bits as a short decimal: digits below 1e12, decimals from the low bits.
    const double m = static_cast<double>((bits >> 2) % 1'000'000'000'000);
    const double d = (bits & 1 ? -m : m) / kScale[(bits >> 1) % 4];
    check(d);
    check(std::nextafter(d, 0.0));
    check(std::nextafter(d, d < 0 ? -1e300 : 1e300));
    check(d * 1e-3);
  }
  return 0;
}
