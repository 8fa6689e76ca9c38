// ASCII text helpers for keywords, header names and setting values: only the
// ASCII letters A-Z and the ASCII white-space characters are touched, so UTF-8
// text passes through unchanged.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quorvex::platform {

// Changes A-Z to a-z in place (for callers that reuse one buffer).
inline void LowerASCIIInPlace(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// s with A-Z as a-z.
inline std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  LowerASCIIInPlace(out);
  return out;
}

// s without leading and trailing space, tab, line feed, vertical tab, form feed
// and carriage return.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace quorvex::platform
