// The admin routes.
#include <string_view>

#include "config/config.h"
#include "server/access.h"
#include "server/handlers.h"
#include "server/middleware.h"
#include "server/pprof.h"
#include "server/server.h"

namespace quorvex::server {

// Hands an admin request to the first handler whose test matches, so the order of the tests is the
// routing rule. Access is checked first, then come the whole-path and OPTIONS matches, then path
// prefixes; whatever is left gets the not-found answer.
void Server::Mux(platform::http::ResponseWriter& w, platform::http::Request& r) {
  const std::string& m = r.method;
  std::string_view path = r.path;
  // Before any route: a refused request changes nothing and reads nothing.
  if (errors::ErrorPtr refused = CheckAccess(r, config::ServerToken())) {
    if (refused->Status == ErrUnauthorized.Status) w.Header().Set("WWW-Authenticate", "Bearer");
    return RespondError(*this, refused, w, r);
  }
  if (m == "GET" && path == "/favicon.ico") return MakeHandler(*this, "image", m, GetIcon)(w, r);
  if (m == "GET" && path == "/") return MakeHandler(*this, "quorvex", m, RootHandler)(w, r);
  // Ahead of the prefixes, so OPTIONS on a profiling path is answered here.
  if (m == "OPTIONS") return MakeHandler(*this, "quorvex", m, PreflightHandler)(w, r);

  // Profiling runs without the chain: no identity headers, logging or statistics.
  if (path.starts_with("/debug/pprof/cmdline")) return pprof::Cmdline(w, r);
  if (path.starts_with("/debug/pprof/profile")) return pprof::Profile(w, r);
  if (path.starts_with("/debug/pprof/symbol")) return pprof::Symbol(w, r);
  if (path.starts_with("/debug/pprof/trace")) return pprof::Trace(w, r);
  // Must follow the four named endpoints, whose paths it matches too.
  if (path.starts_with("/debug/pprof/")) return pprof::Index(w, r);

  // The prefix lets "/readyz" and other methods through, so the handler has to sort those out.
  if (path.starts_with("/ready")) return ReadyHandler(*this, w, r);
  if (path.starts_with("/stats") || path.starts_with("/health") || path.starts_with("/metrics")) {
    return HealthHandler(*this, w, r);
  }
  NotFoundHandler(*this, w, r);
}

}  // namespace quorvex::server
