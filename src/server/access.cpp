#include "server/access.h"

#include <cstddef>
#include <string>

#include "platform/text.h"

namespace quorvex::server {
namespace {

bool changesState(std::string_view method) { return method == "PUT" || method == "POST" || method == "DELETE"; }

// Whether origin ("scheme://host[:port]") names the host a Host header names. A
// scheme's default port may be left out of either.
bool sameOrigin(std::string_view origin, std::string_view host) {
  std::string_view port;
  if (origin.starts_with("http://")) {
    origin.remove_prefix(7);
    port = ":80";
  } else if (origin.starts_with("https://")) {
    origin.remove_prefix(8);
    port = ":443";
  } else {
    return false;  // "null", or a scheme no admin page is served on
  }
  if (origin.empty() || host.empty()) return false;
  std::string o = platform::ToLowerASCII(origin);
  std::string h = platform::ToLowerASCII(host);
  if (o.ends_with(port)) o.resize(o.size() - port.size());
  if (h.ends_with(port)) h.resize(h.size() - port.size());
  return o == h;
}

bool crossSite(const platform::http::Request& r) {
  if (platform::ToLowerASCII(r.header.Get("Sec-Fetch-Site")) == "cross-site") return true;
  if (!r.header.Has("Origin")) return false;
  return !sameOrigin(r.header.Get("Origin"), r.host);
}

bool needsToken(const platform::http::Request& r) {
  if (r.method == "OPTIONS") return false;  // a preflight carries no credentials and changes nothing
  if (r.path.starts_with("/debug/pprof")) return true;
  return r.path.starts_with("/health") && r.method != "GET" && r.method != "HEAD";
}

bool bearerMatches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size() ||
      platform::ToLowerASCII(authorization.substr(0, kScheme.size())) != kScheme) {
    return false;
  }
  authorization.remove_prefix(kScheme.size());
  while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
  while (!authorization.empty() && authorization.back() == ' ') authorization.remove_suffix(1);
  return ConstantTimeEquals(authorization, token);
}

}  // namespace

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of a is compared (against b cycled), so neither where the first
  // difference lies nor b's length shows in the time taken.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  if (b.empty()) return a.empty();
  for (std::size_t i = 0; i < a.size(); i++) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]);
  }
  return diff == 0;
}

errors::ErrorPtr CheckAccess(const platform::http::Request& r, std::string_view token) {
  if (changesState(r.method) && crossSite(r)) {
    return errors::New(ErrForbidden, "cross-site request refused");
  }
  if (!token.empty() && needsToken(r) && !bearerMatches(r.header.Get("Authorization"), token)) {
    return errors::New(ErrUnauthorized, "this route needs a valid bearer token");
  }
  return nullptr;
}

}  // namespace quorvex::server
