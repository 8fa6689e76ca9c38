// A compact JSON writer with the exact output rules of this service's documents:
// no white space; strings with \" \\ \t \n \r, other control bytes as \u00xx,
// U+2028/U+2029 as \u2028/\u2029, each invalid UTF-8 byte as \ufffd, and
// "<", ">", "&" as \u003c, \u003e, \u0026 unless HTML escaping is switched off;
// numbers in the shortest form that reads back to the same double, in plain
// notation from 1e-6 up to 1e21 and in exponent notation (1e-7, 1e+21) outside.
// Not thread-safe: one writer per document.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::platform {

// Appends s as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);
// Appends v as a JSON number. False (and nothing appended) for NaN and infinities.
bool AppendJsonNumber(std::string& out, double v);
// The longest text FormatJsonNumber writes.
inline constexpr std::size_t kJsonNumberMax = 32;
// Writes finite v as AppendJsonNumber does into buf (kJsonNumberMax bytes) and
// returns the length. Values with at most three decimals below 1e9 take a short
// road to the same text. REQUIRES: v is finite.
std::size_t FormatJsonNumber(char* buf, double v);
// The same by the general shortest-form search (std::to_chars) alone, for every
// value: the reference the short road is checked against.
std::size_t FormatJsonNumberGeneral(char* buf, double v);
void AppendJsonInt(std::string& out, std::int64_t v);
void AppendJsonUint(std::string& out, std::uint64_t v);

class JsonWriter {
 public:
  explicit JsonWriter(bool escape_html = true) : escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(std::int64_t v);
  JsonWriter& Uint(std::uint64_t v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Appends already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);
  // False (document left without the value) for NaN and infinities.
  bool Number(double v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  bool escape_html() const { return escape_html_; }

 private:
  void Separate();

  bool escape_html_;
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace quorvex::platform
