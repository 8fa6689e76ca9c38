#include "ruvoproto/client.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <list>

#include "platform/thread.h"
#include "ruvo-sim/broker.h"
#include "ruvoproto/frames.h"

namespace quorvex::ruvoproto {
namespace {

using namespace std::chrono_literals;

// Waits are bounded only so that a broken build fails instead of hanging; no
// test asserts how long anything took.
constexpr auto kPatience = 20s;

// Everything the engine told its hooks, in order.
class RecordingHooks : public Hooks {
 public:
  // A cause that the text does not already tell (a broker's reason) follows in brackets.
  void AuthHook(Client&, const error& err) override {
    std::string e = "auth:" + (err ? err->String() : std::string("ok"));
    error cause = err ? err->Unwrap() : nullptr;
    if (cause && e.find(cause->String()) == std::string::npos) e += " [" + cause->String() + "]";
    add(e);
  }
  void BindHook(Client&, const BindReq& r) override { add(fmt::format("bind:{}:{}", r.Program, r.OutRouteId)); }
  void DisconnectHook(Client&) override { add("disconnect"); }
  void ErrorLogHook(Client&, const std::string& text) override { add("error:" + text); }
  bool MessageHook(Client&, const Message& m) override {
    add("message:" + m.Payload);
    return take_messages;
  }
  void StatusHook(Client&, const StatusMap& s) override { add(fmt::format("status:{}", s.size())); }
  void UnbindHook(Client&, const UnbindReq& r) override { add(fmt::format("unbind:{}", r.OutSuccess)); }
  void DroppedHook(Client&, std::size_t length) override { add(fmt::format("dropped:{}", length)); }

  // Waits until pred holds for the events so far.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(events_); });
  }
  bool WaitFor(const std::string& event, int times = 1) {
    return WaitUntil([&](const auto& ev) { return std::count(ev.begin(), ev.end(), event) >= times; });
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::thread::id ThreadOf(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < events_.size(); i++) {
      if (events_[i].rfind(prefix, 0) == 0) return threads_[i];
    }
    return {};
  }

  std::atomic<bool> take_messages{true};

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

// A broker played by the test: each accepted connection runs the script in a
// thread of its own, with the connection's number (0, 1, ...).
class ScriptedBroker {
 public:
  using Script = std::function<void(int n, Conn& conn, Reader& in)>;
  explicit ScriptedBroker(Script script) : script_(std::move(script)) {
    listener_ = std::move(*Listener::Listen("127.0.0.1", 0));
    accept_ = std::thread([this] {
      for (int n = 0;; n++) {
        auto c = listener_->Accept();
        if (!c) return;
        std::lock_guard lock(mu_);
        conns_.push_back(*c);
        threads_.emplace_back([this, n, conn = *c] {
          Reader in(*conn);
          script_(n, *conn, in);
        });
      }
    });
  }
  ~ScriptedBroker() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->Close();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t Port() const { return listener_->Port(); }

 private:
  Script script_;
  std::unique_ptr<Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::list<std::thread> threads_;
};

// Broker side of a login: mode word and login fields; false when they are not there.
bool readLogin(Reader& in, LoginFields* fields = nullptr) {
  std::uint32_t mode = 0;
  if (in.U32(mode) || mode != ModeCommand) return false;
  auto req = ReadLoginRequest(in);
  if (req && fields) *fields = req->fields;
  return req.has_value();
}

// The fake broker's writes: the client under test may hang up first, and what it
// received is what each test checks.
void brokerWrite(Conn& conn, std::string_view bytes) { (void)conn.Write(bytes); }

void accept(Conn& conn, std::string_view extra = {}) {
  std::string out;
  AppendLoginAccepted(out, "key");
  out += extra;
  brokerWrite(conn, out);
}

// Reads command codes (with their bodies) until the connection ends, calling
// seen for each code.
void drainCommands(Reader& in, const std::function<void(protoCommand, std::uint16_t)>& seen) {
  for (;;) {
    std::uint16_t code = 0;
    if (in.U16(code)) return;
    std::uint16_t arg = 0;
    BindReq b;
    UnbindReq u;
    if (code == CmdHeartbeatReq && in.U16(arg)) return;
    if (code == CmdBindReq && ReadBindRequest(in, b)) return;
    if (code == CmdUnbindReq && ReadUnbindRequest(in, u)) return;
    seen(code, arg);
  }
}

// Polls cond until it holds (bounded by kPatience).
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::uint16_t unusedPort() {
  auto l = std::move(*Listener::Listen("127.0.0.1", 0));
  return l->Port();  // closed on return: nothing listens there for a while
}

class EngineTest : public ::testing::Test {
 protected:
  // A client with the given sender, hooks installed and a back-off without
  // jitter (17 ms, 18 ms, ...), so reconnection tests do not wait for seconds.
  std::unique_ptr<Client> newClient(std::uint16_t port, std::string_view sender = "user/queue/mem") {
    auto c = NewClient();
    c->SetHooks(&hooks);
    c->SetRandomSource([] { return std::uint64_t{4096} << 32; });
    EXPECT_EQ(c->Creds("127.0.0.1", port, sender, "pw"), nullptr);
    return c;
  }
  RecordingHooks hooks;
};

TEST_F(EngineTest, CredsSplitsTheSenderText) {
  struct Case {
    std::string sender, user, queue, queue_type;
  } cases[] = {
      {"quorvex/quorvex/mem:drop,public,backlog=1000000", "quorvex", "quorvex", "mem:drop,public,backlog=1000000"},
      {"quorvex//mem:drop,public,backlog=4096", "quorvex", "", "mem:drop,public,backlog=4096"},
      {"u/q", "u", "q", "mem"},
      {"u/q/", "u", "q", "mem"},
      {"u/q/a/b", "u", "q", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender);
    Client cl;
    ASSERT_EQ(cl.Creds("h", 1, c.sender, ""), nullptr);
    EXPECT_EQ(cl.User(), c.user);
    EXPECT_EQ(cl.Queue(), c.queue);
    EXPECT_EQ(cl.QueueType(), c.queue_type);
  }
  Client cl;
  ASSERT_EQ(cl.Creds("h", 1, "justuser", ""), nullptr);
  EXPECT_EQ(cl.User(), "justuser");
  // q-<host label>-<pid>-<8 hex digits>
  std::string q = cl.Queue();
  std::string tail = fmt::format("-{}-", ::getpid());
  auto at = q.rfind(tail);
  ASSERT_NE(at, std::string::npos) << q;
  EXPECT_EQ(q.substr(0, 2), "q-");
  EXPECT_GT(at, 2u);                          // a host label
  EXPECT_EQ(q.find('.'), std::string::npos);  // only its first label
  EXPECT_EQ(q.size() - at - tail.size(), 8u);
  EXPECT_EQ(q.find_first_not_of("0123456789abcdef", at + tail.size()), std::string::npos) << q;
  EXPECT_EQ(cl.QueueType(), "mem");

  error again = cl.Creds("other", 2, "x/y/z", "");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->String(), "Creds already called");
  EXPECT_EQ(cl.User(), "justuser");
}

TEST_F(EngineTest, ConnectRefusalsAreReported) {
  Client c;
  c.SetHooks(&hooks);
  ASSERT_NE(c.Connect(), nullptr);
  EXPECT_EQ(c.Connect()->String(), "Creds must be called before Connect");
  EXPECT_EQ(c.SetBacklog(5), 5);
  ASSERT_EQ(c.Creds("127.0.0.1", unusedPort(), "u/q", ""), nullptr);
  EXPECT_EQ(c.SetBacklog(7), 5);  // too late: the queues exist
  ASSERT_EQ(c.Connect(), nullptr);
  EXPECT_EQ(c.Connect()->String(), "Already connected");
  c.Shutdown();
  auto ev = hooks.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "error:Creds must be called before Connect"), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "error:Already connected"), 1);
}

TEST_F(EngineTest, LogsInWithTheLoginLayoutAndAnnouncesItsHeartbeat) {
  struct Case {
    std::chrono::nanoseconds set;
    std::uint16_t want_ms;
  } cases[] = {{5s, 1000}, {200ms, 200}, {1500us, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want_ms);
    std::mutex mu;
    std::condition_variable cv;
    LoginFields fields;
    std::optional<std::uint16_t> announced;
    ScriptedBroker broker([&](int n, Conn& conn, Reader& in) {
      LoginFields f;
      if (!readLogin(in, &f)) return;
      accept(conn);
      drainCommands(in, [&](protoCommand code, std::uint16_t arg) {
        std::lock_guard lock(mu);
        if (code == CmdHeartbeatReq && !announced) {
          fields = f;
          announced = arg;
          cv.notify_all();
        }
      });
    });
    auto c = newClient(broker.Port(), "user/queue/mem:drop");
    c->SetHeartBeat(tc.set);
    ASSERT_EQ(c->Connect(), nullptr);
    ASSERT_TRUE(hooks.WaitFor("auth:ok"));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return announced.has_value(); }));
    EXPECT_EQ(*announced, tc.want_ms);
    EXPECT_EQ(fields.user, "user");
    EXPECT_EQ(fields.queue, "queue");
    EXPECT_EQ(fields.queue_type, "mem:drop");
    EXPECT_EQ(fields.password, "pw");
    lock.unlock();
    c->Shutdown();
  }
}

TEST_F(EngineTest, FailedLoginsAreReportedAndRetried) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> want;  // events of the first attempt, in order
  } cases[] = {
      {"refused with the broker's reason",
       [] {
         std::string o;
         AppendProtoError(o, "invalid queue type: bogus");
         return o;
       }(),
       {"auth:auth:proto_error [invalid queue type: bogus]", "error:auth:proto_error", "disconnect"}},
      {"refused without a reason", "\xee\xee", {"auth:auth:proto_error", "error:auth:proto_error", "disconnect"}},
      {"refused without a reason, connection left open",
       "\xee\xee",
       {"auth:auth:proto_error", "error:auth:proto_error", "disconnect"}},
      {"unknown response",
       "\x12\x34",
       {"error:server auth response 0x1234 unknown", "auth:auth:proto", "error:auth:proto", "disconnect"}},
      {"connection closed", "", {"auth:auth:response:EOF", "error:auth:response:EOF", "disconnect"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingHooks h;
    const bool leave_open = std::string_view(tc.name).ends_with("left open");
    ScriptedBroker broker([&](int n, Conn& conn, Reader& in) {
      if (!readLogin(in)) return;
      brokerWrite(conn, tc.reply);
      if (!leave_open) conn.Close();
    });
    auto c = NewClient();
    c->SetHooks(&h);
    c->SetRandomSource([] { return std::uint64_t{4096} << 32; });
    ASSERT_EQ(c->Creds("127.0.0.1", broker.Port(), "u/q", ""), nullptr);
    ASSERT_EQ(c->Connect(), nullptr);
    ASSERT_TRUE(h.WaitFor("disconnect", 2));  // it tried again
    c->Shutdown();
    auto ev = h.Events();
    ASSERT_GE(ev.size(), tc.want.size());
    EXPECT_EQ(std::vector<std::string>(ev.begin(), ev.begin() + tc.want.size()), tc.want);
    EXPECT_EQ(c->Error(), tc.want[tc.want.size() - 2].substr(6));
  }
}

TEST_F(EngineTest, ProtocolViolationEndsTheConnection) {
  struct Case {
    const char* name;
    std::string frame;
    std::string want;
  } cases[] = {
      {"bind reply without a request",
       [] {
         std::string o;
         AppendBindReply(o, 5);
         return o;
       }(),
       "error:protocol violation (exp bind, <nil>)"},
      {"unknown code",
       "\xee\xee\x00\x17"
       "client heartbeat failed",
       "error:protocol violation: eeee"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingHooks h;
    std::atomic<int> logins{0};
    ScriptedBroker broker([&](int n, Conn& conn, Reader& in) {
      if (!readLogin(in)) return;
      logins++;
      accept(conn, n == 0 ? tc.frame : "");
      drainCommands(in, [](protoCommand, std::uint16_t) {});
    });
    auto c = NewClient();
    c->SetHooks(&h);
    c->SetRandomSource([] { return std::uint64_t{4096} << 32; });
    ASSERT_EQ(c->Creds("127.0.0.1", broker.Port(), "u/q", ""), nullptr);
    ASSERT_EQ(c->Connect(), nullptr);
    ASSERT_TRUE(h.WaitFor("auth:ok", 2));  // logged in again after the violation
    c->Shutdown();
    auto ev = h.Events();
    auto at = std::find(ev.begin(), ev.end(), tc.want);
    ASSERT_NE(at, ev.end());
    EXPECT_EQ(*(at + 1), "error:reading on command channel terminated");
    EXPECT_EQ(*(at + 2), "disconnect");
  }
}

TEST_F(EngineTest, MissingBrokerHeartbeatEndsTheCycle) {
  std::atomic<int> client_heartbeats{0};
  ScriptedBroker broker([&](int n, Conn& conn, Reader& in) {
    if (!readLogin(in)) return;
    std::string hb;
    AppendHeartbeat(hb);
    accept(conn, hb);  // one heartbeat, then silence
    drainCommands(in, [&](protoCommand code, std::uint16_t) {
      if (code == CmdHeartbeat) client_heartbeats++;
    });
  });
  auto c = newClient(broker.Port());
  c->SetHeartBeat(20ms);
  ASSERT_EQ(c->Connect(), nullptr);
  ASSERT_TRUE(hooks.WaitFor("error:dead: missing heartbeat"));
  ASSERT_TRUE(hooks.WaitFor("auth:ok", 2));
  c->Shutdown();
  EXPECT_GT(client_heartbeats.load(), 0);  // it answered ticks once the broker had heartbeaten
}

TEST_F(EngineTest, SilentBrokerGetsNoHeartbeatsAndIsNotDeclaredDead) {
  std::atomic<int> client_heartbeats{0};
  ScriptedBroker broker([&](int n, Conn& conn, Reader& in) {
    if (!readLogin(in)) return;
    accept(conn);
    drainCommands(in, [&](protoCommand code, std::uint16_t) {
      if (code == CmdHeartbeat) client_heartbeats++;
      if (code == CmdStatusReq) {
        std::string out;
        AppendStatusReply(out, {{"n", 1}});
        brokerWrite(conn, out);
      }
    });
  });
  auto c = newClient(broker.Port());
  c->SetHeartBeat(5ms);
  ASSERT_EQ(c->Connect(), nullptr);
  ASSERT_TRUE(hooks.WaitFor("auth:ok"));
  // Many heartbeat intervals pass; each status round trip proves the cycle is alive.
  for (int i = 1; i <= 20; i++) {
    std::this_thread::sleep_for(5ms);
    c->Status();
    ASSERT_TRUE(hooks.WaitFor("status:1", i));
  }
  c->Shutdown();
  EXPECT_EQ(client_heartbeats.load(), 0);
  auto ev = hooks.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "disconnect"), 1);  // only at Shutdown
}

TEST_F(EngineTest, NonBlockingPublishRefusesWhenTheQueueIsFull) {
  auto c = newClient(unusedPort());
  c->SetNonBlocking(true);
  ASSERT_EQ(c->Connect(), nullptr);
  for (int i = 0; i < Client::kDefaultBacklog; i++) ASSERT_TRUE(c->Publish(NewMessage("e", "r", "p")));
  EXPECT_FALSE(c->Publish(NewMessage("e", "r", "10001st")));
  EXPECT_EQ(c->DataBacklog(), 10000u);
  ASSERT_TRUE(hooks.WaitFor("disconnect", 3));
  // One error, then one disconnect, per failed attempt.
  auto ev = hooks.Events();
  for (std::size_t i = 0; i + 1 < ev.size(); i += 2) {
    EXPECT_EQ(ev[i].rfind("error:dial tcp 127.0.0.1:", 0), 0u) << ev[i];
    EXPECT_EQ(ev[i + 1], "disconnect");
  }
  c->Shutdown();
  EXPECT_FALSE(c->Publish(NewMessage("e", "r", "after shutdown")));
}

// States in which Shutdown must end both workers.
TEST_F(EngineTest, ShutdownEndsTheWorkersInEveryState) {
  struct Case {
    const char* name;
    std::function<void(Client&, RecordingHooks&, std::uint16_t)> reach;  // brings the client to its state
    bool silent_broker;                                                  // accepts TCP but never answers the login
  } cases[] = {
      {"credentialed, never connected", [](Client&, RecordingHooks&, std::uint16_t) {}, false},
      {"backing off from an unreachable broker",
       [](Client& c, RecordingHooks& h, std::uint16_t) {
         c.SetRandomSource([] { return std::uint64_t{0}; });  // sleeps of about 4 s
         ASSERT_EQ(c.Connect(), nullptr);
         ASSERT_TRUE(h.WaitFor("disconnect", 2));
       },
       false},
      {"blocked reading the login reply",
       [](Client& c, RecordingHooks&, std::uint16_t) { ASSERT_EQ(c.Connect(), nullptr); }, true},
      {"logged in, blocked publishing into a full queue",
       [](Client& c, RecordingHooks& h, std::uint16_t) {
         ASSERT_EQ(c.Connect(), nullptr);
         ASSERT_TRUE(h.WaitFor("auth:ok"));
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingHooks h;
    std::atomic<bool> login_seen{false};
    ScriptedBroker broker([&](int n, Conn& conn, Reader& in) {
      if (!readLogin(in)) return;
      login_seen = true;
      if (!tc.silent_broker) accept(conn);
      drainCommands(in, [](protoCommand, std::uint16_t) {});
    });
    std::uint16_t port =
        std::string_view(tc.name).find("unreachable") != std::string_view::npos ? unusedPort() : broker.Port();
    Client c;
    c.SetHooks(&h);
    c.SetBacklog(1);
    ASSERT_EQ(c.Creds("127.0.0.1", port, "u/q", ""), nullptr);
    tc.reach(c, h, port);
    if (tc.silent_broker) {
      ASSERT_TRUE(eventually([&] { return login_seen.load(); }));
    }
    // A publisher waiting for room in the full queue is released too.
    c.Publish(NewMessage("e", "r", "fills the queue of one"));
    std::thread publisher([&] { c.Publish(NewMessage("e", "r", "waits")); });
    c.Shutdown();
    publisher.join();
    EXPECT_FALSE(c.Publish(NewMessage("e", "r", "after")));
    EXPECT_FALSE(c.Receive(true).has_value());
  }
}

// A broker whose command side logs every client in and answers status
// requests, and whose data side the test scripts: data(k, conn) runs for the
// k-th data connection (0, 1, ...) after its opening was read.
class DataScriptBroker {
 public:
  using DataScript = std::function<void(int k, Conn& conn)>;
  // session_end runs when a command connection ends (the client hung up).
  explicit DataScriptBroker(DataScript data, std::string after_login = {}, std::function<void()> session_end = {})
      : data_(std::move(data)),
        after_login_(std::move(after_login)),
        session_end_(std::move(session_end)),
        broker_([this](int, Conn& conn, Reader& in) {
          std::uint32_t mode = 0;
          if (in.U32(mode)) return;
          if (mode == ModeCommand) {
            if (!ReadLoginRequest(in)) return;
            logins++;
            accept(conn, after_login_);
            drainCommands(in, [&](protoCommand code, std::uint16_t) {
              if (code != CmdStatusReq) return;
              std::string out;
              AppendStatusReply(out, {{"n", 1}});
              brokerWrite(conn, out);
            });
            if (session_end_) session_end_();
            return;
          }
          std::string key;
          if (mode != ModeData || ReadDataOpen(in, key)) return;
          data_(data_conns++, conn);
        }) {}
  std::uint16_t Port() const { return broker_.Port(); }

  std::atomic<int> logins{0};
  std::atomic<int> data_conns{0};

 private:
  DataScript data_;
  std::string after_login_;
  std::function<void()> session_end_;
  ScriptedBroker broker_;
};

std::string delivery(const std::string& payload) {
  std::string out;
  AppendDelivery(out, NewMessage("e", "r", payload));
  return out;
}

// The frame of a delivery up to its payload length, which announces len bytes.
std::string deliveryHeader(std::uint32_t len) {
  std::string out = delivery("");
  out.resize(out.size() - 4);
  PutU32(out, len);
  return out;
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(EngineTest, BrokenDataConnectionIsOpenedAgainUnderTheSameLogin) {
  struct Case {
    const char* name;
    std::string fault;  // written after the first delivery
    bool close;         // then the broker closes the connection
    std::string want;
  } cases[] = {
      {"name longer than 127 bytes", "\xc8" + std::string(200, 'x'), false, "error:requested buffer overrun"},
      {"closed by the broker", "", true, "error:EOF"},
      {"frame cut short", delivery("cut").substr(0, 10), true, "error:unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingHooks h;
    DataScriptBroker broker([&](int k, Conn& conn) {
      brokerWrite(conn, delivery(fmt::format("on data connection {}", k)) + (k == 0 ? tc.fault : ""));
      if (k == 0 && tc.close) conn.Close();
    });
    auto c = NewClient();
    c->SetHooks(&h);
    c->SetRandomSource([] { return std::uint64_t{4096} << 32; });
    ASSERT_EQ(c->Creds("127.0.0.1", broker.Port(), "u/q", ""), nullptr);
    ASSERT_EQ(c->Connect(), nullptr);
    ASSERT_TRUE(h.WaitFor("message:on data connection 1"));
    c->Shutdown();
    auto ev = h.Events();
    auto first = std::find(ev.begin(), ev.end(), "message:on data connection 0");
    auto fault = std::find(ev.begin(), ev.end(), tc.want);
    auto second = std::find(ev.begin(), ev.end(), "message:on data connection 1");
    EXPECT_TRUE(first < fault && fault < second);
    EXPECT_EQ(std::count(ev.begin(), ev.end(), tc.want), 1);  // logged once
    EXPECT_EQ(broker.logins.load(), 1);                       // no new login was needed
  }
}

TEST_F(EngineTest, OversizedDeliveriesAreRefusedCountedAndSkipped) {
  constexpr std::uint32_t kBig = 64u << 20;
  DataScriptBroker broker([&](int k, Conn& conn) {
    if (k > 0) {
      brokerWrite(conn, delivery("after reopening"));
      return;
    }
    brokerWrite(conn, delivery("first") + delivery(std::string(1000, 'a')) + deliveryHeader(kBig));
    // The big payload goes out in pieces of one buffer: no side ever holds it whole.
    const std::string chunk(1 << 20, 'x');
    for (std::uint32_t sent = 0; sent < kBig; sent += chunk.size()) {
      if (conn.Write(chunk)) return;
    }
    brokerWrite(conn, delivery("last") + deliveryHeader(0xFFFFFFF0));
  });
  auto c = newClient(broker.Port());
  c->SetMaxMessageBytes(1000);
  const std::size_t resident_before = residentBytes();
  ASSERT_EQ(c->Connect(), nullptr);
  ASSERT_TRUE(hooks.WaitFor("message:after reopening"));
  const std::size_t resident_after = residentBytes();
  c->Shutdown();

  auto ev = hooks.Events();
  std::erase_if(ev, [](const std::string& e) { return !e.starts_with("message:") && !e.starts_with("dropped:") &&
                                                      !e.starts_with("error:delivered"); });
  EXPECT_EQ(ev, (std::vector<std::string>{
                    "message:first",
                    "message:" + std::string(1000, 'a'),  // exactly the limit: taken
                    "error:delivered message of 67108864 bytes refused: longer than the limit of 1000 bytes",
                    "dropped:67108864",
                    "message:last",  // on the same connection
                    "error:delivered message of 4294967280 bytes refused: longer than the limit of 1000 bytes; data "
                    "connection closed",
                    "dropped:4294967280",
                    "message:after reopening",
                }));
  EXPECT_EQ(c->Dropped(), 2u);
  EXPECT_EQ(broker.data_conns.load(), 2);
  EXPECT_LT(resident_after, resident_before + kBig / 2);
}

// An orderly stop ends the session first and then reads the data connection to
// its end: what the broker wrote before it saw the session end, including what
// was still on its way when the stop began, reaches the hook. Closing the data
// connection at once lost what sat unread in the socket.
TEST_F(EngineTest, StopReceivingEndsTheSessionThenHandsOverEverythingTheBrokerWrote) {
  constexpr int kBatch = 50;
  struct Case {
    const char* name;
    bool broker_closes;  // the broker closes the data connection once the session ends
  } cases[] = {
      {"broker closes the data connection after the session", true},
      {"broker keeps it open: read what arrived by the drain deadline", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> session_ended{false};
    std::atomic<bool> written{false};
    DataScriptBroker broker(
        [&](int, Conn& conn) {
          // One write of small frames: the client reads them all into its buffer at once.
          std::string out;
          for (int i = 0; i < kBatch; i++) out += delivery(fmt::format("m{}", i));
          brokerWrite(conn, out);
          // More, written while the session ends: in flight when the stop began.
          if (!eventually([&] { return session_ended.load(); })) return;
          out.clear();
          for (int i = kBatch; i < 2 * kBatch; i++) out += delivery(fmt::format("m{}", i));
          brokerWrite(conn, out);
          written = true;
          if (tc.broker_closes) {
            conn.Close();
            return;
          }
          char byte;
          while (conn.Read(std::span(reinterpret_cast<std::uint8_t*>(&byte), 1))) {
          }
        },
        {}, [&] { session_ended = true; });
    // The hook holds the first message until the broker has written everything.
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool gate_open = false;
    std::atomic<int> delivered{0};
    std::atomic<bool> returned{false};
    std::atomic<int> late{0};
    class GatedHooks : public RecordingHooks {
     public:
      std::function<void()> on_message;
      bool MessageHook(Client& c, const Message& m) override {
        on_message();
        return RecordingHooks::MessageHook(c, m);
      }
    } h;
    h.on_message = [&] {
      if (returned) late++;
      if (delivered++ > 0) return;
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return gate_open; });
    };
    auto c = NewClient();
    c->SetHooks(&h);
    c->SetRandomSource([] { return std::uint64_t{4096} << 32; });
    c->SetDrainTimeout(200ms);
    ASSERT_EQ(c->Creds("127.0.0.1", broker.Port(), "u/q", ""), nullptr);
    ASSERT_EQ(c->Connect(), nullptr);
    ASSERT_TRUE(eventually([&] { return delivered.load() == 1; }));

    // Two callers at once; both return only after the last message written.
    std::thread stop1([&] { c->StopReceiving(); });
    std::thread stop2([&] { c->StopReceiving(); });
    ASSERT_TRUE(eventually([&] { return written.load(); }));
    {
      std::lock_guard lock(gate_mu);
      gate_open = true;
    }
    gate_cv.notify_all();
    stop1.join();
    stop2.join();
    returned = true;
    EXPECT_EQ(delivered.load(), 2 * kBatch);
    EXPECT_TRUE(h.WaitFor(fmt::format("message:m{}", 2 * kBatch - 1)));
    c->StopReceiving();  // again: returns at once

    // The session stays ended: no login and no data connection follow.
    std::this_thread::sleep_for(200ms);  // several back-off periods of this random source
    c->Shutdown();
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(broker.data_conns.load(), 1);
    EXPECT_EQ(broker.logins.load(), 1);
    // The end of the session and of its data is no error.
    for (const auto& e : h.Events()) EXPECT_FALSE(e.starts_with("error:")) << e;
  }
}

// A thread the engine cannot start while it runs (a task limit) costs that
// connection only: the failure is reported and the connection made again after
// the back-off, once a thread can be had. It once ended the process.
TEST_F(EngineTest, ThreadsThatCannotStartAreReportedAndTheConnectionRetried) {
  for (const char* job : {"the broker heartbeat ticker", "the broker command receiver", "the broker data sender"}) {
    SCOPED_TRACE(job);
    RecordingHooks h;
    DataScriptBroker broker([&](int, Conn& conn) {
      brokerWrite(conn, delivery("hello"));
      char byte;
      while (conn.Read(std::span(reinterpret_cast<std::uint8_t*>(&byte), 1))) {
      }
    });
    platform::FailThreadStartsForTesting(job, 2);
    auto c = NewClient();
    c->SetHooks(&h);
    c->SetRandomSource([] { return std::uint64_t{4096} << 32; });
    ASSERT_EQ(c->Creds("127.0.0.1", broker.Port(), "u/q", ""), nullptr);
    ASSERT_EQ(c->Connect(), nullptr);
    EXPECT_TRUE(h.WaitFor("message:hello"));
    platform::FailThreadStartsForTesting("", 0);
    c->Shutdown();
    EXPECT_TRUE(
        h.WaitFor(fmt::format("error:unable to start a thread for {}: Resource temporarily unavailable", job), 2))
        << fmt::format("{}", fmt::join(h.Events(), "\n"));
  }
}

// A broker that breaks every connection at once gets a few attempts per second:
// the back-off is slept before each of them.
TEST_F(EngineTest, BrokenBrokerIsRetriedAtTheBackOffPace) {
  struct Case {
    const char* name;
    std::string after_login;  // what the command connection gets after the login
    bool close_data;          // the broker closes each data connection at once
  } cases[] = {
      {"protocol violation right after each login", [] {
         std::string o;
         AppendBindReply(o, 5);
         return o;
       }(),
       false},
      {"data connection closed at once", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingHooks h;
    DataScriptBroker broker(
        [&](int, Conn& conn) {
          if (tc.close_data) conn.Close();
        },
        tc.after_login);
    auto c = NewClient();
    c->SetHooks(&h);
    // Every sleep is the delay plus 200 ms.
    c->SetRandomSource([] { return std::uint64_t{4096 - 200} << 32; });
    ASSERT_EQ(c->Creds("127.0.0.1", broker.Port(), "u/q", ""), nullptr);
    ASSERT_EQ(c->Connect(), nullptr);
    auto attempts = [&] { return tc.close_data ? broker.data_conns.load() : broker.logins.load(); };
    ASSERT_TRUE(eventually([&] { return attempts() >= 2; }));
    const int before = attempts();
    std::this_thread::sleep_for(2s);
    const int during = attempts() - before;
    c->Shutdown();
    // At most one attempt per 216 ms slept, and one more under way: 2 s hold 11.
    EXPECT_LE(during, 11);
  }
}

class EngineSimTest : public EngineTest {
 protected:
  void SetUp() override {
    ruvosim::Options o;
    o.bind_delay = 0ms;
    broker = std::move(*ruvosim::Broker::Start(o));
  }
  std::unique_ptr<ruvosim::Broker> broker;
};

TEST_F(EngineSimTest, BindsInOrderReceivesAndUnbinds) {
  auto c = newClient(broker->Port());
  ASSERT_EQ(c->Connect(), nullptr);
  ASSERT_TRUE(hooks.WaitFor("auth:ok"));
  c->Bind({Rk("picker"), 0x0100, "prefix:a", 0});
  c->Bind({Rk("picker"), 0x0100, "prefix:b", 0});
  c->Bind({Rk("picker"), 0x0100, "nonsense", 0});
  ASSERT_TRUE(hooks.WaitFor("bind:nonsense:4294967295"));
  auto ev = hooks.Events();
  auto a = std::find(ev.begin(), ev.end(), "bind:prefix:a:1");
  ASSERT_NE(a, ev.end());
  EXPECT_EQ(*(a + 1), "bind:prefix:b:2");

  hooks.take_messages = false;
  broker->Inject("picker", "a.1", "to the receive queue");
  broker->Inject("picker", "zzz", "matches nothing");
  auto m = c->Receive(true);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Payload, "to the receive queue");
  EXPECT_EQ(m->Sender.ToString(), "ruvo-sim");
  EXPECT_EQ(m->Hops, (std::vector<std::uint32_t>{0x7f000001}));
  hooks.take_messages = true;
  broker->Inject("picker", "b.1", "taken by the hook");
  ASSERT_TRUE(hooks.WaitFor("message:taken by the hook"));
  EXPECT_FALSE(c->Receive(false).has_value());

  c->Unbind({Rk("picker"), 1, 0});
  c->Unbind({Rk("picker"), 1, 0});
  ASSERT_TRUE(hooks.WaitFor("unbind:4294967295"));
  EXPECT_TRUE(hooks.WaitFor("unbind:1"));
  c->Shutdown();
}

TEST_F(EngineSimTest, PublishedMessagesReachAnotherClient) {
  RecordingHooks sub_hooks;
  auto sub = NewClient();
  sub->SetHooks(&sub_hooks);
  ASSERT_EQ(sub->Creds("127.0.0.1", broker->Port(), "sub/subq", ""), nullptr);
  ASSERT_EQ(sub->Connect(), nullptr);
  sub->Bind({Rk("logging"), 0x0100, "prefix:logs.", 0});
  ASSERT_TRUE(sub_hooks.WaitFor("bind:prefix:logs.:1"));

  auto pub = newClient(broker->Port(), "pubuser/pubq");
  ASSERT_EQ(pub->Connect(), nullptr);
  sub_hooks.take_messages = false;
  for (int i = 0; i < 100; i++)
    ASSERT_TRUE(pub->Publish(NewMessage("logging", fmt::format("logs.{}", i), std::to_string(i))));
  for (int i = 0; i < 100; i++) {
    auto m = sub->Receive(true);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Payload, std::to_string(i));
    EXPECT_EQ(m->Sender.ToString(), "pubuser");
    EXPECT_EQ(m->Hops.size(), 2u);
  }
  pub->Shutdown();
  sub->Shutdown();
}

TEST_F(EngineSimTest, ReconnectsAfterTheBrokerDropsAndBadFrames) {
  auto c = newClient(broker->Port());
  ASSERT_EQ(c->Connect(), nullptr);
  c->Bind({Rk("picker"), 0x0100, "prefix:", 0});
  ASSERT_TRUE(hooks.WaitFor("bind:prefix::1"));
  struct Step {
    ruvosim::BadFrame frame;
    std::string want;
    bool data;  // a data fault leaves the command connection up
  } steps[] = {
      {ruvosim::BadFrame::LongName, "error:requested buffer overrun", true},
      {ruvosim::BadFrame::HugeBlock,
       "error:delivered message of 4294967280 bytes refused: longer than the limit of 16777216 bytes; data "
       "connection closed",
       true},
      {ruvosim::BadFrame::OrphanBindReply, "error:protocol violation (exp bind, <nil>)", false},
      {ruvosim::BadFrame::UnknownCommand, "error:protocol violation: 1234", false},
  };
  int logins = 1;
  int probes = 0;
  // A delivered probe proves a data connection of the current login is up. A
  // probe may go out on a connection the client has just given up, so probes
  // are sent until one arrives.
  auto dataUp = [&] {
    for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
      const std::string probe = fmt::format("message:probe{}", ++probes);
      broker->Inject("picker", "r", probe.substr(8));
      for (int i = 0; i < 100; i++, std::this_thread::sleep_for(5ms)) {
        auto ev = hooks.Events();
        if (std::find(ev.begin(), ev.end(), probe) != ev.end()) return true;
      }
    }
    return false;
  };
  for (auto& s : steps) {
    SCOPED_TRACE(s.want);
    ASSERT_TRUE(dataUp());
    broker->SendBadFrame(s.frame);
    ASSERT_TRUE(hooks.WaitFor(s.want));
    // A broken data connection is opened again under the same login; a broken
    // command connection takes a new login.
    if (!s.data) {
      ASSERT_TRUE(hooks.WaitFor("auth:ok", ++logins));
    }
  }
  broker->DropConnections();
  ASSERT_TRUE(hooks.WaitFor("auth:ok", ++logins));
  ASSERT_TRUE(dataUp());
  c->Shutdown();
  auto ev = hooks.Events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "auth:ok"), logins);
  for (auto& s : steps) EXPECT_EQ(std::count(ev.begin(), ev.end(), s.want), 1) << s.want;
}

TEST_F(EngineSimTest, SynchronousHooksRunInReceive) {
  auto c = newClient(broker->Port());
  c->SetSynchronous(true);
  ASSERT_EQ(c->Connect(), nullptr);
  c->Bind({Rk("picker"), 0x0100, "prefix:", 0});
  // The login feedback and the bind reply come out of Receive, on this thread.
  ASSERT_TRUE(eventually([&] {
    c->Receive(false);
    return hooks.ThreadOf("bind:") != std::thread::id();
  }));
  EXPECT_EQ(hooks.ThreadOf("auth:ok"), std::this_thread::get_id());
  EXPECT_EQ(hooks.ThreadOf("bind:prefix::1"), std::this_thread::get_id());
  c->Shutdown();
}

}  // namespace
}  // namespace quorvex::ruvoproto
