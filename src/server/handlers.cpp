/*
 * Answers the admin routes: health, readiness, statistics, the root, the icon, preflight and not
 * found. HealthHandler and ReadyHandler pick a route by exact path and method, wrap it with
 * MakeHandler and call the result at once; what matches no route goes to NotFoundHandler. The
 * route functions read the Server, build their whole document first and then write status and
 * body, so a failure can still be answered through RespondError. Both statistics routes share one
 * step that records fresh runtime figures before the telemetry is read.
 */
#include "server/handlers.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "logger/logger.h"
#include "platform/json.h"
#include "server/runtime_stats.h"
#include "stats/prometheus.h"

namespace quorvex::server {
namespace {

[[nodiscard]] errors::ErrorPtr decodeError(std::string_view what) {
  return errors::New(errors::ErrInvalidValue, "unable to decode request JSON: " + std::string(what));
}

void answerHealth(Server& s, ResponseWriter& w) {
  HealthCheck hc{config::ServiceName(), config::ServiceCommitID(), config::ServiceBuildTime(), s.Health()};
  // The health code doubles as the HTTP status: a stored 503 makes "/health" answer with status
  // 503 and "health":503 in the body.
  w.WriteHeader(static_cast<int>(hc.Health));
  w.Write(EncodeHealthCheck(hc));
}

// Allows one trailing slash and nothing more: for "/health", the paths "/health" and "/health/"
// match, while "/healthy" and "/health//" do not.
bool exactly(std::string_view path, std::string_view route) {
  return path == route || (path.size() == route.size() + 1 && path.starts_with(route) && path.back() == '/');
}

// The telemetry with the runtime figures just recorded, as "/stats" and
// "/metrics" show them; null, after answering 501, when the server has none.
std::shared_ptr<stats::Telemetry> telemetryWithFigures(Server& s, ResponseWriter& w, Request& r) {
  auto tel = s.Tel();
  if (!tel) {
    RespondError(s, errors::New(errors::ErrDevelopment, "stats not implemented for this server"), w, r);
    return nullptr;
  }
  platform::Ctx ctx = r.ctx ? r.ctx : platform::Background();
  auto& st = tel->Stats();
  // Read once, so that the values recorded below belong to the same reading.
  RuntimeFigures rt = ReadRuntimeFigures();
  st.Set(tel->Metric(ctx, "alloc", "server", "stats", ""), rt.Alloc);
  st.Set(tel->Metric(ctx, "total_alloc", "server", "stats", ""), rt.TotalAlloc);
  st.Set(tel->Metric(ctx, "tasks", "server", "stats", ""), rt.Tasks);
  // Backlog belongs to logger::Log. With another Logger, or none, the cast gives null and the
  // backlog is recorded as 0.
  auto log = std::dynamic_pointer_cast<logger::Log>(s.Log());
  st.Set(tel->Metric(ctx, "log_backlog", "server", "stats", ""), log ? log->Backlog() : 0);
  if (std::string commit = config::ServiceCommitID(); !commit.empty()) {
    st.SetText(tel->Metric(ctx, "commit_id", "server", "stats", ""), std::move(commit));
  }
  return tel;
}

}  // namespace

// Service "quorvex" and health 200 alone give {"service":"quorvex","health":200}. Leaving out a
// zero health loses nothing, because DecodeHealthCheck reads a missing key as 0.
std::string EncodeHealthCheck(const HealthCheck& hc) {
  platform::JsonWriter j;
  j.BeginObject();
  if (!hc.Service.empty()) j.Key("service").String(hc.Service);
  if (!hc.CommitID.empty()) j.Key("commit_id").String(hc.CommitID);
  if (!hc.BuildTime.empty()) j.Key("build_time").String(hc.BuildTime);
  if (hc.Health != 0) j.Key("health").Uint(hc.Health);
  j.EndObject();
  return j.Take() + "\n";
}

std::expected<HealthCheck, errors::ErrorPtr> DecodeHealthCheck(std::string_view body) {
  nlohmann::json doc;
  try {
    // An empty body or text after the document also throws, so both end as decode errors.
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(decodeError(e.what()));
  }
  HealthCheck hc;
  // A body of just null counts as a document with nothing set, so its health is 0.
  if (doc.is_null()) return hc;
  if (!doc.is_object())
    return std::unexpected(decodeError(std::string("cannot decode ") + doc.type_name() + " into a health document"));
  // The other keys are not used, but a document with the wrong types is still a bad document.
  for (const char* key : {"service", "commit_id", "build_time"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null() && !it->is_string()) {
      return std::unexpected(decodeError(std::string("\"") + key + "\" is not a text"));
    }
  }
  if (auto it = doc.find("health"); it != doc.end() && !it->is_null()) {
    // The parser keeps non-negative integers as unsigned, so -1 and 200.0 fail the first test. The
    // range test comes before the cast, which would turn 4294967296 into 0; 4294967295 still
    // passes.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(decodeError("\"health\" is not an unsigned 32-bit number"));
    }
    hc.Health = static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  // Only Health is filled in. The texts were checked but not kept, as answerHealth takes them from
  // the configuration.
  return hc;
}

std::string EncodeReadiness(const Readiness& r) {
  platform::JsonWriter j;
  j.BeginObject().Key("ready").Bool(r.Ready());
  j.Key("ruvo").BeginObject().Key("ready").Bool(r.RuvoReady()).Key("clients").Uint(r.Clients);
  j.Key("bound").Uint(r.Bound);
  if (!r.RuvoReady() && !r.RuvoError.empty()) j.Key("error").String(r.RuvoError);
  j.EndObject();
  j.Key("kafka").BeginObject().Key("ready").Bool(r.Kafka.Ready).Key("brokers_up").Uint(r.Kafka.BrokersUp);
  if (!r.Kafka.Ready && !r.Kafka.Error.empty()) j.Key("error").String(r.Kafka.Error);
  j.EndObject();
  j.EndObject();
  return j.Take() + "\n";
}

void HealthHandler(Server& s, ResponseWriter& w, Request& r) {
  const std::string& m = r.method;
  if (exactly(r.path, "/health")) {
    if (m == "GET") {
      // The chain is built and run within this call, so the lambda may hold s by reference. PUT
      // and POST share a route below, but m keeps their statistics apart.
      return MakeHandler(s, "health", m, [&s](ResponseWriter& w, Request& r) { GetHealthCheck(s, w, r); })(w, r);
    }
    if (m == "PUT" || m == "POST") {
      return MakeHandler(s, "health", m, [&s](ResponseWriter& w, Request& r) { PutHealthCheck(s, w, r); })(w, r);
    }
  } else if (exactly(r.path, "/stats") && m == "GET") {
    return MakeHandler(s, "stats", m, [&s](ResponseWriter& w, Request& r) { GetStats(s, w, r); })(w, r);
  } else if (exactly(r.path, "/metrics") && m == "GET") {
    return MakeHandler(s, "metrics", m, [&s](ResponseWriter& w, Request& r) { GetMetrics(s, w, r); })(w, r);
  }
  // Also reached by a known path with another method: PUT on "/stats" is a 404, not a 405.
  NotFoundHandler(s, w, r);
}

void ReadyHandler(Server& s, ResponseWriter& w, Request& r) {
  if (exactly(r.path, "/ready") && r.method == "GET") {
    return MakeHandler(s, "ready", r.method, [&s](ResponseWriter& w, Request& r) { GetReady(s, w, r); })(w, r);
  }
  NotFoundHandler(s, w, r);
}

void GetReady(Server& s, ResponseWriter& w, Request& r) {
  // Taken once, so the status and the document describe the same state.
  const Readiness ready = s.Ready();
  w.WriteHeader(ready.Ready() ? 200 : 503);
  w.Write(EncodeReadiness(ready));
}

void GetHealthCheck(Server& s, ResponseWriter& w, Request& r) { answerHealth(s, w); }

void PutHealthCheck(Server& s, ResponseWriter& w, Request& r) {
  // A body that fails to decode returns before SetHealth, leaving the stored code as it was.
  auto hc = DecodeHealthCheck(r.body);
  if (!hc) {
    RespondError(s, hc.error(), w, r);
    return;
  }
  s.SetHealth(hc->Health);
  // Runs after the change, so the reply shows the new code: a PUT of {"health":503} is itself
  // answered with status 503.
  answerHealth(s, w);
}

void GetStats(Server& s, ResponseWriter& w, Request& r) {
  auto tel = telemetryWithFigures(s, w, r);
  // Null means the error answer has already been written, so nothing may be added to it.
  if (!tel) return;
  auto doc = tel->JSONMetrics(r.ctx ? r.ctx : platform::Background());
  if (!doc) {
    RespondError(s, doc.error(), w, r);
    return;
  }
  w.WriteHeader(200);
  w.Write(*doc);
}

void GetMetrics(Server& s, ResponseWriter& w, Request& r) {
  auto tel = telemetryWithFigures(s, w, r);
  if (!tel) return;
  // Replaces the JSON type HeaderHandler has set, and must come before the status is written.
  w.Header().Set("Content-Type", std::string(stats::kPrometheusContentType));
  w.WriteHeader(200);
  w.Write(stats::PrometheusText(tel->Stats().Entries()));
}

void GetIcon(ResponseWriter& w, Request& r) { w.Write(""); }

void RootHandler(ResponseWriter& w, Request& r) {
  // There is no body, so the content type set by HeaderHandler is taken off.
  w.Header().Del("Content-Type");
  w.WriteHeader(200);
}

void PreflightHandler(ResponseWriter& w, Request& r) {
  w.Header().Del("Content-Type");
  w.WriteHeader(204);
}

void NotFoundHandler(Server& s, ResponseWriter& w, Request& r) {
  // Without ContextHandler and StatsHandler, unknown paths get no deadline and no request count of
  // their own. HeaderHandler still runs inside, so during maintenance the client gets the
  // maintenance answer instead of the 404.
  LogHandler(s, HeaderHandler(s, [&s](ResponseWriter& w, Request& r) {
               RespondError(s, errors::New(errors::ErrNotFound, "resource not found on server"), w, r);
             }))(w, r);
}

}  // namespace quorvex::server
