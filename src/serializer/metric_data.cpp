#include "serializer/metric_data.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/json.h"

namespace quorvex::serializer {
namespace {

// Bytes a JSON string can hold as they are: printable ASCII other than '"',
// '\\' and the HTML characters the service escapes. Sixteen bytes are checked
// at a time (SSE2 on x86-64, NEON on arm64; GCC and Clang vector extensions):
// most texts of a record are plain ASCII.
using Block = unsigned char __attribute__((vector_size(16)));
using SignedBlock = signed char __attribute__((vector_size(16)));

// Non-zero at the bytes of x that are not plain.
Block escaped(Block x) {
  // Read as signed, control bytes and bytes >= 0x80 are both below ' ': one
  // compare. Setting one bit makes '"' read as '&' and '<' as '>': two more
  // cover four of the five characters escaped.
  const auto bad = (std::bit_cast<SignedBlock>(x) < ' ') | ((x | 4) == '&') | ((x | 2) == '>') | (x == '\\');
  return std::bit_cast<Block>(bad);
}

bool none(Block bad) {
  std::uint64_t half[2];
  std::memcpy(half, &bad, sizeof half);
  return (half[0] | half[1]) == 0;
}

// The first and the last sizeof(Word) bytes of in[0, n) (n from one to two
// words, so the two may overlap), repeated to fill a block.
template <class Word>
Block ends(const char* in, std::size_t n) {
  Word w[sizeof(Block) / sizeof(Word)];
  std::memcpy(&w[0], in, sizeof(Word));
  std::memcpy(&w[1], in + n - sizeof(Word), sizeof(Word));
  for (std::size_t i = 2; i < std::size(w); i++) w[i] = w[i % 2];
  return std::bit_cast<Block>(w);
}

// The escaped bytes of s, folded into one block: every length is checked in
// whole blocks, the short ones as the two overlapping ends of a word.
Block escapedIn(std::string_view s) {
  const char* in = s.data();
  const std::size_t n = s.size();
  if (n >= sizeof(Block)) {
    auto at = [in](std::size_t i) {
      Block x;
      std::memcpy(&x, in + i, sizeof x);
      return escaped(x);
    };
    Block bad = at(n - sizeof(Block));  // the last block overlaps the one before
    for (std::size_t i = 0; i + sizeof(Block) < n; i += sizeof(Block)) bad |= at(i);
    return bad;
  }
  if (n >= 8) return escaped(ends<std::uint64_t>(in, n));
  if (n >= 4) return escaped(ends<std::uint32_t>(in, n));
  Block x = {};
  x += 'a';  // plain filler
  for (std::size_t i = 0; i < n; i++) x[i] = static_cast<unsigned char>(in[i]);
  return escaped(x);
}

// The longest JSON form of one input byte: \u00xx, or \ufffd for a byte of
// invalid UTF-8.
constexpr std::size_t kEscapedMax = 6;

std::size_t room(std::string_view s) { return 2 + kEscapedMax * s.size(); }

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The first and the last sizeof(Word) bytes of n (at least that many, at most
// twice): the two may overlap.
template <class Word>
void copyEnds(char* out, const char* in, std::size_t n) {
  Word a, b;
  std::memcpy(&a, in, sizeof a);
  std::memcpy(&b, in + n - sizeof b, sizeof b);
  std::memcpy(out, &a, sizeof a);
  std::memcpy(out + n - sizeof b, &b, sizeof b);
}

// n bytes from in to out in a few moves of whole words, overlapping where n is
// not a multiple: texts are short, and a call of memcpy costs more than they.
void copyShort(char* out, const char* in, std::size_t n) {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(out + i, in + i, 16);
    std::memcpy(out + n - 16, in + n - 16, 16);
  } else if (n >= 8) {
    copyEnds<std::uint64_t>(out, in, n);
  } else if (n >= 4) {
    copyEnds<std::uint32_t>(out, in, n);
  } else if (n >= 2) {
    copyEnds<std::uint16_t>(out, in, n);
  } else if (n == 1) {
    *out = *in;
  }
}

// A text known to need no escaping.
char* putPlain(char* p, std::string_view s) {
  *p++ = '"';
  copyShort(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  return p;
}

// Most texts of a record need no escaping at all: those are copied as they
// are, anything else goes through the full escaper.
char* putString(char* p, std::string_view s) {
  if (none(escapedIn(s))) return putPlain(p, s);
  std::string escaped;
  platform::AppendJsonString(escaped, s);
  return put(p, escaped);
}

}  // namespace

double Exportable(double v) {
  if (std::isfinite(v)) return v;
  return std::copysign(std::numeric_limits<double>::max(), v);
}

bool PlainJsonText(std::initializer_list<std::string_view> texts) {
  Block bad = {};
  for (std::string_view s : texts) bad |= escapedIn(s);
  return none(bad);
}

bool PlainJsonText(std::string_view s) { return none(escapedIn(s)); }

void AppendExportJson(std::string& out, const ExportFields& f) {
  using namespace std::string_view_literals;
  auto text = [plain = f.Plain](char* p, std::string_view s) { return plain ? putPlain(p, s) : putString(p, s); };
  // Room for the worst case, written through a pointer in one pass: no check of
  // the capacity per piece.
  std::size_t bound = 96 + room(f.CheckUUID) + room(f.MetricName) + room(f.Timestamp) + platform::kJsonNumberMax;
  for (const auto& t : f.StreamTags) bound += 3 + room(t.Category) + room(t.Value);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + bound, [&](char* buf, std::size_t) {
    char* p = put(buf + at, R"({"account_id":)"sv);
    p = std::to_chars(p, p + 12, f.AccountID).ptr;
    p = put(p, R"(,"check_uuid":)"sv);
    p = text(p, f.CheckUUID);
    p = put(p, R"(,"metric":)"sv);
    p = text(p, f.MetricName);
    if (!f.StreamTags.empty()) {
      p = put(p, R"(,"stream_tags":[)"sv);
      for (std::size_t i = 0; i < f.StreamTags.size(); i++) {
        if (i > 0) *p++ = ',';
        *p++ = '[';
        p = text(p, f.StreamTags[i].Category);
        *p++ = ',';
        p = text(p, f.StreamTags[i].Value);
        *p++ = ']';
      }
      *p++ = ']';
    }
    p = put(p, R"(,"timestamp":)"sv);
    p = text(p, f.Timestamp);
    p = put(p, R"(,"value":)"sv);
    p = f.Value ? p + platform::FormatJsonNumber(p, Exportable(*f.Value)) : put(p, "null"sv);
    *p++ = '}';
    return static_cast<std::size_t>(p - buf);
  });
}

void MetricData::AppendJson(std::string& out) const {
  const std::vector<metricname::TagView> tags(StreamTags.begin(), StreamTags.end());
  AppendExportJson(out, {AccountID, CheckUUID, MetricName, tags, Timestamp, Value});
}

std::string MetricData::String() const {
  std::string out;
  AppendJson(out);
  return out;
}

}  // namespace quorvex::serializer
