/*
 * Copies and formats values by visiting whichever type the variant holds. OwnValue rebuilds lists
 * and dictionaries recursively, so borrowed text inside them ends up in std::string too.
 * FormatValue starts with an empty string that appender extends in place, going back through
 * appendFormatted for nested values. Both floating-point forms turn to nonFinite before they
 * produce digits.
 */
#include "tracer/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace quorvex::tracer {
namespace {

using opentracing::Dictionary;
using opentracing::Value;
using opentracing::Values;

// Merges several lambdas into one visitor, so that overload resolution picks the branch for the
// held type.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Expects a NaN or an infinity: a finite number would come back as an infinity of its sign.
std::string nonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// The scientific form is produced first because its exponent decides the notation: 123456.0 gives
// 1.23456e+05, exponent 5, and is printed again as 123456, while 1234567.0 has exponent 6 and
// stays 1.234567e+06.
std::string formatShortest(double v) {
  if (!std::isfinite(v)) return nonFinite(v);
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, sci.ptr - buf);
  int exp = 0;
  auto e = s.find('e');
  // std::from_chars rejects a leading plus sign, so it is skipped; a minus sign is kept and
  // parsed.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return std::string(s);
  // This overwrites buf, which s still points into, so s must not be used from here on.
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

// Declared ahead because appender and appendFormatted call each other for nested values.
void appendFormatted(std::string& out, const Value& v);

struct appender {
  std::string& out;
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(double d) const { out += formatShortest(d); }
  void operator()(std::int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
  void operator()(std::uint64_t u) const { fmt::format_to(std::back_inserter(out), "{}", u); }
  void operator()(const std::string& s) const { out += s; }
  void operator()(opentracing::string_view s) const { out.append(s.data(), s.size()); }
  void operator()(std::nullptr_t) const { out += "<nil>"; }
  // Without this overload a C string would convert to bool and print as true.
  void operator()(const char* s) const { out += s ? s : "<nil>"; }
  void operator()(const Values& list) const {
    out += '[';
    for (std::size_t i = 0; i < list.size(); i++) {
      if (i > 0) out += ' ';
      appendFormatted(out, list[i]);
    }
    out += ']';
  }
  void operator()(const Dictionary& dict) const {
    std::vector<const Dictionary::value_type*> items;
    items.reserve(dict.size());
    for (const auto& item : dict) items.push_back(&item);
    // Dictionary is an unordered map, so sorting is what makes the text repeatable; sorting
    // pointers avoids copying the entries.
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += "map[";
    for (std::size_t i = 0; i < items.size(); i++) {
      if (i > 0) out += ' ';
      out += items[i]->first;
      out += ':';
      appendFormatted(out, items[i]->second);
    }
    out += ']';
  }
};

void appendFormatted(std::string& out, const Value& v) { opentracing::util::apply_visitor(appender{out}, v); }

}  // namespace

Value OwnValue(const Value& v) {
  return opentracing::util::apply_visitor(
      overloaded{
          [](opentracing::string_view s) { return Value(std::string(s.data(), s.size())); },
          [](const char* s) { return s ? Value(std::string(s)) : Value(); },
          [](const Values& list) {
            Values copy;
            copy.reserve(list.size());
            for (const Value& item : list) copy.push_back(OwnValue(item));
            return Value(std::move(copy));
          },
          [](const Dictionary& dict) {
            Dictionary copy;
            copy.reserve(dict.size());
            for (const auto& [k, item] : dict) copy.emplace(k, OwnValue(item));
            return Value(std::move(copy));
          },
          [&v](const auto&) { return v; },
      },
      v);
}

// The view borrows from v, or from the memory v points at, and must not outlive it. A null C
// string counts as no text.
std::optional<std::string_view> ValueText(const Value& v) {
  if (v.is<std::string>()) return std::string_view(v.get<std::string>());
  if (v.is<opentracing::string_view>()) {
    const auto& s = v.get<opentracing::string_view>();
    return std::string_view(s.data(), s.size());
  }
  if (v.is<const char*>() && v.get<const char*>() != nullptr) return std::string_view(v.get<const char*>());
  return std::nullopt;
}

std::string FormatValue(const Value& v) {
  std::string out;
  appendFormatted(out, v);
  return out;
}

std::string FormatFixed(double v) {
  // Handled first because fmt would spell these values nan and inf.
  if (!std::isfinite(v)) return nonFinite(v);
  return fmt::format("{:.6f}", v);
}

}  // namespace quorvex::tracer
