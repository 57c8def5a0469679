#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "error.h"
#include "io.h"
#include "sync_pipe.h"

namespace ruxo {

/// Batching rules of the pump.
inline constexpr std::size_t kPumpReadSize = 32768;
inline constexpr std::size_t kPumpThreshold = 16384;
inline constexpr std::size_t kPumpQueueSlots = 64;
inline constexpr std::chrono::milliseconds flushEvery{120};

/// Where the pump's reader task leaves a read error of its source, for the caller to
/// report once the stream has ended. Safe to use from any task.
class SourceError {
 public:
  void set(Error error) {
    std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(error);
  }
  std::optional<Error> get() {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;  // guarded by mutex_
};

/// The pump's clock. By default the timer fires `flushEvery` after it was armed, on
/// the steady clock; a clock that says `manual()` never fires by itself, only when its
/// owner calls the function the pump hands to `attach`, which makes the firing an
/// event that follows every chunk read before it.
class FlushClock {
 public:
  virtual ~FlushClock() = default;
  virtual bool manual() const { return false; }
  /// Called by the pump with the function that fires its timer, and with an empty
  /// function before the pump returns.
  virtual void attach(std::function<void()> fire) { (void)fire; }
};

/// Reads `r` on a reader task of its own, echoes every read to `tee` (when given) as
/// soon as it is read, and writes the bytes into `pw` in batches: at once when a
/// chunk holds a line feed, when 16 KiB have gathered, and otherwise every 120 ms.
/// Returns once the pipe has been closed: plainly when the source ends, with an error
/// when `ctx` is cancelled or a write into the pipe fails.
///
/// While the pump is idle with nothing pending, a reader of `pw` that polls (see
/// `SyncPipe::readerPolls`) fetches the queued chunks that must leave at once straight
/// from the queue, in order, instead of the pump waking to write each one.
///
/// The reader task may outlive this call when it is blocked reading `r` at the time
/// of a cancellation, so `r`, `tee` and `sourceError` must live until the process ends
/// (or until `r` is known to have ended).
void pumpInto(std::stop_token ctx, ByteSource& r, SyncPipe& pw, ByteWriter* tee,
              SourceError* sourceError = nullptr, FlushClock* clock = nullptr);

}  // namespace ruxo
