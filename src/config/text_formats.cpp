// Our own readers for the small line-oriented formats no library here covers:
// Java properties, dotenv/env files and flat HCL. Each walks the text once with
// an index that never passes its end, allocates only what it returns, and uses
// no recursion, so no input can exhaust the stack.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "config/file_formats.h"

namespace quorvex::config {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point as one to four bytes, the lead byte holding the top bits and each
// following byte six more. U+20AC takes three: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, so E2 82 AC.
// A surrogate or a value above 0x10FFFF is replaced first, so the bytes appended are valid UTF-8
// whatever number comes in.
void appendUTF8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Four hexadecimal digits at the start of s, or nothing.
std::optional<char32_t> hex4(std::string_view s) {
  if (s.size() < 4) return std::nullopt;
  char32_t v = 0;
  for (int i = 0; i < 4; i++) {
    char c = s[static_cast<std::size_t>(i)];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return v;
}

// Collects \uXXXX units: a high surrogate waits for its low half, and a half
// left alone becomes U+FFFD.
struct UTF16Joiner {
  // Zero means no half is waiting; it can serve as the mark because a high surrogate is at least
  // 0xD800.
  char32_t high = 0;
  void add(std::string& out, char32_t unit) {
    // A low half completes a waiting high one: D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200
    // = 0x1F600.
    if (unit >= 0xDC00 && unit <= 0xDFFF && high != 0) {
      appendUTF8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
      high = 0;
      return;
    }
    // Any other unit leaves a waiting half without its partner, so that half is written as U+FFFD
    // before this unit; after two high halves in a row only the second still waits.
    flush(out);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high = unit;
    } else {
      // A low half with nothing waiting also comes here, and appendUTF8 turns it into U+FFFD.
      appendUTF8(out, unit);
    }
  }
  void flush(std::string& out) {
    if (high != 0) appendUTF8(out, kReplacement);
    high = 0;
  }
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// The carriage return goes too, since ParseDotenv cuts lines at "\n" only and CRLF text would
// otherwise leave one at the end of an unquoted value.
std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

[[nodiscard]] error lineError(int line, std::string_view msg) {
  return NewError(fmt::format("line {}: {}", line, msg));
}

// ---------------------------------------------------------------- properties

[[nodiscard]] std::expected<std::string, error> unescapeProperty(std::string_view s, int line) {
  std::string out;
  UTF16Joiner utf16;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      utf16.flush(out);
      out += s[i];
      continue;
    }
    if (++i == s.size()) break;  // a lone backslash at the very end says nothing
    char c = s[i];
    if (c == 'u') {
      auto unit = hex4(s.substr(i + 1));
      if (!unit) return std::unexpected(lineError(line, "malformed \\uxxxx escape"));
      utf16.add(out, *unit);
      // i now stands on the last digit, and the loop's i++ moves past it.
      i += 4;
      continue;
    }
    utf16.flush(out);
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      default:
        out += c;
        break;  // "\=", "\:", "\ ", "\\" and anything else: the character itself
    }
  }
  utf16.flush(out);
  return out;
}

// Reads natural lines ("\n", "\r" or "\r\n" ends one) from a text.
struct LineReader {
  std::string_view text;
  std::size_t pos = 0;
  // After next() this is the number, from 1, of the line just returned, which is what error
  // messages quote.
  int line = 0;
  bool done() const { return pos >= text.size(); }
  std::string_view next() {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    pos = end;
    // A "\r\n" pair is taken in one step; as two ends it would yield an extra empty line and put
    // the line numbers out.
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    line++;
    return l;
  }
};

}  // namespace

// Works one logical line at a time: LineReader supplies natural lines, the inner loop joins
// continued ones, the result is cut into key and value, and only then are escapes resolved. A
// later line with the same key replaces the earlier value; the first bad escape ends the parse
// with an error and no values.
ParseResult ParseProperties(std::string_view text) {
  Values out;
  LineReader in{text};
  while (!in.done()) {
    std::string_view first = in.next();
    while (!first.empty() && isBlank(first.front())) first.remove_prefix(1);
    // This test sees only the start of a logical line, so a continuation line that begins with "#"
    // or "!" is part of the value.
    if (first.empty() || first.front() == '#' || first.front() == '!') continue;
    int startLine = in.line;

    // Join the logical line: an odd number of trailing backslashes continues it
    // on the next natural line, whose leading blanks are dropped.
    std::string logical;
    std::string_view part = first;
    for (;;) {
      std::size_t backslashes = 0;
      while (backslashes < part.size() && part[part.size() - 1 - backslashes] == '\\') backslashes++;
      // Two trailing backslashes are one escaped backslash and end the line; with three, the last
      // one is left over and continues it.
      if (backslashes % 2 == 0) {
        logical.append(part);
        break;
      }
      logical.append(part.substr(0, part.size() - 1));
      if (in.done()) break;
      part = in.next();
      while (!part.empty() && isBlank(part.front())) part.remove_prefix(1);
    }

    // The key ends at the first unescaped "=", ":" or blank.
    std::string_view l = logical;
    std::size_t i = 0;
    while (i < l.size() && l[i] != '=' && l[i] != ':' && !isBlank(l[i])) i += l[i] == '\\' ? 2 : 1;
    i = std::min(i, l.size());
    std::string_view rawKey = l.substr(0, i);
    while (i < l.size() && isBlank(l[i])) i++;
    // One separator at most is taken, so "a = = b" gives the key "a" and the value "= b"; in "a b"
    // the blank alone separates.
    if (i < l.size() && (l[i] == '=' || l[i] == ':')) i++;
    while (i < l.size() && isBlank(l[i])) i++;

    // Unescaping waits until the split is done, so an escaped separator stays in the key: "a\=b=c"
    // gives "a=b" and "c".
    auto key = unescapeProperty(rawKey, startLine);
    if (!key) return std::unexpected(key.error());
    auto value = unescapeProperty(l.substr(i), startLine);
    if (!value) return std::unexpected(value.error());
    // A line with nothing before its separator, such as "=x", is dropped without an error.
    if (!key->empty()) out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

// -------------------------------------------------------------------- dotenv

ParseResult ParseDotenv(std::string_view text) {
  Values out;
  std::size_t pos = 0;
  int line = 0;
  // Moves pos past the line it returns but leaves line alone: the loop counts once per round, and
  // the quoted-value code counts the line ends it crosses.
  auto restOfLine = [&]() {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(pos, end - pos);
    pos = end == text.size() ? end : end + 1;
    return l;
  };
  while (pos < text.size()) {
    line++;
    std::string_view l = trimBlank(restOfLine());
    if (l.empty() || l.front() == '#') continue;
    // The blank after "export" is required, so a key such as "exporter", or "export" itself in
    // "export=1", is left whole.
    if (l.starts_with("export") && l.size() > 6 && isBlank(l[6])) l = trimBlank(l.substr(6));

    std::size_t eq = l.find('=');
    if (eq == std::string_view::npos) return std::unexpected(lineError(line, "expected KEY=VALUE"));
    std::string_view key = trimBlank(l.substr(0, eq));
    if (key.empty() || key.find_first_of(" \t\f\"'`#") != std::string_view::npos) {
      return std::unexpected(lineError(line, "invalid key"));
    }

    // Position of the value in the whole text: a quoted value may run on over
    // further lines, so it is read from the text, not from this line.
    std::size_t v = static_cast<std::size_t>(l.data() - text.data()) + eq + 1;
    while (v < text.size() && isBlank(text[v])) v++;
    // v is an offset in text, found from the distance between the two views' starts. In "A=1\nB =
    // x" the second line starts at 4 with its "=" at 2, so v starts at 7 and skips the blank to 8.
    // A line end is not a blank, so an empty value stops there and never takes the next line's
    // quote for its own.
    char quote = v < text.size() ? text[v] : '\0';
    if (quote != '"' && quote != '\'') {
      std::string_view value = l.substr(eq + 1);
      // An unquoted value ends where a comment begins: a "#" after a blank.
      for (std::size_t i = 1; i < value.size(); i++) {
        // Only a "#" after a blank opens a comment: "a#b # c" keeps "a#b", and "K=#x" keeps "#x"
        // because the loop starts at 1.
        if (value[i] == '#' && isBlank(value[i - 1])) {
          value = value.substr(0, i);
          break;
        }
      }
      out.insert_or_assign(std::string(key), std::string(trimBlank(value)));
      continue;
    }

    int startLine = line;
    std::string value;
    std::size_t i = v + 1;
    bool closed = false;
    for (; i < text.size(); i++) {
      char c = text[i];
      if (c == quote) {
        closed = true;
        break;
      }
      if (c == '\n') line++;
      // Escapes exist in double quotes only; in single quotes a backslash is an ordinary
      // character, and the next single quote ends the value.
      if (quote == '"' && c == '\\' && i + 1 < text.size()) {
        char e = text[++i];
        switch (e) {
          case 'n':
            value += '\n';
            break;
          case 'r':
            value += '\r';
            break;
          case 't':
            value += '\t';
            break;
          case '"':
          case '\\':
          case '$':
            value += e;
            break;
          // An escape with no meaning here keeps its backslash, so "\d" stays two characters. The
          // second one was taken by ++i and never meets the line count above, hence the count
          // here.
          default:
            if (e == '\n') line++;
            value += '\\';
            value += e;
            break;
        }
        continue;
      }
      value += c;
    }
    if (!closed) return std::unexpected(lineError(startLine, "unterminated quoted value"));
    // restOfLine already moved pos past the line with the opening quote. It is now set just behind
    // the closing one, which may be further on or, for a value on one line, back in that same
    // line.
    pos = i + 1;
    std::string_view after = trimBlank(restOfLine());
    if (!after.empty() && after.front() != '#') {
      return std::unexpected(lineError(line, "unexpected text after quoted value"));
    }
    out.insert_or_assign(std::string(key), std::move(value));
  }
  return out;
}

// ----------------------------------------------------------------------- HCL

namespace {

bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Dots and hyphens belong to the word, so "a.b-c" is read as one key. readValue uses this for the
// rest of a number too.
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Top-level assignments of HCL: `key = scalar` counts; blocks (`name "label" {}`),
// objects and lists are stepped over.
class HclReader {
 public:
  explicit HclReader(std::string_view s) : s_(s) {}

  [[nodiscard]] ParseResult Read() {
    // Each round reads one entry: a key, then either "=" and a value or labels and a body. A
    // helper that returns false has stored its message through setError, and fail() turns that
    // into the result; values read before an error are not returned.
    Values out;
    for (;;) {
      if (!skipBlank()) return fail();
      if (p_ >= s_.size()) return out;
      std::string key;
      if (!readKey(&key)) return fail();
      if (!skipBlank()) return fail();
      if (at('=')) {
        p_++;
        if (!skipBlank()) return fail();
        std::optional<std::string> value;
        if (!readValue(&value)) return fail();
        // readValue succeeds but sets nothing for a list or an object, so such a key is left out
        // and does not replace an earlier scalar of the same name.
        if (value) out.insert_or_assign(std::move(key), std::move(*value));
      } else {
        // A block: labels (names or strings) up to its body.
        while (p_ < s_.size() && !at('{')) {
          std::string label;
          if (!readKey(&label)) return fail("expected '=' or a block after the key");
          if (!skipBlank()) return fail();
        }
        if (!at('{')) return fail("expected '=' or a block after the key");
        if (!skipNested()) return fail();
      }
      if (!skipBlank()) return fail();
      if (at(',')) p_++;
    }
  }

 private:
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }

  // Counts line ends from the start each time, which is affordable because only fail() asks; the
  // reader itself keeps just an offset.
  int lineAt(std::size_t pos) const {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < s_.size(); i++) line += s_[i] == '\n';
    return line;
  }

  // The first message and its position stay, so a general message from an outer caller cannot hide
  // the precise one from further in. It returns false so that a helper can store the error and
  // fail in one statement.
  bool setError(std::string msg) {
    if (msg_.empty()) {
      msg_ = std::move(msg);
      errPos_ = p_;
    }
    return false;
  }

  std::unexpected<error> fail(std::string msg = {}) {
    if (!msg.empty()) setError(std::move(msg));
    return std::unexpected(lineError(lineAt(errPos_), msg_));
  }

  // Blanks, line ends and comments ("#", "//", "/* */").
  bool skipBlank() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f') {
        p_++;
      } else if (c == '#' || (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/')) {
        while (p_ < s_.size() && s_[p_] != '\n') p_++;
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
        std::size_t end = s_.find("*/", p_ + 2);
        if (end == std::string_view::npos) return setError("unterminated comment");
        p_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool readKey(std::string* key) {
    if (at('"')) return readString(key);
    if (p_ < s_.size() && isIdentStart(s_[p_])) {
      std::size_t start = p_;
      while (p_ < s_.size() && isIdentChar(s_[p_])) p_++;
      *key = std::string(s_.substr(start, p_ - start));
      return true;
    }
    return setError("expected a key");
  }

  // A double-quoted string on one line, with its escapes resolved.
  bool readString(std::string* out) {
    p_++;  // opening quote
    UTF16Joiner utf16;
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '"') {
        p_++;
        utf16.flush(*out);
        return true;
      }
      // A raw line end is not allowed inside the quotes, which keeps a forgotten closing quote
      // from swallowing the lines below.
      if (c == '\n') break;
      if (c != '\\') {
        utf16.flush(*out);
        *out += c;
        p_++;
        continue;
      }
      if (++p_ >= s_.size()) break;
      char e = s_[p_++];
      if (e == 'u') {
        auto unit = hex4(s_.substr(p_));
        if (!unit) return setError("malformed \\u escape");
        utf16.add(*out, *unit);
        p_ += 4;
        continue;
      }
      utf16.flush(*out);
      switch (e) {
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case '"':
        case '\\':
          *out += e;
          break;
        default:
          return setError(fmt::format("unknown escape \\{}", e));
      }
    }
    return setError("unterminated string");
  }

  // Sets *value for a scalar; leaves it empty for a list or an object.
  bool readValue(std::optional<std::string>* value) {
    if (p_ >= s_.size()) return setError("expected a value");
    char c = s_[p_];
    if (c == '"') {
      std::string v;
      if (!readString(&v)) return false;
      *value = std::move(v);
      return true;
    }
    if (c == '[' || c == '{') return skipNested();
    if (c == '<' && s_.substr(p_).starts_with("<<")) return readHeredoc(value);
    if (isDigit(c) ||
        ((c == '-' || c == '+' || c == '.') && p_ + 1 < s_.size() && (isDigit(s_[p_ + 1]) || s_[p_ + 1] == '.'))) {
      std::size_t start = p_++;
      // The number is kept as written, without conversion or range check. isIdentChar takes
      // digits, letters, "." and "-"; "+" is allowed only behind an exponent letter, so "1e+5" is
      // read whole while "1+5" stops after "1".
      while (p_ < s_.size() &&
             (isIdentChar(s_[p_]) || ((s_[p_] == '+' || s_[p_] == '-') && (s_[p_ - 1] == 'e' || s_[p_ - 1] == 'E'))))
        p_++;
      *value = std::string(s_.substr(start, p_ - start));
      return true;
    }
    if (isIdentStart(c)) {
      std::size_t start = p_;
      while (p_ < s_.size() && isIdentChar(s_[p_])) p_++;
      std::string_view word = s_.substr(start, p_ - start);
      if (word == "true" || word == "false") {
        *value = std::string(word);
        return true;
      }
      p_ = start;
      return setError(fmt::format("unknown value \"{}\"", word));
    }
    return setError("expected a value");
  }

  // <<MARKER or <<-MARKER (whose lines may be indented) up to a line holding
  // only the marker; the value keeps its final line end.
  bool readHeredoc(std::optional<std::string>* value) {
    p_ += 2;
    bool indented = at('-');
    if (indented) p_++;
    std::size_t start = p_;
    while (p_ < s_.size() && isIdentChar(s_[p_])) p_++;
    std::string_view marker = s_.substr(start, p_ - start);
    if (marker.empty()) return setError("expected a heredoc marker");
    if (at('\r')) p_++;
    if (!at('\n')) return setError("expected a line end after the heredoc marker");
    p_++;
    std::vector<std::string_view> lines;
    while (p_ < s_.size()) {
      std::size_t end = s_.find('\n', p_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view l = s_.substr(p_, end - p_);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      p_ = std::min(end + 1, s_.size());
      std::string_view t = l;
      // Only the comparison uses the trimmed line; the one stored below keeps its indentation for
      // joinHeredoc.
      if (indented) t = trimBlank(t);
      if (t == marker) {
        *value = joinHeredoc(lines, indented);
        return true;
      }
      lines.push_back(l);
    }
    // The whole text has been read by now, so p_ goes back to the marker and the error names the
    // line where the heredoc began.
    p_ = start;
    return setError("unterminated heredoc");
  }

  static std::string joinHeredoc(const std::vector<std::string_view>& lines, bool indented) {
    std::size_t strip = 0;
    if (indented) {
      // The smallest indentation among lines with text is cut from each line: with 4 and 6 blanks,
      // 4 go and the second line keeps 2. npos means no such line was seen; then nothing is cut.
      strip = std::string_view::npos;
      for (auto l : lines) {
        std::size_t n = 0;
        while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) n++;
        if (n < l.size()) strip = std::min(strip, n);
      }
      if (strip == std::string_view::npos) strip = 0;
    }
    std::string out;
    for (auto l : lines) {
      // A line of blanks may be shorter than strip, and substr throws for a start past the end.
      out.append(l.substr(std::min(strip, l.size())));
      out += '\n';
    }
    return out;
  }

  // Steps over a balanced [...] or {...}, minding strings and comments.
  bool skipNested() {
    // Nesting is kept in this string instead of in recursive calls, so each level costs one byte.
    // Callers stand on an opening bracket, which goes in first; the method returns once that one
    // is matched, with p_ behind its partner.
    std::string open;  // the brackets still waiting for their partner
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == '[' || c == '{') {
        open += c;
        p_++;
      } else if (c == ']' || c == '}') {
        if (open.empty() || open.back() != (c == ']' ? '[' : '{')) return setError(fmt::format("unexpected '{}'", c));
        open.pop_back();
        p_++;
        if (open.empty()) return true;
      } else if (c == '"') {
        // Reading the string as a whole keeps brackets inside quotes from counting.
        std::string ignored;
        if (!readString(&ignored)) return false;
      } else if (c == '#' || c == '/') {
        // skipBlank does not move for a "/" that opens no comment, and without the step below the
        // loop would never end.
        std::size_t before = p_;
        if (!skipBlank()) return false;
        if (p_ == before) p_++;  // a lone "/"
      } else {
        p_++;
      }
    }
    return setError("unterminated list or block");
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string msg_;
  std::size_t errPos_ = 0;
};

}  // namespace

ParseResult ParseHCL(std::string_view text) { return HclReader(text).Read(); }

}  // namespace quorvex::config
