/*
 * Runs a real broker in-process on loopback and checks it from the client side. Most tests connect
 * engine clients whose hooks record results under a mutex; the test thread then waits on those
 * records or polls the broker's counts, because logins, binds and deliveries finish on other
 * threads. One test writes the protocol by hand to play a client that stays silent, and the last
 * two need no connection. Brokers are started on port 0, so the system picks a free port and
 * clients must ask Port() for it.
 */
#include "ruvo-sim/broker.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/base64.h"
#include "ruvoproto/client.h"
#include "ruvoproto/frames.h"

namespace quorvex::ruvosim {
namespace {

using namespace std::chrono_literals;
using ruvoproto::Client;
using ruvoproto::Rk;

// An upper bound for a wait, not a delay: a wait ends as soon as its condition holds, so a passing
// test rarely comes near it.
constexpr auto kPatience = 20s;

// Counts what one engine client got, and keeps its last auth result and route id.
class CountingHooks : public ruvoproto::Hooks {
 public:
  void AuthHook(Client&, const error& err) override {
    set([&] { auth = err ? err->String() : "ok"; });
  }
  void BindHook(Client&, const ruvoproto::BindReq& r) override {
    set([&] { route = r.OutRouteId; });
  }
  void UnbindHook(Client&, const ruvoproto::UnbindReq& r) override {
    set([&] { unbound = r.OutSuccess; });
  }
  bool MessageHook(Client&, const ruvoproto::Message&) override {
    set([&] { messages++; });
    return true;
  }
  // The predicate runs with mu held, so it may read the fields directly but must not call set or
  // lock mu again. False means the condition still did not hold after kPatience.
  bool Wait(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, pred);
  }
  // Changes go through here so that they happen under mu and wake a waiting test. The notification
  // follows the change, so a woken predicate sees the new value.
  template <class F>
  void set(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the first auth result; success is stored as "ok" so that it differs from no answer
  // yet.
  std::string auth;
  std::uint32_t route = 0;
  std::uint32_t unbound = 0;  // the last unbind reply
  int messages = 0;
};

// The client keeps a pointer to hooks, so the member order matters: hooks is built first and
// destroyed last. For the same reason a Subscriber must stay at one address, which is why the
// tests that keep several in a vector hold them by unique_ptr.
struct Subscriber {
  CountingHooks hooks;
  std::unique_ptr<Client> client = ruvoproto::NewClient();
  Subscriber(std::uint16_t port, std::string_view sender, std::string_view password = "") {
    client->SetHooks(&hooks);
    // Refused logins are what some tests look for: they read them from the hooks.
    (void)client->Creds("127.0.0.1", port, sender, password);
    (void)client->Connect();
  }
};

TEST(RuvoSim, ClientsSharingAQueueShareRouteIdAndMessages) {
  Options o;
  o.bind_delay = 0ms;
  auto broker = std::move(*Broker::Start(o));
  std::vector<std::unique_ptr<Subscriber>> subs;
  for (int i = 0; i < 3; i++) {
    subs.push_back(std::make_unique<Subscriber>(broker->Port(), "quorvex/quorvex/mem:drop"));
    subs.back()->client->Bind({Rk("picker"), 0x0100, "prefix:", 0});
  }
  // All three shared binds must be answered before the fourth client binds. That order gives the
  // shared route id 1 and the other queue's route id 2.
  for (auto& s : subs) ASSERT_TRUE(s->hooks.Wait([&] { return s->hooks.route != 0; }));
  auto other = std::make_unique<Subscriber>(broker->Port(), "other/otherq");
  other->client->Bind({Rk("picker"), 0x0100, "prefix:check.", 0});
  ASSERT_TRUE(other->hooks.Wait([&] { return other->hooks.route != 0; }));
  for (auto& s : subs) EXPECT_EQ(s->hooks.route, 1u);  // per queue, exchange and program
  EXPECT_EQ(other->hooks.route, 2u);

  constexpr int kMessages = 300;
  // Odd i uses "check.x", which both programs match; even i uses "other", which only the bare
  // "prefix:" matches. Of 300 messages the shared queue gets 300 and the other queue 150, so 450
  // copies are delivered.
  for (int i = 0; i < kMessages; i++) broker->Inject("picker", i % 2 ? "check.x" : "other", GenerateRecord(i));
  auto total = [&] {
    int n = 0;
    for (auto& s : subs) {
      std::lock_guard lock(s->hooks.mu);
      n += s->hooks.messages;
    }
    return n;
  };
  ASSERT_TRUE(other->hooks.Wait([&] { return other->hooks.messages == kMessages / 2; }));
  // The shared queue's messages are spread over three hooks, each with its own condition variable,
  // so the sum is polled: 2000 rounds of 10 ms, the same 20 s as kPatience.
  for (int i = 0; i < 2000 && total() < kMessages; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(total(), kMessages);
  // The broker counts a burst once its write has returned, which may be just
  // after the client read it.
  for (int i = 0; i < 2000 && broker->GetCounts().delivered < kMessages * 3 / 2; i++) std::this_thread::sleep_for(10ms);
  Counts c = broker->GetCounts();
  EXPECT_EQ(c.injected, static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(c.delivered, static_cast<std::uint64_t>(kMessages + kMessages / 2));
  EXPECT_EQ(c.logins, 4u);
  EXPECT_EQ(c.bindings, 2u);  // the shared queue's binding counts once,
  EXPECT_EQ(c.binds, 4u);     // each client's bind reply once
}

// A route belongs to the queue: one unbind by any client of the queue removes
// it for all of them, and binding again makes a new route with a new id.
TEST(RuvoSim, OneUnbindRemovesTheQueuesRouteForEveryClient) {
  Options o;
  o.bind_delay = 0ms;
  auto broker = std::move(*Broker::Start(o));
  Subscriber a(broker->Port(), "quorvex/quorvex/mem:drop");
  Subscriber b(broker->Port(), "quorvex/quorvex/mem:drop");
  auto bind = [](Subscriber& s) {
    // Clears the id of an earlier bind first; otherwise the second bind of the same client would
    // be satisfied by the old id before its reply came.
    s.hooks.set([&] { s.hooks.route = 0; });
    s.client->Bind({Rk("picker"), 0x0100, "prefix:", 0});
    EXPECT_TRUE(s.hooks.Wait([&] { return s.hooks.route != 0; }));
    std::lock_guard lock(s.hooks.mu);
    return s.hooks.route;
  };
  auto received = [&] {
    // Takes both locks at once, so the sum is one consistent snapshot and the locking order cannot
    // deadlock.
    std::scoped_lock lock(a.hooks.mu, b.hooks.mu);
    return a.hooks.messages + b.hooks.messages;
  };
  auto waitReceived = [&](int n) {
    for (int i = 0; i < 2000 && received() < n; i++) std::this_thread::sleep_for(10ms);
    return received();
  };

  EXPECT_EQ(bind(a), 1u);
  EXPECT_EQ(bind(b), 1u);  // the same route
  broker->Inject("picker", "check.x", "one");
  EXPECT_EQ(waitReceived(1), 1);  // one client of the queue gets it

  b.client->Unbind({Rk("picker"), 1, 0});
  ASSERT_TRUE(b.hooks.Wait([&] { return b.hooks.unbound != 0; }));
  EXPECT_EQ(b.hooks.unbound, 1u);
  EXPECT_EQ(broker->GetCounts().bindings, 0u);
  broker->Inject("picker", "check.x", "nobody's");  // a's route went too
  // Read without waiting: this relies on Inject having routed and counted the message by the time
  // it returns.
  EXPECT_EQ(broker->GetCounts().unrouted, 1u);

  EXPECT_EQ(bind(a), 2u);  // a new route
  EXPECT_EQ(bind(b), 2u);
  broker->Inject("picker", "check.x", "two");
  EXPECT_EQ(waitReceived(2), 2);
  Counts c = broker->GetCounts();
  EXPECT_EQ(c.bindings, 1u);
  EXPECT_EQ(c.binds, 4u);
  // Copies, not clients: "one" and "two" each went once onto the single shared queue, although two
  // clients were bound to it.
  EXPECT_EQ(c.routed, 2u);
  EXPECT_EQ(c.unrouted, 1u);
}

TEST(RuvoSim, RefusesUnknownUsersAndWrongPasswords) {
  Options o;
  o.users = {"quorvex"};
  o.password = "secret";
  auto broker = std::move(*Broker::Start(o));
  struct Case {
    std::string sender, password, want;
  } cases[] = {
      {"quorvex/q", "secret", "ok"},
      {"stranger/q", "secret", "auth:proto_error"},
      {"quorvex/q", "wrong", "auth:proto_error"},
  };
  // Each case gets a new client, so no auth result carries over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sender + " " + c.password);
    Subscriber s(broker->Port(), c.sender, c.password);
    ASSERT_TRUE(s.hooks.Wait([&] { return !s.hooks.auth.empty(); }));
    EXPECT_EQ(s.hooks.auth, c.want);
    s.client->Shutdown();
  }
  // A lower bound, so that a client which tries its refused login more than once does not fail the
  // test.
  EXPECT_GE(broker->GetCounts().refused, 2u);
}

TEST(RuvoSim, SilentClientIsToldItsHeartbeatFailed) {
  auto broker = std::move(*Broker::Start(Options{}));
  auto conn = std::move(*ruvoproto::Conn::Dial("127.0.0.1", broker->Port(), 2s));
  ASSERT_EQ(ruvoproto::WriteMode(*conn, ruvoproto::ModeCommand), nullptr);
  ruvoproto::Reader in(*conn);
  ASSERT_TRUE(ruvoproto::Login(*conn, in, {"u", "q", "mem", ""}, nullptr).has_value());
  // Asks for a heartbeat interval of 5 ms and then sends nothing more, so the broker's verdict
  // comes quickly.
  std::string req;
  ruvoproto::AppendHeartbeatRequest(req, 5ms);
  ASSERT_EQ(conn->Write(req), nullptr);
  // Heartbeats (the greeting one and then one per interval) until the verdict.
  std::uint16_t code = 0;
  int heartbeats = 0;
  while (in.U16(code) == nullptr && code == ruvoproto::CmdHeartbeat) heartbeats++;
  EXPECT_GE(heartbeats, 1);
  // The loop also ends on a read error. A connection closed without a verdict leaves another code
  // here and fails the test.
  ASSERT_EQ(code, ruvoproto::CmdProtoError);
  std::string text;
  ASSERT_EQ(in.Block16(text), nullptr);
  EXPECT_EQ(text, "client heartbeat failed");
}

TEST(RuvoSim, ListensOnLoopbackOnly) {
  Options o;
  o.host = "0.0.0.0";
  auto b = Broker::Start(o);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error()->String(), "ruvo-sim listens on loopback only, not 0.0.0.0");
}

TEST(RuvoSim, GeneratesMAndB2Records) {
  std::string m = GenerateRecord(0);
  std::string b2 = GenerateRecord(1);
  EXPECT_EQ(m.substr(0, 2), "M\t");
  EXPECT_EQ(std::count(m.begin(), m.end(), '\t'), 5);
  EXPECT_EQ(b2.substr(0, 3), "B2\t");
  // Eight tabs make nine fields, the last being the encoded bundle. This is an assertion because
  // the rfind below needs a tab to find.
  ASSERT_EQ(std::count(b2.begin(), b2.end(), '\t'), 8);
  std::string bundle;
  ASSERT_EQ(platform::Base64Decode(b2.substr(b2.rfind('\t') + 1), &bundle), nullptr);
  // 0x12 is a protobuf tag: field 2 shifted left by three, plus wire type 2, gives 18.
  EXPECT_EQ(bundle[0], 0x12);  // Bundle.metrics, length-delimited
  EXPECT_NE(bundle.find("sim_bundle_1|ST[env:sim,kind:b2]"), std::string::npos);
}

}  // namespace
}  // namespace quorvex::ruvosim
