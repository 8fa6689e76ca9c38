/*
 * Converts between durations and text such as 1h30m0s. Parsing looks for a unit letter, appends ns
 * when there is none, and then adds up number and unit pairs in unsigned nanoseconds, giving an
 * empty result for malformed or too large input. Formatting fills a buffer from its end, splitting
 * off fraction, seconds, minutes and hours by division.
 */
#include "platform/duration.h"

#include <cstdint>
#include <limits>

namespace quorvex::platform {
namespace {

// Bounds the magnitude for both signs, so negating the parsed total cannot overflow.
constexpr std::uint64_t kMaxNs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool isUnitChar(char c) { return c == 'n' || c == 's' || c == 'u' || c == 'm' || c == 'h' || c == '\xC2'; }

// The duration grammar proper: every number carries a unit.
std::optional<Duration> parseWithUnits(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // Integer part.
    std::uint64_t whole = 0;
    bool pre = false;
    bool overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Tests whole * 10 + digit against the limit before computing it, since the unsigned result
      // could wrap and look small.
      if (whole > (kMaxNs - (s[0] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[0] - '0');
      s.remove_prefix(1);
      pre = true;
    }
    if (overflow) return std::nullopt;
    // Fraction: keep at most what fits, scale separately.
    std::uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool fracOverflow = false;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        if (!fracOverflow) {
          // Digits past the limit are read but dropped, and scale stops growing with them, so frac
          // / scale stays the value of the kept digits.
          if (frac > (kMaxNs - (s[0] - '0')) / 10) {
            fracOverflow = true;
          } else {
            frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
            scale *= 10;
          }
        }
        s.remove_prefix(1);
        post = true;
      }
    }
    if (!pre && !post) return std::nullopt;
    // Unit.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs to the next digit or point, so 1h30m splits into h and m, while a space after
    // the h would become part of the unit and be refused.
    if (u == 0) return std::nullopt;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else return std::nullopt;
    if (whole > kMaxNs / mult) return std::nullopt;
    std::uint64_t v = whole * mult;
    if (frac > 0) {
      // For 1.5h, frac is 5 and scale 10, so this adds 5 * 360000000000 ns, half an hour.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kMaxNs) return std::nullopt;
    }
    total += v;
    // Both summands are at most kMaxNs, so their sum fits 64 unsigned bits and this check sees the
    // true value.
    if (total > kMaxNs) return std::nullopt;
  }
  auto n = static_cast<std::int64_t>(total);
  return Duration(neg ? -n : n);
}

}  // namespace

std::optional<Duration> ParseDuration(std::string_view text) {
  bool hasUnit = false;
  for (char c : text) hasUnit = hasUnit || isUnitChar(c);
  if (hasUnit) return parseWithUnits(text);
  // A bare number counts in nanoseconds.
  std::string withUnit(text);
  withUnit += "ns";
  return parseWithUnits(withUnit);
}

std::string FormatDuration(Duration d) {
  // Built right to left, as the natural reading order falls out of repeated division.
  char buf[40];
  std::size_t w = sizeof buf;
  std::int64_t sn = d.count();
  // Negating the smallest int64 directly would overflow, so one is added before the negation and
  // again after it.
  std::uint64_t u = sn < 0 ? static_cast<std::uint64_t>(-(sn + 1)) + 1 : static_cast<std::uint64_t>(sn);
  bool neg = sn < 0;

  // Writes the fraction of v / 10^prec, omitting trailing zeros; returns v / 10^prec.
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      unsigned digit = static_cast<unsigned>(v % 10);
      // Stays set from the first nonzero digit on the right: 1500 with prec 3 skips two zeros,
      // writes 5 and the point, and returns 1 for 1.5µs.
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    // 5400 s writes 0 seconds, then 30 minutes, then 1 hour, which reads 1h30m0s; lower units are
    // kept even when zero.
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace quorvex::platform
