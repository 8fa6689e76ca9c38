// Who may use the admin routes that change state or expose internals.
//
// A browser on the operator's network can be made by any web page to send a
// "simple" cross-site request (POST with a text body, no preflight), so a
// state-changing request (PUT, POST, DELETE) that a browser marks as coming
// from another origin ("Origin" naming another host than "Host", or
// "Sec-Fetch-Site: cross-site") is refused 403. Requests without those headers
// (curl, scripts, load balancers) pass.
//
// With "server/token" set, changing the health and everything under
// "/debug/pprof" need "Authorization: Bearer <token>" (401 otherwise); the
// probes and scrapes (GET "/health", "/ready", "/stats", "/metrics") stay open.
// The token is compared in constant time and never written anywhere.
//
// Thread-safe: reads the request and the given token only.
#pragma once

#include <string_view>

#include "errors/errors.h"
#include "platform/http_server.h"

namespace quorvex::server {

// Not among the predefined codes: only this check answers with them.
inline constexpr errors::Code ErrForbidden{"Forbidden", 403};
inline constexpr errors::Code ErrUnauthorized{"Unauthorized", 401};

// Null when r may go on; else the error to answer it with. token is the
// configured "server/token" (empty: no token needed).
[[nodiscard]] errors::ErrorPtr CheckAccess(const platform::http::Request& r, std::string_view token);

// Whether a and b are equal, in a time that depends on the length of a only.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quorvex::server
