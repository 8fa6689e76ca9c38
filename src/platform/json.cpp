#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvex::platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
std::size_t validUtf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (c1 < lo || c1 > hi || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    std::size_t n = validUtf8Len(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out.push_back('"');
}

namespace {

// Values with at most three decimals below a billion (counters, gauges, most
// metrics) are written as an integer with a decimal point put in, which costs a
// fraction of the general shortest-form search. Below 1e9 neighbouring doubles
// lie less than 1e-7 apart, so no two texts with at most three decimals read
// back to the same double: when m / 10^d reads back to v, that text (without
// trailing zeros) is the shortest one, the one the general path would find.
// Returns the length written to buf, 0 when v is not such a value.
std::size_t formatShortDecimal(char* buf, double v) {
  static constexpr double kScale[] = {1, 10, 100, 1000};
  const double a = std::fabs(v);
  if (!(a < 1e9) || v == 0) return 0;  // zero keeps its sign through the general path
  for (int d = 0; d < 4; d++) {
    const double m = a * kScale[d];
    auto digits = static_cast<std::uint64_t>(m);
    if (static_cast<double>(digits) != m || m / kScale[d] != a) continue;
    // A product rounded off an integer at fewer decimals may land on one here.
    while (d > 0 && digits % 10 == 0) {
      digits /= 10;
      d--;
    }
    char text[24];
    char* end = std::to_chars(text, text + sizeof text, digits).ptr;
    const auto n = static_cast<std::size_t>(end - text);
    char* p = buf;
    if (v < 0) *p++ = '-';
    const auto decimals = static_cast<std::size_t>(d);
    if (decimals == 0) {
      p = std::copy(text, end, p);
    } else if (n > decimals) {
      p = std::copy(text, end - decimals, p);
      *p++ = '.';
      p = std::copy(end - decimals, end, p);
    } else {
      *p++ = '0';
      *p++ = '.';
      p = std::fill_n(p, decimals - n, '0');
      p = std::copy(text, end, p);
    }
    return static_cast<std::size_t>(p - buf);
  }
  return 0;
}

}  // namespace

std::size_t FormatJsonNumber(char* buf, double v) {
  if (std::size_t n = formatShortDecimal(buf, v)) return n;
  return FormatJsonNumberGeneral(buf, v);
}

std::size_t FormatJsonNumberGeneral(char* buf, double v) {
  if (v == 0) {  // what the fixed form gives, sign included
    if (std::signbit(v)) *buf++ = '-';
    *buf = '0';
    return std::signbit(v) ? 2 : 1;
  }
  char text[64];
  const double a = std::fabs(v);
  const bool exp = a < 1e-6 || a >= 1e21;
  const std::to_chars_result r =
      std::to_chars(text, text + sizeof text, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(text, static_cast<std::size_t>(r.ptr - text));
  char* p = buf;
  if (exp) {
    // Shortest scientific form pads the exponent to two digits (1e-07): drop that zero.
    const auto e = t.find('e');
    p = std::copy_n(t.data(), e + 2, p);  // mantissa, 'e', sign
    std::string_view digits = t.substr(e + 2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    p = std::copy(digits.begin(), digits.end(), p);
  } else {
    // Fixed form below 1e21 has at most 21 digits before the point, and the
    // shortest form at most 17 significant ones after 1e-6: within the buffer.
    p = std::copy(t.begin(), t.end(), p);
  }
  return static_cast<std::size_t>(p - buf);
}

bool AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[kJsonNumberMax];
  out.append(buf, FormatJsonNumber(buf, v));
  return true;
}

void AppendJsonInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendJsonUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key, escape_html_);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  Separate();
  AppendJsonString(out_, s, escape_html_);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t v) {
  Separate();
  AppendJsonInt(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t v) {
  Separate();
  AppendJsonUint(out_, v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  out_.append(json);
  return *this;
}

bool JsonWriter::Number(double v) {
  if (!std::isfinite(v)) return false;
  Separate();
  AppendJsonNumber(out_, v);
  return true;
}

}  // namespace quorvex::platform
