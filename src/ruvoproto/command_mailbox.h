// CommandMailbox: everything the engine's command worker waits on, behind one
// lock so that it can wait for the first of several events, as a command cycle
// must: the application's command queue (kept across cycles), and per cycle the
// heartbeat ticks, the completed requests from the command receiver and the
// list of requests still waiting for their replies.
//
// Thread-safe. Owned by the engine Client; the per-cycle tasks (ticker and
// receiver) use it only between BeginCycle and the join that follows EndCycle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/mutex.h"
#include "ruvoproto/message.h"

namespace quorvex::ruvoproto {

class CommandMailbox {
 public:
  static constexpr std::size_t kReplyCapacity = 10;
  static constexpr std::size_t kPendingCapacity = 10;

  explicit CommandMailbox(std::size_t command_capacity) : command_capacity_(command_capacity) {}

  // Queues a command. With wait, waits while the queue is full; without, appends
  // past the capacity (the command worker queues for itself this way: waiting on
  // its own queue would never end). False once stopped.
  bool PushCommand(ruvo_cmd_instr instr, bool wait);
  std::size_t Commands() const;

  // A new cycle: no ticks, replies or pending requests.
  void BeginCycle();
  // The cycle is over: wakes the ticker and any receiver or sender waiting here.
  void EndCycle();
  // For good: every wait ends and Wait reports Stopped.
  void Stop();

  // Ticker: sleeps for d unless the cycle ends first (true when it did).
  bool SleepUnlessEnded(std::chrono::nanoseconds d);
  // Ticker: one tick, dropped while the previous one is still pending.
  void OfferTick();

  // Receiver: a request whose reply has been read. Waits while kReplyCapacity are
  // held; false once the cycle has ended.
  bool PushReply(ruvo_cmd_instr instr);
  // Receiver: it has ended; the cycle sees RepliesClosed after the held replies.
  void CloseReplies();

  // Cycle: remembers a request before its first byte is written. Waits while
  // kPendingCapacity are outstanding; false once the cycle is ending.
  bool AppendPending(ruvo_cmd_instr instr);
  enum class Take { Got, Empty, Closed };
  // Receiver: the oldest outstanding request, without waiting.
  Take TakePending(ruvo_cmd_instr& out);

  struct Event {
    enum Kind { Tick, Command, Reply, RepliesClosed, Stopped } kind;
    ruvo_cmd_instr instr;  // Command and Reply
  };
  // Cycle: the next event.
  Event Wait();

 private:
  const std::size_t command_capacity_;
  mutable platform::Mutex mu_;
  std::condition_variable cv_;  // one variable for every kind of waiter: few waiters, rare events
  std::deque<ruvo_cmd_instr> commands_ GUARDED_BY(mu_);
  std::deque<ruvo_cmd_instr> replies_ GUARDED_BY(mu_);
  std::deque<ruvo_cmd_instr> pending_ GUARDED_BY(mu_);
  bool tick_ GUARDED_BY(mu_) = false;
  bool replies_closed_ GUARDED_BY(mu_) = false;
  bool cycle_ended_ GUARDED_BY(mu_) = true;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvex::ruvoproto
