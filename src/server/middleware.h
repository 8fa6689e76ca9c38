// The request chain of the admin routes and the error answer they share.
//
// MakeHandler wraps a route handler, from the outside in, in the context step
// (deadline, service name, trace ID), the header step (CORS grants, identity
// headers, maintenance mode), the tracing step (one server span, B3 headers),
// the statistics step (request counter and latency) and the logging step (one
// entry before and one after the route). RespondError answers a failure with the
// JSON form of its errors::Error, logs it, counts it under the request's endpoint
// and marks the request's span.
//
// The logging step logs the status the response was given, whoever wrote it: a
// route that answers 503 or 204 on its own is logged with that status. RespondError
// also puts the error's status into the request header "X-Vantorel-Status-Code".
//
// Every step runs on the HTTP server's thread of the request and keeps no state
// between requests. A step gives the inner steps the request with its own context
// and puts the caller's context back when they return; headers that inner steps
// change stay changed, which is how the status reaches the logging step. Steps read
// the Server's logger and telemetry through its accessors each time they run; the
// Server must outlive every handler made for it.
#pragma once

#include <opentracing/span.h>
#include <opentracing/tracer.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "server/server.h"

namespace quorvex::server {

using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;

// The request header RespondError sets to the status of the error it answered.
inline constexpr std::string_view kStatusHeader = "X-Vantorel-Status-Code";

// The whole chain for one route: label names the route in statistics and spans,
// method is the request method (lower-cased for statistics and spans).
Handler MakeHandler(Server& s, std::string label, std::string_view method, Handler route);

// Deadline from "server/timeout" (30 s when zero), the service name, and a trace ID
// from "X-B3-TraceId" or a new UUID when the context holds none.
Handler ContextHandler(Handler next);
// CORS headers for an origin of the web domain, the identity headers, and the
// maintenance answer instead of next while "vantorel/maintenance" is on.
Handler HeaderHandler(Server& s, Handler next);
// A server span named operation around next, child of the B3 context the request
// carries; method is lower case.
Handler TraceHandler(Server& s, std::shared_ptr<opentracing::Tracer> tracer, std::string operation, std::string method,
                     Handler next);
// Counts "requests" and records "latency" under kind method and operation label.
Handler StatsHandler(Server& s, std::string method, std::string label, Handler next);
// "request received" at DEBUG and "request processed" with latency and status.
Handler LogHandler(Server& s, Handler next);

// Writes err as an error document with its status (the maintenance document for
// code "Maintenance"), logs and counts it under the request's Endpoint (under
// "unknown" when that names no admin route). A plain err becomes an ErrServer
// error, an ended request context its ErrContext* error.
void RespondError(Server& s, const error& err, ResponseWriter& w, Request& r);

// The error document for a request the HTTP server refused before routing it
// (platform::http::RefusalHandler): 431 and 413 for headers and bodies over the
// limits, 400 for malformed requests, 503 for connections over the limit and 500
// for a connection that failed; not logged or counted here, as no route ran.
void RefuseRequest(int status, std::string_view reason, ResponseWriter& w);

// The first piece of the request path: "/health/x" gives "health", "/" gives "".
std::string Endpoint(std::string_view path);

// The request span carried by ctx, or null.
std::shared_ptr<opentracing::Span> SpanFromContext(const platform::Ctx& ctx);
platform::Ctx ContextWithSpan(const platform::Ctx& ctx, std::shared_ptr<opentracing::Span> span);

}  // namespace quorvex::server
