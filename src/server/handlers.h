// The admin route handlers and the health document.
//
// Each handler answers one route of Server::Mux inside the chain MakeHandler
// builds (NotFoundHandler brings its own shorter chain). Failures are answered
// through RespondError. Handlers read and change the Server only through its
// accessors and setters, so they may run on any number of request threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "server/middleware.h"
#include "server/server.h"

namespace quorvex::server {

// The health document; each key is left out when empty or zero.
struct HealthCheck {
  std::string Service;       // "service"
  std::string CommitID;      // "commit_id"
  std::string BuildTime;     // "build_time"
  std::uint32_t Health = 0;  // "health"
};

// Compact JSON with a line feed at the end.
std::string EncodeHealthCheck(const HealthCheck& hc);
// One JSON document; a missing "health" reads as 0. ErrInvalidValue with
// "unable to decode request JSON: " and the decoder's message on failure.
[[nodiscard]] std::expected<HealthCheck, errors::ErrorPtr> DecodeHealthCheck(std::string_view body);

// The readiness document, compact JSON with a line feed at the end:
// {"ready":B,"ruvo":{"ready":B,"clients":N,"bound":N[,"error":T]},
//  "kafka":{"ready":B,"brokers_up":N[,"error":T]}}
// where "error" appears only in a part that is not ready and has seen one.
std::string EncodeReadiness(const Readiness& r);

// The "/health", "/stats" and "/metrics" family: exact methods and paths,
// anything else not found.
void HealthHandler(Server& s, ResponseWriter& w, Request& r);
void GetHealthCheck(Server& s, ResponseWriter& w, Request& r);
// PUT and POST: sets the health code from the body and answers as GetHealthCheck.
void PutHealthCheck(Server& s, ResponseWriter& w, Request& r);
// GET "/ready" (or "/ready/"); anything else under "/ready" is not found.
void ReadyHandler(Server& s, ResponseWriter& w, Request& r);
// 200 with the readiness document when the service is ready, else 503 with it.
void GetReady(Server& s, ResponseWriter& w, Request& r);
// Records the runtime figures and answers the telemetry's stats document.
void GetStats(Server& s, ResponseWriter& w, Request& r);
// Records the runtime figures as GetStats does and answers every statistic in the
// Prometheus text format (stats/prometheus.h); the stats file is not written.
void GetMetrics(Server& s, ResponseWriter& w, Request& r);
void GetIcon(ResponseWriter& w, Request& r);
void RootHandler(ResponseWriter& w, Request& r);
void PreflightHandler(ResponseWriter& w, Request& r);
// 404 "resource not found on server" inside the logging and header steps only.
void NotFoundHandler(Server& s, ResponseWriter& w, Request& r);

}  // namespace quorvex::server
