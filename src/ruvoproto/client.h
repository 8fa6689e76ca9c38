// The broker client engine: keeps one logical connection to the ruvo broker
// alive. It logs in on a command connection, opens the data connection with the
// key it got, publishes queued messages, hands delivered messages to its hooks
// or its receive queue, exchanges heartbeats, and reconnects by itself whenever
// either connection fails, paced by a jittered back-off.
//
// Life: NewClient -> Creds (queues exist) -> Connect (workers run; once) ->
// Shutdown (workers joined; also done by the destructor).
//
// Tasks: a command worker and a data worker for the client's whole life, and
// per command cycle a heartbeat ticker and a command receiver, per data cycle a
// data sender. The client owns and joins all of them. Shutdown ends them in
// every state: connecting, logged in, backing off, blocked in a read.
//
// Reconnecting: a data connection that ends while its login holds is opened
// again with the same key; a command connection that ends leads to a new login.
// Either way the next attempt waits for the back-off, which starts over only
// after a connection that stayed up for kSteadyConnection, so a broker that
// breaks every connection at once gets a few attempts per second.
//
// Thread-safety: every public operation may be called from any task. Hooks run
// in the engine's tasks (see Hooks); a hook that blocks holds up its task.
// Ownership: the Hooks object is not owned and must outlive the workers
// (Shutdown before destroying it).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "platform/bounded_queue.h"
#include "platform/error.h"
#include "platform/mutex.h"
#include "ruvoproto/backoff.h"
#include "ruvoproto/command_mailbox.h"
#include "ruvoproto/conn.h"
#include "ruvoproto/frames.h"
#include "ruvoproto/message.h"

namespace quorvex::ruvoproto {

class Client;

// The engine's callbacks. Every hook receives the Client first. Asynchronous
// mode: AuthHook, BindHook, StatusHook, UnbindHook and DisconnectHook run in the
// command worker, MessageHook in the data worker, ErrorLogHook wherever the
// error was met. Synchronous mode: the first four run inside Receive instead.
class Hooks {
 public:
  virtual ~Hooks() = default;
  // After every login attempt that got as far as writing the login: nullptr on success.
  virtual void AuthHook(Client& c, const error& err) {}
  virtual void BindHook(Client& c, const BindReq& req) {}
  // After every command cycle, working or failed.
  virtual void DisconnectHook(Client& c) {}
  virtual void ErrorLogHook(Client& c, const std::string& text) {}
  // True: the hook took the message; false: it goes on the receive queue.
  virtual bool MessageHook(Client& c, const Message& m) { return false; }
  virtual void StatusHook(Client& c, const StatusMap& status) {}
  virtual void UnbindHook(Client& c, const UnbindReq& req) {}
  // A delivered message refused for its length (over SetMaxMessageBytes) and
  // skipped; it was reported through ErrorLogHook already. Data worker.
  virtual void DroppedHook(Client& c, std::size_t length) {}
};

// A request to run a hook from Receive (synchronous mode).
struct hookReq {
  int htype = 0;  // 0: login feedback, 1: command reply
  ruvo_cmd_instr entry;
};
// One entry of the receive queue.
using backMessage = std::variant<Message, hookReq>;

class Client {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::size_t kCommandCapacity = 1000;
  static constexpr int kDefaultBacklog = 10000;
  static constexpr std::chrono::milliseconds kConnectTimeout{2000};
  // A connection that stayed up this long worked: the back-off starts over.
  static constexpr std::chrono::seconds kSteadyConnection{1};
  // How long an orderly stop waits for the broker to close the data connection.
  static constexpr std::chrono::seconds kDrainTimeout{2};

  // Capacity 10000, asynchronous hooks, blocking publish, heartbeat every second,
  // dead after three seconds of broker silence.
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetSynchronous(bool on) { sync_hooks_ = on; }
  void SetHooks(Hooks* hooks) { hooks_ = hooks; }
  void SetNonBlocking(bool on) { non_blocking_ = on; }
  // The longest delivered payload taken (0: kDefaultMaxMessageBytes). A longer
  // one is refused as it is read: reported with its length, counted (Dropped,
  // DroppedHook) and skipped without being buffered; the connection stays. One
  // announcing more than kMaxPayload also ends the data connection, which is
  // opened again.
  void SetMaxMessageBytes(std::size_t n) { max_message_bytes_ = n == 0 ? kDefaultMaxMessageBytes : n; }
  // Delivered messages refused for their length so far.
  std::uint64_t Dropped() const { return dropped_; }
  // Sets the queue capacity, only before Creds. Returns the capacity in force.
  int SetBacklog(int n);

  // Credentials and queues. sender is "user[/queue[/queue type]]": without a
  // queue part, a queue name "q-<host label>-<pid>-<8 hex digits>" is made up;
  // an empty queue type becomes "mem". "Creds already called" the second time.
  [[nodiscard]] error Creds(std::string_view host, std::uint16_t port, std::string_view sender,
                            std::string_view password);
  // Starts the workers. "Creds must be called before Connect", "Already connected".
  [[nodiscard]] error Connect();
  // Ends the workers and joins them. Idempotent.
  // REQUIRES: not called from a hook (a worker cannot join itself).
  void Shutdown();
  // Stops receiving for good, for an orderly stop. The session ends first (the
  // command connection is closed and no login follows), so the broker stops
  // delivering and closes the data connection after what it wrote there; the
  // data receiver reads up to that close and hands every whole frame to
  // MessageHook. A broker that has not closed it within the drain timeout gets
  // no more reading than what has arrived by then. No data connection is opened
  // again, so nothing is published either. Returns once the hook has returned
  // for the last delivery and the data worker holds no connection; no
  // MessageHook runs after that. Idempotent; safe with the workers running.
  // Messages a hook declined stay on the receive queue for Receive; a receiver
  // waiting for room there keeps this waiting until Receive makes room.
  // REQUIRES: not called from a hook (it would wait for itself; from MessageHook
  // it only stops and returns).
  void StopReceiving();

  // How long StopReceiving waits for the broker to close the data connection
  // (default kDrainTimeout).
  void SetDrainTimeout(Duration d) { drain_timeout_ = d; }

  // Heartbeat interval (cut to 1 second); the max age becomes three times it.
  // When logged in, also announces it (HeartBeat).
  void SetHeartBeat(Duration d);
  void SetHeartBeatMaxAge(Duration d);
  // Command queueing: nothing before Creds; waits while 1000 commands wait.
  void HeartBeat();
  void Bind(const BindReq& req);
  void Unbind(const UnbindReq& req);
  void Status();

  // Appends to the publish queue. Non-blocking mode: false when it is full (the
  // message is dropped). Blocking mode: waits for room. False before Creds and
  // after Shutdown.
  bool Publish(Message m);
  std::size_t DataBacklog() const;
  // The next delivered message; hook requests met on the way are carried out.
  // block false: at most one entry is taken, and nothing is returned unless it
  // was a message.
  std::optional<Message> Receive(bool block);

  // The text of the last reported error, if any.
  std::optional<std::string> Error() const;
  // What Creds derived from the sender text.
  std::string User() const;
  std::string Queue() const;
  std::string QueueType() const;
  // Whether the current command connection has logged in.
  bool DataReady() const { return data_ready_; }

  // Test seam: the back-off's random source (non-negative 63-bit values).
  // REQUIRES: called before Connect.
  void SetRandomSource(std::function<std::uint64_t()> rand63);

 private:
  void report(const std::string& text);
  void reportErr(const error& err);
  void queueCommand(ruvo_cmd_instr instr);
  void runHookReq(hookReq& req);

  void worker();
  void commandCycle();
  [[nodiscard]] error sendRequest(Conn& conn, ruvo_cmd_instr& instr);
  void deliverReply(ruvo_cmd_instr instr);
  void ticker();
  void commandReceiver(Reader& reader);

  void dataWorker();
  // Runs one data cycle; true when its connection stayed up for kSteadyConnection.
  bool dataCycle();
  void dataSender(const std::shared_ptr<Conn>& conn, const platform::Ctx& ctx);
  void dataReceiver(Conn& conn);
  void closeDataConn();
  void sleepUnlessStopped(Duration d);

  // Settings and connections, guarded by mu_.
  mutable platform::SharedMutex mu_;
  std::string host_ GUARDED_BY(mu_);
  std::uint16_t port_ GUARDED_BY(mu_) = 0;
  std::optional<std::string> error_ GUARDED_BY(mu_);
  std::string user_ GUARDED_BY(mu_);
  std::string pass_ GUARDED_BY(mu_);
  std::string queue_ GUARDED_BY(mu_);
  std::string queue_type_ GUARDED_BY(mu_);
  ruvo_rk key_ GUARDED_BY(mu_);
  int qmaxlen_ GUARDED_BY(mu_) = kDefaultBacklog;
  std::shared_ptr<Conn> cmd_conn_ GUARDED_BY(mu_);
  std::shared_ptr<Conn> data_conn_ GUARDED_BY(mu_);

  // Heartbeat state, guarded by hb_mu_.
  mutable platform::SharedMutex hb_mu_;
  bool cmd_hb_needed_ GUARDED_BY(hb_mu_) = false;
  Duration cmd_hb_interval_ GUARDED_BY(hb_mu_) = std::chrono::seconds(1);
  Duration cmd_hb_max_age_ GUARDED_BY(hb_mu_) = std::chrono::seconds(3);
  std::chrono::steady_clock::time_point cmd_hb_last_ GUARDED_BY(hb_mu_);

  std::atomic<bool> stop_{false};
  std::atomic<bool> non_blocking_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> data_ready_{false};
  std::atomic<bool> sync_hooks_{false};
  std::atomic<bool> creds_done_{false};  // the queues below exist (set once, after they are made)
  std::atomic<bool> shut_down_{false};
  std::atomic<Hooks*> hooks_{nullptr};
  std::atomic<std::size_t> max_message_bytes_{kDefaultMaxMessageBytes};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<Duration> drain_timeout_{kDrainTimeout};
  // Counts successful logins, so the data worker tells its login from a newer one.
  std::atomic<std::uint64_t> login_gen_{0};

  // StopReceiving against the data cycle.
  platform::Mutex recv_mu_;
  std::condition_variable recv_cv_;              // receiving_ went false
  std::atomic<bool> receive_stopped_{false};     // written under recv_mu_
  bool receiving_ GUARDED_BY(recv_mu_) = false;  // a data cycle runs

  std::unique_ptr<CommandMailbox> cmdq_;
  std::unique_ptr<platform::BoundedQueue<Message>> q_;
  std::unique_ptr<platform::BoundedQueue<backMessage>> backq_;
  std::unique_ptr<platform::BoundedQueue<bool>> signal_;

  // Wakes the back-off sleep and, through stop_fd_, a dial in progress.
  platform::Mutex stop_mu_;
  std::condition_variable stop_cv_;
  int stop_fd_ = -1;

  platform::Mutex rand_mu_;
  std::function<std::uint64_t()> rand63_ GUARDED_BY(rand_mu_);  // process-wide generator by default

  std::thread cmd_thread_;
  std::thread data_thread_;
};

std::unique_ptr<Client> NewClient();

}  // namespace quorvex::ruvoproto
