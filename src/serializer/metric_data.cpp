#include "serializer/metric_data.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/json.h"

namespace quorvex::serializer {
namespace {

// Bytes a JSON string can hold as they are: printable ASCII other than '"',
// '\\' and the HTML characters the service escapes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// True when none of the eight bytes of w needs escaping (see kPlain): tested a
// word at a time, since most texts of a record are plain ASCII.
bool plainWord(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  // Non-zero when some byte of x is zero, or (below) less than 0x20.
  auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  std::uint64_t bad = ((w - kOnes * 0x20) & ~w) | w;  // a control byte, or one >= 0x80
  bad &= kHigh;
  bad |= zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | zero(w ^ (kOnes * '<')) | zero(w ^ (kOnes * '>')) |
         zero(w ^ (kOnes * '&'));
  return bad == 0;
}

bool plain(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (!plainWord(w)) return false;
  }
  for (; p != end; ++p) {
    if (!kPlain[static_cast<unsigned char>(*p)]) return false;
  }
  return true;
}

// The longest JSON form of one input byte: \u00xx, or \ufffd for a byte of
// invalid UTF-8.
constexpr std::size_t kEscapedMax = 6;

std::size_t room(std::string_view s) { return 2 + kEscapedMax * s.size(); }

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Most texts of a record need no escaping at all: those are copied in one go,
// anything else goes through the full escaper.
char* putString(char* p, std::string_view s) {
  if (!plain(s)) {
    std::string escaped;
    platform::AppendJsonString(escaped, s);
    return put(p, escaped);
  }
  *p++ = '"';
  p = put(p, s);
  *p++ = '"';
  return p;
}

}  // namespace

double Exportable(double v) {
  if (std::isfinite(v)) return v;
  return std::copysign(std::numeric_limits<double>::max(), v);
}

void MetricData::AppendJson(std::string& out) const {
  using namespace std::string_view_literals;
  // The number first: it is the one part whose length is not bounded by its input.
  std::string number;
  if (Value) {
    platform::AppendJsonNumber(number, Exportable(*Value));
  } else {
    number = "null";
  }
  // Room for the worst case, written through a pointer in one pass: no check of
  // the capacity per piece.
  std::size_t bound = 96 + room(CheckUUID) + room(MetricName) + room(Timestamp) + number.size();
  for (const auto& t : StreamTags) bound += 3 + room(t.Category) + room(t.Value);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + bound, [&](char* buf, std::size_t) {
    char* p = put(buf + at, R"({"account_id":)"sv);
    p = std::to_chars(p, p + 12, AccountID).ptr;
    p = put(p, R"(,"check_uuid":)"sv);
    p = putString(p, CheckUUID);
    p = put(p, R"(,"metric":)"sv);
    p = putString(p, MetricName);
    if (!StreamTags.empty()) {
      p = put(p, R"(,"stream_tags":[)"sv);
      for (std::size_t i = 0; i < StreamTags.size(); i++) {
        if (i > 0) *p++ = ',';
        *p++ = '[';
        p = putString(p, StreamTags[i].Category);
        *p++ = ',';
        p = putString(p, StreamTags[i].Value);
        *p++ = ']';
      }
      *p++ = ']';
    }
    p = put(p, R"(,"timestamp":)"sv);
    p = putString(p, Timestamp);
    p = put(p, R"(,"value":)"sv);
    p = put(p, number);
    *p++ = '}';
    return static_cast<std::size_t>(p - buf);
  });
}

std::string MetricData::String() const {
  std::string out;
  AppendJson(out);
  return out;
}

}  // namespace quorvex::serializer
