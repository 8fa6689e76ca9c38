// BoundedQueue<T>: a FIFO of fixed capacity shared by producer and consumer threads.
// Push waits while the queue is full, TryPush never waits, Pop waits for an item and
// returns nothing once the queue is closed and drained. Close wakes every waiter;
// items pushed after Close are refused. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "platform/context.h"
#include "platform/mutex.h"

namespace quorvex::platform {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while full. False when the queue is (or becomes) closed.
  bool Push(T item) {
    MutexLock lock(mu_);
    not_full_.wait(lock.native(), [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits while full, at most until ctx ends. False when closed or ctx ended.
  bool Push(T item, const Ctx& ctx) {
    // Registered before taking mu_: the callback may run at once and takes mu_ itself.
    auto sub = ctx->OnDone([this] {
      MutexLock l(mu_);
      not_full_.notify_all();
    });
    MutexLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return closed_ || items_.size() < capacity_ || ctx->Err(); };
    if (auto dl = ctx->Deadline()) {
      not_full_.wait_until(lock.native(), *dl, ready);
    } else {
      not_full_.wait(lock.native(), ready);
    }
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Never waits. False when full or closed.
  bool TryPush(T item) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; nothing once closed and empty.
  std::optional<T> Pop() {
    MutexLock lock(mu_);
    not_empty_.wait(lock.native(), [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Waits for an item until ctx ends; nothing when closed and empty or ctx ended.
  std::optional<T> Pop(const Ctx& ctx) {
    auto sub = ctx->OnDone([this] {
      MutexLock l(mu_);
      not_empty_.notify_all();
    });
    MutexLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return closed_ || !items_.empty() || ctx->Err(); };
    if (auto dl = ctx->Deadline()) {
      not_empty_.wait_until(lock.native(), *dl, ready);
    } else {
      not_empty_.wait(lock.native(), ready);
    }
    if (ctx->Err()) return std::nullopt;
    return TakeLocked();
  }

  // Waits at most `timeout` for an item.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    MutexLock lock(mu_);
    not_empty_.wait_for(lock.native(), timeout, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
    return TakeLocked();
  }

  // Never waits.
  std::optional<T> TryPop() {
    MutexLock lock(mu_);
    return TakeLocked();
  }

  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvex::platform
