#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace ruxo {

/// A bounded FIFO queue that can be closed. Waits wake on cancellation, so a task
/// blocked on a full or empty queue is never left behind once its token stops.
/// Items queued before `close` are all received before the closing is seen.
///
/// Waking a thread is the dearest thing a queue does, so it is done only when someone
/// waits: a receiver is woken by the item it waits for, and a sender blocked on a full
/// queue once the queue has drained to half its capacity, so that a fast sender
/// queues many items per wake-up instead of one.
template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), resumeAt_(capacity / 2) {}

  /// Waits for room. False when `stop` was requested first or the queue is closed.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.size() >= capacity_ &&
        !waitFor(lock, stop, notFull_, sendersWaiting_, std::nullopt,
                 [&] { return closed_ || items_.size() <= resumeAt_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (receiversWaiting_) notEmpty_.notify_one();
    return true;
  }

  /// Queues `item` only if there is room right now.
  bool tryPush(T item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    if (receiversWaiting_) notEmpty_.notify_one();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  enum class Pop { item, closed, timeout, cancelled };

  /// Waits for an item, the closing (once drained), `deadline` or `stop`.
  Pop pop(T& out, std::stop_token stop = {},
          std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mutex_);
    if (!waitFor(lock, stop, notEmpty_, receiversWaiting_, deadline,
                 [&] { return closed_ || !items_.empty(); })) {
      return stop.stop_requested() ? Pop::cancelled : Pop::timeout;
    }
    if (items_.empty()) return Pop::closed;
    out = std::move(items_.front());
    items_.pop_front();
    if (sendersWaiting_ && items_.size() <= resumeAt_) notFull_.notify_all();
    return Pop::item;
  }

 private:
  // Waits on `cv` until `ready`, `stop` or `deadline`, with the lock held on entry
  // and on return; true once `ready` holds. The stop callback takes the lock to wake
  // the waiter, so it is registered and deregistered without the lock: it may run at
  // once, or still be running on another thread when it is deregistered.
  template <class Ready>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::stop_token stop,
               std::condition_variable& cv, std::size_t& waiters,
               std::optional<Clock::time_point> deadline, Ready ready) {
    for (;;) {
      if (ready()) return true;
      if (stop.stop_requested()) return false;
      if (deadline && Clock::now() >= *deadline) return false;
      lock.unlock();
      {
        std::stop_callback onStop(stop, [this] { wakeAll(); });
        lock.lock();
        auto done = [&] { return stop.stop_requested() || ready(); };
        ++waiters;
        if (deadline) {
          cv.wait_until(lock, *deadline, done);
        } else {
          cv.wait(lock, done);
        }
        --waiters;
        lock.unlock();
      }
      lock.lock();
    }
  }

  void wakeAll() {
    std::lock_guard lock(mutex_);
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  const std::size_t capacity_;
  const std::size_t resumeAt_;  // a blocked sender goes on once this few are queued
  std::mutex mutex_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;               // guarded by mutex_
  bool closed_ = false;               // guarded by mutex_
  std::size_t sendersWaiting_ = 0;    // guarded by mutex_
  std::size_t receiversWaiting_ = 0;  // guarded by mutex_
};

}  // namespace ruxo
