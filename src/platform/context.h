// Context: an immutable chain that carries cancellation, a deadline and values
// across API boundaries and threads.
//
// Background() is the root. WithCancel/WithDeadline/WithTimeout derive a context
// that ends when its cancel function is called, when its deadline passes, or when
// its parent ends; WithValue derives one that carries a value under an integer key.
// Err() is nullptr while the context is live, then Canceled() or DeadlineExceeded().
// Deadlines are checked when asked, so no timer thread exists; waiters use the
// deadline as their timeout. Thread-safe.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace quorvex::platform {

using Clock = std::chrono::steady_clock;

// The standard errors of an ended context. Compare with Is().
[[nodiscard]] const error& Canceled();          // "context canceled"
[[nodiscard]] const error& DeadlineExceeded();  // "context deadline exceeded"

class Context;
using Ctx = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

namespace detail {
struct CancelState;
}

// Unregisters an OnDone callback when destroyed.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneSubscription(DoneSubscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  DoneSubscription& operator=(DoneSubscription&& o) noexcept;
  DoneSubscription(const DoneSubscription&) = delete;
  DoneSubscription& operator=(const DoneSubscription&) = delete;
  ~DoneSubscription();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // nullptr while live; then Canceled() or DeadlineExceeded().
  [[nodiscard]] error Err() const;
  bool Done() const { return Err() != nullptr; }
  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // The value stored under key by the nearest WithValue, or nullptr.
  const std::any* Value(std::int64_t key) const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;

  // Calls fn once when the context is cancelled (explicitly or through a parent);
  // at once, on this thread, when it already is. Deadlines do not trigger it: a
  // waiter combines it with Deadline(). fn must not block for long.
  DoneSubscription OnDone(std::function<void()> fn) const;

  // The nearest cancellable scope (for derived contexts); internal.
  const std::shared_ptr<detail::CancelState>& CancelScope() const { return cancel_; }

  // Construction goes through the free functions below.
  struct Private {};
  Context(Private, Ctx parent, std::shared_ptr<detail::CancelState> cancel,
          std::optional<Clock::time_point> deadline, std::int64_t key, std::any value, bool has_value);

 private:
  Ctx parent_;
  std::shared_ptr<detail::CancelState> cancel_;  // nearest cancellable scope, may be null
  std::optional<Clock::time_point> deadline_;
  std::int64_t key_ = 0;
  std::any value_;
  bool has_value_ = false;
};

// The root context: never ends, holds no values.
// A reference to the one root: passing it along costs no reference counting,
// which every message of the pipeline would otherwise pay on a shared counter.
const Ctx& Background();
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout);
Ctx WithValue(const Ctx& parent, std::int64_t key, std::any value);

// The value under key as a T, or nullptr when absent or of another type.
template <class T>
const T* ValueAs(const Ctx& ctx, std::int64_t key) {
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

}  // namespace quorvex::platform
