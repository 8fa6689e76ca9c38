#include "metricname/metricname.h"

#include "platform/base64.h"
#include "platform/text.h"

namespace quorvex::metricname {
namespace {

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Turns the unescaped text of a category or value into its decoded form:
// b"..." is base64 (whose bytes are kept as they are); then, when the text
// starts and ends with a double quote, every quote at either end is removed.
[[nodiscard]] error decodeTagText(std::string_view text, std::string& out) {
  if (text.size() >= 2 && text[0] == 'b' && text[1] == '"' && text.back() == '"') {
    if (error err = platform::Base64Decode(trimQuotes(text.substr(1)), &out)) return err;
  } else {
    out.assign(text);
  }
  if (!out.empty() && out.front() == '"' && out.back() == '"') {
    std::size_t first = out.find_first_not_of('"');
    if (first == std::string::npos) {
      out.clear();
    } else {
      out.resize(out.find_last_not_of('"') + 1);
      out.erase(0, first);
    }
  }
  return nullptr;
}

[[nodiscard]] error got(std::string_view what, std::string_view read) {
  std::string text(what);
  platform::AppendExcerpt(text, read);
  return NewError(std::move(text));
}

}  // namespace

std::expected<MetricName, error> MetricParser::Parse() {
  MetricName m;
  s_.scanMetricName(m.Name);
  std::string canonical;
  if (canonical_) {
    canonical.reserve(s_.size());
    canonical = m.Name;
  }
  while (true) {
    Token sep = s_.scanTagSep();
    if (sep == Token::EndOfInput) break;
    error err = sep == Token::StreamTagSep ? parseTagSet(tagType::stream, canonical, m.StreamTags)
                                           : parseTagSet(tagType::measurement, canonical, m.MeasurementTags);
    if (err) return std::unexpected(std::move(err));
  }
  m.CanonicalName = std::move(canonical);
  return m;
}

error MetricParser::parseTagSet(tagType t, std::string& canonical, std::vector<Tag>& tags) {
  const bool stream = t == tagType::stream;
  auto keep = [&](std::string_view text) {
    if (canonical_) canonical.append(text);
  };
  keep(stream ? "|ST[" : "|MT{");

  auto open = s_.scan();
  if (open.kind != Token::LBracket && open.kind != Token::LBrace) {
    return got("parse failure, expecting '[' or '{', got: ", open.text);
  }
  if (tags.empty()) tags.reserve(4);  // a name usually carries a few tags
  while (true) {
    // Decoded in place; on an error the whole result is dropped anyway.
    Tag& tag = tags.emplace_back();
    auto category = s_.scanTagName();
    if (error err = decodeTagText(category.unescaped, tag.Category)) {
      return WrapError("unable to parse base64 tag category: " + err->String(), err);
    }
    keep(category.raw);

    auto colon = s_.scan();
    if (colon.kind != Token::Colon) return got("parse failure, expecting ':' got: ", colon.text);
    keep(":");

    auto value = s_.scanTagValue(t);
    if (error err = decodeTagText(value.unescaped, tag.Value)) {
      return WrapError("unable to parse base64 stream tag value: " + err->String(), err);
    }
    keep(value.raw);

    auto next = s_.scan();
    if (next.kind == Token::Comma) {
      keep(",");
      continue;
    }
    if ((stream && next.kind == Token::RBracket) || (!stream && next.kind == Token::RBrace)) {
      keep(next.text);
      return nullptr;
    }
    return got("should have ',' or ']', or '}', got: ", next.text);
  }
}

std::expected<MetricName, error> ParseMetricName(std::string_view text) { return MetricParser(text).Parse(); }

}  // namespace quorvex::metricname
