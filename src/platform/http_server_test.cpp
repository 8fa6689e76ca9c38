/*
 * Exercises the HTTP server over real loopback sockets, checking the bytes a client gets back as
 * well as the errors its methods return. The fixture binds a free port, runs Serve on a second
 * thread and, at teardown, closes the server and checks how Serve ended. Tests set limits,
 * timeouts and callbacks before Start, then drive the server from the test thread through a
 * blocking client. Handlers and callbacks run on server threads, so tests share results with them
 * through a mutex or promises. The last test needs no running loop and uses bare servers.
 */
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvex::platform::http {
namespace {

using namespace std::chrono_literals;

// A raw client: what it sends and reads is exactly what crosses the socket.
class RawClient {
 public:
  // Takes a numeric IPv4 "ip:port" as ListenAddr gives it, without name lookup. A failed connect
  // throws nothing and only leaves connected() false.
  explicit RawClient(const std::string& addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    auto colon = addr.rfind(':');
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // Bounds every recv to 5 s. A silent server then makes recv return -1, so a test fails on its
    // checks instead of hanging.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(std::string_view s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes or the wanted text appeared.
  std::string ReadUntil(std::string_view want) {
    std::string out;
    char buf[4096];
    // Searches all the text gathered so far, because the wanted text may be split across two
    // reads. The result may run past it, and on timeout or error it is whatever had arrived.
    while (out.find(want) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  bool PeerClosed() {
    char c;
    // Only an orderly close gives 0. A timeout or reset gives -1 and an unread byte gives 1, so
    // the caller must have read the whole answer first.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // Listen runs before the thread starts, so the port is known and a client can already connect:
  // the kernel queues it until Serve accepts.
  void Start(Handler h) {
    srv_.SetHandler(std::move(h));
    ASSERT_EQ(srv_.Listen("127.0.0.1:0"), nullptr);
    addr_ = srv_.ListenAddr();
    served_ = std::async(std::launch::async, [this] { return srv_.Serve(); });
  }
  void TearDown() override {
    EXPECT_EQ(srv_.Close(), nullptr);
    // The future is invalid when Start never got as far as Serve, or when the test already took
    // its result with get().
    if (served_.valid()) {
      EXPECT_TRUE(Is(served_.get(), ErrServerClosed()));
    }
  }
  Server srv_;
  std::string addr_;
  std::future<error> served_;
};

TEST_F(HttpServerTest, ServesRequestsOnOneKeptAliveConnection) {
  Start([](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(201);
    w.Header().Set("X-Late", "ignored");  // after the status: not sent
    w.Write(r.method + " " + r.path + " " + r.raw_query + " " + r.body + " " + r.header.Get("x-custom"));
  });
  RawClient c(addr_);
  ASSERT_TRUE(c.connected());
  c.Send("POST /a/b?x=1 HTTP/1.1\r\nHost: h\r\nX-Custom: v\r\nContent-Length: 3\r\n\r\nabc");
  // The handler writes body, space, then the header value, so "abc v" is the end of the answer.
  // Finding it also shows that "x-custom" matched "X-Custom".
  std::string r1 = c.ReadUntil("abc v");
  EXPECT_NE(r1.find("HTTP/1.1 201"), std::string::npos) << r1;
  EXPECT_NE(r1.find("POST /a/b x=1 abc v"), std::string::npos) << r1;
  EXPECT_EQ(r1.find("X-Late"), std::string::npos);
  // Sent on the same socket, so an answer proves the first exchange left the connection open and
  // its body fully consumed.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadUntil("GET /").find("HTTP/1.1 201"), std::string::npos);
}

TEST_F(HttpServerTest, RefusesOversizedHeadersAndBodiesAndGarbage) {
  // 1024 bytes for the header and 16 for the body; the connection limit keeps its default.
  srv_.SetLimits(Limits{1024, 16});
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  {
    RawClient c(addr_);
    c.Send("GET / HTTP/1.1\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("431"), std::string::npos);
  }
  {
    RawClient c(addr_);
    // Both the declared length and the 20 bytes sent exceed 16. The refusal has to come without
    // waiting for the rest of the declared body, which never arrives.
    c.Send("PUT / HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\n0123456789abcdefghij");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("413"), std::string::npos);
  }
  {
    RawClient c(addr_);
    c.Send("\x01\x02 garbage\r\n\r\n");
    EXPECT_NE(c.ReadUntil("\r\n\r\n").find("400"), std::string::npos);
  }
  // Still serving afterwards.
  RawClient c(addr_);
  c.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos);
}

// Beast keeps a field's lengths in 16 bits and throws for 65,534 bytes or more,
// far below the header limit: such a field is refused like any header over it.
TEST_F(HttpServerTest, FieldsTooLongForBeastAreRefused431AndServingGoesOn) {
  srv_.SetRefusalHandler([](int status, std::string_view reason, ResponseWriter& w) {
    w.WriteHeader(status);
    w.Write("refused: " + std::string(reason));
  });
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // The shortest length that is refused; the last case drops one byte to 65,533 and must pass. The
  // default header limit of 1 MiB is not reached by either.
  const std::string big(65534, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    const char* answer;
  } cases[] = {
      {"header value", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431"},
      {"header name", "GET / HTTP/1.1\r\n" + big + ": v\r\n\r\n", "HTTP/1.1 431"},
      {"chunked trailer",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"one byte shorter", "GET / HTTP/1.1\r\nX-Big: " + big.substr(1) + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient cl(addr_);
    cl.Send(c.bytes);
    // Header lines end in CRLF and these bodies hold no blank line, so "\n\n" never matches and
    // the read runs to the close. The accepted case asks for Connection: close, as it would
    // otherwise wait on a kept-alive socket.
    std::string answer = cl.ReadUntil("\n\n");  // until the server closes
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer.substr(0, 100);
    if (answer.starts_with("HTTP/1.1 431")) {
      EXPECT_NE(answer.find("refused: request header fields too large"), std::string::npos) << answer;
    }
  }
  RawClient c(addr_);
  c.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(c.ReadUntil("ok").find("200 OK"), std::string::npos);
}

// Whatever a handler throws, and a response Beast cannot hold, end that
// connection with a logged 500 and nothing else.
TEST_F(HttpServerTest, ExceptionWhileServingIsLoggedAnswered500AndEndsOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> logged;
  srv_.SetErrorLog([&](std::string_view message, const error& cause) {
    std::lock_guard lock(mu);
    logged.push_back(std::string(message) + ": " + ErrorText(cause));
  });
  srv_.SetRefusalHandler([](int status, std::string_view reason, ResponseWriter& w) {
    w.WriteHeader(status);
    w.Write("refused: " + std::string(reason));
  });
  Start([](ResponseWriter& w, Request& r) {
    if (r.path == "/std") throw std::runtime_error("boom");
    // Not derived from std::exception, so there is no message to log and the fixed text "unknown
    // exception" is expected.
    if (r.path == "/other") throw 42;
    // Here the handler returns normally. The 70,000-byte value fails only when the response is
    // built, before any of it is sent, so a 500 can still go out.
    w.Header().Set("X-Big", std::string(70000, 'a'));
    w.Write("unsendable");
  });
  struct Case {
    const char* path;
    const char* logged;
  } cases[] = {{"/std", "boom"}, {"/other", "unknown exception"}, {"/big-header", "field value too large"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient cl(addr_);
    cl.Send(std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    std::string answer = cl.ReadUntil("\n\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
    EXPECT_NE(answer.find("refused: internal server error"), std::string::npos) << answer;
    // The client has already seen the connection end, so this check relies on the failure being
    // logged before the socket closes.
    std::lock_guard lock(mu);
    ASSERT_FALSE(logged.empty());
    // Only the start and end are compared, since the client's port in between differs per
    // connection.
    EXPECT_TRUE(logged.back().starts_with("error serving admin connection from 127.0.0.1:")) << logged.back();
    EXPECT_TRUE(logged.back().ends_with(c.logged)) << logged.back();
  }
}

TEST_F(HttpServerTest, ConnectionsOverTheLimitAreAnswered503AtOnceUntilSomeClose) {
  std::mutex mu;
  std::vector<std::string> logged;
  srv_.SetErrorLog([&](std::string_view message, const error&) {
    std::lock_guard lock(mu);
    logged.emplace_back(message);
  });
  srv_.SetRefusalHandler([](int status, std::string_view reason, ResponseWriter& w) {
    w.WriteHeader(status);
    w.Write("refused: " + std::string(reason));
  });
  srv_.SetLimits({.max_connections = 2});
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // Held open without a request; the server takes connections in order, so both
  // count before the next one arrives.
  auto held = std::make_unique<RawClient>(addr_);
  RawClient held2(addr_);
  for (int i = 0; i < 2; i++) {
    RawClient over(addr_);
    std::string answer = over.ReadUntil("\n\n");  // answered without a request, then closed
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
    EXPECT_NE(answer.find("refused: too many connections"), std::string::npos) << answer;
  }
  {
    std::lock_guard lock(mu);
    // Two refusals but exactly one entry: no connection was taken between them, so they belong to
    // one episode.
    EXPECT_EQ(logged,
              std::vector<std::string>{"admin connections at their limit of 2: refusing new ones until some close"});
  }
  held.reset();
  // Served again once the server has seen the held connection go.
  std::string answer;
  // The server learns of the closed socket asynchronously, so early tries may still get 503. Up to
  // 500 tries with 10 ms pauses allow about 5 s.
  for (int i = 0; i < 500 && !answer.starts_with("HTTP/1.1 200"); i++) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    RawClient c(addr_);
    c.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    answer = c.ReadUntil("\n\n");
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST_F(HttpServerTest, IdleConnectionIsClosedAfterTimeout) {
  srv_.SetIdleTimeout(100ms);
  srv_.SetReadHeaderTimeout(100ms);
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  RawClient c(addr_);
  c.Send("GET / HTTP/1.1\r\n\r\n");
  // "ok" ends the answer, so nothing is left unread to make PeerClosed return false. The 100 ms
  // timeouts lie far below the client's 5 s one.
  c.ReadUntil("ok");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(HttpServerTest, ShutdownWaitsForActiveRequestUntilDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start([&](ResponseWriter& w, Request&) {
    // A promise can be set only once, so this handler must serve a single request.
    entered.set_value();
    released.wait();
    w.Write("late");
  });
  // idle connects first: the server accepts in order, so once busy's request has
  // reached the handler idle is accepted too. One still waiting in the listen
  // queue would be reset by the closing listener rather than closed.
  RawClient idle(addr_);
  RawClient busy(addr_);
  busy.Send("GET / HTTP/1.1\r\n\r\n");
  entered.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  // The handler is still waiting on released, so Shutdown can only end through the 50 ms deadline.
  error err = srv_.Shutdown(ctx);
  EXPECT_TRUE(Is(err, DeadlineExceeded()));
  EXPECT_TRUE(idle.PeerClosed());  // idle connections go at once
  // Must come before the test ends: the handler waits without a limit, and teardown waits for
  // Serve to return.
  release.set_value();
  cancel();
  // The finished request is still answered, then the connection closes.
  EXPECT_NE(busy.ReadUntil("late").find("late"), std::string::npos);
}

TEST_F(HttpServerTest, ShutdownWithoutRequestsEndsAtOnce) {
  Start([](ResponseWriter& w, Request&) { w.Write("ok"); });
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_EQ(srv_.Shutdown(ctx), nullptr);
  cancel();
  // Takes the future's result, so TearDown skips its own check. Calling Serve again must then
  // return the same error instead of running.
  EXPECT_TRUE(Is(served_.get(), ErrServerClosed()));
  EXPECT_TRUE(Is(srv_.Serve(), ErrServerClosed()));
}

TEST(HttpServer, ListenErrors) {
  Server a;
  ASSERT_EQ(a.Listen("127.0.0.1:0"), nullptr);
  Server b;
  // The first server still holds the port, so binding it again must fail with the system's reason
  // in the text.
  error err = b.Listen(a.ListenAddr());
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->String().find("address already in use"), std::string::npos) << err->String();
  EXPECT_NE(b.Listen("nonsense"), nullptr);
  std::string host, port;
  EXPECT_TRUE(SplitHostPort(":8092", &host, &port));
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, "8092");
  EXPECT_TRUE(SplitHostPort("[::1]:80", &host, &port));
  EXPECT_EQ(host, "::1");
  // Without brackets, the colons of an IPv6 address cannot be told from the one before the port,
  // so this is malformed.
  EXPECT_FALSE(SplitHostPort("::1:80", &host, &port));
}

}  // namespace
}  // namespace quorvex::platform::http
