// metricScanner: reads a metric name text one UTF-8 character at a time for the
// metric name parser. A byte that does not start a valid UTF-8 sequence reads as
// one U+FFFD, so every text the scanner hands out is valid UTF-8. A NUL character
// reads like the end of the input, but unlike the real end it is consumed, so the
// next read goes on after it. One character can be pushed back.
//
// Not thread-safe: one scanner per input. The scanner only views the input; the
// caller keeps it alive while scanning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvex::metricname {

// Token kinds, in declaration order.
enum class Token {
  EndOfInput,
  Char,  // any other single character
  LBracket,
  RBracket,
  LBrace,
  RBrace,
  Colon,
  Comma,
  TagName,
  TagValue,
  MetricName,
  StreamTagSep,       // "|ST"
  MeasurementTagSep,  // "|MT"
};

// Byte classes of the name grammar, for reading a plain run of bytes at a time:
// the scanner and the parser's plain pass both stop at the same bytes. Change
// the grammar here and both follow.
enum ByteClass : std::uint8_t {
  // Needs a closer look: a NUL (read like the end of the input), a quote or a
  // backslash (quoting, escapes, base64), or a byte of a multi-byte or invalid
  // UTF-8 sequence.
  kLook = 1,
  kColon = 2,
  kComma = 4,
  kRBracket = 8,
  kRBrace = 16,
  kNameLook = 32,  // ends a plain run of a metric name: NUL, '|', any byte >= 0x80
  kPipe = 64,      // '|', which may begin a tag set marker
};

inline constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  t[0] = kLook | kNameLook;
  t['"'] = t['\\'] = kLook;
  for (int b = 0x80; b < 0x100; b++) t[b] = kLook | kNameLook;
  t['|'] = kNameLook | kPipe;
  t[':'] = kColon;
  t[','] = kComma;
  t[']'] = kRBracket;
  t['}'] = kRBrace;
  return t;
}();

// The kind of a tag set: it picks the canonical opening text and which closing
// bracket ends a value and the set.
enum class tagType : unsigned { stream = 0, measurement = 1 };

class metricScanner {
 public:
  explicit metricScanner(std::string_view input) : in_(input) {}

  std::size_t size() const { return in_.size(); }
  std::string_view input() const { return in_; }

  struct Scanned {
    Token kind;
    std::string_view text;  // the character read; empty at the end of the input
  };

  // Reads one character and classifies it.
  Scanned scan();
  // The marker search between tag sets: drops characters until "|ST" or "|MT"
  // (returned as StreamTagSep/MeasurementTagSep) or the end (EndOfInput).
  Token scanTagSep();
  // True when the input at the current position begins with "|ST" or "|MT".
  bool peekTagSep() const;
  // Appends the metric name (up to the end or the next marker, left unread) to name.
  void scanMetricName(std::string& name);
  // A category or value: the unescaped text (\" and \\ inside quotes taken as
  // the bare character) and the raw text as it stood, bad bytes read as U+FFFD.
  // Both view the input or the scanner's own buffers: valid until the next scan.
  struct TagText {
    std::string_view unescaped;
    std::string_view raw;
  };
  // Reads one category: up to an unquoted ":" (left unread) or the end.
  TagText scanTagName();
  // Reads one value of a set of kind t: up to an unquoted "," or the set's
  // closing bracket (left unread) or the end.
  TagText scanTagValue(tagType t);

 private:
  std::string_view read();
  // The first position from `from` on whose byte class is in mask (or the end).
  std::size_t skip(std::size_t from, std::uint8_t mask) const;
  void unread() { pos_ = last_; }
  // Reads a category or value: an unquoted character of the classes in stops
  // ends it (left unread).
  TagText scanTag(std::uint8_t stops);
  // Inside quotes, after a backslash: \" and \\ escape; anything else stays as is.
  void escape();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t last_ = 0;  // where the last character read started
  // The texts of a token that is not a plain slice of the input.
  std::string unescaped_;
  std::string raw_;
};

}  // namespace quorvex::metricname
