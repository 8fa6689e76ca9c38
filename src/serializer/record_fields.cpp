#include "serializer/record_fields.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "config/config.h"
#include "platform/text.h"

namespace quorvex::serializer {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();

// For a decimal text the double reader found out of range: true when its
// magnitude is too large, false when it is too small (it then reads as zero).
// s is [-]digits[.digits][e[sign]digits], already validated by the reader.
bool tooLarge(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  std::size_t e = s.find('e');
  std::int64_t exp = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    bool neg = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    for (char c : digits) {
      if (exp < 1'000'000'000) exp = exp * 10 + (c - '0');  // saturates far beyond any double
    }
    if (neg) exp = -exp;
    s = s.substr(0, e);
  }
  std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // The power of ten of the leading non-zero digit.
  std::int64_t lead;
  if (std::size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    lead = static_cast<std::int64_t>(whole.size() - nz) - 1;
  } else if (std::size_t fz = frac.find_first_not_of('0'); fz != std::string_view::npos) {
    lead = -static_cast<std::int64_t>(fz) - 1;
  } else {
    return false;
  }
  return lead + exp >= 0;
}

[[nodiscard]] error syntaxError(std::string_view text) {
  return NewError(fmt::format("parsing \"{}\": invalid syntax", platform::Excerpt(text)));
}

// The usual values ("0", "-12", "0.25"): at most 15 digits, a point between
// digits at most. The digits are exact in a double, and so is the power of ten
// that places the point, so one division rounds the way the full reader does.
// Nothing for any other text.
std::optional<double> readShortDecimal(std::string_view t) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = t.data();
  const char* const end = p + t.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  int count = 0, fraction = -1;  // digits after the point; -1 without one
  const char* const first = p;
  for (; p != end; ++p) {
    if (*p >= '0' && *p <= '9') {
      digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
      ++count;
      if (fraction >= 0) ++fraction;
    } else if (*p == '.' && fraction < 0 && p != first && p + 1 != end) {
      fraction = 0;
    } else {
      return std::nullopt;
    }
  }
  if (count == 0 || count > 15) return std::nullopt;
  double v = static_cast<double>(digits);
  if (fraction > 0) v /= kPow10[fraction];
  return negative ? -v : v;
}

// A decimal floating-point number: optional sign, digits with an optional
// fraction, an optional exponent; also the "inf" and "infinity" spellings. Not
// "nan" forms: the caller maps "nan" itself, and the library would take "nan(...)".
[[nodiscard]] std::expected<double, error> readFloat(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return std::unexpected(syntaxError(text));
  }
  std::string_view body = t;
  if (!body.empty() && body[0] == '-') body.remove_prefix(1);
  if (body.empty() || body[0] == 'n') return std::unexpected(syntaxError(text));
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ptr != t.data() + t.size() || ec == std::errc::invalid_argument) return std::unexpected(syntaxError(text));
  if (ec == std::errc::result_out_of_range) {
    if (tooLarge(t)) {
      return std::unexpected(NewError(fmt::format("parsing \"{}\": value out of range", platform::Excerpt(text))));
    }
    v = t[0] == '-' ? -0.0 : 0.0;
  }
  return v;
}

// Digits, points and signs only: nothing to lower and none of the words.
bool numeral(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+')) return false;
  }
  return !s.empty();
}

}  // namespace

std::string WithRecord(std::string_view what, std::string_view record) {
  std::string msg(what);
  platform::AppendExcerpt(msg, record);
  return msg;
}

std::size_t SplitN(std::string_view s, char sep, std::span<std::string_view> out) {
  const char* const base = s.data();
  const std::size_t len = s.size();
  const std::size_t cuts = out.size() - 1;  // separators that end a field
  std::size_t n = 0, start = 0;
  // Every separator at the bit positions of mask, block at offset `at`.
  auto take = [&](std::uint32_t mask, std::size_t at) {
    for (; mask != 0 && n < cuts; mask &= mask - 1) {
      const std::size_t i = at + static_cast<std::size_t>(std::countr_zero(mask));
      out[n++] = std::string_view(base + start, i - start);
      start = i + 1;
    }
  };
#if defined(__SSE2__)
  // One pass over the record sixteen bytes at a time; the last block overlaps
  // the one before, its bytes already seen masked off.
  if (len >= 16) {
    const __m128i pattern = _mm_set1_epi8(sep);
    auto hits = [&](std::size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, pattern)));
    };
    std::size_t at = 0;
    for (; at + 16 <= len && n < cuts; at += 16) take(hits(at), at);
    if (at < len && n < cuts) take(hits(len - 16) >> (at - (len - 16)) << (at - (len - 16)), len - 16);
    out[n++] = std::string_view(base + start, len - start);
    return n;
  }
#endif
  return SplitNGeneral(s, sep, out);
}

std::size_t SplitNGeneral(std::string_view s, char sep, std::span<std::string_view> out) {
  const std::size_t cuts = out.size() - 1;
  std::size_t n = 0, start = 0;
  for (std::size_t i = 0; i < s.size() && n < cuts; ++i) {
    if (s[i] == sep) {
      out[n++] = s.substr(start, i - start);
      start = i + 1;
    }
  }
  out[n++] = s.substr(start);
  return n;
}

namespace {

// fast: the shortcuts of the usual fields (the block read of the segments, the
// short account id without the number reader).
template <bool fast>
std::expected<CheckID, CheckIDFault> readCheckID(std::string_view field) {
  std::string_view parts[4];
  if (SplitN(field, '`', parts) < 4) return std::unexpected(CheckIDFault::UUID);
  // "x_<account>_y::...": the account id lies between the first two underscores
  // before the first "::".
  const std::string_view segments = parts[2];
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t cut = npos, first = npos, second = npos;
#if defined(__SSE2__)
  // The usual segments are short: one block of the field (the UUID follows
  // them) shows every underscore and colon at once.
  if (fast && static_cast<std::size_t>(field.data() + field.size() - segments.data()) >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(segments.data()));
    const auto mask = [&](char c) {
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))));
    };
    const std::uint32_t inside = segments.size() >= 16 ? 0xFFFF : (1u << segments.size()) - 1;
    const std::uint32_t colons = mask(':');
    // A colon followed by a colon, both inside the segments.
    if (const std::uint32_t pairs = colons & (colons >> 1) & (inside >> 1)) {
      cut = static_cast<std::size_t>(std::countr_zero(pairs));
      std::uint32_t under = mask('_') & ((1u << cut) - 1);
      if (under != 0) {
        first = static_cast<std::size_t>(std::countr_zero(under));
        under &= under - 1;
        if (under != 0) second = static_cast<std::size_t>(std::countr_zero(under));
      }
    }
  }
#endif
  if (cut == npos) {  // longer segments, or none of the usual form: one loop finds all three
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const char c = segments[i];
      if (c == ':' && i + 1 < segments.size() && segments[i + 1] == ':') {
        cut = i;
        break;
      }
      if (c == '_' && second == npos) (first == npos ? first : second) = i;
    }
  }
  if (cut == npos) return std::unexpected(CheckIDFault::Segments);
  if (second == npos) return std::unexpected(CheckIDFault::AccountIDPieces);

  std::string_view digits = segments.substr(first + 1, second - first - 1);
  // Up to 18 plain digits cannot overflow; signs and longer texts take the full reader.
  std::uint64_t value = 0;
  bool short_digits = fast && !digits.empty() && digits.size() <= 18;
  for (std::size_t i = 0; short_digits && i < digits.size(); i++) {
    const unsigned d = static_cast<unsigned char>(digits[i]) - unsigned{'0'};
    short_digits = d <= 9;
    value = value * 10 + d;
  }
  if (short_digits) return CheckID{static_cast<std::int32_t>(static_cast<std::uint32_t>(value)), parts[3]};

  if (!digits.empty() && digits[0] == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits[0] == '-') return std::unexpected(CheckIDFault::AccountID);
  }
  std::int64_t account = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), account);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return std::unexpected(CheckIDFault::AccountID);
  }
  return CheckID{static_cast<std::int32_t>(static_cast<std::uint32_t>(account)), parts[3]};
}

}  // namespace

std::expected<CheckID, CheckIDFault> ReadCheckID(std::string_view field) { return readCheckID<true>(field); }

std::expected<CheckID, CheckIDFault> ReadCheckIDGeneral(std::string_view field) { return readCheckID<false>(field); }

std::string CheckIDMessage(CheckIDFault fault, std::string_view kind, std::string_view record) {
  std::string_view what;
  switch (fault) {
    case CheckIDFault::UUID: what = "UUID"; break;
    case CheckIDFault::Segments: what = "UUID segments"; break;
    case CheckIDFault::AccountIDPieces: what = "UUID account id"; break;
    case CheckIDFault::AccountID: what = "account id"; break;
  }
  return fmt::format("invalid metric data {} record {}: {}", kind, what, platform::Excerpt(record));
}

std::expected<std::optional<double>, error> ReadValue(std::string_view text) {
  if (auto v = readShortDecimal(text)) return *v;  // most values, read as they stand
  return ReadValueGeneral(text);
}

std::expected<std::optional<double>, error> ReadValueGeneral(std::string_view text) {
  const std::string_view trimmed = platform::TrimSpace(text);
  if (numeral(trimmed)) {
    auto d = readFloat(trimmed);
    if (!d) return std::unexpected(d.error());
    return *d;  // finite: the reader takes no infinity without letters
  }
  const std::string v = platform::ToLowerASCII(trimmed);
  if (v == "inf" || v == "+inf" || v == "nan") return kMax;
  if (v == "-inf" || v == "-nan") return -kMax;
  if (v == "null" || v == "[[null]]") return std::nullopt;
  auto d = readFloat(v);
  if (!d) return std::unexpected(d.error());
  // The reader also takes "infinity"; JSON cannot carry it, so it reads like "inf".
  return Exportable(*d);
}

std::string_view ConfiguredTopic::read() {
  read_ = config::KafkaTopic();
  topic_ = read_;
  known_ = true;
  return topic_;
}

std::string_view ChooseTopic(std::span<const metricname::TagView> measurement, ConfiguredTopic& topic) {
  for (const auto& tag : measurement) {
    if (tag.Category == "__kestrava") return tag.Value == "dev" ? std::string_view("kestrava_dev") : tag.Value;
  }
  return topic.Get();
}

error MetricDataSink::Begin(ConfiguredTopic& topic, const CheckID& id, std::string_view name,
                            std::string_view timestamp) {
  if (error err = name_.Read(name)) return err;
  const metricname::MetricNameView& parsed = name_.Name();

  MetricData& r = out_.emplace_back();
  r.Topic = ChooseTopic(parsed.MeasurementTags, topic);
  r.Key.reserve(id.CheckUUID.size() + 1 + name.size());
  r.Key.append(id.CheckUUID).append("`").append(name);
  r.AccountID = id.AccountID;
  r.CheckUUID = id.CheckUUID;
  r.MetricName = parsed.Name;
  r.StreamTags.reserve(parsed.StreamTags.size());
  for (const auto& t : parsed.StreamTags) r.StreamTags.push_back(t.Owned());
  r.Timestamp = timestamp;
  return nullptr;
}

}  // namespace quorvex::serializer
