// Fuzzes the admin HTTP server's wire parsing: the input is the raw bytes a peer
// sends on one loopback connection of a real server (request lines, headers,
// chunked bodies and trailers, pipelined requests, garbage), after which the peer
// stops sending. Whatever arrives, the server must answer with HTTP or close the
// connection without a word, never crash, and keep serving the next connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http_server.h"

namespace {

using namespace std::chrono_literals;
namespace http = quorvex::platform::http;

// One server for the whole run, never destroyed: its threads may outlive the
// statics an orderly destruction at exit would need.
sockaddr_in& serverAddr() {
  static sockaddr_in* addr = [] {
    auto* srv = new http::Server;
    // Short waits: a request cut short by the input's end must not hold the run.
    srv->SetIdleTimeout(1s);
    srv->SetReadHeaderTimeout(1s);
    srv->SetHandler([](http::ResponseWriter& w, http::Request& r) {
      // Everything the parser produced goes back, so all of it is touched.
      w.Header().Set("Content-Type", "text/plain");
      for (const auto& [k, v] : r.header.All()) w.Header().Add("X-Echo-" + k, v);
      w.Write(r.method + " " + r.path + "?" + r.raw_query + " " + r.host + "\n" + r.body);
    });
    srv->SetRefusalHandler([](int status, std::string_view reason, http::ResponseWriter& w) {
      w.WriteHeader(status);
      w.Write(std::string(reason));
    });
    if (srv->Listen("127.0.0.1:0")) std::abort();
    std::thread([srv] { (void)srv->Serve(); }).detach();  // serves for as long as the fuzzer runs
    auto* sa = new sockaddr_in{};
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string bound = srv->ListenAddr();
    sa->sin_port = htons(static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
    return sa;
  }();
  return *addr;
}

// Sends in and reads the answers at the same time, so pipelined answers never
// stall the sending; returns what came back until the server closed.
std::string exchange(std::string_view in) {
  sockaddr_in& sa = serverAddr();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // libFuzzer's timer signal (-timeout) can interrupt the connect and the waits
  // below; an interrupted connect goes on in the background.
  while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == EISCONN) break;
    if (errno != EINTR && errno != EALREADY) std::abort();
  }
  std::string out;
  bool sending = !in.empty();
  if (!sending) ::shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) std::abort();  // the server neither answered nor closed
    if (sending && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data(), in.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) in.remove_prefix(static_cast<std::size_t>(n));
      if (n < 0 || in.empty()) {  // all sent, or the server stopped reading
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string answer = exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && !answer.starts_with("HTTP/1.")) std::abort();
  return 0;
}
