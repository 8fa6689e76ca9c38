#include "serializer/metric_data.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The longest JSON string s can become: its quotes and every byte escaped.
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
// Writes out[0, n) and nothing else.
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

// The fixed pieces of an export record's JSON text.
constexpr std::string_view kOpen = R"({"account_id":)";
constexpr std::string_view kCheckUUID = R"(,"check_uuid":)";
constexpr std::string_view kMetric = R"(,"metric":)";
constexpr std::string_view kStreamTags = R"(,"stream_tags":[)";
constexpr std::string_view kTimestamp = R"(,"timestamp":)";
constexpr std::string_view kValue = R"(,"value":)";
constexpr std::string_view kNull = "null";
constexpr std::size_t kInt32Max = 11;  // "-2147483648"
// Per stream tag beyond its two texts: ',' before all but the first, '[', ','
// between category and value, ']'.
constexpr std::size_t kTagPunctuation = 4;

// The most bytes the JSON text of f can take: each piece at its longest.
std::size_t exportJsonRoom(const ExportFields& f) {
  std::size_t n = kOpen.size() + kInt32Max + kCheckUUID.size() + room(f.CheckUUID) + kMetric.size() +
                  room(f.MetricName) + kTimestamp.size() + room(f.Timestamp) + kValue.size() +
                  std::max(platform::kJsonNumberMax, kNull.size()) + 1;  // '}'
  if (!f.StreamTags.empty()) n += kStreamTags.size() + 1;  // ']'
  for (const auto& t : f.StreamTags) n += kTagPunctuation + room(t.Category) + room(t.Value);
  return n;
}

// s as the escaping writer writes it: the rare text that is not plain, kept
// out of line, away from the writer's usual path.
[[gnu::noinline]] std::string escapedText(std::string_view s) {
  std::string out;
  platform::AppendJsonString(out, s);
  return out;
}

// A record's JSON went past the room reserved for it: the estimate of the room
// is wrong, and writing on would overwrite the heap.
[[noreturn, gnu::noinline, gnu::cold]] void roomTooSmall() {
  std::fputs("export JSON: a record went past the room reserved for it\n", stderr);
  std::abort();
}

// Writes into room reserved in advance, [p, end). In builds with assertions
// (every build that tests and fuzzing use) each piece is checked against what
// is left before it is written, so a wrong estimate of the room stops the
// process before the write. Builds without them check once, after the record
// (AppendExportJson): a compare per piece costs a twentieth of a record.
class RoomWriter {
 public:
  RoomWriter(char* p, char* end, bool plain) : p_(p), end_(end), plain_(plain) {}

  void Put(std::string_view s) {
    fit(s.size());
    p_ = put(p_, s);
  }
  void Put(char c) {
    fit(1);
    *p_++ = c;
  }
  // s as a JSON string: copied as it is when known or found plain, else
  // through the escaping writer.
  void Text(std::string_view s) {
    if (plain_ || none(escapedIn(s))) {
      fit(s.size() + 2);
      *p_++ = '"';
      copyShort(p_, s.data(), s.size());
      p_ += s.size();
      *p_++ = '"';
      return;
    }
    Put(escapedText(s));
  }
  void Int(std::int32_t v) {
    fit(kInt32Max);
    p_ = std::to_chars(p_, p_ + kInt32Max, v).ptr;
  }
  void Number(double v) {  // REQUIRES: v is finite
    fit(platform::kJsonNumberMax);
    p_ += platform::FormatJsonNumber(p_, v);
  }

  // The end of what was written.
  char* End() const { return p_; }

 private:
  void fit([[maybe_unused]] std::size_t n) const {
#ifndef NDEBUG
    if (n > static_cast<std::size_t>(end_ - p_)) roomTooSmall();
#endif
  }

  char* p_;
  [[maybe_unused]] char* const end_;
  const bool plain_;
};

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
  // Room for the worst case, reserved once: the record is written in one pass
  // without a capacity check and possible move per piece.
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + exportJsonRoom(f), [&](char* buf, std::size_t n) {
    RoomWriter w(buf + at, buf + n, f.Plain);
    w.Put(kOpen);
    w.Int(f.AccountID);
    w.Put(kCheckUUID);
    w.Text(f.CheckUUID);
    w.Put(kMetric);
    w.Text(f.MetricName);
    if (!f.StreamTags.empty()) {
      w.Put(kStreamTags);
      for (std::size_t i = 0; i < f.StreamTags.size(); i++) {
        if (i > 0) w.Put(',');
        w.Put('[');
        w.Text(f.StreamTags[i].Category);
        w.Put(',');
        w.Text(f.StreamTags[i].Value);
        w.Put(']');
      }
      w.Put(']');
    }
    w.Put(kTimestamp);
    w.Text(f.Timestamp);
    w.Put(kValue);
    if (f.Value) {
      w.Number(Exportable(*f.Value));
    } else {
      w.Put(kNull);
    }
    w.Put('}');
    // Every build: a record past its room stops here, before the string or
    // what lies after it on the heap is used.
    if (w.End() > buf + n) roomTooSmall();
    return static_cast<std::size_t>(w.End() - buf);
  });
}

void AppendExportJsonGeneral(std::string& out, const ExportFields& f) {
  out.append(kOpen);
  platform::AppendJsonInt(out, f.AccountID);
  out.append(kCheckUUID);
  platform::AppendJsonString(out, f.CheckUUID);
  out.append(kMetric);
  platform::AppendJsonString(out, f.MetricName);
  if (!f.StreamTags.empty()) {
    out.append(kStreamTags);
    for (std::size_t i = 0; i < f.StreamTags.size(); i++) {
      if (i > 0) out.push_back(',');
      out.push_back('[');
      platform::AppendJsonString(out, f.StreamTags[i].Category);
      out.push_back(',');
      platform::AppendJsonString(out, f.StreamTags[i].Value);
      out.push_back(']');
    }
    out.push_back(']');
  }
  out.append(kTimestamp);
  platform::AppendJsonString(out, f.Timestamp);
  out.append(kValue);
  if (f.Value) {
    platform::AppendJsonNumber(out, Exportable(*f.Value));
  } else {
    out.append(kNull);
  }
  out.push_back('}');
}

std::string ExportJsonGeneral(const MetricData& r) {
  const std::vector<metricname::TagView> tags(r.StreamTags.begin(), r.StreamTags.end());
  std::string out;
  AppendExportJsonGeneral(out, {r.AccountID, r.CheckUUID, r.MetricName, tags, r.Timestamp, r.Value});
  return out;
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
