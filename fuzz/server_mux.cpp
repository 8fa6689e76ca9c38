// Admin request handling through Server::Mux: the input is one request as the
// HTTP server hands it over, written as "METHOD TARGET", header lines
// "Name: value", an empty line, then the body. Every route and step must answer
// without crashing, whatever the method, path, headers (Origin, B3, status) or body.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/http_server.h"
#include "server/server.h"

namespace {

// One server for the whole run, never destroyed: its threads may outlive the
// statics an orderly destruction at exit would need.
quorvex::server::Server& server() {
  static auto* s = [] {
    quorvex::config::Set("vantorel/service/quorvex/stats/file", "");
    auto made = quorvex::server::Server::New(nullptr);
    if (!made) std::abort();
    return new std::shared_ptr<quorvex::server::Server>(*made);
  }();
  return **s;
}

std::string_view line(std::string_view& in) {
  auto nl = in.find('\n');
  std::string_view l = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  quorvex::platform::http::Request r;
  std::string_view first = line(in);
  auto sp = first.find(' ');
  r.method = std::string(first.substr(0, sp));
  r.uri = sp == std::string_view::npos ? "/" : std::string(first.substr(sp + 1));
  // A CPU profile would hold the run for its whole duration.
  if (r.uri.starts_with("/debug/pprof/profile")) return 0;
  auto q = r.uri.find('?');
  r.path = r.uri.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.uri.substr(q + 1);
  while (!in.empty()) {
    std::string_view h = line(in);
    if (h.empty()) break;
    auto colon = h.find(':');
    std::string_view value = colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.header.Add(h.substr(0, colon), std::string(value));
  }
  r.host = r.header.Get("Host");
  r.body = std::string(in);
  r.remote_addr = "127.0.0.1:1";
  r.ctx = quorvex::platform::Background();

  quorvex::platform::http::ResponseWriter w;
  server().Mux(w, r);
  // The health code is shared between inputs; keep runs independent of each other.
  server().SetHealth(200);
  return 0;
}
