/*
 * Turns setting text into numbers, booleans and durations. Both integer conversions share one
 * parser that returns a sign and a 64-bit magnitude, and each then applies its own range, so the
 * parser accepts values that a caller still turns into 0. No call leaves state behind for the
 * next.
 */
#include "config/convert.h"

#include <array>
#include <limits>
#include <optional>

namespace quorvex::config {
namespace {

struct Parsed {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Higher than either base limit used here, so the digit check in parseInteger rejects it.
  return 99;
}

// Sign and magnitude of an integer text, or nothing when it is junk or does not
// fit 64 bits. Done by hand because std::from_chars knows no base prefixes.
std::optional<Parsed> parseInteger(std::string_view s) {
  Parsed p;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    p.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    // A lone 0 does not get here and reads as decimal; 010 gives 8 and 08 is junk.
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    auto d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return std::nullopt;
    // Checked before multiplying, since unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 followed by 5 fits, followed by 6 does not.
    if (p.magnitude > (kMax - d) / base) return std::nullopt;
    p.magnitude = p.magnitude * base + d;
  }
  return p;
}

}  // namespace

std::int64_t ToInt64(std::string_view text) {
  auto p = parseInteger(text);
  if (!p) return 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!p->negative) return p->magnitude <= kMax ? static_cast<std::int64_t>(p->magnitude) : 0;
  if (p->magnitude <= kMax) return -static_cast<std::int64_t>(p->magnitude);
  // The magnitude 2^63 has no positive int64 to negate, so the minimum is returned directly.
  return p->magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : 0;
}

std::uint64_t ToUint64(std::string_view text) {
  auto p = parseInteger(text);
  if (!p || p->negative) return 0;
  return p->magnitude;
}

bool ToBool(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  return false;
}

platform::Duration ToDuration(std::string_view text) {
  return platform::ParseDuration(text).value_or(platform::Duration(0));
}

}  // namespace quorvex::config
