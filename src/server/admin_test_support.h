// Test vocabulary for the admin interface: a logger that keeps its entries, a
// Server serving Mux on a loopback port the OS picks, and a small HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "logger/logger.h"
#include "platform/http_server.h"
#include "server/middleware.h"
#include "server/server.h"

namespace quorvex::server::testing {

// One captured Emit call. Data is copied out of the caller's pointer at that moment, because
// LogHandler goes on adding latency and status to the same fields object after its first line.
struct Recorded {
  logger::Level Level;
  std::string Message;
  error Err;
  logger::Fields Data;
};

// The server's threads write entries while the test thread reads them, so access to entries_ goes
// through mu_ and readers get a copy rather than a reference.
class RecordingLogger final : public logger::Logger {
 public:
  // Accepts every level, so that debug lines such as "request received" are not filtered out here.
  bool Enabled(logger::Level) const override { return true; }
  void Emit(const platform::Ctx&, logger::Level level, const error& err, logger::Fields* data, std::string message,
            bool) override {
    std::lock_guard lock(mu_);
    // A null data pointer is stored as default Fields, so tests can look at Data without a null
    // check.
    entries_.push_back({level, std::move(message), err, data ? *data : logger::Fields()});
  }
  std::vector<Recorded> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The entries with this message.
  std::vector<Recorded> With(const std::string& message) const {
    std::vector<Recorded> out;
    // Works on the copy Entries() returns, with the lock already released. Locking mu_ here as
    // well would deadlock, since std::mutex cannot be taken twice by one thread.
    for (auto& e : Entries()) {
      if (e.Message == message) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> entries_;
};

struct Response {
  int Status = 0;
  // A list of pairs rather than a map, so a header sent twice stays visible as two entries.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  bool Has(const std::string& name) const {
    for (auto& [k, v] : Headers) {
      if (boost::beast::iequals(k, name)) return true;
    }
    return false;
  }
  // Gives the first match, ignoring case. A missing header and one with an empty value both read
  // as empty; Has tells them apart.
  std::string Get(const std::string& name) const {
    for (auto& [k, v] : Headers) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return {};
  }
};

// One request on a new connection.
inline Response Do(const std::string& addr, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
  namespace http = boost::beast::http;
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket sock(io);
  auto colon = addr.rfind(':');
  tcp::resolver resolver(io);
  boost::asio::connect(sock, resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  // string_to_verb turns a name it does not know into unknown; the text itself is then sent, so a
  // test can use a made-up method.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, addr);
  // insert adds a field beside an existing one where set would replace it, so a test can send the
  // same header twice.
  for (auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  // Has to follow the body assignment, since it derives the Content-Length header from the body's
  // size.
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  // A HEAD answer may announce a length but carries no body; without the skip, the read would wait
  // for bytes that never come.
  if (method == "HEAD") parser.skip(true);
  http::read(sock, buf, parser);
  auto& res = parser.get();
  Response out;
  out.Status = static_cast<int>(res.result_int());
  for (auto& f : res) out.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.Body = res.body();
  boost::system::error_code ec;
  // The answer is already complete, so a shutdown error, such as the peer having closed first,
  // goes into ec and is ignored instead of thrown.
  sock.shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// Sends bytes as they are and reads the answer until the server closes.
inline std::string RawExchange(const std::string& addr, const std::string& bytes) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket sock(io);
  auto colon = addr.rfind(':');
  tcp::resolver resolver(io);
  boost::asio::connect(sock, resolver.resolve(addr.substr(0, colon), addr.substr(colon + 1)));
  boost::asio::write(sock, boost::asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  char chunk[4096];
  while (true) {
    std::size_t n = sock.read_some(boost::asio::buffer(chunk), ec);
    // Appends before looking at ec. Any error ends the loop, not just end of stream, so a reset
    // connection still yields what arrived before it.
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

// A Server whose Mux answers on 127.0.0.1 at an OS-chosen port; the stats file
// lives in a temporary directory. Tests change settings through config::Set.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running side by side, the counter separates tests
    // within one program: for process 4711 the names end in "4711-0", then "4711-1".
    dir_ = std::filesystem::temp_directory_path() /
           ("quorvex-admin-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    config::Set("vantorel/service/quorvex/stats/file", (dir_ / "stats.json").string());
    config::Set("vantorel/service/quorvex/server/address", "127.0.0.1:0");
    log_ = std::make_shared<RecordingLogger>();
    auto s = Server::New(log_);
    ASSERT_TRUE(s.has_value());
    srv_ = *s;
    // As Server::Serve installs them.
    http_.SetHandler([s = srv_.get()](platform::http::ResponseWriter& w, platform::http::Request& r) { s->Mux(w, r); });
    http_.SetRefusalHandler(RefuseRequest);
    ASSERT_EQ(http_.Listen("127.0.0.1:0"), nullptr);
    // Port 0 was only a request for a free port, so the real address has to be read back after
    // Listen.
    addr_ = http_.ListenAddr();
    serving_ = std::thread([this] { (void)http_.Serve(); });  // ends when TearDown closes it
  }
  void TearDown() override {
    // The handler holds a bare pointer to the Server, so serving has to stop and its thread be
    // joined before srv_ is closed and released.
    EXPECT_EQ(http_.Close(), nullptr);
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the thread may not have
    // been started and srv_ may still be null.
    if (serving_.joinable()) serving_.join();
    if (srv_) srv_->Close();
    config::ResetForTesting();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Response Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do(addr_, "GET", target, headers);
  }
  Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do(addr_, method, target, headers, body);
  }

  // GoogleTest builds a new fixture object for each test; a plain member would start at 0 again
  // and repeat directory names.
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<Server> srv_;
  platform::http::Server http_;
  std::string addr_;
  std::thread serving_;
};

}  // namespace quorvex::server::testing
