#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>

#include "error.h"

namespace ruxo {

/// The error a pipe reports once the other side is closed.
Error closedPipeError();

/// A synchronous in-memory pipe with one writer and one reader.
///
/// `write` returns only when the reader has taken every byte, or fails once the read
/// side is closed. The writer closes plainly (the reader sees the end of data) or with
/// an error (the reader gets that error). Bytes are copied straight from the writer's
/// buffer into the reader's, so nothing is buffered inside the pipe.
///
/// The reader may read without blocking (`tryRead`), for a reader that runs an event
/// loop; it is then told of every write and close through the notify callback.
class SyncPipe {
 public:
  SyncPipe() = default;
  SyncPipe(const SyncPipe&) = delete;
  SyncPipe& operator=(const SyncPipe&) = delete;

  // ---- write side (one writer) ----

  /// Blocks until the reader has taken all of `data`, or the read side is closed.
  /// An empty write succeeds at once unless a side is closed.
  Status write(std::span<const char> data);
  /// A writer that holds bytes ready of its own (the pump's queue) may let a polling
  /// reader take them straight from there, in order with its writes: when no write
  /// is pending, `tryRead` calls `supply(context, buffer)`, with the pipe's lock held,
  /// which copies up to `buffer.size()` bytes and returns how many (0 for none). Null
  /// clears it; once cleared it is never called again.
  void setSupplier(std::size_t (*supply)(void*, std::span<char>), void* context);
  /// Whether the reader runs an event loop (it has set a read notify, and has not
  /// closed its side), and so comes back for bytes by itself once `poke` has woken
  /// it. Takes no lock.
  bool readerPolls() const { return readerPolls_.load(); }
  /// Wakes a polling reader as a write would, to take what the supplier holds.
  void poke();
  /// Closes the write side: the reader sees the end of data once it has taken
  /// everything. `error`, when given, is what the reader gets instead.
  void closeWrite(std::optional<Error> error = std::nullopt);

  // ---- read side (one reader) ----

  enum class ReadState { data, empty, end, failed };
  struct ReadResult {
    std::size_t n = 0;
    ReadState state = ReadState::empty;
    Error error;  // set with `failed`
  };
  /// Takes up to `buffer.size()` bytes of the pending write without blocking.
  ReadResult tryRead(std::span<char> buffer);
  /// As `tryRead`, but a write it finishes taking returns only once the reader calls
  /// `releaseWriter`, tries to read again or closes its side. A reader that passes the
  /// bytes on (the upload sends them) thus lets the writer go on after that, so that
  /// waking the writer never stands between the bytes and their way out.
  ReadResult tryReadHolding(std::span<char> buffer);
  /// Lets a write taken by `tryReadHolding` return.
  void releaseWriter();
  /// Blocks until there is data, the end of data or an error.
  ReadResult read(std::span<char> buffer);
  /// Whether a `tryRead` would return something other than `empty`.
  bool readable();
  /// Closes the read side: pending and later writes fail with `error`
  /// (the closed-pipe error when none is given).
  void closeRead(std::optional<Error> error = std::nullopt);

  /// `notify(context)` is called after every write that leaves data for the reader and
  /// after the write side closes, with the pipe's lock held: it must only wake the
  /// reader (such as `curl_multi_wakeup`). Null clears it; once cleared it is never
  /// called again, so the reader may then free what `context` points to.
  void setReadNotify(void (*notify)(void*), void* context);

 private:
  ReadResult takeLocked(std::span<char> buffer);
  ReadResult tryTake(std::span<char> buffer, bool hold);

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: the unread rest of the writer's current buffer.
  std::span<const char> pending_;
  bool held_ = false;  // the write is taken, but its writer waits for releaseWriter
  bool writeClosed_ = false;
  std::optional<Error> writeError_;
  bool readClosed_ = false;
  Error readError_;
  void (*notify_)(void*) = nullptr;  // guarded by mutex_
  void* notifyContext_ = nullptr;     // guarded by mutex_
  std::atomic<bool> readerPolls_{false};
  std::size_t (*supply_)(void*, std::span<char>) = nullptr;  // guarded by mutex_
  void* supplyContext_ = nullptr;                           // guarded by mutex_
};

}  // namespace ruxo
