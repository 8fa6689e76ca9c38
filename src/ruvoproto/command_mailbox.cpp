/*
 * Passes commands, requests and replies between threads through three deques and a few flags,
 * guarded by one mutex and one condition variable. A request goes into the pending list, is taken
 * out by the receiver, and comes back through the reply queue to whoever calls Wait. BeginCycle
 * must run before the per-cycle calls, since cycle_ended_ starts out true and makes them refuse.
 * Commands survive that reset, and Stop is permanent.
 */
#include "ruvoproto/command_mailbox.h"

namespace quorvex::ruvoproto {

bool CommandMailbox::PushCommand(ruvo_cmd_instr instr, bool wait) {
  platform::MutexLock lock(mu_);
  // An unwaited push can overfill the queue: with capacity 4 and 5 queued, a waiting caller
  // resumes only after two are taken.
  if (wait) cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return stopped_ || commands_.size() < command_capacity_; });
  if (stopped_) return false;
  commands_.push_back(std::move(instr));
  cv_.notify_all();
  return true;
}

std::size_t CommandMailbox::Commands() const {
  platform::MutexLock lock(mu_);
  return commands_.size();
}

void CommandMailbox::BeginCycle() {
  platform::MutexLock lock(mu_);
  replies_.clear();
  pending_.clear();
  tick_ = false;
  replies_closed_ = false;
  // Copies stopped_ rather than storing false, so a Stop that came before this call still ends the
  // new cycle.
  cycle_ended_ = stopped_;
}

void CommandMailbox::EndCycle() {
  platform::MutexLock lock(mu_);
  cycle_ended_ = true;
  cv_.notify_all();
}

void CommandMailbox::Stop() {
  platform::MutexLock lock(mu_);
  stopped_ = true;
  cycle_ended_ = true;
  cv_.notify_all();
}

bool CommandMailbox::SleepUnlessEnded(std::chrono::nanoseconds d) {
  platform::MutexLock lock(mu_);
  return cv_.wait_for(lock.native(), d, [&]() REQUIRES(mu_) { return cycle_ended_; });
}

void CommandMailbox::OfferTick() {
  platform::MutexLock lock(mu_);
  if (cycle_ended_ || tick_) return;
  tick_ = true;
  cv_.notify_all();
}

bool CommandMailbox::PushReply(ruvo_cmd_instr instr) {
  platform::MutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) { return cycle_ended_ || replies_.size() < kReplyCapacity; });
  if (cycle_ended_) return false;
  replies_.push_back(std::move(instr));
  cv_.notify_all();
  return true;
}

void CommandMailbox::CloseReplies() {
  platform::MutexLock lock(mu_);
  replies_closed_ = true;
  cv_.notify_all();
}

bool CommandMailbox::AppendPending(ruvo_cmd_instr instr) {
  platform::MutexLock lock(mu_);
  // A receiver that has ended takes nothing more: waiting for room would never end.
  cv_.wait(lock.native(),
           [&]() REQUIRES(mu_) { return cycle_ended_ || replies_closed_ || pending_.size() < kPendingCapacity; });
  if (cycle_ended_ || replies_closed_) return false;
  pending_.push_back(std::move(instr));
  cv_.notify_all();
  return true;
}

CommandMailbox::Take CommandMailbox::TakePending(ruvo_cmd_instr& out) {
  platform::MutexLock lock(mu_);
  // Checked before emptiness, so requests left over when the cycle ends are not handed out.
  if (cycle_ended_) return Take::Closed;
  if (pending_.empty()) return Take::Empty;
  out = std::move(pending_.front());
  pending_.pop_front();
  cv_.notify_all();
  return Take::Got;
}

CommandMailbox::Event CommandMailbox::Wait() {
  platform::MutexLock lock(mu_);
  cv_.wait(lock.native(), [&]() REQUIRES(mu_) {
    return stopped_ || tick_ || !replies_.empty() || replies_closed_ || !commands_.empty();
  });
  // The order of these tests is the priority: stop, tick, replies, closed replies, then commands.
  // replies_closed_ stays set until BeginCycle, so commands remain queued meanwhile.
  if (stopped_) return {Event::Stopped, {}};
  if (tick_) {
    tick_ = false;
    return {Event::Tick, {}};
  }
  if (!replies_.empty()) {
    Event e{Event::Reply, std::move(replies_.front())};
    replies_.pop_front();
    cv_.notify_all();
    return e;
  }
  if (replies_closed_) return {Event::RepliesClosed, {}};
  Event e{Event::Command, std::move(commands_.front())};
  commands_.pop_front();
  // Wakes all waiters because they wait on different conditions; a single wakeup could reach one
  // that cannot proceed.
  cv_.notify_all();
  return e;
}

}  // namespace quorvex::ruvoproto
