// Which admin requests are refused before routing, and with what.
#include "server/access.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvex::server {
namespace {

// Requests are built in memory and handed straight to CheckAccess, so no server or socket takes
// part. The first test walks a table of requests and compares the status, code name and text of
// the error with what each row expects, a null error meaning the request may go on. The second
// test checks the comparison that the bearer token check relies on.
platform::http::Request request(std::string method, std::string path, std::string host,
                                std::vector<std::pair<std::string, std::string>> headers) {
  platform::http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.uri = r.path;
  r.host = std::move(host);
  for (auto& [k, v] : headers) r.header.Add(k, v);
  // CheckAccess compares Origin with r.host, not with this header; the header only makes the
  // request look like one that arrived over HTTP.
  if (!r.host.empty()) r.header.Add("Host", r.host);
  return r;
}

// The cross-site check runs before the token check, so a row with a foreign Origin expects 403
// even when its bearer token is right.
TEST(Access, CrossSiteStateChangesAndMissingTokensAreRefused) {
  // Searched for in the error texts below. The rows spell out their own token, so both spellings
  // must stay the same for that search to mean anything.
  const std::string token = "s3cret-token";
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* host;
    std::vector<std::pair<std::string, std::string>> headers;
    // The configured token, not the one sent; empty switches the token check off, leaving only the
    // cross-site check.
    const char* token;
    int status;  // 0: passes
  } cases[] = {
      // Without browser headers: scripts and load balancers, as before.
      {"curl PUT", "PUT", "/health", "127.0.0.1:8092", {}, "", 0},
      {"curl POST", "POST", "/health", "127.0.0.1:8092", {{"Content-Type", "text/plain"}}, "", 0},
      // A page elsewhere making the browser post.
      {"other origin POST", "POST", "/health", "10.0.0.5:8092", {{"Origin", "https://evil.example"}}, "", 403},
      {"other port", "PUT", "/health", "10.0.0.5:8092", {{"Origin", "http://10.0.0.5:9000"}}, "", 403},
      {"null origin", "POST", "/health", "10.0.0.5:8092", {{"Origin", "null"}}, "", 403},
      {"sec-fetch cross-site", "POST", "/health", "10.0.0.5:8092", {{"Sec-Fetch-Site", "cross-site"}}, "", 403},
      {"sec-fetch any case", "DELETE", "/health", "h", {{"Sec-Fetch-Site", "Cross-Site"}}, "", 403},
      {"cross-site with a token", "PUT", "/health", "h:1", {{"Origin", "http://x:1"}, {"Authorization", "Bearer s3cret-token"}},
       "s3cret-token", 403},
      {"cross-site pprof symbol POST", "POST", "/debug/pprof/symbol", "h", {{"Origin", "https://evil.example"}}, "", 403},
      // The admin page's own origin, and reading, pass.
      {"same origin", "PUT", "/health", "10.0.0.5:8092", {{"Origin", "http://10.0.0.5:8092"}}, "", 0},
      {"same origin default port", "POST", "/health", "Admin.Example", {{"Origin", "https://admin.example:443"}}, "", 0},
      {"same-site fetch", "POST", "/health", "h", {{"Sec-Fetch-Site", "same-origin"}}, "", 0},
      {"cross-site GET", "GET", "/health", "h", {{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, "", 0},
      // With a token: state changes and internals need it, probes do not.
      {"PUT without token", "PUT", "/health", "h", {}, "s3cret-token", 401},
      {"PUT wrong token", "PUT", "/health", "h", {{"Authorization", "Bearer s3cret-tokem"}}, "s3cret-token", 401},
      {"PUT token prefix", "PUT", "/health", "h", {{"Authorization", "Bearer s3cret"}}, "s3cret-token", 401},
      {"PUT token longer", "PUT", "/health", "h", {{"Authorization", "Bearer s3cret-token2"}}, "s3cret-token", 401},
      {"PUT basic scheme", "PUT", "/health", "h", {{"Authorization", "Basic s3cret-token"}}, "s3cret-token", 401},
      {"PUT empty bearer", "PUT", "/health", "h", {{"Authorization", "Bearer "}}, "s3cret-token", 401},
      {"PUT with token", "PUT", "/health", "h", {{"Authorization", "Bearer s3cret-token"}}, "s3cret-token", 0},
      {"scheme any case", "POST", "/health/", "h", {{"Authorization", "bearer s3cret-token"}}, "s3cret-token", 0},
      {"pprof index", "GET", "/debug/pprof/", "h", {}, "s3cret-token", 401},
      {"pprof profile", "GET", "/debug/pprof/profile", "h", {}, "s3cret-token", 401},
      {"pprof cmdline with token", "GET", "/debug/pprof/cmdline", "h", {{"Authorization", "Bearer s3cret-token"}},
       "s3cret-token", 0},
      {"GET health open", "GET", "/health", "h", {}, "s3cret-token", 0},
      {"ready open", "GET", "/ready", "h", {}, "s3cret-token", 0},
      {"stats open", "GET", "/stats", "h", {}, "s3cret-token", 0},
      {"metrics open", "GET", "/metrics", "h", {}, "s3cret-token", 0},
      {"preflight open", "OPTIONS", "/debug/pprof/", "h", {}, "s3cret-token", 0},
      {"no token configured", "GET", "/debug/pprof/cmdline", "h", {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(c.method, c.path, c.host, c.headers);
    errors::ErrorPtr err = CheckAccess(r, c.token);
    if (c.status == 0) {
      // The streamed text is evaluated only when the expectation fails, so a null err is not
      // dereferenced here.
      EXPECT_EQ(err, nullptr) << err->String();
      continue;
    }
    // Must be an ASSERT, since the lines below dereference err; a failure ends the whole test,
    // leaving later rows unrun.
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Status, c.status);
    EXPECT_EQ(err->CodeName, c.status == 403 ? "Forbidden" : "Unauthorized");
    // The "PUT token longer" row sends a text that contains the token, so an error that echoed the
    // Authorization header would fail here.
    EXPECT_EQ(err->String().find(token), std::string::npos) << err->String();
  }
}

// "abcabc" against "abc" matches byte for byte because b is cycled, so only the length difference
// makes it unequal. "a" against "" needs the early return for an empty b, without which the index
// would be taken modulo zero.
TEST(Access, ConstantTimeEqualsComparesWholeTexts) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"abc", "abc", true},   {"abc", "abd", false}, {"abc", "ab", false},
      {"ab", "abc", false},   {"abcabc", "abc", false}, {"", "a", false},    {"a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(ConstantTimeEquals(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace quorvex::server
