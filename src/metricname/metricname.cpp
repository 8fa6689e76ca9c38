#include "metricname/metricname.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The first byte from p on that needs a closer look (kLook, "odd" below) or is
// of a class in stops, or end. The vector loop tests the same classes as kByteClass.
const char* skip(const char* p, const char* end, std::uint8_t stops) {
  const std::uint8_t mask = kLook | stops;
#if defined(__SSE2__)
  // Sixteen bytes at a time while as many remain: a name is mostly plain text
  // up to its tag sets. Odd bytes: NUL, '"', '\\' and those with the top bit set.
  if (end - p >= 16) {
    auto eq = [](__m128i x, char c) { return _mm_cmpeq_epi8(x, _mm_set1_epi8(c)); };
    for (; end - p >= 16; p += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i hit = _mm_or_si128(_mm_or_si128(eq(x, 0), eq(x, '"')), _mm_or_si128(eq(x, '\\'), _mm_cmplt_epi8(x, _mm_setzero_si128())));
      if (stops & kPipe) hit = _mm_or_si128(hit, eq(x, '|'));
      if (stops & kColon) hit = _mm_or_si128(hit, eq(x, ':'));
      if (stops & kComma) hit = _mm_or_si128(hit, eq(x, ','));
      if (stops & kRBracket) hit = _mm_or_si128(hit, eq(x, ']'));
      if (stops & kRBrace) hit = _mm_or_si128(hit, eq(x, '}'));
      if (const int bits = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(bits));
    }
  }
#endif
  while (p != end && (kByteClass[static_cast<unsigned char>(*p)] & mask) == 0) ++p;
  return p;
}

bool odd(const char* p) { return kByteClass[static_cast<unsigned char>(*p)] & kLook; }

// The whole parse for the usual names, in one pass over the bytes: without odd
// bytes every character is one byte, no text needs unescaping or decoding, and
// the name, every category and every value is a slice of the input, so m only
// views them. The canonical name is appended to canonical when it is given.
// Gives up (false) at the first odd byte or at a malformed set, leaving m and
// canonical partly filled; the general parse then starts over and words any
// error.
bool parsePlain(std::string_view in, MetricNameView& m, std::string* canonical) {
  const char* p = in.data();
  const char* const end = p + in.size();
  m.StreamTags.clear();
  m.MeasurementTags.clear();
  // The two markers, and nothing else, begin "|ST" or "|MT".
  auto marker = [&](const char* at) { return end - at >= 3 && (at[1] == 'S' || at[1] == 'M') && at[2] == 'T'; };

  const char* q = p;
  while ((q = skip(q, end, kPipe)) != end && !marker(q)) {
    if (odd(q)) return false;
    ++q;  // a "|" of the name
  }
  m.Name = std::string_view(p, static_cast<std::size_t>(q - p));
  if (canonical) canonical->assign(m.Name);
  p = q;
  while (true) {
    // The marker search: other characters are dropped; "|" goes with the two
    // characters after it.
    p = skip(p, end, kPipe);
    if (p == end) return true;
    if (odd(p)) return false;
    if (!marker(p)) {
      const char* next = end - p >= 3 ? p + 3 : end;
      for (++p; p != next; ++p) {
        if (odd(p)) return false;
      }
      continue;
    }
    const bool stream = p[1] == 'S';
    p += 3;
    if (p == end || (*p != '[' && *p != '{')) return false;
    ++p;
    const std::uint8_t close = stream ? kRBracket : kRBrace;
    std::vector<TagView>& tags = stream ? m.StreamTags : m.MeasurementTags;
    if (canonical) canonical->append(stream ? "|ST[" : "|MT{");
    while (true) {
      const char* category = p;
      p = skip(p, end, kColon);
      if (p == end || odd(p)) return false;
      const char* colon = p++;
      p = skip(p, end, kComma | close);
      if (p == end || odd(p)) return false;
      tags.push_back({std::string_view(category, static_cast<std::size_t>(colon - category)),
                      std::string_view(colon + 1, static_cast<std::size_t>(p - colon - 1))});
      const bool last = kByteClass[static_cast<unsigned char>(*p++)] & close;
      if (canonical) canonical->append(category, p);  // category, ":", value and the separator
      if (last) break;
    }
  }
}

std::vector<Tag> owned(const std::vector<TagView>& views) {
  std::vector<Tag> tags;
  tags.reserve(views.size());
  for (const auto& t : views) tags.push_back(t.Owned());
  return tags;
}

error got(std::string_view what, std::string_view read) {
  std::string text(what);
  platform::AppendExcerpt(text, read);
  return NewError(std::move(text));
}

}  // namespace

std::expected<MetricName, error> MetricParser::Parse() {
  {
    MetricNameView v;
    std::string canonical;
    if (parsePlain(s_.input(), v, canonical_ ? &canonical : nullptr)) {
      return MetricName{std::move(canonical), std::string(v.Name), owned(v.StreamTags), owned(v.MeasurementTags)};
    }
  }
  return ParseGeneral();
}

std::expected<MetricName, error> MetricParser::ParseGeneral() {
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

error NameReader::Read(std::string_view input) {
  if (parsePlain(input, view_, nullptr)) return nullptr;
  auto parsed = MetricParser(input, /*canonical=*/false).Parse();
  if (!parsed) return std::move(parsed.error());
  owned_ = std::move(*parsed);
  view_.Name = owned_.Name;
  view_.StreamTags.assign(owned_.StreamTags.begin(), owned_.StreamTags.end());
  view_.MeasurementTags.assign(owned_.MeasurementTags.begin(), owned_.MeasurementTags.end());
  return nullptr;
}

std::expected<MetricName, error> ParseMetricName(std::string_view text) { return MetricParser(text).Parse(); }

std::expected<MetricName, error> ParseMetricNameGeneral(std::string_view text) { return MetricParser(text).ParseGeneral(); }

}  // namespace quorvex::metricname
