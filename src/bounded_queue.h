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
template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  /// Waits for room. False when `stop` was requested first or the queue is closed.
  bool push(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  /// Queues `item` only if there is room right now.
  bool tryPush(T item) {
    std::lock_guard lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  enum class Pop { item, closed, timeout, cancelled };

  /// Waits for an item, the closing (once drained), `deadline` or `stop`.
  Pop pop(T& out, std::stop_token stop = {},
          std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    bool ok = deadline ? changed_.wait_until(lock, stop, *deadline, ready)
                       : changed_.wait(lock, stop, ready);
    if (!ok) return stop.stop_requested() ? Pop::cancelled : Pop::timeout;
    if (items_.empty()) return Pop::closed;
    out = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return Pop::item;
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace ruxo
