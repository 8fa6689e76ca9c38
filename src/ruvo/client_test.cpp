/*
 * Runs the client against a simulated broker in the same process and observes it through its route
 * id and session, the simulator's counters, the recorded log entries and the messages its handler
 * gets. Hooks and handlers run on the engine's threads, so a test first waits for a condition and
 * then asserts. The usual path is to start the simulator, create a client, wait for its route and
 * only then inject messages. A RecordingHandler is declared before the client that uses it, so it
 * outlives that client's threads.
 */
#include "ruvo/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "config/config.h"
#include "ruvo-sim/broker.h"

namespace quorvex::ruvo {
namespace {

using namespace std::chrono_literals;

// An upper bound for slow machines only: the waits return as soon as their condition holds.
constexpr auto kPatience = 30s;

// Keeps every entry the client logs.
class RecordingLogger : public logger::Logger {
 public:
  struct Entry {
    logger::Level level;
    error err;
    logger::Fields data;
    std::string message;
    // Kept so that tests can check that the client's own entries are not sent back through the
    // broker.
    bool publish;
  };
  bool Enabled(logger::Level) const override { return true; }
  // Called from the engine's threads as well as the test's, hence the lock. A null data pointer is
  // recorded as empty fields.
  void Emit(const platform::Ctx&, logger::Level level, const error& err, logger::Fields* data, std::string message,
            bool publish) override {
    std::lock_guard lock(mu_);
    entries_.push_back({level, err, data ? *data : logger::Fields(), std::move(message), publish});
    cv_.notify_all();
  }
  // The first entry with this message, waiting for it.
  std::optional<Entry> WaitFor(const std::string& message) {
    std::unique_lock lock(mu_);
    std::optional<Entry> found;
    // The predicate is checked before the first sleep, so an entry logged before this call is
    // found too. After the timeout the result is empty.
    cv_.wait_for(lock, kPatience, [&] {
      for (const auto& e : entries_) {
        if (e.message == message) found = e;
      }
      return found.has_value();
    });
    return found;
  }
  // Returns a copy, so the caller can walk it without the lock while the client goes on logging.
  std::vector<Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// Counts handler calls; remembers the payloads and the contexts it was given.
struct RecordingHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  std::vector<platform::Ctx> ctxs;
  // Only ever goes from true to false, so a single call with a cancelled context or one with a
  // deadline is enough to fail the test.
  bool live_during_call = true;

  // The returned function holds a bare pointer to this object, which must therefore outlive every
  // client that was given it.
  Handler Fn() {
    return [this](const platform::Ctx& ctx, const Message& m) {
      std::lock_guard lock(mu);
      if (ctx->Done() || ctx->Deadline()) live_during_call = false;
      payloads.push_back(m.Payload);
      ctxs.push_back(ctx);
      cv.notify_all();
    };
  }
  bool WaitCount(std::size_t n) {
    std::unique_lock lock(mu);
    // Tests for at least n, because several messages may arrive between two wake-ups.
    return cv.wait_for(lock, kPatience, [&] { return payloads.size() >= n; });
  }
};

// Polls every 2 ms, for state that has no condition variable to wait on, such as Route() or the
// simulator's counters.
bool eventually(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// With port 0 the simulator chooses a port, which Port() reports. A different first_route_id lets
// a test tell a restarted broker's routes from the old ones.
std::unique_ptr<ruvosim::Broker> startSim(std::uint16_t port = 0, std::uint32_t first_route_id = 1) {
  ruvosim::Options o;
  o.port = port;
  o.bind_delay = 0ms;
  o.first_route_id = first_route_id;
  auto b = ruvosim::Broker::Start(o);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(b.has_value()) << b.error()->String();
  return b ? std::move(*b) : nullptr;
}

Config subscription(std::uint16_t port) {
  // The fields follow the order of Config: host, sender, password, exchange, program, port.
  // RebindInterval stays zero, so no rebind thread starts and the client binds only after a login.
  return {"127.0.0.1", "quorvex/quorvex/mem:drop,public,backlog=1000000", "", "picker", "prefix:", port};
}

TEST(RuvoClient, EmptyHostMeansNoClientAndNoLog) {
  auto log = std::make_shared<RecordingLogger>();
  Config cfg = subscription(1);
  cfg.Host = "";
  EXPECT_EQ(NewClient(cfg, log, nullptr), nullptr);
  // The same through the configuration: the log broker host is empty by default.
  EXPECT_EQ(NewClient(LogBrokerConfig(), log, nullptr), nullptr);
  EXPECT_TRUE(log->Entries().empty());
}

TEST(RuvoClient, ReceivesEverythingTheBrokerDeliversAndSurvivesARestart) {
  auto sim = startSim();
  std::uint16_t port = sim->Port();
  auto log = std::make_shared<RecordingLogger>();
  RecordingHandler handler;
  auto c = NewClient(subscription(port), log, handler.Fn());
  ASSERT_NE(c, nullptr);
  // A route id proves that the bind was answered. A message injected earlier could find no route
  // and be lost.
  ASSERT_TRUE(eventually([&] { return c->Route() == 1; }));

  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; i++) sim->Inject("picker", "check.x", ruvosim::GenerateRecord(i));
  ASSERT_TRUE(handler.WaitCount(kMessages));
  ASSERT_TRUE(eventually([&] { return sim->GetCounts().delivered == kMessages; }));
  EXPECT_EQ(handler.payloads.size(), static_cast<std::size_t>(kMessages));
  // Also checks the order: the second message injected is the second one handled.
  EXPECT_EQ(handler.payloads[1], ruvosim::GenerateRecord(1));
  {
    std::lock_guard lock(handler.mu);
    EXPECT_TRUE(handler.live_during_call);  // a live context without deadline...
  }

  // The broker restarts (its route ids now start elsewhere): the client logs in,
  // binds again and keeps the new route id.
  sim.reset();
  // The same port lets the client's own reconnect find the new broker, and starting at 7 makes the
  // new route differ from route 1.
  sim = startSim(port, 7);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(eventually([&] { return c->Route() == 7; }));
  sim->Inject("picker", "check.y", "after the restart");
  ASSERT_TRUE(handler.WaitCount(kMessages + 1));
  EXPECT_EQ(handler.payloads.back(), "after the restart");
  EXPECT_TRUE(log->WaitFor("ruvo: error received from ruvo").has_value());  // the lost connection
  EXPECT_TRUE(
      log->WaitFor("ruvo: route of exchange \"picker\" changed from 1 to 7: the broker had lost it").has_value());

  c->StopReceiving();
  std::lock_guard lock(handler.mu);
  // All messages share one receiving context, so the copy kept from the first call shows the
  // cancellation as well.
  EXPECT_TRUE(handler.ctxs[0]->Done());  // ...cancelled once the client stopped receiving
}

// Other clients of the queue (other instances, or this one's successor) share
// the route: a client that stops leaves it in place.
TEST(RuvoClient, CloseLeavesTheRouteToTheQueuesOtherClients) {
  auto sim = startSim();
  Config cfg = subscription(sim->Port());
  cfg.RebindInterval = 1h;  // Close must not wait for it
  auto closing = NewClient(cfg, nullptr, nullptr);
  RecordingHandler handler;
  auto staying = NewClient(cfg, nullptr, handler.Fn());
  ASSERT_NE(closing, nullptr);
  ASSERT_NE(staying, nullptr);
  // Both clients name the same queue, exchange and program, so the broker gives them one route
  // with one id.
  ASSERT_TRUE(eventually([&] { return closing->Route() == 1 && staying->Route() == 1; }));

  closing->Close();
  // A new login makes both bind again, and a bind comes after anything queued
  // before it: an unbind from Close would have removed route 1 by then, and the
  // binds would have made route 2.
  sim->DropConnections();
  // Two binds after the first logins and two after the dropped connections make 4. The one-hour
  // interval adds none, and Close stops only the timer, not the bind after a login.
  ASSERT_TRUE(eventually([&] { return sim->GetCounts().binds == 4; }));
  EXPECT_EQ(closing->Route(), 1u);
  EXPECT_EQ(staying->Route(), 1u);
  closing.reset();
  // While the other session lives, the queue's messages may go to it as well, and the count of 100
  // below might never be reached.
  ASSERT_TRUE(eventually([&] { return sim->Sessions() == 1; }));  // all to the one staying
  for (int i = 0; i < 100; i++) sim->Inject("picker", "check.x", "for the one staying");
  ASSERT_TRUE(handler.WaitCount(100));
  EXPECT_EQ(sim->GetCounts().unrouted, 0u);
}

// Anyone can remove the queue's route at the broker (an older version that
// still unbinds at its stop, an operator). The client binds again on its timer,
// gets a new route id, says so, and receives again.
TEST(RuvoClient, ARouteRemovedAtTheBrokerComesBackWithinTheRebindInterval) {
  auto sim = startSim();
  auto log = std::make_shared<RecordingLogger>();
  RecordingHandler handler;
  Config cfg = subscription(sim->Port());
  cfg.RebindInterval = 200ms;
  auto c = NewClient(cfg, log, handler.Fn());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return c->Route() == 1; }));

  // Another client of the same queue unbinds the route.
  auto other = ruvoproto::NewClient();
  // The same sender string means the same queue, so the unbind below hits the route that c depends
  // on.
  ASSERT_EQ(other->Creds("127.0.0.1", sim->Port(), cfg.Sender, ""), nullptr);
  ASSERT_EQ(other->Connect(), nullptr);
  other->Unbind({ruvoproto::Rk("picker"), 1, 0});

  // BindHook held route 1 and the timer's next bind is answered with 2. Both are real routes and
  // they differ, which is what triggers the warning.
  auto warn = log->WaitFor("ruvo: route of exchange \"picker\" changed from 1 to 2: the broker had lost it");
  ASSERT_TRUE(warn.has_value());
  EXPECT_EQ(warn->level, logger::WARN);
  EXPECT_FALSE(warn->publish);
  EXPECT_EQ(warn->data["operation"], "BindHook");
  EXPECT_EQ(c->Route(), 2u);
  // This client shares the queue, so it has to be gone before the message is injected or it might
  // receive it instead of c.
  other->Shutdown();
  ASSERT_TRUE(eventually([&] { return sim->Sessions() == 1; }));  // the queue's messages all go to c
  sim->Inject("picker", "check.x", "after the rebind");
  ASSERT_TRUE(handler.WaitCount(1));
  EXPECT_EQ(handler.payloads[0], "after the rebind");
  EXPECT_EQ(sim->GetCounts().unrouted, 0u);
}

TEST(RuvoClient, WithoutExchangeOrProgramNothingIsBound) {
  auto sim = startSim();
  struct Case {
    const char* name;
    std::string exchange, program;
  } cases[] = {{"no exchange", "", "prefix:"}, {"no program", "picker", ""}};
  // Each case leaves out one of the two settings, and either one is enough for bind() to return
  // without sending a request.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = subscription(sim->Port());
    cfg.Exchange = tc.exchange;
    cfg.Program = tc.program;
    auto log = std::make_shared<RecordingLogger>();
    auto c = NewClient(cfg, log, nullptr);
    ASSERT_NE(c, nullptr);
    // Both cases use one simulator, so the second starts from a count that is already above zero.
    auto before = sim->GetCounts().unrouted;
    // A published message reaching the broker proves the login and the data
    // connection are up, and so that any bind would have been sent by now.
    ASSERT_EQ(c->Pub(platform::Background(), "picker", "r", "x"), nullptr);
    ASSERT_TRUE(eventually([&] { return sim->GetCounts().unrouted > before; }));
    c->Close();
    EXPECT_EQ(sim->GetCounts().bindings, 0u);
    EXPECT_TRUE(log->Entries().empty());
  }
}

TEST(RuvoClient, MessagesWithoutHandlerAreDroppedSilently) {
  auto sim = startSim();
  auto log = std::make_shared<RecordingLogger>();
  auto c = NewClient(subscription(sim->Port()), log, nullptr);
  ASSERT_NE(c, nullptr);
  // Without a route the messages would not be delivered at all, and the silence checked below
  // would prove nothing.
  ASSERT_TRUE(eventually([&] { return c->Route() != 0; }));
  for (int i = 0; i < 10; i++) sim->Inject("picker", "r", "dropped");
  ASSERT_TRUE(eventually([&] { return sim->GetCounts().delivered == 10; }));
  EXPECT_TRUE(log->Entries().empty());
}

TEST(RuvoClient, PubCutsTheRouteAndPublishes) {
  auto sim = startSim();
  // A second client subscribes to what the first publishes.
  RecordingHandler got;
  std::vector<std::string> routes;
  auto sub = NewClient(Config{"127.0.0.1", "sub/subq", "", "logging", "prefix:logs.", sim->Port()}, nullptr,
                       [&](const platform::Ctx& ctx, const Message& m) {
                         {
                           // The lock must be released before the call to got.Fn(), whose function
                           // takes the same non-recursive mutex and would otherwise deadlock.
                           std::lock_guard lock(got.mu);
                           // Stored before the payload, so once WaitCount(1) returns, routes[0]
                           // exists.
                           routes.push_back(m.Route.ToString());
                         }
                         got.Fn()(ctx, m);
                       });
  ASSERT_NE(sub, nullptr);
  // The subscriber must be bound first, or the published message would find no route.
  ASSERT_TRUE(eventually([&] { return sub->Route() != 0; }));

  auto pub = NewClient(Config{"127.0.0.1", "quorvex//mem:drop,public,backlog=4096", "", "", "", sim->Port()}, nullptr,
                       nullptr);
  ASSERT_NE(pub, nullptr);
  // The route is 5 + 195 = 200 characters long; the subscriber receives its first 127.
  std::string long_route = "logs." + std::string(195, 'r');
  ASSERT_EQ(pub->Pub(platform::Background(), "logging", long_route, "entry"), nullptr);
  ASSERT_TRUE(got.WaitCount(1));
  std::lock_guard lock(got.mu);
  EXPECT_EQ(routes[0], long_route.substr(0, 127));
  EXPECT_EQ(got.payloads[0], "entry");
}

TEST(RuvoClient, UnreachableBrokerFillsThePublishQueueAndIsLoggedUnpublished) {
  std::uint16_t port;
  {
    // The simulator only serves to obtain a port. It is destroyed at the end of this block.
    auto sim = startSim();
    port = sim->Port();
  }  // nothing listens there now
  auto log = std::make_shared<RecordingLogger>();
  Config cfg = subscription(port);
  auto c = NewClient(cfg, log, nullptr);
  ASSERT_NE(c, nullptr);
  // Without a connection nothing leaves the queue, so exactly 10000 messages fit and the next one
  // is refused at once instead of waiting.
  for (int i = 0; i < 10000; i++) ASSERT_EQ(c->Pub(platform::Background(), "logging", "r", "p"), nullptr);
  error refused = c->Pub(platform::Background(), "logging", "r", "10001st");
  auto e = std::dynamic_pointer_cast<const errors::Error>(refused);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->CodeName, "Ruvo");
  EXPECT_EQ(e->Msg, "unable to publish messages to ruvo");

  auto entry = log->WaitFor("ruvo: error received from ruvo");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->level, logger::ERROR);
  EXPECT_FALSE(entry->publish);
  auto err = std::dynamic_pointer_cast<const errors::Error>(entry->err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->CodeName, "Ruvo");
  // rfind with position 0 tests the start only; the port and the system's error text that follow
  // are left open.
  EXPECT_EQ(err->Msg.rfind("dial tcp 127.0.0.1:", 0), 0u) << err->Msg;
  // Comparing the whole set also shows that no further field, such as the password, is logged.
  EXPECT_EQ(
      entry->data,
      (logger::Fields{{"operation", "ErrorLogHook"}, {"host", "127.0.0.1"}, {"port", port}, {"sender", cfg.Sender}}));
}

TEST(RuvoClient, RefusedLoginAndRefusedBindAreLogged) {
  auto sim = startSim();
  sim->SetRefuseLogins("not today");
  auto log = std::make_shared<RecordingLogger>();
  Config cfg = subscription(sim->Port());
  cfg.Password = "hunter2";
  cfg.Program = "no-such-program";
  auto c = NewClient(cfg, log, nullptr);
  ASSERT_NE(c, nullptr);
  auto auth = log->WaitFor("ruvo: unable to authenticate with ruvo");
  ASSERT_TRUE(auth.has_value());
  EXPECT_FALSE(auth->publish);
  EXPECT_EQ(auth->data["operation"], "AuthHook");
  auto err = std::dynamic_pointer_cast<const errors::Error>(auth->err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->CodeName, "Ruvo");
  EXPECT_EQ(err->Msg, "auth:proto_error");
  // The engine's text does not contain the broker's reason, so AuthHook keeps that reason as the
  // nested error rather than merging the two.
  ASSERT_NE(err->Err, nullptr);  // the broker's reason, as the nested error
  EXPECT_EQ(err->Err->Msg, "not today");

  sim->SetRefuseLogins("");
  // The same client gets this far after its refused login because the engine tries again by
  // itself. Now the login succeeds and the unknown program is refused.
  auto bind = log->WaitFor("ruvo: unable to bind to ruvo exchange");
  ASSERT_TRUE(bind.has_value());
  // The refusal arrives as id 0xFFFFFFFF, which BindHook turns into 0, the value for no route.
  EXPECT_EQ(c->Route(), 0u);
  for (const auto& e : log->Entries()) {
    // The password could leak through the error chain or through the fields, so both are searched
    // in every entry.
    EXPECT_EQ(ErrorText(e.err).find("hunter2"), std::string::npos);
    EXPECT_EQ(e.data.dump().find("hunter2"), std::string::npos);
  }
}

TEST(RuvoClient, SessionFollowsLoginBindAndTheBrokerGoingAway) {
  auto sim = startSim();
  const std::uint16_t port = sim->Port();
  // A broker that quotes the password back.
  sim->SetRefuseLogins("not today, hunter2");
  Config cfg = subscription(port);
  cfg.Password = "hunter2";
  auto c = NewClient(cfg, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  // A refused login: the broker's reason is kept with the engine's text.
  ASSERT_TRUE(eventually([&] { return !c->Session().Error.empty(); }));
  SessionState s = c->Session();
  EXPECT_FALSE(s.LoggedIn);
  EXPECT_FALSE(s.Bound);
  // AuthHook joins the engine's text and the broker's reason, and noteError masks the password.
  // ErrorLogHook then brings the shorter "auth:proto_error", which is the start of the kept text
  // and so does not replace it.
  EXPECT_EQ(s.Error, "auth:proto_error: not today, [redacted]");

  sim->SetRefuseLogins("");
  ASSERT_TRUE(eventually([&] { return c->Session().Bound; }));
  s = c->Session();
  EXPECT_TRUE(s.LoggedIn);
  EXPECT_EQ(s.Error, "");  // forgotten once bound

  sim.reset();
  ASSERT_TRUE(eventually([&] { return !c->Session().LoggedIn; }));
  // Waited for separately, because the end of the login and the error text come through different
  // hooks, DisconnectHook and ErrorLogHook.
  ASSERT_TRUE(eventually([&] { return !c->Session().Error.empty(); }));
  EXPECT_FALSE(c->Session().Bound);

  sim = startSim(port);
  ASSERT_NE(sim, nullptr);
  ASSERT_TRUE(eventually([&] { return c->Session().Bound; }));
}

TEST(RuvoClient, ASessionWithNothingToBindIsBoundOnceLoggedIn) {
  auto sim = startSim();
  Config cfg = subscription(sim->Port());
  cfg.Exchange = "";
  auto c = NewClient(cfg, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return c->Session().LoggedIn; }));
  // No bind is ever answered here, so bound_ stays false. Session() reports Bound from the login
  // alone when there is nothing to bind.
  EXPECT_TRUE(c->Session().Bound);
}

TEST(RuvoClient, OversizedMessagesAreRefusedCountedAndLoggedWithTheirLength) {
  config::Set("vantorel/service/quorvex/ruvo/max_message_bytes", "1000");
  auto sim = startSim();
  auto log = std::make_shared<RecordingLogger>();
  RecordingHandler handler;
  auto c = NewClient(subscription(sim->Port()), log, handler.Fn());
  // NewClient has already handed the limit to the engine, so the setting can change again here,
  // before a failed assertion could leave it behind for other tests.
  config::Set("vantorel/service/quorvex/ruvo/max_message_bytes", "");
  ASSERT_NE(c, nullptr);
  // Atomic because the data worker writes it while the test's thread reads it.
  std::atomic<std::size_t> dropped_length{0};
  c->SetDroppedHandler([&](std::size_t length) { dropped_length = length; });
  ASSERT_TRUE(eventually([&] { return c->Route() == 1; }));

  // 1000 bytes is exactly the limit and passes, 1001 is refused, and the third message shows that
  // receiving goes on after a refusal.
  sim->Inject("picker", "check.x", std::string(1000, 'a'));
  sim->Inject("picker", "check.x", std::string(1001, 'b'));
  sim->Inject("picker", "check.x", "after");
  ASSERT_TRUE(handler.WaitCount(2));
  EXPECT_EQ(handler.payloads, (std::vector<std::string>{std::string(1000, 'a'), "after"}));
  EXPECT_EQ(c->Dropped(), 1u);
  // No wait is needed: the data worker takes messages in order, so the refusal was reported before
  // "after" reached the handler.
  EXPECT_EQ(dropped_length.load(), 1001u);
  auto e = log->WaitFor("ruvo: error received from ruvo");
  ASSERT_TRUE(e.has_value());
  // The entry may give the length of the refused message but must not quote its content.
  EXPECT_EQ(ErrorText(e->err).find("bbbb"), std::string::npos);
  auto err = std::dynamic_pointer_cast<const errors::Error>(e->err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Msg, "delivered message of 1001 bytes refused: longer than the limit of 1000 bytes");
}

TEST(RuvoClient, NoHandlerCallAfterStopReceiving) {
  auto sim = startSim();
  RecordingHandler handler;
  auto c = NewClient(subscription(sim->Port()), nullptr, handler.Fn());
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(eventually([&] { return c->Route() == 1; }));
  for (int i = 0; i < 100; i++) sim->Inject("picker", "check.x", ruvosim::GenerateRecord(i));
  ASSERT_TRUE(handler.WaitCount(100));
  c->StopReceiving();
  std::size_t handled;
  {
    std::lock_guard lock(handler.mu);
    // Read after StopReceiving has returned, so this number is final and any later growth is a
    // violation.
    handled = handler.payloads.size();
  }
  for (int i = 0; i < 100; i++) sim->Inject("picker", "check.x", "after the stop");
  // No event marks a call that does not happen, so the test allows a fixed time for a wrong one to
  // show up.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(handler.mu);
  EXPECT_EQ(handler.payloads.size(), handled);
}

TEST(RuvoClient, LogErrorfWrapsPlainErrors) {
  auto log = std::make_shared<RecordingLogger>();
  auto c = NewClient(subscription(1), log, nullptr);  // port 1: nothing there, entries come later
  ASSERT_NE(c, nullptr);
  // A plain error is not an errors::Error, so logNoRuvo wraps it as a server error and keeps its
  // text as the message.
  c->LogErrorf("op", NewError("plain"), "failed {} times", 3);
  // Matches the exact text, so connection errors logged in the meantime do not disturb the test.
  auto e = log->WaitFor("ruvo: failed 3 times");
  ASSERT_TRUE(e.has_value());
  auto err = std::dynamic_pointer_cast<const errors::Error>(e->err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->CodeName, "Server");
  EXPECT_EQ(err->Msg, "plain");
  EXPECT_EQ(e->data["operation"], "op");
}

}  // namespace
}  // namespace quorvex::ruvo
