#include "ruvoproto/client.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>
#include <random>

#include "platform/system.h"
#include "platform/thread.h"
#include "ruvoproto/frames.h"

namespace quorvex::ruvoproto {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The command worker queues commands for itself (the heartbeat request after a
// login, and whatever its hooks queue); those must not wait on its own queue.
thread_local const Client* tl_command_worker = nullptr;
// StopReceiving called from MessageHook must not wait for the hook's own return.
thread_local const Client* tl_data_worker = nullptr;

// A payload buffer kept across deliveries; one that grew past this for a big
// message is given back rather than held for the client's life.
constexpr std::size_t kKeptPayloadCapacity = 1u << 20;

std::string hostLabel() {
  std::string h = platform::HostName();
  if (h.empty()) return "unknown";
  return h.substr(0, h.find('.'));
}

// The back-off jitter of every client in the process comes from one generator,
// seeded once, so clients that lost the same broker spread out rather than
// retrying in step.
std::uint64_t processRand63() {
  static std::mutex mu;
  static std::mt19937_64 rng(static_cast<std::uint64_t>(std::time(nullptr)) * static_cast<std::uint64_t>(::getpid()));
  std::lock_guard lock(mu);
  return rng() >> 1;
}

std::uint32_t randomU32() {
  std::random_device rd;
  return static_cast<std::uint32_t>(rd());
}

}  // namespace

std::unique_ptr<Client> NewClient() { return std::make_unique<Client>(); }

Client::Client() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), rand63_(processRand63) {}

Client::~Client() {
  Shutdown();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

int Client::SetBacklog(int n) {
  platform::WriterLock lock(mu_);
  if (!creds_done_ && n > 0) qmaxlen_ = n;
  return qmaxlen_;
}

void Client::SetRandomSource(std::function<std::uint64_t()> rand63) {
  platform::MutexLock lock(rand_mu_);
  rand63_ = std::move(rand63);
}

error Client::Creds(std::string_view host, std::uint16_t port, std::string_view sender, std::string_view password) {
  platform::WriterLock lock(mu_);
  if (creds_done_) return NewError("Creds already called");

  std::string_view parts[3];
  int n = 0;
  std::string_view rest = sender;
  while (n < 2) {
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    parts[n++] = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  parts[n++] = rest;

  user_ = std::string(parts[0]);
  if (n == 1) {
    queue_ = fmt::format("q-{}-{}-{:08x}", hostLabel(), ::getpid(), randomU32());
  } else {
    queue_ = std::string(parts[1]);
  }
  queue_type_ = n == 3 ? std::string(parts[2]) : std::string();
  if (queue_type_.empty()) queue_type_ = "mem";
  pass_ = std::string(password);
  host_ = std::string(host);
  port_ = port;

  cmdq_ = std::make_unique<CommandMailbox>(kCommandCapacity);
  q_ = std::make_unique<platform::BoundedQueue<Message>>(qmaxlen_);
  backq_ = std::make_unique<platform::BoundedQueue<backMessage>>(qmaxlen_);
  signal_ = std::make_unique<platform::BoundedQueue<bool>>(1);
  creds_done_ = true;
  return nullptr;
}

error Client::Connect() {
  std::string text;
  {
    platform::WriterLock lock(mu_);
    if (!creds_done_ || user_.empty()) {
      text = "Creds must be called before Connect";
    } else if (connected_) {
      text = "Already connected";
    } else if (shut_down_) {
      text = "client is shut down";
    } else {
      connected_ = true;
      auto cmd = platform::StartThread("the broker command worker", [this] { worker(); });
      auto data = cmd ? platform::StartThread("the broker data worker", [this] { dataWorker(); })
                      : std::expected<std::thread, error>(std::unexpected(nullptr));
      if (cmd) cmd_thread_ = std::move(*cmd);
      if (data) {
        data_thread_ = std::move(*data);
        return nullptr;
      }
      text = (cmd ? data.error() : cmd.error())->String();
    }
  }
  report(text);
  // A command worker without its data worker would log in for nothing: the
  // client is done for, as it could not start.
  if (cmd_thread_.joinable()) Shutdown();
  return NewError(text);
}

void Client::Shutdown() {
  if (shut_down_.exchange(true)) return;
  {
    // Under mu_ so that Connect cannot start workers past this point.
    platform::WriterLock lock(mu_);
    stop_ = true;
  }
  if (creds_done_) {
    q_->Close();
    cmdq_->Stop();
    signal_->Close();
    backq_->Close();
  }
  {
    platform::MutexLock lock(stop_mu_);
    std::uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
    stop_cv_.notify_all();
  }
  {
    // Blocked reads end when their sockets are shut down.
    platform::ReaderLock lock(mu_);
    if (cmd_conn_) cmd_conn_->Close();
    if (data_conn_) data_conn_->Close();
  }
  if (data_thread_.joinable()) data_thread_.join();
  if (cmd_thread_.joinable()) cmd_thread_.join();
}

void Client::StopReceiving() {
  platform::MutexLock lock(recv_mu_);
  receive_stopped_ = true;
  {
    // The session ends first: the broker stops delivering to it and closes its
    // data connection after what it has written there. The data receiver reads
    // up to that close, so what the broker wrote and what is still on its way
    // in the socket buffers is handled, not dropped with the connection.
    platform::ReaderLock conns(mu_);
    if (cmd_conn_) cmd_conn_->Close();
  }
  {
    platform::MutexLock wake(stop_mu_);
    stop_cv_.notify_all();  // a back-off sleep ends: no connection follows it
  }
  if (tl_data_worker == this) {
    platform::ReaderLock conns(mu_);
    if (data_conn_) data_conn_->CloseRead();
    return;
  }
  if (recv_cv_.wait_for(lock.native(), drain_timeout_.load(), [this]() REQUIRES(recv_mu_) { return !receiving_; })) {
    return;
  }
  {
    // A broker that keeps the data connection open past the deadline: what has
    // arrived is still read and handled, nothing more is waited for.
    platform::ReaderLock conns(mu_);
    if (data_conn_) data_conn_->CloseRead();
  }
  recv_cv_.wait(lock.native(), [this]() REQUIRES(recv_mu_) { return !receiving_; });
}

void Client::SetHeartBeat(Duration d) {
  {
    platform::WriterLock lock(hb_mu_);
    cmd_hb_interval_ = std::min<Duration>(d, 1s);
    cmd_hb_max_age_ = 3 * cmd_hb_interval_;
  }
  if (data_ready_) HeartBeat();
}

void Client::SetHeartBeatMaxAge(Duration d) {
  platform::WriterLock lock(hb_mu_);
  cmd_hb_max_age_ = d;
}

void Client::queueCommand(ruvo_cmd_instr instr) {
  if (!creds_done_) return;
  cmdq_->PushCommand(std::move(instr), tl_command_worker != this);
}

void Client::HeartBeat() {
  ruvo_cmd_instr instr;
  instr.cmd = CmdHeartbeatReq;
  {
    platform::ReaderLock lock(hb_mu_);
    instr.hb_interval = cmd_hb_interval_;
  }
  queueCommand(std::move(instr));
}

void Client::Bind(const BindReq& req) {
  ruvo_cmd_instr instr;
  instr.cmd = CmdBindReq;
  instr.bind = req;
  queueCommand(std::move(instr));
}

void Client::Unbind(const UnbindReq& req) {
  ruvo_cmd_instr instr;
  instr.cmd = CmdUnbindReq;
  instr.unbind = req;
  queueCommand(std::move(instr));
}

void Client::Status() {
  ruvo_cmd_instr instr;
  instr.cmd = CmdStatusReq;
  queueCommand(std::move(instr));
}

bool Client::Publish(Message m) {
  if (!creds_done_) return false;
  // TryPush tests for room and appends under the queue's own lock: one step.
  if (non_blocking_) return q_->TryPush(std::move(m));
  return q_->Push(std::move(m));
}

std::size_t Client::DataBacklog() const { return creds_done_ ? q_->Size() : 0; }

std::optional<Message> Client::Receive(bool block) {
  if (!creds_done_) return std::nullopt;
  for (;;) {
    auto entry = block ? backq_->Pop() : backq_->TryPop();
    if (!entry) return std::nullopt;
    if (auto* m = std::get_if<Message>(&*entry)) return std::move(*m);
    runHookReq(std::get<hookReq>(*entry));
    if (!block) return std::nullopt;
  }
}

void Client::runHookReq(hookReq& req) {
  Hooks* h = hooks_;
  if (!h) return;
  if (req.htype == 0) {
    h->AuthHook(*this, req.entry.login_err);
    return;
  }
  switch (req.entry.cmd) {
    case CmdBindReq:
      h->BindHook(*this, req.entry.bind);
      break;
    case CmdUnbindReq:
      h->UnbindHook(*this, req.entry.unbind);
      break;
    case CmdStatusReq:
      h->StatusHook(*this, req.entry.status);
      break;
    default:
      break;
  }
}

std::optional<std::string> Client::Error() const {
  platform::ReaderLock lock(mu_);
  return error_;
}

std::string Client::User() const {
  platform::ReaderLock lock(mu_);
  return user_;
}

std::string Client::Queue() const {
  platform::ReaderLock lock(mu_);
  return queue_;
}

std::string Client::QueueType() const {
  platform::ReaderLock lock(mu_);
  return queue_type_;
}

void Client::report(const std::string& text) {
  {
    platform::WriterLock lock(mu_);
    error_ = text;
  }
  if (Hooks* h = hooks_) h->ErrorLogHook(*this, text);
}

void Client::reportErr(const error& err) {
  // A connection we closed ourselves (cycle end, Shutdown) is not news: the
  // reason it was closed has been reported already.
  if (!err || Is(err, ErrClosed())) return;
  report(err->String());
}

// ---- command worker ----

void Client::worker() {
  tl_command_worker = this;
  // After StopReceiving no new session begins, and the data connection of the
  // ended one is left to be read to its end.
  while (!stop_ && !receive_stopped_) {
    commandCycle();
    if (Hooks* h = hooks_) h->DisconnectHook(*this);
    if (!receive_stopped_) closeDataConn();
  }
}

void Client::commandCycle() {
  std::string host;
  std::uint16_t port;
  LoginFields fields;
  {
    platform::ReaderLock lock(mu_);
    host = host_;
    port = port_;
    fields = {user_, queue_, queue_type_, pass_};
  }

  auto dialed = Conn::Dial(host, port, kConnectTimeout, stop_fd_);
  if (!dialed) {
    if (!stop_) report(dialed.error()->String());
    signal_->Push(true);
    return;
  }
  std::shared_ptr<Conn> conn = *dialed;
  {
    platform::WriterLock lock(mu_);
    cmd_conn_ = conn;
  }
  // Shutdown or StopReceiving may have looked for it before it was stored.
  if (stop_ || receive_stopped_) conn->Close();

  Reader reader(*conn);
  error err = WriteMode(*conn, ModeCommand);
  bool attempted = !err;
  ruvo_rk key;
  if (!err) {
    auto r = Login(*conn, reader, fields, [this](const std::string& text) { report(text); });
    if (r) {
      key = *r;
    } else {
      err = r.error();
    }
  }
  if (attempted && !stop_ && !receive_stopped_) {
    if (sync_hooks_) {
      hookReq req{0, {}};
      req.entry.login_err = err;
      backq_->Push(backMessage{std::move(req)});
    } else if (Hooks* h = hooks_) {
      h->AuthHook(*this, err);
    }
  }
  if (err) {
    conn->Close();
    {
      platform::WriterLock lock(mu_);
      cmd_conn_.reset();
    }
    reportErr(err);
    signal_->Push(true);
    return;
  }
  // Announced only after a successful login: a broker that keeps refusing logins
  // would otherwise pile stale heartbeat requests into the command queue.
  HeartBeat();
  {
    platform::WriterLock lock(mu_);
    key_ = key;
  }

  cmdq_->BeginCycle();
  auto tick = platform::StartThread("the broker heartbeat ticker", [this] { ticker(); });
  auto receiver =
      tick ? platform::StartThread("the broker command receiver", [this, &reader] { commandReceiver(reader); })
           : std::expected<std::thread, error>(std::unexpected(nullptr));
  if (!receiver) {
    // No thread to spare: this login is given up like a failed one, and the next
    // comes after the data worker's back-off.
    report((tick ? receiver.error() : tick.error())->String());
    cmdq_->EndCycle();
    conn->Close();
    if (tick) tick->join();
    {
      platform::WriterLock lock(mu_);
      cmd_conn_.reset();
    }
    signal_->Push(true);
    return;
  }
  login_gen_++;
  data_ready_ = true;
  signal_->Push(true);

  std::string out;
  for (bool done = false; !done && !stop_;) {
    auto ev = cmdq_->Wait();
    switch (ev.kind) {
      case CommandMailbox::Event::Stopped:
        done = true;
        break;
      case CommandMailbox::Event::Tick: {
        bool needed;
        SteadyClock::time_point last;
        Duration max_age;
        {
          platform::ReaderLock lock(hb_mu_);
          needed = cmd_hb_needed_;
          last = cmd_hb_last_;
          max_age = cmd_hb_max_age_;
        }
        if (!needed) break;
        out.clear();
        AppendHeartbeat(out);
        if (error werr = conn->Write(out)) {
          reportErr(werr);
          done = true;
        } else if (SteadyClock::now() - last > max_age) {
          report("dead: missing heartbeat");
          done = true;
        }
        break;
      }
      case CommandMailbox::Event::Command:
        if (error serr = sendRequest(*conn, ev.instr)) {
          reportErr(serr);
          done = true;
        }
        break;
      case CommandMailbox::Event::Reply:
        deliverReply(std::move(ev.instr));
        break;
      case CommandMailbox::Event::RepliesClosed:
        if (!stop_ && !receive_stopped_) report("reading on command channel terminated");
        done = true;
        break;
    }
  }

  cmdq_->EndCycle();
  conn->Close();
  data_ready_ = false;
  tick->join();
  receiver->join();
  platform::WriterLock lock(mu_);
  cmd_conn_.reset();
}

error Client::sendRequest(Conn& conn, ruvo_cmd_instr& instr) {
  std::string out;
  switch (instr.cmd) {
    case CmdUnbindReq:
      AppendUnbindRequest(out, instr.unbind);
      break;
    case CmdHeartbeatReq:
      AppendHeartbeatRequest(out, instr.hb_interval);
      break;
    case CmdBindReq:
      if (error err = AppendBindRequest(out, instr.bind)) return err;
      break;
    case CmdStatusReq:
      AppendStatusRequest(out);
      break;
    default:
      return NewError(fmt::format("can't send unknown cmd: {:x}", instr.cmd));
  }
  if (instr.cmd != CmdHeartbeatReq) {
    // Listed before the first byte goes out, so a quick reply finds it.
    if (!cmdq_->AppendPending(instr)) return ErrClosed();
  }
  if (error err = conn.Write(out)) return err;
  if (instr.cmd == CmdHeartbeatReq) {
    platform::WriterLock lock(hb_mu_);
    cmd_hb_interval_ = instr.hb_interval;
    cmd_hb_last_ = SteadyClock::now();
  }
  return nullptr;
}

void Client::deliverReply(ruvo_cmd_instr instr) {
  if (sync_hooks_) {
    backq_->Push(backMessage{hookReq{1, std::move(instr)}});
    return;
  }
  hookReq req{1, std::move(instr)};
  runHookReq(req);
}

void Client::ticker() {
  for (;;) {
    Duration interval;
    {
      platform::ReaderLock lock(hb_mu_);
      interval = cmd_hb_interval_;
    }
    // A zero interval would spin: one millisecond is the protocol's resolution anyway.
    if (cmdq_->SleepUnlessEnded(std::max<Duration>(interval, 1ms))) return;
    cmdq_->OfferTick();
  }
}

void Client::commandReceiver(Reader& reader) {
  std::optional<ruvo_cmd_instr> held;
  for (;;) {
    std::uint16_t code = 0;
    if (error err = reader.U16(code)) {
      reportErr(err);
      break;
    }
    if (!held) {
      ruvo_cmd_instr oldest;
      auto took = cmdq_->TakePending(oldest);
      if (took == CommandMailbox::Take::Closed) break;
      if (took == CommandMailbox::Take::Got) held = std::move(oldest);
    }
    auto kind = ReadReply(reader, code, held ? &*held : nullptr);
    if (!kind) {
      reportErr(kind.error());
      break;
    }
    if (*kind == ReplyKind::Heartbeat) {
      platform::WriterLock lock(hb_mu_);
      cmd_hb_last_ = SteadyClock::now();
      cmd_hb_needed_ = true;
      continue;
    }
    if (!cmdq_->PushReply(std::move(*held))) break;
    held.reset();
  }
  cmdq_->CloseReplies();
}

// ---- data worker ----

void Client::dataWorker() {
  tl_data_worker = this;
  Backoff backoff([this] {
    platform::MutexLock lock(rand_mu_);
    return rand63_();
  });
  while (!stop_) {
    // Each command cycle signals once: logged in, or failed.
    if (!signal_->Pop()) break;
    // While that login holds, its data connection is opened again whenever it
    // ends, after the back-off like every reconnection.
    for (;;) {
      const std::uint64_t login = login_gen_;
      const bool ready = data_ready_ && !receive_stopped_;
      const bool steady = ready && dataCycle();
      Duration sleep = backoff.Next(steady);
      if (sleep > 0ns) sleepUnlessStopped(sleep);
      if (!ready || stop_ || receive_stopped_ || !data_ready_ || login_gen_ != login) break;
    }
  }
}

void Client::sleepUnlessStopped(Duration d) {
  platform::MutexLock lock(stop_mu_);
  stop_cv_.wait_for(lock.native(), d, [this] { return stop_ || receive_stopped_; });
}

bool Client::dataCycle() {
  std::string host;
  std::uint16_t port;
  ruvo_rk key;
  {
    platform::WriterLock lock(mu_);
    data_conn_.reset();
    if (!cmd_conn_) {
      lock.unlock();
      report("no cmd connection");
      return false;
    }
    host = host_;
    port = port_;
    key = key_;
  }
  auto dialed = Conn::Dial(host, port, kConnectTimeout, stop_fd_);
  if (!dialed) {
    if (!stop_) report(dialed.error()->String());
    return false;
  }
  std::shared_ptr<Conn> conn = *dialed;
  // Small writes may be coalesced on the data connection.
  if (error err = conn->SetNoDelay(false)) {
    reportErr(err);
    return false;
  }
  std::string open;
  AppendDataOpen(open, key);
  if (error err = conn->Write(open)) {
    reportErr(err);
    return false;
  }
  {
    platform::WriterLock lock(mu_);
    data_conn_ = conn;
  }
  // The command cycle (or Shutdown) may have ended while we dialed, and its
  // close of the data connection would then have found none.
  if (!data_ready_ || stop_) conn->Close();
  {
    // Past this point StopReceiving finds the connection stored and waits for us.
    platform::MutexLock lock(recv_mu_);
    if (receive_stopped_) {
      conn->Close();
      return false;
    }
    receiving_ = true;
  }
  const auto opened = SteadyClock::now();

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  auto sender = platform::StartThread("the broker data sender", [this, conn, ctx = ctx] { dataSender(conn, ctx); });
  if (sender) {
    dataReceiver(*conn);
  } else {
    // Opened again after the back-off, when a thread may be had.
    report(sender.error()->String());
  }
  conn->Close();
  cancel();
  if (sender) sender->join();
  {
    platform::MutexLock lock(recv_mu_);
    receiving_ = false;
  }
  recv_cv_.notify_all();
  return SteadyClock::now() - opened >= kSteadyConnection;
}

void Client::dataSender(const std::shared_ptr<Conn>& conn, const platform::Ctx& ctx) {
  // Messages already waiting go out together: one write for many messages.
  constexpr std::size_t kBatchBytes = 64 * 1024;
  std::string out;
  while (data_ready_ && !stop_) {
    auto m = q_->Pop(ctx);
    if (!m) {
      if (!ctx->Done() && q_->Closed()) stop_ = true;
      break;
    }
    out.clear();
    AppendPublish(out, *m);
    while (out.size() < kBatchBytes) {
      auto more = q_->TryPop();
      if (!more) break;
      AppendPublish(out, *more);
    }
    // The messages of a failed write are lost; the receiver reports the broken connection.
    if (conn->Write(out)) break;
  }
  conn->Close();
}

void Client::dataReceiver(Conn& conn) {
  Reader reader(conn);
  Message m;
  // Runs until a read fails: a connection closed by the end of the command
  // cycle, Shutdown or StopReceiving still yields the whole frames already
  // buffered, so nothing that was read is lost.
  for (;;) {
    const std::size_t max = max_message_bytes_;
    std::size_t oversized = 0;
    if (error err = ReadDelivery(reader, m, max, &oversized)) {
      // The broker's close after StopReceiving ended the session is the end of
      // the stream, not a failure; a frame cut short there still is one.
      if (!(receive_stopped_ && Is(err, ErrEOF()))) reportErr(err);
      return;
    }
    Hooks* h = hooks_;
    if (oversized > 0) {
      // Refused on its length alone and reported at once. Its bytes are then
      // read past without being kept, and the connection goes on; a length
      // beyond any real message means the stream is garbage: the connection is
      // opened again instead of reading gigabytes of it.
      const bool skip = oversized <= kMaxPayload;
      dropped_++;
      report(fmt::format("delivered message of {} bytes refused: longer than the limit of {} bytes{}", oversized, max,
                         skip ? "" : "; data connection closed"));
      if (h) h->DroppedHook(*this, oversized);
      if (!skip) return;
      if (error err = reader.Skip(oversized)) {
        reportErr(Is(err, ErrEOF()) ? ErrUnexpectedEOF() : err);
        return;
      }
      continue;
    }
    if (h && h->MessageHook(*this, m)) {
      if (m.Payload.capacity() > kKeptPayloadCapacity) m.Payload = std::string();
      continue;
    }
    if (!backq_->Push(backMessage{std::move(m)})) return;
    m = Message{};
  }
}

void Client::closeDataConn() {
  platform::ReaderLock lock(mu_);
  if (data_conn_) data_conn_->Close();
}

}  // namespace quorvex::ruvoproto
