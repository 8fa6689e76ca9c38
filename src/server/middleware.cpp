#include "server/middleware.h"

#include <opentracing/propagation.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "config/config.h"
#include "errors/errors.h"
#include "logger/logger.h"
#include "platform/duration.h"
#include "platform/json.h"
#include "platform/system.h"
#include "platform/text.h"
#include "request/request.h"

namespace quorvex::server {
namespace {

using namespace std::chrono_literals;
using request::ContextKey;

constexpr const char* kAllowHeaders =
    "Origin, X-Requested-With, X-HTTP-Method-Override, Content-Type, Accept, Referer, User-Agent, X-B3-TraceId, "
    "X-B3-ParentSpanId, X-B3-SpanId, X-B3-Sampled";
constexpr const char* kMaintenanceMessage = "The service is currently undergoing maintenance, please try back later";

// Beside the request context keys (1..128); only this file reads or writes it.
constexpr std::int64_t kSpanKey = 1 << 12;

// Runs the inner steps with ctx as the request's context and restores the
// caller's afterwards, so outer steps keep their own values.
void callWith(const Handler& next, ResponseWriter& w, Request& r, platform::Ctx ctx) {
  platform::Ctx saved = std::exchange(r.ctx, std::move(ctx));
  struct Restore {
    Request& r;
    platform::Ctx& saved;
    ~Restore() { r.ctx = std::move(saved); }
  } restore{r, saved};
  next(w, r);
}

platform::Ctx requestCtx(const Request& r) { return r.ctx ? r.ctx : platform::Background(); }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && platform::ToLowerASCII(s.substr(0, prefix.size())) == prefix;
}

std::string hostOrUnknown() {
  std::string host = platform::HostName();
  return host.empty() ? std::string("unknown") : host;
}

bool originGranted(std::string_view origin, const std::string& domain) {
  if (origin.empty()) return false;  // no Origin header: nothing to grant
  return origin.ends_with("." + domain) || origin == domain || origin == "https://" + domain ||
         origin == "http://" + domain;
}

// The B3 values callers send are sometimes quoted or "0x"-prefixed; the tracer
// reads bare hexadecimal. Each B3 header keeps only its first value, cleaned.
// One pass with a set of names seen, so a flood of headers costs no more than
// reading them.
void cleanB3Headers(platform::http::Headers& h) {
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> kept;
  kept.reserve(h.All().size());
  for (auto& [name, value] : h.All()) {
    if (name.size() > 3 && startsWithFold(name, "x-b3")) {
      if (!seen.insert(platform::ToLowerASCII(name)).second) continue;
      std::string_view t = value;
      while (!t.empty() && t.front() == '"') t.remove_prefix(1);
      while (!t.empty() && t.back() == '"') t.remove_suffix(1);
      if (t.starts_with("0x")) t.remove_prefix(2);
      value = std::string(t);
    }
    kept.emplace_back(std::move(name), std::move(value));
  }
  h.All() = std::move(kept);
}

class headersReader final : public opentracing::HTTPHeadersReader {
 public:
  explicit headersReader(const platform::http::Headers& h) : h_(h) {}
  [[nodiscard]] opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view, opentracing::string_view)> f) const override {
    for (const auto& [k, v] : h_.All()) {
      if (auto r = f(k, v); !r) return r;
    }
    return {};
  }

 private:
  const platform::http::Headers& h_;
};

class headersWriter final : public opentracing::HTTPHeadersWriter {
 public:
  explicit headersWriter(platform::http::Headers& h) : h_(h) {}
  [[nodiscard]] opentracing::expected<void> Set(opentracing::string_view key,
                                                opentracing::string_view value) const override {
    h_.Set(std::string_view(key.data(), key.size()), std::string(value.data(), value.size()));
    return {};
  }

 private:
  platform::http::Headers& h_;
};

// The endpoint an error is counted under. Paths come from clients: counting each
// unknown one under its own name would grow the statistics without bound (and
// let "," or "]" into the names), so anything that is no route of ours is "unknown".
std::string countedEndpoint(std::string_view path) {
  std::string e = Endpoint(path);
  for (std::string_view known : {"", "health", "stats", "favicon.ico", "debug"}) {
    if (e == known) return e;
  }
  return "unknown";
}

// A plain error (from the tracer's std::error_code) in the shape the logger takes.
[[nodiscard]] error codeError(const std::error_code& ec) { return NewError(ec.message()); }

}  // namespace

std::shared_ptr<opentracing::Span> SpanFromContext(const platform::Ctx& ctx) {
  const auto* span = platform::ValueAs<std::shared_ptr<opentracing::Span>>(ctx, kSpanKey);
  return span ? *span : nullptr;
}

platform::Ctx ContextWithSpan(const platform::Ctx& ctx, std::shared_ptr<opentracing::Span> span) {
  return platform::WithValue(ctx, kSpanKey, std::move(span));
}

void RefuseRequest(int status, std::string_view reason, ResponseWriter& w) {
  // The codes keep their names; the status says which limit was hit. The server's
  // own refusals (connections over the limit, a failed connection) are "Server".
  errors::Code code = status == 431   ? errors::Code{errors::ErrInvalidHeader.Name, 431}
                      : status >= 500 ? errors::Code{errors::ErrServer.Name, status}
                                      : errors::Code{errors::ErrInvalidValue.Name, status};
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(errors::New(code, std::string(reason))->String() + "\n");
}

std::string Endpoint(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path.substr(0, path.find('/')));
}

Handler MakeHandler(Server& s, std::string label, std::string_view method, Handler route) {
  Handler h = LogHandler(s, std::move(route));
  if (auto tel = s.Tel()) {
    std::string m = platform::ToLowerASCII(method);
    h = StatsHandler(s, m, label, std::move(h));
    if (auto tracer = tel->Tracer()) h = TraceHandler(s, std::move(tracer), label, m, std::move(h));
  }
  return ContextHandler(HeaderHandler(s, std::move(h)));
}

Handler ContextHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    std::chrono::nanoseconds timeout = config::ServerTimeout();
    if (timeout.count() == 0) timeout = 30s;
    auto [dctx, cancel] = platform::WithTimeout(requestCtx(r), timeout);
    auto ctx = request::WithValue(dctx, ContextKey::Service, config::ServiceName());
    if (auto id = request::ContextTraceID(ctx); !id || id->empty()) {
      std::string trace = r.header.Get("X-B3-TraceId");
      if (trace.empty()) trace = platform::NewUUID();
      ctx = request::WithValue(ctx, ContextKey::TraceID, std::move(trace));
    }
    struct Release {
      platform::CancelFunc& cancel;
      ~Release() { cancel(); }
    } release{cancel};
    callWith(next, w, r, std::move(ctx));
  };
}

Handler HeaderHandler(Server& s, Handler next) {
  return [&s, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string domain = config::ServerDomain();
    std::string origin = r.header.Get("Origin");
    auto& h = w.Header();
    if (originGranted(origin, domain)) {
      if (config::ServerForceSSL() && origin.starts_with("http://")) origin = "https://" + origin.substr(7);
      h.Set("Access-Control-Allow-Origin", origin);
      h.Set("Access-Control-Allow-Credentials", "true");
      h.Set("Access-Control-Allow-Headers", kAllowHeaders);
      h.Set("Access-Control-Allow-Methods", "GET, PUT, POST, OPTIONS");
    }
    std::string host = hostOrUnknown();
    h.Set("X-Vantorel-Server", host);
    h.Set("X-Service-Instance", host);
    h.Set("Vary", "Accept-Encoding, Origin");
    h.Set("Content-Type", "application/json; charset=utf-8");
    h.Set("X-Vantorel-Version", config::ServiceVersion());
    h.Set("X-Vantorel-Tag", config::ServiceCommitID());
    if (config::ServiceMaintenance()) {
      RespondError(s, errors::New(errors::ErrMaintenance, kMaintenanceMessage), w, r);
      return;
    }
    next(w, r);
  };
}

Handler TraceHandler(Server& s, std::shared_ptr<opentracing::Tracer> tracer, std::string operation, std::string method,
                     Handler next) {
  return [&s, tracer = std::move(tracer), operation = std::move(operation), method = std::move(method),
          next = std::move(next)](ResponseWriter& w, Request& r) {
    platform::Ctx ctx = requestCtx(r);
    std::unique_ptr<opentracing::SpanContext> extracted;
    const opentracing::SpanContext* parent = nullptr;
    auto carried = SpanFromContext(ctx);
    if (carried) {
      parent = &carried->context();
    } else {
      cleanB3Headers(r.header);
      // Every admin request is traced, whatever the caller decided.
      r.header.Set("X-B3-Sampled", "1");
      auto sc = tracer->Extract(headersReader(r.header));
      if (sc) {
        extracted = std::move(*sc);
        parent = extracted.get();
      } else if (sc.error() != opentracing::span_context_corrupted_error) {
        // A carrier without a context (or only the forced flag) is ordinary; anything else is worth a line.
        auto err = errors::Wrap(codeError(sc.error()), errors::ErrInvalidHeader,
                                "unable to extract trace information from headers");
        s.Log()->Write(ctx, logger::WARN, err, nullptr, "unable to extract trace information from headers");
      }
    }

    opentracing::StartSpanOptions opts;
    if (parent) opts.references.emplace_back(opentracing::SpanReferenceType::ChildOfRef, parent);
    std::shared_ptr<opentracing::Span> span = tracer->StartSpanWithOptions(operation, opts);
    if (!span) {  // a tracer that cannot start spans leaves the request untraced
      next(w, r);
      return;
    }
    span->SetTag("component", "quorvex");
    span->SetTag("http.method", method);
    span->SetTag("http.url", r.path);
    span->SetTag("peer.service", operation);
    span->SetTag("span.kind", "server");

    if (auto injected = tracer->Inject(span->context(), headersWriter(r.header)); !injected) {
      logger::Fields fields = {{"host", r.host}, {"path", r.path}, {"qs", r.raw_query}};
      s.Log()->Write(ctx, logger::WARN, codeError(injected.error()), &fields,
                     "unable to inject tracing info into headers");
    }
    ctx = ContextWithSpan(ctx, span);

    std::string trace = r.header.Get("X-B3-TraceId");
    if (trace.empty()) {
      if (auto id = request::ContextTraceID(ctx); id && !id->empty()) trace = *id;
    }
    if (trace.empty()) trace = platform::NewUUID();
    ctx = request::WithValue(ctx, ContextKey::TraceID, std::move(trace));

    struct Finish {
      opentracing::Span& span;
      ~Finish() { span.Finish(); }
    } finish{*span};
    callWith(next, w, r, std::move(ctx));
  };
}

Handler StatsHandler(Server& s, std::string method, std::string label, Handler next) {
  return [&s, method = std::move(method), label = std::move(label), next = std::move(next)](ResponseWriter& w,
                                                                                            Request& r) {
    auto tel = s.Tel();
    if (!tel) {
      next(w, r);
      return;
    }
    platform::Ctx ctx = requestCtx(r);
    tel->Stats().Increment(tel->Metric(ctx, "requests", method, label, ""));
    auto start = std::chrono::steady_clock::now();
    next(w, r);
    tel->Stats().RecordDuration(tel->Metric(ctx, "latency", method, label, ""),
                                std::chrono::steady_clock::now() - start);
  };
}

Handler LogHandler(Server& s, Handler next) {
  return [&s, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    std::string remote = r.header.Get("X-Forwarded-For");
    if (remote.empty()) remote = r.remote_addr;
    platform::Ctx ctx = request::WithValue(requestCtx(r), ContextKey::Remote, remote);

    logger::Fields fields = {{"kind", r.method}, {"uri", r.uri}, {"remote", remote}};
    // The platform server has already read the body whole, within its size limit.
    if (!r.body.empty()) {
      fields["body"] = r.body;
      ctx = request::WithValue(ctx, ContextKey::RequestBody, r.body);
    }
    s.Log()->Write(ctx, logger::DEBUG, nullptr, &fields, "request received");

    callWith(next, w, r, ctx);

    // The status the client gets: the one written, or the 200 the server sends
    // for a route that wrote none. Routes answer 503 or 204 on their own, and a
    // status handed over in a request header would miss those.
    int status = w.status();
    fields["latency"] = platform::FormatDuration(std::chrono::steady_clock::now() - start);
    fields["status"] = status;
    logger::Level level = status < 300 ? logger::INFO : status < 500 ? logger::WARN : logger::ERROR;
    s.Log()->Write(ctx, level, nullptr, &fields, "request processed");
  };
}

void RespondError(Server& s, const error& err, ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "application/json");
  platform::Ctx ctx = requestCtx(r);

  errors::ErrorPtr e = std::dynamic_pointer_cast<const errors::Error>(err);
  if (!e && (Is(err, platform::Canceled()) || Is(err, platform::DeadlineExceeded()))) e = errors::Context(ctx);
  if (!e)
    e = err ? errors::Wrap(err, errors::ErrServer, err->String()) : errors::New(errors::ErrServer, "unknown error");
  r.header.Set(kStatusHeader, std::to_string(e->Status));

  if (e->CodeName == errors::ErrMaintenance.Name) {
    platform::JsonWriter doc;
    doc.BeginObject().Key("status").String("The service is currently undergoing maintenance").EndObject();
    w.WriteHeader(e->Status);
    w.Write(doc.str() + "\n");
    return;
  }

  logger::Fields fields = {{"kind", r.method}, {"uri", r.uri}};
  if (auto body = request::ContextRequestBody(ctx)) fields["request_body"] = *body;
  auto remote = request::ContextRemote(ctx);
  std::string addr = remote ? *remote : r.remote_addr;
  if (!addr.empty()) fields["remote"] = addr;

  std::string endpoint = countedEndpoint(r.path);
  auto log = s.Log();
  log->Write(ctx, e->Status < 500 ? logger::WARN : logger::ERROR, e, &fields, e->Msg);

  if (auto tel = s.Tel()) {
    tel->Stats().RecordValue(tel->Metric(ctx, "status_code", "error", endpoint, ""), e->Status);
    tel->Stats().Increment(tel->Metric(ctx, "status_code", std::to_string(e->Status), endpoint, ""));
  }
  // A span in the context means the tracing step runs for this request.
  if (auto span = SpanFromContext(ctx)) {
    span->SetTag("http.status_code", static_cast<std::uint16_t>(e->Status));
    span->SetTag("error", true);
  }

  std::string doc = e->String();
  w.WriteHeader(e->Status);
  if (doc.empty()) {
    log->Write(ctx, logger::ERROR, e, nullptr, "unable to encode error into JSON");
    return;
  }
  w.Write(doc + "\n");
}

}  // namespace quorvex::server
