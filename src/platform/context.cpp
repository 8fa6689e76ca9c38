/*
 * Derives cancellable, deadline-bound and value-carrying contexts and lets threads query, await or
 * subscribe to their end. A derived context shares a locked cancel state with its cancel function,
 * while a value context reuses its parent's state. Cancelling records the reason, wakes waiters
 * and then runs the callbacks, among them the links that cancel children in the same way. A passed
 * deadline changes no state by itself; it is found by comparing the clock.
 */
#include "platform/context.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/mutex.h"

namespace quorvex::platform {

const error& Canceled() {
  static const error e = NewError("context canceled");
  return e;
}

const error& DeadlineExceeded() {
  static const error e = NewError("context deadline exceeded");
  return e;
}

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  // Set by derive before the state is shared and only read afterwards, so it needs no lock.
  std::optional<Clock::time_point> deadline;
  Mutex mu;
  std::condition_variable cv;
  error err GUARDED_BY(mu);
  // Set once err is: a live context, which is what nearly every check finds,
  // answers without the lock.
  std::atomic<bool> ended{false};
  // Starts at 1 because DoneSubscription uses 0 for no registration.
  std::uint64_t next_id GUARDED_BY(mu) = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks GUARDED_BY(mu);

  void Cancel(const error& why) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> fns;
    {
      MutexLock lock(mu);
      if (err) return;
      // A deadline that already passed wins over a later cancel, as a timer would have.
      err = (deadline && Clock::now() >= *deadline) ? DeadlineExceeded() : why;
      ended.store(true, std::memory_order_release);
      // Taking the list out under the lock and running it after release lets a callback
      // unsubscribe or query this scope without deadlocking, and gives each callback at most one
      // run.
      fns.swap(callbacks);
      cv.notify_all();
    }
    for (auto& [id, fn] : fns) fn();
  }

  [[nodiscard]] error Err() {
    if (!ended.load(std::memory_order_acquire)) return nullptr;
    MutexLock lock(mu);
    return err;
  }

  void Unsubscribe(std::uint64_t id) {
    MutexLock lock(mu);
    std::erase_if(callbacks, [id](const auto& p) { return p.first == id; });
  }
};

}  // namespace detail

DoneSubscription& DoneSubscription::operator=(DoneSubscription&& o) noexcept {
  if (this != &o) {
    if (auto s = state_.lock(); s && id_) s->Unsubscribe(id_);
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneSubscription::~DoneSubscription() {
  if (auto s = state_.lock(); s && id_) s->Unsubscribe(id_);
}

Context::Context(Private, Ctx parent, std::shared_ptr<detail::CancelState> cancel,
                 std::optional<Clock::time_point> deadline, std::int64_t key, std::any value,
                 bool has_value)
    : parent_(std::move(parent)),
      cancel_(std::move(cancel)),
      deadline_(deadline),
      key_(key),
      value_(std::move(value)),
      has_value_(has_value) {}

// The recorded reason is asked first, so a context cancelled 5 ms into a 20 ms deadline still
// reports Canceled after the 20 ms.
error Context::Err() const {
  if (cancel_) {
    if (error e = cancel_->Err()) return e;
  }
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineExceeded();
  return nullptr;
}

const std::any* Context::Value(std::int64_t key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    if (c->has_value_ && c->key_ == key) return &c->value_;
  }
  return nullptr;
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (deadline_) until = std::min(until, *deadline_);
  if (cancel_) {
    MutexLock lock(cancel_->mu);
    // The predicate sees only cancellation; a deadline ends the wait as a timeout, and Err() below
    // tells it from a plain one.
    cancel_->cv.wait_until(lock.native(), until, [&]() REQUIRES(cancel_->mu) { return cancel_->err != nullptr; });
  } else if (deadline_) {
    std::this_thread::sleep_until(until);
  } else {
    std::this_thread::sleep_until(until);  // Background never ends
    return false;
  }
  // The lock above is released by now, which matters because Err() may take the same mutex.
  return Err() != nullptr;
}

DoneSubscription Context::OnDone(std::function<void()> fn) const {
  if (!cancel_) return {};
  {
    // Checking and registering under one lock leaves no gap in which a cancel could miss fn.
    MutexLock lock(cancel_->mu);
    if (!cancel_->err) {
      std::uint64_t id = cancel_->next_id++;
      cancel_->callbacks.emplace_back(id, std::move(fn));
      return DoneSubscription(cancel_, id);
    }
  }
  fn();
  return {};
}

const Ctx& Background() {
  static const Ctx bg =
      std::make_shared<const Context>(Context::Private{}, nullptr, nullptr, std::nullopt, 0, std::any(), false);
  return bg;
}

namespace {

std::pair<Ctx, CancelFunc> derive(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  Ctx p = parent ? parent : Background();
  // A child can only shorten the deadline: one hour under a parent with 20 ms left becomes 20 ms.
  if (auto pd = p->Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  auto state = std::make_shared<detail::CancelState>();
  state->deadline = deadline;
  if (!p->CancelScope()) {
    // Nothing above can be cancelled: no link to keep.
    auto ctx = std::make_shared<const Context>(Context::Private{}, std::move(p), state, deadline, 0, std::any(), false);
    return {ctx, [state] { state->Cancel(Canceled()); }};
  }
  // Link to the nearest cancellable ancestor so its cancellation reaches us.
  auto sub = p->OnDone([w = std::weak_ptr(state)] {
    // The weak pointer keeps the parent's callback list from holding the child's state alive. If
    // the parent has already ended, this runs inside OnDone, before the child context is built.
    if (auto s = w.lock()) s->Cancel(Canceled());
  });
  auto ctx = std::make_shared<const Context>(Context::Private{}, p, state, deadline, 0, std::any(), false);
  // The subscription lives as long as the cancel function is reachable; cancel
  // drops it so parents do not accumulate callbacks of finished children.
  auto holder = std::make_shared<DoneSubscription>(std::move(sub));
  // std::function needs a copyable target and DoneSubscription only moves, so copies of cancel
  // share one through holder.
  CancelFunc cancel = [state, holder]() mutable {
    state->Cancel(Canceled());
    *holder = DoneSubscription();
  };
  return {ctx, cancel};
}

}  // namespace

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) { return derive(parent, std::nullopt); }

std::pair<Ctx, CancelFunc> WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, Clock::duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

Ctx WithValue(const Ctx& parent, std::int64_t key, std::any value) {
  Ctx p = parent ? parent : Background();
  // Sharing the parent's scope makes its cancel visible here at once, with no callback.
  return std::make_shared<const Context>(Context::Private{}, p, p->CancelScope(), p->Deadline(), key,
                                         std::move(value), true);
}

}  // namespace quorvex::platform
