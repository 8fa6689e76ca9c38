#include "emitter/log_filter.h"

#include "platform/text.h"

namespace quorvex::emitter {
namespace {

using platform::kRedacted;
constexpr std::string_view kPasswordKey = "sasl.password";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool endsValue(char c) { return isBlank(c) || c == ',' || c == ';' || c == '\n' || c == '\r'; }

// Where the value assigned to the key that ends at `at` begins: after blanks, an
// optional closing quote, "=" or ":" and blanks again. npos when no "=" or ":"
// follows, that is when the key is only named in a sentence.
std::size_t assignedValue(std::string_view line, std::size_t at) {
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at < line.size() && (line[at] == '"' || line[at] == '\'')) ++at;
  while (at < line.size() && isBlank(line[at])) ++at;
  if (at >= line.size() || (line[at] != '=' && line[at] != ':')) return std::string_view::npos;
  ++at;
  while (at < line.size() && isBlank(line[at])) ++at;
  return at;
}

}  // namespace

LogRoute RouteOf(int syslog_level) { return syslog_level <= 4 ? LogRoute::Error : LogRoute::Debug; }

std::string Redact(std::string_view line, std::string_view secret) {
  std::string out = platform::RedactSecret(line, secret);

  for (std::size_t at = out.find(kPasswordKey); at != std::string::npos; at = out.find(kPasswordKey, at + 1)) {
    const std::size_t v = assignedValue(out, at + kPasswordKey.size());
    if (v == std::string::npos) continue;
    std::size_t end = v;
    while (end < out.size() && !endsValue(out[end])) ++end;
    if (end > v && std::string_view(out).substr(v, end - v) != kRedacted) out.replace(v, end - v, kRedacted);
  }
  return out;
}

}  // namespace quorvex::emitter
