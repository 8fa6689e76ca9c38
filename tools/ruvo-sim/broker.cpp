/*
 * Plays the broker side of the ruvoproto protocol on loopback. An accepting thread gives each
 * connection a thread, and the connection's first number makes it a command or a data link. A
 * command link logs in, which creates a session and finds or creates its queue, and then binds
 * routes. A data link names the session's key, publishes through its own thread and receives the
 * queue's messages through a second one. Sessions, queues and counters are guarded by mu_; cv_
 * wakes deliveries, sleeps and the heartbeat thread. Writes are serialized per link by write_mu.
 */
#include "ruvo-sim/broker.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "platform/base64.h"
#include "platform/thread.h"
#include "ruvoproto/frames.h"

namespace quorvex::ruvosim {

using namespace std::chrono_literals;
using ruvoproto::Conn;
using ruvoproto::Message;
using ruvoproto::Reader;
using SteadyClock = std::chrono::steady_clock;

// Shared by the sessions that log in with the same queue name. It stays in queues_ when they end,
// so bindings and waiting messages are still there for a client that comes back.
struct Broker::Queue {
  std::string name;
  std::deque<Message> msgs;
  std::vector<Binding> bindings;
};

// One logged-in client: its command link and the data links opened with its key. It leaves
// sessions_ when the command link ends.
struct Broker::Session {
  std::string key;
  std::string user;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<Link> cmd;
  std::vector<std::shared_ptr<Link>> data;
  std::uint32_t peer_ip = 0;
  // Heartbeats, guarded by the broker's mu_. Nothing periodic happens before the
  // client's first heartbeat request.
  std::chrono::milliseconds hb_interval{0};
  // Has a meaning only while hb_interval is above zero.
  SteadyClock::time_point next_hb;
  // Set at login and renewed by the client's heartbeats and heartbeat requests; other commands and
  // published messages do not renew it.
  SteadyClock::time_point last_client;
};

namespace {

bool isLoopback(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

std::uint32_t ipv4(const std::string& host) {
  in_addr a{};
  inet_pton(AF_INET, host.c_str(), &a);
  return ntohl(a.s_addr);
}

// Data keys are always 127 bytes, as the real broker's are.
std::string makeKey(std::uint64_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The counter fills the first 16 digits, so keys differ even if the random parts were equal. The
  // text grows from 32 characters in steps of 16 to 128 and is then cut to 127.
  std::string key = fmt::format("{:016x}{:016x}", n, rng());
  while (key.size() < ruvoproto::kMaxNameLen) key += fmt::format("{:016x}", rng());
  key.resize(ruvoproto::kMaxNameLen);
  return key;
}

// The route id in a reply that says nothing was bound or unbound.
constexpr std::uint32_t kNoRoute = 0xFFFFFFFF;
// The one kind of route program accepted here; what follows it is compared with the start of a
// message's route.
constexpr std::string_view kPrefixProgram = "prefix:";

}  // namespace

std::expected<std::unique_ptr<Broker>, error> Broker::Start(Options opts) {
  if (!isLoopback(opts.host)) {
    return std::unexpected(NewError(fmt::format("ruvo-sim listens on loopback only, not {}", opts.host)));
  }
  std::unique_ptr<Broker> b(new Broker(std::move(opts)));
  auto l = ruvoproto::Listener::Listen(b->opts_.host, b->opts_.port);
  if (!l) return std::unexpected(l.error());
  // Must be in place before the accepting thread starts, since acceptLoop uses it without a lock.
  b->listener_ = std::move(*l);
  b->port_ = b->listener_->Port();
  // The thread keeps a plain pointer. That holds because returning the unique_ptr does not move
  // the Broker itself, and Stop joins the thread before the Broker is gone.
  auto accept = platform::StartThread("accepting broker connections", [p = b.get()] { p->acceptLoop(); });
  if (!accept) return std::unexpected(accept.error());
  b->accept_thread_ = std::move(*accept);
  auto heartbeat = platform::StartThread("broker heartbeats", [p = b.get()] { p->heartbeatLoop(); });
  if (!heartbeat) return std::unexpected(heartbeat.error());  // the destructor stops the accepting thread
  b->heartbeat_thread_ = std::move(*heartbeat);
  return b;
}

Broker::~Broker() { Stop(); }

void Broker::Stop() {
  std::vector<std::shared_ptr<Link>> links;
  std::list<std::thread> threads;
  {
    platform::MutexLock lock(mu_);
    // Lets the destructor follow an explicit Stop without doing the work twice.
    if (stopped_) return;
    stopped_ = true;
    links = links_;
    // No thread starts after stopped_ is set, so the list is final.
    threads.swap(threads_);
    cv_.notify_all();
  }
  // From here on mu_ is not held, because the threads being joined take it on their way out.
  // Closing the listener ends acceptLoop, and closing the connections ends reads that are waiting.
  listener_->Close();
  for (auto& l : links) l->conn->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  for (auto& t : threads) t.join();
}

// The check and the start share one lock, so a thread is either in threads_ when Stop collects
// them or is not started at all. False also means that the system gave no thread.
bool Broker::startThread(std::function<void()> fn) {
  platform::MutexLock lock(mu_);
  if (stopped_) return false;
  auto t = platform::StartThread("a broker connection", std::move(fn));
  if (!t) return false;
  threads_.push_back(std::move(*t));
  return true;
}

// True when the whole time has passed, false as soon as the broker stops. Callers must not hold
// mu_, which this takes itself and gives up while waiting.
bool Broker::sleepFor(std::chrono::milliseconds d) {
  platform::MutexLock lock(mu_);
  return !cv_.wait_for(lock.native(), d, [&]() REQUIRES(mu_) { return stopped_; });
}

// The command thread, the heartbeat thread and SendBadFrame can write to the same link, and
// write_mu keeps their frames from mixing. Called without mu_, because a write can wait for a slow
// client.
bool Broker::send(Link& link, const std::string& bytes) {
  platform::MutexLock lock(link.write_mu);
  return link.conn->Write(bytes) == nullptr;
}

void Broker::acceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    auto link = std::make_shared<Link>();
    link->conn = *c;
    {
      platform::MutexLock lock(mu_);
      // Stop has already copied links_, so it would miss this connection; it is closed here
      // instead.
      if (stopped_) {
        link->conn->Close();
        return;
      }
      // Forget links that have ended, so a long run does not keep them all.
      std::erase_if(links_, [](const auto& l) { return l->conn->Closed(); });
      links_.push_back(link);
    }
    // Without a thread to serve it, the connection is closed: the client tries again.
    if (!startThread([this, link] { serve(link); })) link->conn->Close();
  }
}

void Broker::serve(const std::shared_ptr<Link>& link) {
  Reader in(*link->conn);
  std::uint32_t mode = 0;
  // A null error means success. An unknown mode runs neither branch and the connection is just
  // closed.
  if (in.U32(mode) == nullptr) {
    if (mode == ruvoproto::ModeCommand) serveCommand(link, in);
    if (mode == ruvoproto::ModeData) serveData(link, in);
  }
  link->conn->Close();
  // The close comes first and the notification is made under mu_. A delivery loop thus either sees
  // the closed connection when it checks or is already waiting and gets woken.
  platform::MutexLock lock(mu_);
  cv_.notify_all();  // delivery loops on this link end
}

void Broker::serveCommand(const std::shared_ptr<Link>& link, Reader& in) {
  auto req = ruvoproto::ReadLoginRequest(in);
  if (!req) return;
  const auto& f = req->fields;
  std::string refusal;
  auto s = std::make_shared<Session>();
  {
    platform::MutexLock lock(mu_);
    // The forced refusal goes before the other checks. An empty user list admits any user, and an
    // empty password setting accepts any password.
    if (!refuse_.empty()) {
      refusal = refuse_;
    } else if (!opts_.users.empty() && std::find(opts_.users.begin(), opts_.users.end(), f.user) == opts_.users.end()) {
      refusal = "unknown user";
    } else if (!opts_.password.empty() && f.password != opts_.password) {
      refusal = "bad password";
    }
    if (!refusal.empty()) {
      counts_.refused++;
    } else {
      counts_.logins++;
      s->key = makeKey(++key_counter_);
      s->user = f.user;
      s->cmd = link;
      s->peer_ip = link->conn->PeerIPv4();
      // The first login with a queue name creates the queue; later ones join it and compete for
      // its messages.
      auto& q = queues_[f.queue];
      if (!q) {
        q = std::make_shared<Queue>();
        q->name = f.queue;
      }
      s->queue = q;
      s->last_client = SteadyClock::now();
      // Registered before the answer goes out, so the client can open a data link as soon as it
      // has read its key.
      sessions_[s->key] = s;
    }
  }
  std::string out;
  if (!refusal.empty()) {
    ruvoproto::AppendProtoError(out, refusal);
    send(*link, out);
    return;
  }
  ruvoproto::AppendLoginAccepted(out, s->key);
  bool hb;
  {
    platform::MutexLock lock(mu_);
    hb = heartbeats_;
  }
  // The real broker greets every login with one heartbeat.
  if (hb) ruvoproto::AppendHeartbeat(out);
  if (send(*link, out)) commandLoop(s, in);

  platform::MutexLock lock(mu_);
  // serveData looks the key up and adds its link under the same lock. A data link is therefore
  // either in s->data and closed below, or finds no session.
  sessions_.erase(s->key);
  for (auto& d : s->data) d->conn->Close();
  cv_.notify_all();
}

void Broker::commandLoop(const std::shared_ptr<Session>& s, Reader& in) {
  for (;;) {
    std::uint16_t code = 0;
    // A non-null error means that the connection ended or the input was bad. Leaving the loop ends
    // the session.
    if (in.U16(code)) return;
    std::string out;
    switch (code) {
      case ruvoproto::CmdHeartbeatReq: {
        std::chrono::milliseconds interval{};
        if (ruvoproto::ReadHeartbeatRequest(in, interval)) return;
        platform::MutexLock lock(mu_);
        s->hb_interval = interval;
        // The first periodic heartbeat comes one interval after the request, not at once. An
        // interval of zero switches them off.
        s->next_hb = SteadyClock::now() + interval;
        s->last_client = SteadyClock::now();
        break;
      }
      case ruvoproto::CmdHeartbeat: {
        platform::MutexLock lock(mu_);
        s->last_client = SteadyClock::now();
        break;
      }
      case ruvoproto::CmdBindReq: {
        ruvoproto::BindReq req;
        if (ruvoproto::ReadBindRequest(in, req)) return;
        std::uint32_t id = kNoRoute;
        if (req.Program.starts_with(kPrefixProgram)) {
          // This lock ends with the block, before sleepFor takes mu_ again. The route is live from
          // here, so matching messages are queued even while the reply is still held back.
          platform::MutexLock lock(mu_);
          id = bindRoute(*s->queue, req.Exchange.ToString(), std::move(req.Program));
        }
        // A valid bind is answered after a while, as the real broker does; an
        // invalid program at once.
        if (id != kNoRoute) {
          if (!sleepFor(opts_.bind_delay)) return;
          platform::MutexLock lock(mu_);
          // Counts successful requests, repeated ones included, while counts_.bindings counts the
          // distinct routes now in place.
          counts_.binds++;
        }
        if (opts_.wrong_bind_reply) {
          // Answers with the wrong command but the right route id, so a client's handling of a
          // mismatched reply can be tried.
          ruvoproto::AppendUnbindReply(out, id);
        } else {
          ruvoproto::AppendBindReply(out, id);
        }
        break;
      }
      case ruvoproto::CmdUnbindReq: {
        ruvoproto::UnbindReq req;
        if (ruvoproto::ReadUnbindRequest(in, req)) return;
        std::uint32_t reply = kNoRoute;
        // The route goes for every client of the queue, not just this one.
        platform::MutexLock lock(mu_);
        auto& bs = s->queue->bindings;
        // Both the id and the exchange must match; a known id with another exchange is answered
        // with kNoRoute.
        auto it = std::find_if(bs.begin(), bs.end(), [&](const Binding& b) {
          return b.route_id == req.RouteId && b.exchange == req.Exchange.View();
        });
        if (it != bs.end()) {
          bs.erase(it);
          counts_.bindings--;
          reply = req.RouteId;
        }
        ruvoproto::AppendUnbindReply(out, reply);
        break;
      }
      case ruvoproto::CmdStatusReq: {
        ruvoproto::StatusMap status;
        {
          platform::MutexLock lock(mu_);
          status["sessions"] = static_cast<std::uint32_t>(sessions_.size());
          status["queues"] = static_cast<std::uint32_t>(queues_.size());
          status["published"] = static_cast<std::uint32_t>(counts_.published);
          status["delivered"] = static_cast<std::uint32_t>(counts_.delivered);
          // Only this session's queue, unlike the other numbers, which cover the whole broker.
          status["queued"] = static_cast<std::uint32_t>(s->queue->msgs.size());
        }
        ruvoproto::AppendStatusReply(out, status);
        break;
      }
      default:
        // The length of an unknown command's body is not known either, so the next command could
        // not be found; the session ends after the error.
        ruvoproto::AppendProtoError(out, fmt::format("unknown command 0x{:04x}", code));
        send(*s->cmd, out);
        return;
    }
    // Heartbeats and heartbeat requests leave out empty and get no direct answer. The locks taken
    // in the cases above are released by now.
    if (!out.empty() && !send(*s->cmd, out)) return;
  }
}

void Broker::serveData(const std::shared_ptr<Link>& link, Reader& in) {
  std::string key;
  if (ruvoproto::ReadDataOpen(in, key)) return;
  std::shared_ptr<Session> s;
  {
    platform::MutexLock lock(mu_);
    auto it = sessions_.find(key);
    // An unknown key gets no answer; the connection is simply closed.
    if (it == sessions_.end()) return;
    s = it->second;
    s->data.push_back(link);
  }
  // Delivery gets the queue and the link but not the session, so it ends with the link or the
  // broker.
  if (!startThread([this, q = s->queue, link] { deliverLoop(q, link); })) return;
  for (;;) {
    Message m;
    if (ruvoproto::ReadPublished(in, m)) return;
    // Set from the login, replacing whatever sender the client's message may carry.
    m.Sender = ruvoproto::Rk(s->user);
    m.Hops = {ipv4(opts_.host), s->peer_ip};
    route(std::move(m), false);
  }
}

void Broker::deliverLoop(std::shared_ptr<Queue> q, std::shared_ptr<Link> link) {
  {
    platform::MutexLock lock(mu_);
    delivering_++;
  }
  // Lowers the count on every way out. It is declared before the locks in the loop, so those are
  // released first and taking mu_ here cannot deadlock.
  struct Done {
    Broker* b;
    ~Done() {
      platform::MutexLock lock(b->mu_);
      b->delivering_--;
    }
  } done{this};
  // Tested before a message is taken, so the last one may pass it. With 40 KiB payloads a burst
  // holds two, 80 KiB together, and a single larger message still goes out.
  constexpr std::size_t kBurstBytes = 64 * 1024;
  std::string out;
  std::vector<ruvoproto::Message> burst;
  std::vector<std::size_t> ends;  // where each message's frame ends in out
  // After the bad bytes this loop ends but leaves the connection open, so it is up to the client
  // to react.
  for (bool broken = false; !broken;) {
    burst.clear();
    {
      platform::MutexLock lock(mu_);
      cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return stopped_ || link->conn->Closed() || !q->msgs.empty(); });
      // Stopping or a closed link goes before waiting messages, which stay in the queue for
      // another client.
      if (stopped_ || link->conn->Closed()) return;
      // Clients sharing the queue compete: each takes a burst of what is waiting.
      std::size_t bytes = 0;
      while (!q->msgs.empty() && bytes < kBurstBytes) {
        // The size is read before the move, which leaves the message in the queue without its
        // payload.
        bytes += q->msgs.front().Payload.size();
        burst.push_back(std::move(q->msgs.front()));
        q->msgs.pop_front();
        // The count and the flag belong to the broker, not to the link, so this happens once per
        // broker. With bad_data_after at 3, the third message taken is still sent whole and the
        // bad bytes follow it.
        if (opts_.bad_data_after > 0 && !bad_data_sent_ && ++taken_ >= opts_.bad_data_after) {
          // The stream is broken from here on: this link carries nothing more.
          bad_data_sent_ = broken = true;
          break;
        }
      }
    }
    // Framed outside the lock: copying a large payload under it would hold up the
    // heartbeats long enough for the client to give the session up.
    out.clear();
    ends.clear();
    for (const ruvoproto::Message& m : burst) {
      ruvoproto::AppendDelivery(out, m);
      ends.push_back(out.size());
    }
    // These bytes get no entry in ends and so do not count as a delivery.
    if (broken) out += BadFrameBytes(opts_.bad_data_frame);
    // Counted as delivered: every frame written whole, also when the connection
    // breaks part way through the burst (the rest of it is lost, as with the
    // real broker).
    std::size_t written = 0;
    bool ok;
    {
      platform::MutexLock write_lock(link->write_mu);
      ok = link->conn->Write(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()), written) ==
           nullptr;
    }
    // Counts the frames that end at or before written. With ends 100, 250 and 400, writing 250
    // bytes gives 2 and writing 249 gives 1.
    const auto whole = static_cast<std::uint64_t>(std::upper_bound(ends.begin(), ends.end(), written) - ends.begin());
    platform::MutexLock lock(mu_);
    counts_.delivered += whole;
    if (!ok) return;
  }
}

// The caller holds mu_. Binding the same exchange and program again returns the existing id, so
// clients that share a queue share its routes.
std::uint32_t Broker::bindRoute(Queue& q, std::string exchange, std::string program) {
  for (const Binding& b : q.bindings) {
    if (b.exchange == exchange && b.program == program) return b.route_id;
  }
  q.bindings.push_back({std::move(exchange), std::move(program), next_route_id_++});
  counts_.bindings++;
  return q.bindings.back().route_id;
}

// Gives one copy to every queue with a matching binding, even if several of its bindings match.
// The program "prefix:ab" matches the routes "ab" and "abc" but not "a", and "prefix:" alone
// matches any route of its exchange.
void Broker::route(Message m, bool injected) {
  platform::MutexLock lock(mu_);
  (injected ? counts_.injected : counts_.published)++;
  bool matched = false;
  for (auto& [name, q] : queues_) {
    bool match = std::any_of(q->bindings.begin(), q->bindings.end(), [&](const Binding& b) {
      return b.exchange == m.Exchange.View() &&
             m.Route.View().starts_with(std::string_view(b.program).substr(kPrefixProgram.size()));
    });
    if (!match) continue;
    matched = true;
    // A full queue loses the new message and keeps the old ones. It still counts as matched, so
    // the message is dropped there but not unrouted, and other queues still get theirs.
    if (q->msgs.size() >= opts_.queue_capacity) {
      counts_.dropped++;
      continue;
    }
    q->msgs.push_back(m);
    counts_.routed++;
  }
  if (!matched) counts_.unrouted++;
  // Threads wait on cv_ for different reasons, so waking just one could pick a sleeper or the
  // heartbeat thread and leave a delivery waiting.
  cv_.notify_all();
}

// Takes the same path as a client's message, but is counted as injected and carries a fixed sender
// and a single hop.
void Broker::Inject(std::string_view exchange, std::string_view route_text, std::string payload) {
  Message m = ruvoproto::NewMessage(exchange, route_text, std::move(payload));
  m.Sender = ruvoproto::Rk("ruvo-sim");
  m.Hops = {ipv4(opts_.host)};
  route(std::move(m), true);
}

void Broker::heartbeatLoop() {
  for (;;) {
    // Links are gathered under mu_ and written to after it is released, so a slow client does not
    // block the broker's state. The shared pointers keep the links alive meanwhile.
    std::vector<std::shared_ptr<Link>> beat;
    std::vector<std::shared_ptr<Link>> dead;
    {
      platform::MutexLock lock(mu_);
      // The 5 ms wait is also the precision: a shorter interval gives about one heartbeat per
      // round.
      if (cv_.wait_for(lock.native(), 5ms, [&]() REQUIRES(mu_) { return stopped_; })) return;
      // While heartbeats are off, silent clients are not given up either.
      if (!heartbeats_) continue;
      auto now = SteadyClock::now();
      for (auto& [key, s] : sessions_) {
        if (s->hb_interval <= 0ms) continue;
        // With an interval of 1000 ms, a client silent for more than 3000 ms is given up. Zeroing
        // the interval keeps the next round from reporting it again.
        if (now - s->last_client > 3 * s->hb_interval) {
          dead.push_back(s->cmd);
          s->hb_interval = 0ms;
          continue;
        }
        if (now >= s->next_hb) {
          beat.push_back(s->cmd);
          // Counted from now rather than from the missed time, so a late round does not cause a
          // burst of heartbeats.
          s->next_hb = now + s->hb_interval;
        }
      }
    }
    std::string hb;
    ruvoproto::AppendHeartbeat(hb);
    for (auto& l : beat) send(*l, hb);
    std::string fail;
    ruvoproto::AppendProtoError(fail, "client heartbeat failed");
    for (auto& l : dead) {
      // The error must go out before the close. Closing the command link then ends commandLoop,
      // and its cleanup closes the data links.
      send(*l, fail);
      l->conn->Close();
    }
  }
}

// An empty text lets logins through again. Sessions already open are not affected.
void Broker::SetRefuseLogins(std::string text) {
  platform::MutexLock lock(mu_);
  refuse_ = std::move(text);
}

// Also controls the heartbeat sent with a login's answer.
void Broker::SetHeartbeats(bool on) {
  platform::MutexLock lock(mu_);
  heartbeats_ = on;
}

// The listener stays open and the queues keep their messages, so clients can connect again and go
// on.
void Broker::DropConnections() {
  std::vector<std::shared_ptr<Link>> links;
  {
    platform::MutexLock lock(mu_);
    links = links_;
  }
  for (auto& l : links) l->conn->Close();
  platform::MutexLock lock(mu_);
  cv_.notify_all();
}

std::string BadFrameBytes(BadFrame kind) {
  std::string out;
  switch (kind) {
    case BadFrame::UnknownCommand:
      ruvoproto::PutU16(out, 0x1234);
      break;
    case BadFrame::OrphanBindReply:
      ruvoproto::AppendBindReply(out, 5);
      break;
    case BadFrame::LongName:
      // The first byte is 200, the number of bytes that follow, which is above the 127 a name may
      // have.
      out = "\xc8" + std::string(200, 'x');
      break;
    case BadFrame::HugeBlock:
      // The literals are split because a hex escape takes all the hex digits after it: "\x01e"
      // would be the single byte 0x1e.
      out = std::string(
                "\x01"
                "e"
                "\x01"
                "r") +
            std::string(16, '\0') + "\x01s" + std::string(1, '\0');
      ruvoproto::PutU32(out, 0xFFFFFFF0);
      break;
  }
  return out;
}

void Broker::SendBadFrame(BadFrame kind) {
  std::vector<std::shared_ptr<Link>> cmd;
  std::vector<std::shared_ptr<Link>> data;
  {
    platform::MutexLock lock(mu_);
    for (auto& [key, s] : sessions_) {
      cmd.push_back(s->cmd);
      data.insert(data.end(), s->data.begin(), s->data.end());
    }
  }
  // These two kinds go to the data links, the others to the command links, in every session.
  const bool on_data = kind == BadFrame::LongName || kind == BadFrame::HugeBlock;
  const std::string out = BadFrameBytes(kind);
  for (auto& l : on_data ? data : cmd) send(*l, out);
}

Counts Broker::GetCounts() const {
  platform::MutexLock lock(mu_);
  return counts_;
}

// Messages already taken into a burst are no longer counted, even if they are not yet written.
std::size_t Broker::Queued() const {
  platform::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [name, q] : queues_) n += q->msgs.size();
  return n;
}

// The number of running delivery loops, not of messages.
std::size_t Broker::Delivering() const {
  platform::MutexLock lock(mu_);
  return delivering_;
}

std::size_t Broker::Sessions() const {
  platform::MutexLock lock(mu_);
  return sessions_.size();
}

namespace {

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The field number and the wire type share one number: field 2 with wire type 2 gives 18.
void putField(std::string& out, int number, int wire_type) { putVarint(out, (number << 3) | wire_type); }

}  // namespace

// The same i gives the same record. Even numbers give M records and odd ones B2, so a run of
// consecutive numbers exercises both forms.
std::string GenerateRecord(std::uint64_t i) {
  std::string uuid = fmt::format("{:08x}-0000-4000-8000-{:012x}", i % 1000, i % 1000);
  std::string check = fmt::format("ruvo-sim`ruvo-sim`c_{}_{}::http`{}", 1000 + i % 7, i % 1000, uuid);
  // Time advances one millisecond per record: i = 1234567 gives 1700001234.567.
  std::string ts = fmt::format("{}.{:03d}", 1700000000 + i / 1000, i % 1000);
  // Quarters are exact in binary, so the text form and the 8 bytes of the protobuf form carry
  // exactly the same value.
  double value = static_cast<double>(i % 10007) / 4;
  if (i % 2 == 0) {
    return fmt::format("M\t{}\t{}\tsim_metric_{}|ST[env:sim,kind:m]\tn\t{}", ts, check, i % 100, value);
  }
  // One numeric metric in a protobuf Bundle (field 2 of Bundle, fields 1-3 of Metric).
  std::string metric;
  std::string name = fmt::format("sim_bundle_{}|ST[env:sim,kind:b2]", i % 100);
  // Wire type 2 is a length followed by bytes; below, 0 is a varint and 1 is a fixed 8 bytes.
  putField(metric, 1, 2);
  putVarint(metric, name.size());
  metric += name;
  putField(metric, 2, 0);
  putVarint(metric, 'n');
  putField(metric, 3, 1);
  char dbl[8];
  std::memcpy(dbl, &value, 8);  // protobuf doubles are little-endian, as is this host
  metric.append(dbl, 8);
  std::string bundle;
  putField(bundle, 2, 2);
  // The metric's length goes before its bytes, which is why the metric is built first.
  putVarint(bundle, metric.size());
  bundle += metric;
  // The record is tab-separated text, and the bundle's raw bytes could contain tabs or line feeds,
  // so it is sent as Base64.
  return fmt::format("B2\t1\t{}\t{}\t-\t-\t-\t-\t{}", ts, check, platform::Base64Encode(bundle));
}

}  // namespace quorvex::ruvosim
