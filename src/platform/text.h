// ASCII text helpers for keywords, header names and setting values: only the
// ASCII letters A-Z and the ASCII white-space characters are touched, so UTF-8
// text passes through unchanged.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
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

// How every secret a text might quote is shown instead.
inline constexpr std::string_view kRedacted = "[redacted]";

// text with every occurrence of secret (when not empty) replaced by kRedacted.
inline std::string RedactSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(secret, from)) != std::string_view::npos; from = at + secret.size()) {
    out.append(text.substr(from, at - from)).append(kRedacted);
  }
  out.append(text.substr(from));
  return out;
}

// How much of an outside payload a log line or error text quotes. A broker may
// send records of many megabytes; quoting them whole, several times per line,
// once let one bad record write hundreds of megabytes of log.
inline constexpr std::size_t kExcerptBytes = 1024;

// Appends s to out, or, when s is longer than max bytes, its first max bytes (cut
// back to the start of a UTF-8 sequence) followed by "... (N bytes)" with s's
// full length.
inline void AppendExcerpt(std::string& out, std::string_view s, std::size_t max = kExcerptBytes) {
  if (s.size() <= max) {
    out.append(s);
    return;
  }
  std::size_t n = max;
  // Continuation bytes are 10xxxxxx: never split a character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  out.append(s.substr(0, n));
  out.append("... (").append(std::to_string(s.size())).append(" bytes)");
}

// s as AppendExcerpt quotes it.
inline std::string Excerpt(std::string_view s, std::size_t max = kExcerptBytes) {
  std::string out;
  AppendExcerpt(out, s, max);
  return out;
}

}  // namespace quorvex::platform
