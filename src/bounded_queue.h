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

  explicit BoundedQueue(std::size_t capacity)
      : capacity_(capacity), resumeAt_(capacity / 2) {}

  /// Waits for room. False when `stop` was requested first or the queue is closed.
  bool push(T item, std::stop_token stop = {}) {
    return push(std::move(item), stop, [] { return false; });
  }

  /// As `push`, but a waiting receiver is not woken when `quiet()`, evaluated with the
  /// queue's lock held, says that someone else will take the item (see
  /// `takeFrontWhileIdle`).
  template <class Quiet>
  bool push(T item, std::stop_token stop, Quiet quiet) {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.size() >= capacity_ &&
        !waitFor(lock, stop, notFull_, sendersWaiting_, std::nullopt,
                 [&] { return closed_ || items_.size() <= resumeAt_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    if (receiversWaiting_ && !quiet()) notEmpty_.notify_one();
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
    return pop(out, stop, deadline, [](const T&) { return false; });
  }

  /// As `pop`, but leaves a front item for which `leave(front)` holds (evaluated with
  /// the queue's lock held) to be taken by someone else (see `takeFrontWhileIdle`);
  /// the closing takes it after all.
  template <class Leave>
  Pop pop(T& out, std::stop_token stop, std::optional<Clock::time_point> deadline,
          Leave leave) {
    return pop(out, stop, deadline, leave, [] {});
  }
  /// As above; `nudge()` runs (without the queue's lock) whenever the receiver goes
  /// to wait with the front item left for the other party, which may have looked
  /// before the receiver was waiting and found nothing it could take.
  template <class Leave, class Nudge>
  Pop pop(T& out, std::stop_token stop, std::optional<Clock::time_point> deadline,
          Leave leave, Nudge nudge) {
    std::unique_lock lock(mutex_);
    auto nudgeIfLeft = [&] {
      if (items_.empty() || !leave(items_.front())) return;
      lock.unlock();
      nudge();
      lock.lock();
    };
    if (!waitFor(lock, stop, notEmpty_, receiversWaiting_, deadline, [&] {
          return closed_ || (!items_.empty() && !leave(items_.front()));
        }, nudgeIfLeft)) {
      return stop.stop_requested() ? Pop::cancelled : Pop::timeout;
    }
    if (items_.empty()) return Pop::closed;
    take(out);
    return Pop::item;
  }

  /// How `takeFrontWhileIdle`'s callback dealt with the front item.
  enum class Took { none, part, whole };

  /// Lets another party consume items from the front, in place, while the receiver
  /// waits in `pop` with nothing in hand, so that items are still taken in their
  /// order. `take(front)` runs with the queue's lock held; it is called again for the
  /// next item for as long as it takes whole items. The waiting receiver is woken
  /// when `wake(front)` holds for the item left at the front.
  template <class Take, class Wake>
  void takeFrontWhileIdle(Take take, Wake wake) {
    std::lock_guard lock(mutex_);
    if (receiversWaiting_ == 0) return;
    while (!items_.empty() && take(items_.front()) == Took::whole) items_.pop_front();
    if (sendersWaiting_ && items_.size() <= resumeAt_) notFull_.notify_all();
    if (!items_.empty() && wake(items_.front())) notEmpty_.notify_one();
  }

  /// Takes an item only if one is queued right now.
  bool tryPop(T& out) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    take(out);
    return true;
  }

 private:
  // With the lock held.
  void take(T& out) {
    out = std::move(items_.front());
    items_.pop_front();
    if (sendersWaiting_ && items_.size() <= resumeAt_) notFull_.notify_all();
  }

  // Waits on `cv` until `ready`, `stop` or `deadline`, with the lock held on entry
  // and on return; true once `ready` holds. The stop callback takes the lock to wake
  // the waiter, so it is registered and deregistered without the lock: it may run at
  // once, or still be running on another thread when it is deregistered.
  // `registered()` runs each time the waiter has been counted, just before it waits.
  template <class Ready, class Registered = void (*)()>
  bool waitFor(std::unique_lock<std::mutex>& lock, std::stop_token stop,
               std::condition_variable& cv, std::size_t& waiters,
               std::optional<Clock::time_point> deadline, Ready ready,
               Registered registered = [] {}) {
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
        registered();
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
