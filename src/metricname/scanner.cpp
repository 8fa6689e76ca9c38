#include "metricname/scanner.h"

namespace quorvex::metricname {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t utf8Len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(i);
  std::size_t n = s.size() - i;
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return b(i + 1) >= lo && b(i + 1) <= hi && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return b(i + 1) >= lo && b(i + 1) <= hi && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

bool is(std::string_view c, char want) { return c.size() == 1 && c[0] == want; }

}  // namespace

std::string_view metricScanner::read() {
  last_ = pos_;
  if (pos_ >= in_.size()) return {};
  unsigned char c = static_cast<unsigned char>(in_[pos_]);
  if (c < 0x80) {
    pos_++;
    if (c == 0) return {};
    return in_.substr(pos_ - 1, 1);
  }
  std::size_t n = utf8Len(in_, pos_);
  if (n == 0) {
    pos_++;
    return kReplacement;
  }
  pos_ += n;
  return in_.substr(pos_ - n, n);
}

metricScanner::Scanned metricScanner::scan() {
  std::string_view c = read();
  if (c.empty()) return {Token::EndOfInput, c};
  if (c.size() == 1) {
    switch (c[0]) {
      case '[': return {Token::LBracket, c};
      case ']': return {Token::RBracket, c};
      case '{': return {Token::LBrace, c};
      case '}': return {Token::RBrace, c};
      case ':': return {Token::Colon, c};
      case ',': return {Token::Comma, c};
    }
  }
  return {Token::Char, c};
}

Token metricScanner::scanTagSep() {
  while (true) {
    std::string_view c = read();
    if (c.empty()) return Token::EndOfInput;
    if (!is(c, '|')) continue;  // dropped
    std::string_view a = read();
    std::string_view b = read();
    if (is(b, 'T')) {
      if (is(a, 'S')) return Token::StreamTagSep;
      if (is(a, 'M')) return Token::MeasurementTagSep;
    }
    // Not a marker: all three characters are dropped.
  }
}

bool metricScanner::peekTagSep() const {
  std::string_view rest = in_.substr(pos_);
  return rest.size() >= 3 && rest[0] == '|' && (rest[1] == 'S' || rest[1] == 'M') && rest[2] == 'T';
}

void metricScanner::scanMetricName(std::string& name) {
  while (true) {
    // Plain ASCII up to the next byte that needs a closer look.
    std::size_t start = pos_;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '|' || c == 0 || c >= 0x80) break;
      pos_++;
    }
    name.append(in_.substr(start, pos_ - start));
    if (peekTagSep()) return;
    std::string_view c = read();
    if (c.empty()) return;
    name.append(c);
  }
}

void metricScanner::escape(std::string& unescaped, std::string& raw) {
  std::string_view next = read();
  if (is(next, '"') || is(next, '\\')) {
    unescaped.append(next);
    raw.push_back('\\');
    raw.append(next);
    return;
  }
  unread();
  unescaped.push_back('\\');
  raw.push_back('\\');
}

void metricScanner::scanTagName(std::string& unescaped, std::string& raw) {
  unescaped.clear();
  raw.clear();
  bool quoted = false;
  while (true) {
    std::string_view c = read();
    if (c.empty()) return;
    if (c.size() == 1) {
      char b = c[0];
      if (b == ':' && !quoted) {
        unread();
        return;
      }
      if (b == '"') {
        quoted = !quoted;
      } else if (b == '\\' && quoted) {
        escape(unescaped, raw);
        continue;
      }
    }
    unescaped.append(c);
    raw.append(c);
  }
}

void metricScanner::scanTagValue(tagType t, std::string& unescaped, std::string& raw) {
  unescaped.clear();
  raw.clear();
  bool quoted = false;
  const char close = t == tagType::stream ? ']' : '}';
  while (true) {
    std::string_view c = read();
    if (c.empty()) return;
    if (c.size() == 1) {
      char b = c[0];
      if (!quoted && (b == ',' || b == close)) {
        unread();
        return;
      }
      if (b == '"') {
        quoted = !quoted;
      } else if (b == '\\' && quoted) {
        escape(unescaped, raw);
        continue;
      }
    }
    unescaped.append(c);
    raw.append(c);
  }
}

}  // namespace quorvex::metricname
