/*
 * Tests the Consul client and its loading into the settings over real loopback connections.
 * FakeConsul runs a small HTTP server on its own thread; a test prepares it through its setters,
 * points a client at it by address or environment, and afterwards checks the settings, the error
 * text or the requests it recorded. The setters and the server thread share state under one mutex,
 * so the agent must be prepared before the client sends its request. Two further groups check
 * environment parsing, client creation and answer decoding without a server.
 */
#include "config/consul.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "config/config_file.h"
#include "config/test_support.h"
#include "errors/errors.h"
#include "platform/base64.h"
#include "platform/mutex.h"

namespace quorvex::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A stand-in for a Consul agent on a loopback port the OS picks: it answers
// GET /v1/kv/<prefix>?recurse the way Consul does (a JSON array of objects with
// "Key" and a base64 "Value", 404 when no key matches, 403 without the right
// X-Consul-Token), or with a canned answer, or not at all. It serves one
// connection at a time and stops in its destructor.
class FakeConsul {
 public:
  struct Request {
    std::string target;
    // A header sent twice keeps the last value, as parse assigns by name.
    std::map<std::string, std::string> headers;  // names lower-cased
  };
  struct Canned {
    int status;
    std::string body;
  };

  // Port 0 in the bind lets the OS choose, and getsockname then reads the chosen port back into a.
  // The thread starts last, when fd_ and port_ have their final values.
  FakeConsul() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "unable to listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // The order matters: shutdown makes accept fail, which ends serve, and join waits for that. Only
  // then is fd_ closed, so the thread cannot call accept on a number that has been reused. held_
  // needs no lock here, as no other thread is left to use it.
  ~FakeConsul() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }

  // Needs no lock, since port_ is written only in the constructor.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // A key with no value is stored as nullopt and answered as "Value": null.
  void Put(std::string key, std::optional<std::string> value) {
    platform::MutexLock lock(mu_);
    kv_.emplace_back(std::move(key), std::move(value));
  }
  void RequireToken(std::string token) {
    platform::MutexLock lock(mu_);
    token_ = std::move(token);
  }
  // A canned answer takes the place of answerKV altogether, so neither the stored keys nor the
  // required token matter any more.
  void Answer(Canned c) {
    platform::MutexLock lock(mu_);
    canned_ = std::move(c);
  }
  // Accept connections and never answer them.
  void Hang() {
    platform::MutexLock lock(mu_);
    hang_ = true;
  }
  // Returns a copy, so a test can look through it without holding the lock while the server thread
  // goes on.
  std::vector<Request> Requests() {
    platform::MutexLock lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      // The normal way out: the destructor has shut the listening socket down.
      if (c < 0) return;
      std::string raw;
      char buf[4096];
      // Reads up to the blank line that ends the headers; a GET has no body to wait for. The
      // header end may arrive split over several reads, so the search runs over all the text so
      // far. The size limit ends the loop if no blank line comes.
      while (raw.find("\r\n\r\n") == std::string::npos && raw.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
      }
      Request req = parse(raw);
      platform::MutexLock lock(mu_);
      // Recorded before the answer goes out, so once the client has its result, Requests already
      // includes this request.
      requests_.push_back(req);
      if (hang_) {
        // The socket stays open until the destructor. Closing it would give the client an error at
        // once instead of letting its timeout run out.
        held_.push_back(c);
        continue;
      }
      Canned reply = canned_ ? *canned_ : answerKV(req);
      // The reply is a copy, so the lock can go before the send and the test thread is not blocked
      // by a slow client.
      lock.unlock();
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        reply.body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  // Takes the target from between the first two spaces: in "GET /v1/kv/a HTTP/1.1" these are at 3
  // and 12, which gives the 8 characters "/v1/kv/a". A request line without two spaces leaves
  // target empty.
  static Request parse(const std::string& raw) {
    Request r;
    std::size_t sp1 = raw.find(' ');
    std::size_t sp2 = raw.find(' ', sp1 + 1);
    if (sp1 != std::string::npos && sp2 != std::string::npos) r.target = raw.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = raw.find("\r\n");
    // pos stands on the line break before the next header. A break directly after it, at pos + 2,
    // is the blank line that ends the headers.
    while (pos != std::string::npos) {
      std::size_t end = raw.find("\r\n", pos + 2);
      if (end == std::string::npos || end == pos + 2) break;
      std::string line = raw.substr(pos + 2, end - pos - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      pos = end;
    }
    return r;
  }

  // The token is checked before the path, so a wrong token gives 403 even for keys that do not
  // exist. The prefix is compared as sent, without undoing percent-encoding, so tests need
  // prefixes of plain characters.
  Canned answerKV(const Request& req) REQUIRES(mu_) {
    auto token = req.headers.find("x-consul-token");
    if (!token_.empty() && (token == req.headers.end() || token->second != token_)) return {403, "Permission denied"};
    const std::string base = "/v1/kv/";
    std::string path = req.target.substr(0, req.target.find('?'));
    if (path.rfind(base, 0) != 0 || req.target.find("recurse") == std::string::npos) return {400, "bad request"};
    std::string prefix = path.substr(base.size());
    nlohmann::json out = nlohmann::json::array();
    for (const auto& [k, v] : kv_) {
      if (k.rfind(prefix, 0) != 0) continue;
      // The client reads only "Key" and "Value"; the other fields are there to show that it
      // ignores them.
      nlohmann::json item = {{"LockIndex", 0}, {"Key", k}, {"Flags", 0}, {"CreateIndex", 7}, {"ModifyIndex", 7}};
      item["Value"] = v ? nlohmann::json(platform::Base64Encode(*v)) : nlohmann::json(nullptr);
      out.push_back(item);
    }
    // Consul reports an empty listing as 404 and not as an empty array, the case List turns into
    // an empty result.
    if (out.empty()) return {404, ""};
    return {200, out.dump()};
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  platform::Mutex mu_;
  // A vector keeps the order of the Put calls, and with it the order of the answer.
  std::vector<std::pair<std::string, std::optional<std::string>>> kv_ GUARDED_BY(mu_);
  std::string token_ GUARDED_BY(mu_);
  std::optional<Canned> canned_ GUARDED_BY(mu_);
  bool hang_ GUARDED_BY(mu_) = false;
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<int> held_ GUARDED_BY(mu_);
};

class ConsulTest : public ::testing::Test {
 protected:
  // The settings are shared by the whole process, so they are reset both before and after each
  // test. The configuration directory points at dir_, so a test sees only the files it writes
  // there.
  void SetUp() override {
    ResetForTesting();
    SetConfigDir(dir_.path().string());
  }
  void TearDown() override {
    ResetForTesting();
    SetConfigDir("/opt/vantorel/etc");
  }

  // Records a test failure and returns null if the client cannot be made, so the caller goes on to
  // LoadConsulConfig's null check instead of crashing.
  std::unique_ptr<ConsulClient> clientFor(const FakeConsul& agent) {
    ConsulConfig cfg;
    cfg.Address = agent.Addr();
    auto c = NewConsulClient(cfg);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  TempDir dir_;
};

// Start-up order: Consul first, then the file; Consul still wins, as its values
// are explicit ones.
TEST_F(ConsulTest, LoadedPairsBeatEnvironmentAndFile) {
  FakeConsul agent;
  agent.RequireToken("s3cret-token");
  agent.Put("vantorel/service/quorvex/ruvo/workers", "8");
  // The mixed case is deliberate: KafkaAddr must find the value, and Settings must list it under
  // the lower-case key checked below.
  agent.Put("vantorel/Service/QUORVEX/Kafka/Addr", "consul-host");
  agent.Put("vantorel/maintenance", "1");
  agent.Put("vantorel/service/quorvex/log/name", std::nullopt);
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  // Together with 0xFF, which is not valid UTF-8, it shows that values survive byte for byte.
  agent.Put("vantorel/service/quorvex/ruvo/password", std::string("p\0w\xff", 4));
  agent.Put("other/service/key", "ignored");
  dir_.Write("quorvex.json",
             R"({"vantorel/service/quorvex/ruvo/workers": 2, "vantorel/service/quorvex/kafka/topic": "file-topic"})");
  ScopedEnv addr("CONSUL_HTTP_ADDR", "http://" + agent.Addr());
  ScopedEnv token("CONSUL_HTTP_TOKEN", "s3cret-token");
  // Sets the same setting as the Kafka address in Consul, so the "consul-host" result below proves
  // which one wins.
  ScopedEnv kafka("VANTOREL_SERVICE_QUORVEX_KAFKA_ADDR", "env-host");

  auto client = NewConsulClient();
  ASSERT_TRUE(client.has_value()) << ErrorText(client.error());
  ASSERT_EQ(LoadConsulConfig(client->get()), nullptr);
  ASSERT_EQ(LoadConfigFiles(), nullptr);

  EXPECT_EQ(RuvoWorkers(), 8);
  EXPECT_EQ(KafkaAddr(), "consul-host");
  EXPECT_TRUE(ServiceMaintenance());
  EXPECT_EQ(LogName(), "");
  EXPECT_EQ(RuvoPass(), std::string("p\0w\xff", 4));
  EXPECT_EQ(KafkaTopic(), "file-topic");
  // Each value remembers where it came from.
  for (const auto& s : Settings()) {
    if (s.Key == "vantorel/service/quorvex/kafka/addr" || s.Key == "vantorel/service/quorvex/ruvo/workers") {
      EXPECT_EQ(SourceName(s.From), "consul") << s.Key;
    } else if (s.Key == "vantorel/service/quorvex/kafka/topic") {
      EXPECT_EQ(SourceName(s.From), "file");
    }
  }
  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // One request is enough for all keys; the slash in the prefix stays unescaped and no namespace
  // is added.
  EXPECT_EQ(reqs[0].target, "/v1/kv/vantorel/?recurse=");
}

// The only key lies outside "vantorel/", so the agent answers 404. Loading must succeed all the
// same and leave the default address in place.
TEST_F(ConsulTest, NoKeysIsNotAnError) {
  FakeConsul agent;
  agent.Put("elsewhere/key", "x");
  auto client = clientFor(agent);
  EXPECT_EQ(LoadConsulConfig(client.get()), nullptr);
  EXPECT_EQ(KafkaAddr(), "localhost");
}

TEST_F(ConsulTest, FailedListingStoresNothing) {
  // Sent by the client in each case and different from the one the agent wants, so without a
  // canned answer the result is 403.
  const std::string token = "tok-7f3a9c";
  struct Case {
    const char* name;
    std::optional<FakeConsul::Canned> answer;  // none: the KV answer with a wrong token
    std::string want;
  } cases[] = {
      {"wrong token", std::nullopt, "unexpected response code: 403 (Permission denied)"},
      {"error answer echoing the token", FakeConsul::Canned{500, "no such token: " + token},
       "unexpected response code: 500"},
      {"garbage", FakeConsul::Canned{200, "<html>"}, "invalid consul answer"},
      {"not base64", FakeConsul::Canned{200, R"([{"Key":"vantorel/service/quorvex/kafka/addr","Value":"aG9zdA=="},
                                                {"Key":"vantorel/maintenance","Value":"%%%"}])"},
       "illegal base64 data at input byte 0"},
  };
  // In the last case the first pair is valid and only the second has a bad value. The address must
  // still be "localhost" afterwards, which shows that the good pair was not stored on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsul agent;
    agent.RequireToken("the-right-one");
    agent.Put("vantorel/service/quorvex/kafka/addr", "consul-host");
    if (c.answer) agent.Answer(*c.answer);
    ConsulConfig cfg;
    cfg.Address = agent.Addr();
    cfg.Token = token;
    auto client = NewConsulClient(cfg);
    ASSERT_TRUE(client.has_value());

    error err = LoadConsulConfig(client->get());
    auto e = errors::As<errors::Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->CodeName, "Configuration");
    EXPECT_EQ(e->Status, 500);
    EXPECT_EQ(e->Msg, "unable to get consul data");
    EXPECT_TRUE(errors::ErrorHas(err, c.want)) << ErrorText(err);
    EXPECT_FALSE(errors::ErrorHas(err, "connection refused"));
    // Matters most for the 500 case, whose body repeats the token that the client sent.
    EXPECT_FALSE(errors::ErrorHas(err, token)) << ErrorText(err);
    EXPECT_EQ(KafkaAddr(), "localhost");
  }
}

TEST_F(ConsulTest, RefusedConnectionSaysSo) {
  int port;
  {
    // The inner block ends the fake agent, so by the time of the request nothing listens on its
    // port and the system refuses the connection.
    FakeConsul gone;  // a port that was just free, and is closed again
    port = std::stoi(gone.Addr().substr(gone.Addr().rfind(':') + 1));
  }
  ConsulConfig cfg;
  cfg.Address = "127.0.0.1:" + std::to_string(port);
  auto client = NewConsulClient(cfg);
  ASSERT_TRUE(client.has_value());
  error err = LoadConsulConfig(client->get());
  EXPECT_TRUE(errors::ErrorHas(err, "connection refused")) << ErrorText(err);
}

TEST_F(ConsulTest, SilentAgentEndsInTimeout) {
  FakeConsul agent;
  agent.Hang();
  ConsulConfig cfg;
  cfg.Address = agent.Addr();
  // Short, to keep the test quick, as the request has to run into this limit.
  cfg.Timeout = std::chrono::milliseconds(200);
  auto client = NewConsulClient(cfg);
  ASSERT_TRUE(client.has_value());
  error err = LoadConsulConfig(client->get());
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(errors::ErrorHas(err, "unable to get consul data"));
  // An agent that accepts but stays silent must not look like an absent one, which callers
  // recognise by this wording.
  EXPECT_FALSE(errors::ErrorHas(err, "connection refused"));
}

TEST_F(ConsulTest, NoClient) {
  auto e = errors::As<errors::Error>(LoadConsulConfig(nullptr));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->CodeName, "Configuration");
  EXPECT_EQ(e->Status, 500);
  EXPECT_EQ(e->Msg, "invalid consul client");
}

TEST_F(ConsulTest, TokenFileWinsAndAuthNamespaceAreSent) {
  FakeConsul agent;
  // The agent accepts only the token from the file, so a successful load proves that it replaced
  // the one in the environment. The spaces and the newline in the file must have been trimmed as
  // well.
  agent.RequireToken("from-file");
  agent.Put("vantorel/service/quorvex/kafka/addr", "h");
  auto tokenFile = dir_.Write("token", "  from-file\n");
  ScopedEnv addr("CONSUL_HTTP_ADDR", agent.Addr());
  ScopedEnv token("CONSUL_HTTP_TOKEN", "from-env");
  ScopedEnv file("CONSUL_HTTP_TOKEN_FILE", tokenFile.string());
  ScopedEnv auth("CONSUL_HTTP_AUTH", "user:pa:ss");
  ScopedEnv ns("CONSUL_NAMESPACE", "team a");

  auto client = NewConsulClient();
  ASSERT_TRUE(client.has_value());
  ASSERT_EQ(LoadConsulConfig(client->get()), nullptr);
  auto reqs = agent.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/kv/vantorel/?recurse=&ns=team%20a");
  // The password holds a colon itself; it matches only if the split was made at the first colon.
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic " + platform::Base64Encode("user:pa:ss"));
}

TEST(ConsulConfigTest, EnvironmentSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    // Each case brings its own check, as each looks at different fields.
    std::function<void(const ConsulConfig&)> check;
  } cases[] = {
      {"defaults",
       {},
       [](const ConsulConfig& c) {
         EXPECT_EQ(c.Address, "127.0.0.1:8500");
         EXPECT_EQ(c.Scheme, "http");
         EXPECT_FALSE(c.HasAuth);
         EXPECT_FALSE(c.InsecureSkipVerify);
       }},
      {"ssl on, verification off",
       {{"CONSUL_HTTP_SSL", "true"}, {"CONSUL_HTTP_SSL_VERIFY", "0"}},
       [](const ConsulConfig& c) {
         EXPECT_EQ(c.Scheme, "https");
         EXPECT_TRUE(c.InsecureSkipVerify);
       }},
      {"unparsable switches are ignored",
       {{"CONSUL_HTTP_SSL", "yes"}, {"CONSUL_HTTP_SSL_VERIFY", "no"}},
       [](const ConsulConfig& c) {
         EXPECT_EQ(c.Scheme, "http");
         // "no" is not one of the accepted spellings, so it must not switch verification off.
         EXPECT_FALSE(c.InsecureSkipVerify);
       }},
      {"auth without password",
       {{"CONSUL_HTTP_AUTH", "user"}},
       [](const ConsulConfig& c) {
         EXPECT_TRUE(c.HasAuth);
         EXPECT_EQ(c.AuthUser, "user");
         EXPECT_EQ(c.AuthPassword, "");
       }},
      {"TLS files and names",
       {{"CONSUL_CACERT", "/ca"},
        {"CONSUL_CAPATH", "/cas"},
        {"CONSUL_CLIENT_CERT", "/c"},
        {"CONSUL_CLIENT_KEY", "/k"},
        {"CONSUL_TLS_SERVER_NAME", "consul.local"}},
       [](const ConsulConfig& c) {
         EXPECT_EQ(c.CAFile, "/ca");
         EXPECT_EQ(c.CAPath, "/cas");
         EXPECT_EQ(c.CertFile, "/c");
         EXPECT_EQ(c.KeyFile, "/k");
         EXPECT_EQ(c.TLSServerName, "consul.local");
       }},
  };
  // Has to name each variable DefaultConsulConfig reads; one left out would let the settings of
  // the machine running the test into the cases.
  const char* all[] = {"CONSUL_HTTP_ADDR",   "CONSUL_HTTP_TOKEN",      "CONSUL_HTTP_TOKEN_FILE", "CONSUL_HTTP_AUTH",
                       "CONSUL_HTTP_SSL",    "CONSUL_HTTP_SSL_VERIFY", "CONSUL_CACERT",          "CONSUL_CAPATH",
                       "CONSUL_CLIENT_CERT", "CONSUL_CLIENT_KEY",      "CONSUL_TLS_SERVER_NAME", "CONSUL_NAMESPACE"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // First unsets all the variables, then the next loop sets those of the case. The objects stay
    // in env so that the changes last until check has run.
    for (const char* name : all) env.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v));
    c.check(DefaultConsulConfig());
  }
}

TEST(ConsulConfigTest, CreationFailures) {
  // Starts from the default configuration and applies one edit, so each case differs from a valid
  // setup only in what it names.
  auto with = [](auto edit) {
    ConsulConfig c;
    edit(c);
    return c;
  };
  struct Case {
    const char* name;
    ConsulConfig cfg;
    std::string want;
  } cases[] = {
      {"unknown scheme", with([](ConsulConfig& c) { c.Address = "ftp://h:1"; }), "unknown protocol scheme: ftp"},
      {"unreadable token file", with([](ConsulConfig& c) {
         // Set so that the last check below can show that the token stays out of the error text.
         c.Token = "tok-secret";
         c.TokenFile = "/nonexistent/token";
       }),
       "error loading token file /nonexistent/token"},
      {"certificate without key", with([](ConsulConfig& c) { c.CertFile = "/c"; }),
       "both a client certificate and a client key must be given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewConsulClient(c.cfg);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(errors::ErrorHas(got.error(), c.want)) << ErrorText(got.error());
    EXPECT_FALSE(errors::ErrorHas(got.error(), "tok-secret"));
  }
}

TEST(DecodeKVPairs, Answers) {
  // "eA==" is base64 for "x". The null value and the missing one both have to decode to an empty
  // text.
  auto ok = DecodeKVPairs(R"([{"Key":"a","Value":"eA=="},{"Key":"b","Value":null},{"Key":"c"}])");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_EQ((*ok)[0].Key, "a");
  EXPECT_EQ((*ok)[0].Value, "x");
  EXPECT_EQ((*ok)[1].Value, "");
  EXPECT_EQ((*ok)[2].Value, "");
  EXPECT_TRUE(DecodeKVPairs("null").value().empty());

  // An empty body is an error, unlike the "null" above, which means no pairs. "eA=" lacks one
  // padding character.
  struct Case {
    const char* body;
    const char* want;
  } bad[] = {
      {"{}", "invalid consul answer: not a JSON array"},
      {"[1]", "invalid consul answer: item 0 is not an object"},
      {R"([{"Value":"eA=="}])", "invalid consul answer: item 0 has no \"Key\" text"},
      {R"([{"Key":5}])", "invalid consul answer: item 0 has no \"Key\" text"},
      {R"([{"Key":"k","Value":5}])", "invalid consul answer: \"Value\" of k is not base64 text"},
      {R"([{"Key":"k","Value":"eA="}])", "invalid consul answer: \"Value\" of k: illegal base64 data"},
      {"[", "invalid consul answer: "},
      {"", "invalid consul answer: "},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    auto got = DecodeKVPairs(c.body);
    ASSERT_FALSE(got.has_value());
    // Compares only the beginning, so the JSON parser's or base64 decoder's own wording after it
    // may change.
    EXPECT_EQ(ErrorText(got.error()).rfind(c.want, 0), 0u) << ErrorText(got.error());
  }
}

}  // namespace
}  // namespace quorvex::config
