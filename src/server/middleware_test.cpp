// The request chain and error answers: over real HTTP where a client sees the
// difference, directly on a handler for the tracing step.
#include "server/middleware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/mutex.h"
#include "request/request.h"
#include "server/admin_test_support.h"
#include "tracer/span.h"
#include "tracer/tracer.h"

namespace quorvex::server {
namespace {

using testing::AdminTest;
using testing::Recorded;

class MiddlewareTest : public AdminTest {
 protected:
  // Builds the key through the telemetry's own Metric call, so a test names just metric, kind and
  // operation. An empty result means nothing was recorded under that key, which is how a test
  // shows that the statistics step was not reached.
  std::optional<stats::Value> stat(const std::string& metric, const std::string& kind, const std::string& op) {
    auto tel = srv_->Tel();
    return tel->Stats().Get(tel->Metric(platform::Background(), metric, kind, op, ""));
  }
};

TEST_F(MiddlewareTest, CrossOriginGrantsFollowTheWebDomain) {
  config::Set("vantorel/web/domain", "vantorel.com");
  struct Case {
    const char* origin;
    const char* forceSSL;
    const char* allowed;  // "" when no grant
  } cases[] = {
      {"https://app.vantorel.com", "false", "https://app.vantorel.com"},
      {"https://vantorel.com", "false", "https://vantorel.com"},
      {"http://vantorel.com", "false", "http://vantorel.com"},
      {"http://vantorel.com", "true", "https://vantorel.com"},
      {"http://a.b.vantorel.com", "true", "https://a.b.vantorel.com"},
      {"vantorel.com", "true", "vantorel.com"},
      {"https://evilvantorel.com", "false", ""},
      {"https://vantorel.com.evil.org", "false", ""},
      {"", "false", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " force_ssl=" + c.forceSSL);
    // The setting changes between requests to a server that is already running, so a value cached
    // at start-up would fail the later cases.
    config::Set("vantorel/service/quorvex/server/force_ssl", c.forceSSL);
    std::vector<std::pair<std::string, std::string>> headers;
    // The empty case sends no Origin header at all, as a same-origin client would, rather than one
    // with an empty value.
    if (*c.origin) headers.emplace_back("Origin", c.origin);
    auto res = Get("/health", headers);
    EXPECT_EQ(res.Get("Access-Control-Allow-Origin"), c.allowed);
    // Comparing Allow-Origin with "" cannot tell a missing header from an empty one, so the other
    // two grant headers are checked for presence.
    EXPECT_EQ(res.Has("Access-Control-Allow-Credentials"), *c.allowed != '\0');
    EXPECT_EQ(res.Has("Access-Control-Allow-Methods"), *c.allowed != '\0');
    // The identity headers come whatever the origin.
    EXPECT_FALSE(res.Get("X-Vantorel-Server").empty());
    EXPECT_EQ(res.Get("X-Service-Instance"), res.Get("X-Vantorel-Server"));
    // Origin has to be listed even when no grant is given; otherwise a shared cache could hand an
    // answer made for one origin to another.
    EXPECT_EQ(res.Get("Vary"), "Accept-Encoding, Origin");
    EXPECT_TRUE(res.Has("X-Vantorel-Version"));
    EXPECT_TRUE(res.Has("X-Vantorel-Tag"));
  }
}

TEST_F(MiddlewareTest, MaintenanceAnswersBeforeTheRouteAndItsLogAndStatistics) {
  config::Set("vantorel/maintenance", "1");
  auto res = Get("/health");
  EXPECT_EQ(res.Status, 503);
  EXPECT_EQ(res.Body, "{\"status\":\"The service is currently undergoing maintenance\"}\n");
  EXPECT_EQ(res.Get("Content-Type"), "application/json");
  EXPECT_TRUE(log_->With("request received").empty());
  EXPECT_TRUE(log_->With("request processed").empty());
  // The statistics step lies inside the header step, so a request stopped by maintenance leaves no
  // counter, just as it leaves no log entries.
  EXPECT_FALSE(stat("requests", "get", "health").has_value());

  // A route that does not exist has the logging step outside the header step.
  auto missing = Get("/missing");
  EXPECT_EQ(missing.Status, 503);
  EXPECT_EQ(missing.Body, res.Body);
  auto processed = log_->With("request processed");
  // The log still covers both requests. One entry in total therefore means that "/missing" wrote
  // it and "/health" wrote none.
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].Data["status"], 503);
  EXPECT_EQ(processed[0].Level, logger::ERROR);
}

TEST_F(MiddlewareTest, AnErrorIsCountedUnderItsEndpointAndLoggedWithItsStatus) {
  // The forwarded address must win over the loopback address of the real connection, which the
  // "remote" field below confirms.
  auto res = Send("PUT", "/health", "nope", {{"X-Forwarded-For", "10.1.2.3"}});
  EXPECT_EQ(res.Status, 400);

  // Here the kind is the status as text and the operation is the endpoint, unlike "requests" and
  // "latency", whose kind is the lower-cased method.
  auto counted = stat("status_code", "400", "health");
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(std::get<std::uint64_t>(*counted), 1u);
  EXPECT_TRUE(stat("status_code", "error", "health").has_value());  // the status histogram
  // This has to be an ASSERT: the next line dereferences the optional, which is undefined when it
  // is empty.
  ASSERT_TRUE(stat("requests", "put", "health").has_value());
  EXPECT_EQ(std::get<std::uint64_t>(*stat("requests", "put", "health")), 1u);
  EXPECT_TRUE(stat("latency", "put", "health").has_value());

  // The error entry is found by the message the client received, which ties the log to the answer.
  // An empty body skips the parse, because parsing empty text throws and would hide the plain
  // failure of the size check.
  auto errors = log_->With(res.Body.empty() ? "" : nlohmann::json::parse(res.Body)["message"].get<std::string>());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Level, logger::WARN);
  EXPECT_EQ(errors[0].Data["request_body"], "nope");
  EXPECT_EQ(errors[0].Data["remote"], "10.1.2.3");
  // The log keeps the method as it was sent, "PUT", whereas the statistics above use "put".
  EXPECT_EQ(errors[0].Data["kind"], "PUT");

  auto received = log_->With("request received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Level, logger::DEBUG);
  EXPECT_EQ(received[0].Data["body"], "nope");
  EXPECT_EQ(received[0].Data["uri"], "/health");
  auto processed = log_->With("request processed");
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].Data["status"], 400);
  EXPECT_EQ(processed[0].Level, logger::WARN);
  EXPECT_TRUE(processed[0].Data.contains("latency"));
}

TEST_F(MiddlewareTest, ErrorsForPathsThatAreNoRouteAreCountedTogether) {
  Get("/no-such-thing");
  Get("/other]thing,x:y");
  auto counted = stat("status_code", "404", "unknown");
  ASSERT_TRUE(counted.has_value());
  // Two different paths add up to 2 under one name, so paths made up by clients do not each create
  // a metric of their own.
  EXPECT_EQ(std::get<std::uint64_t>(*counted), 2u);
  EXPECT_FALSE(stat("status_code", "404", "no-such-thing").has_value());
  // The full path matches no route, but its first piece, "health", does name one, so this 404 is
  // counted there and not under "unknown".
  Get("/health/deeper");
  EXPECT_TRUE(stat("status_code", "404", "health").has_value());
}

TEST_F(MiddlewareTest, AStatusAnsweredWithoutRespondErrorIsLoggedAsSent) {
  // The health route now writes 503 by itself. RespondError is not involved and sets no status
  // header, so the logged value has to come from the response.
  srv_->SetHealth(503);
  EXPECT_EQ(Get("/health").Status, 503);
  auto processed = log_->With("request processed");
  ASSERT_EQ(processed.size(), 1u);
  EXPECT_EQ(processed[0].Data["status"], 503);
  EXPECT_EQ(processed[0].Level, logger::ERROR);
}

// Handlers called directly, for what a client cannot see.
class ChainTest : public AdminTest {
 protected:
  // Builds a request without a server. The context is set because the steps derive their own
  // contexts from it.
  platform::http::Request request(std::string method, std::string path) {
    platform::http::Request r;
    r.method = std::move(method);
    // The assignment runs from right to left: path is moved into r.path and then copied into
    // r.uri, so both hold the same text and there is no query.
    r.uri = r.path = std::move(path);
    r.remote_addr = "127.0.0.1:5555";
    r.ctx = platform::Background();
    return r;
  }
};

// What the route wrote decides the logged status and level; a status header set
// on the request does not.
TEST_F(ChainTest, TheStatusWrittenIsLoggedWhateverTheStatusHeaderSays) {
  struct Case {
    int written;  // 0: the route writes nothing
    const char* header;
    int logged;
    logger::Level level;
  } cases[] = {
      {0, "", 200, logger::INFO},
      {204, "", 204, logger::INFO},
      {0, "abc", 200, logger::INFO},
      {404, "200", 404, logger::WARN},
      {503, "", 503, logger::ERROR},
  };
  // Writing nothing counts as 200. In the case of 404 with header "200" the two sources disagree,
  // and the entry must say 404 at WARN; a step that trusted the header would log 200 at INFO.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.written) + " header=" + c.header);
    // All cases share one log, so without clearing it the second case would find two "request
    // processed" entries.
    log_->Clear();
    auto h = LogHandler(*srv_, [&c](ResponseWriter& w, Request& r) {
      if (*c.header) r.header.Set(kStatusHeader, c.header);
      if (c.written) w.WriteHeader(c.written);
    });
    auto r = request("GET", "/x");
    platform::http::ResponseWriter w;
    h(w, r);
    // A header value that is not a number, such as "abc", must not lead to a complaint either,
    // since the status does not depend on it.
    EXPECT_TRUE(log_->With("unable to retrieve status code from header").empty());
    auto processed = log_->With("request processed");
    ASSERT_EQ(processed.size(), 1u);
    EXPECT_EQ(processed[0].Data["status"], c.logged);
    EXPECT_EQ(processed[0].Level, c.level);
  }
}

TEST_F(ChainTest, ContextStepStoresServiceAndTraceIDAndRestoresTheCallersContext) {
  config::Set("vantorel/service/quorvex/service_name", "svc");
  struct Case {
    const char* header;
    bool fromHeader;
  } cases[] = {{"abc", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::string service, trace;
    bool deadline = false;
    // The values are copied out while the route runs, because the step's context is no longer in r
    // once the handler has returned.
    auto h = ContextHandler([&](ResponseWriter&, Request& r) {
      service = request::ContextService(r.ctx).value_or("");
      trace = request::ContextTraceID(r.ctx).value_or("");
      deadline = r.ctx->Deadline().has_value();
    });
    auto r = request("GET", "/");
    if (*c.header) r.header.Set("X-B3-TraceId", c.header);
    auto before = r.ctx;
    platform::http::ResponseWriter w;
    h(w, r);
    EXPECT_EQ(service, "svc");
    EXPECT_TRUE(deadline);
    if (c.fromHeader) {
      EXPECT_EQ(trace, c.header);
    } else {
      // The text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
      EXPECT_EQ(trace.size(), 36u);
    }
    // If the step left its own context behind, outer steps would carry on under a deadline meant
    // for the inner ones.
    EXPECT_EQ(r.ctx, before);
  }
}

TEST_F(ChainTest, RespondErrorTurnsPlainAndContextErrorsIntoErrors) {
  auto [cancelled, cancel] = platform::WithCancel(platform::Background());
  // Cancelling before the table is built means the context has already ended when RespondError
  // looks at it.
  cancel();
  struct Case {
    const char* name;
    error err;
    platform::Ctx ctx;
    int status;
    const char* code;
  } cases[] = {
      {"plain", NewError("disk on fire"), platform::Background(), 500, "Server"},
      {"cancelled", platform::Canceled(), cancelled, 499, "ContextCanceled"},
      {"cancel error, live context", platform::Canceled(), platform::Background(), 500, "Server"},
      {"structured", errors::New(errors::ErrInvalidHeader, "bad"), platform::Background(), 400, "InvalidHeader"},
  };
  // The same cancel error gives 499 with an ended context but 500 with a live one: the error alone
  // does not prove that the request was cancelled. A structured error keeps its own code and
  // status, here 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("GET", "/stats/x");
    r.ctx = c.ctx;
    platform::http::ResponseWriter w;
    RespondError(*srv_, c.err, w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(r.header.Get(kStatusHeader), std::to_string(c.status));
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
    auto doc = nlohmann::json::parse(w.body());
    EXPECT_EQ(doc["code"], c.code);
    // Calling back() on an empty string is undefined, but parse above throws on an empty body, so
    // this line is reached with at least one byte.
    EXPECT_EQ(w.body().back(), '\n');
  }
  // A plain error keeps its text as message and as the wrapped error.
  auto r = request("GET", "/");
  platform::http::ResponseWriter w;
  RespondError(*srv_, NewError("disk on fire"), w, r);
  auto doc = nlohmann::json::parse(w.body());
  EXPECT_EQ(doc["message"], "disk on fire");
  EXPECT_EQ(doc["error"], nlohmann::json({{"message", "disk on fire"}}));
}

TEST(EndpointTest, FirstPieceOfThePath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/health", "health"}, {"/health/x/y", "health"}, {"/", ""}, {"", ""}, {"stats/x", "stats"}, {"//x", ""}};
  // A leading slash is optional, so "stats/x" gives "stats". In "//x" the first piece lies between
  // the two slashes and is empty; the search does not move on to "x".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Endpoint(c.path), c.want);
  }
}

// Keeps every finished span.
class KeepSpans final : public tracer::SpanRecorder {
 public:
  void RecordSpan(std::shared_ptr<const tracer::Span> span) override {
    std::lock_guard lock(mu_);
    // Sharing ownership keeps the span readable after the code that finished it has let go.
    spans_.push_back(std::move(span));
  }
  // Finished spans keep their tracer, which keeps this recorder: let go of them.
  void Close() override {
    std::lock_guard lock(mu_);
    spans_.clear();
  }
  // Returns a copy made under the lock, so a caller can walk it without holding mu_, and a later
  // Close does not empty it.
  std::vector<std::shared_ptr<const tracer::Span>> Spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const tracer::Span>> spans_;
};

class TraceStepTest : public ChainTest {
 protected:
  void TearDown() override {
    // Has to happen while the fixture still exists. Spans left in the recorder would keep the
    // tracer alive, and its listener holds a pointer to this fixture.
    spans_->Close();
    ChainTest::TearDown();
  }

  // The order of these members matters. The initializer of tracer_ reads spans_, and its listener
  // writes tags_ under tagsMu_, so all three must be declared before it. Destruction runs in
  // reverse and drops tracer_ first.
  std::shared_ptr<KeepSpans> spans_ = std::make_shared<KeepSpans>();
  platform::Mutex tagsMu_;
  // Tags of all spans land in this one map and a later value replaces an earlier one, so a test
  // should read it after a single span.
  std::map<std::string, opentracing::Value> tags_ GUARDED_BY(tagsMu_);
  std::shared_ptr<tracer::Tracer> tracer_ = tracer::NewWithOptions([this] {
    auto o = tracer::DefaultOptions();
    o.Recorder = spans_;
    // The outer function supplies a listener for a span; the inner one receives that span's events
    // and ignores those that are not tags.
    o.NewSpanEventListener = [this] {
      return [this](const tracer::SpanEvent& ev) {
        if (auto* tag = std::get_if<tracer::EventTag>(&ev)) {
          platform::MutexLock lock(tagsMu_);
          tags_[tag->Key] = tag->Value;
        }
      };
    };
    return o;
  }());

  // Runs the tracing step around route; returns the trace ID the route saw.
  std::string run(platform::http::Request& r, Handler route = nullptr) {
    std::string seen;
    // The inner r hides the outer one on purpose: it is the request as the tracing step passes it
    // on. If the route is not called, seen stays empty and the caller's comparison fails.
    auto h = TraceHandler(*srv_, tracer_, "health", "get", [&](ResponseWriter& w, Request& r) {
      seen = request::ContextTraceID(r.ctx).value_or("");
      EXPECT_NE(SpanFromContext(r.ctx), nullptr);
      // A null route is allowed and means that the test just wants the trace ID.
      if (route) route(w, r);
    });
    platform::http::ResponseWriter w;
    h(w, r);
    return seen;
  }
  tracer::RawSpan onlySpan() {
    auto spans = spans_->Spans();
    EXPECT_EQ(spans.size(), 1u);
    // EXPECT_EQ above does not stop the test, so at(0) is used: with no span it throws instead of
    // reading past the end.
    auto* raw = dynamic_cast<const tracer::Span*>(spans.at(0).get());
    tracer::RawSpan out;
    out.Context = raw->Context();
    out.Operation = raw->Operation();
    return out;
  }
};

TEST_F(TraceStepTest, QuotedHexB3HeadersAreReadAsBareIdentifiers) {
  auto r = request("GET", "/health");
  // Some callers send the identifier quoted and with a prefix. Both are stripped: "\"0x1a2b\""
  // becomes the number 0x1a2b (6699) and the bare text "1a2b" in the context.
  r.header.Add("X-B3-TraceId", "\"0x1a2b\"");
  r.header.Add("X-B3-TraceId", "ffff");  // only the first value counts
  // The lower-case name checks that header lookup ignores case.
  r.header.Add("x-b3-spanid", "0x3");
  r.header.Add("X-B3-ParentSpanId", "\"0\"");
  std::string trace = run(r);
  auto span = onlySpan();
  EXPECT_EQ(span.Context.TraceID, 0x1a2b);
  EXPECT_EQ(span.Operation, "health");
  EXPECT_EQ(trace, "1a2b");
  // The request now carries the new span's context.
  EXPECT_EQ(r.header.Get("x-b3-spanid"), tracer::FormatID(span.Context.SpanID));
  EXPECT_TRUE(log_->With("unable to extract trace information from headers").empty());
}

TEST_F(TraceStepTest, WithoutB3HeadersANewSampledTraceStartsSilently) {
  auto r = request("GET", "/health");
  r.header.Set("X-B3-Sampled", "0");  // the caller's choice is overridden
  std::string trace = run(r);
  auto span = onlySpan();
  EXPECT_TRUE(span.Context.Sampled);
  EXPECT_NE(span.Context.TraceID, 0);
  // The context and the span must agree on the trace ID, or log entries could not be matched to
  // their trace.
  EXPECT_EQ(trace, tracer::FormatID(span.Context.TraceID));
  EXPECT_TRUE(log_->With("unable to extract trace information from headers").empty());
}

TEST_F(TraceStepTest, AnErrorAnswerMarksTheSpan) {
  auto r = request("GET", "/health");
  run(r,
      [this](ResponseWriter& w, Request& r) { RespondError(*srv_, errors::New(errors::ErrNotFound, "gone"), w, r); });
  // Checked first because tags are complete only once the span has finished.
  ASSERT_EQ(spans_->Spans().size(), 1u);
  platform::MutexLock lock(tagsMu_);
  struct Case {
    const char* key;
    const char* want;
  } texts[] = {{"component", "quorvex"},
               {"http.method", "get"},
               {"http.url", "/health"},
               {"peer.service", "health"},
               {"span.kind", "server"}};
  for (const auto& c : texts) {
    SCOPED_TRACE(c.key);
    // Indexing adds an empty value for a missing tag, which fails this type check; get is called
    // after it because it throws on the wrong type.
    ASSERT_TRUE(tags_[c.key].is<std::string>());
    EXPECT_EQ(tags_[c.key].get<std::string>(), c.want);
  }
  // The status is a number and not text, so 404 is held as an unsigned 64-bit value, and "error"
  // below is a real bool.
  ASSERT_TRUE(tags_["http.status_code"].is<std::uint64_t>());
  EXPECT_EQ(tags_["http.status_code"].get<std::uint64_t>(), 404u);
  ASSERT_TRUE(tags_["error"].is<bool>());
  EXPECT_TRUE(tags_["error"].get<bool>());
}

}  // namespace
}  // namespace quorvex::server
