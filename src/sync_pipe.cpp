/*
 * Passes bytes from a writer to a reader without storing them: write publishes a view of the
 * caller's data and blocks until it has been taken, or the read side closes. The reading calls
 * copy out through takeLocked, and a polling reader hears of news through the notify callback.
 * State changes happen under mutex_, which is also held while the callback and the supplier run.
 */
#include "sync_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace ruxo {

Error closedPipeError() { return Error("io: read/write on closed pipe"); }

Status SyncPipe::write(std::span<const char> data) {
  std::unique_lock lock(mutex_);
  if (readClosed_) return std::unexpected(readError_);
  if (writeClosed_) return std::unexpected(closedPipeError());
  if (data.empty()) return {};
  pending_ = data;
  if (notify_) notify_(notifyContext_);
  changed_.notify_all();
  // An emptied view is not enough: after tryReadHolding the writer stays blocked until held_ is
  // cleared too.
  changed_.wait(lock, [&] { return (pending_.empty() && !held_) || readClosed_; });
  held_ = false;
  // The read side closed with bytes left over. The view points into the caller's memory, so it
  // must be dropped before returning.
  if (!pending_.empty()) {
    pending_ = {};
    return std::unexpected(readError_);
  }
  return {};
}

void SyncPipe::closeWrite(std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    // The first close wins; an error given by a later one is ignored.
    if (writeClosed_) return;
    writeClosed_ = true;
    writeError_ = std::move(error);
    if (notify_) notify_(notifyContext_);
  }
  changed_.notify_all();
}

void SyncPipe::setReadNotify(void (*notify)(void*), void* context) {
  std::lock_guard lock(mutex_);
  notify_ = notify;
  notifyContext_ = context;
  readerPolls_.store(notify != nullptr && !readClosed_);
}

void SyncPipe::setSupplier(std::size_t (*supply)(void*, std::span<char>), void* context) {
  std::lock_guard lock(mutex_);
  supply_ = supply;
  supplyContext_ = context;
}

void SyncPipe::poke() {
  std::lock_guard lock(mutex_);
  if (notify_) notify_(notifyContext_);
}

SyncPipe::ReadResult SyncPipe::takeLocked(std::span<char> buffer) {
  ReadResult result;
  if (!pending_.empty()) {
    // A small buffer takes a write in parts: 100 bytes read 40 at a time leave as 40, 40 and 20,
    // and only the last part lets the writer go.
    std::size_t n = std::min(buffer.size(), pending_.size());
    std::memcpy(buffer.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    result.n = n;
    result.state = ReadState::data;
    return result;
  }
  // Checked after pending_, so bytes already published are read before the end or the error is
  // seen.
  if (writeClosed_) {
    if (writeError_) {
      result.state = ReadState::failed;
      result.error = *writeError_;
    } else {
      result.state = ReadState::end;
    }
    return result;
  }
  if (readClosed_) {
    result.state = ReadState::failed;
    result.error = closedPipeError();
    return result;
  }
  // The supplier is asked only while both sides are open and no write is pending.
  if (supply_ && !buffer.empty()) {
    result.n = supply_(supplyContext_, buffer);
    if (result.n > 0) result.state = ReadState::data;
  }
  return result;
}

// The writer is told that its write has been taken once the lock is released, so that
// it does not wake only to wait for the lock.
SyncPipe::ReadResult SyncPipe::tryTake(std::span<char> buffer, bool hold) {
  std::unique_lock lock(mutex_);
  // A held write keeps its writer blocked, so nothing new is pending meanwhile.
  bool released = std::exchange(held_, false);
  // Supplied bytes also leave pending_ empty, so this tells whether a write was really finished.
  bool fromWriter = !pending_.empty();
  ReadResult result = takeLocked(buffer);
  bool taken = fromWriter && pending_.empty();
  held_ = taken && hold;
  lock.unlock();
  if (released || (taken && !hold)) changed_.notify_all();
  return result;
}

SyncPipe::ReadResult SyncPipe::tryRead(std::span<char> buffer) { return tryTake(buffer, false); }

SyncPipe::ReadResult SyncPipe::tryReadHolding(std::span<char> buffer) {
  return tryTake(buffer, true);
}

void SyncPipe::releaseWriter() {
  {
    std::lock_guard lock(mutex_);
    if (!std::exchange(held_, false)) return;
  }
  changed_.notify_all();
}

SyncPipe::ReadResult SyncPipe::read(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
  ReadResult result = takeLocked(buffer);
  // The wait above rules out the supplier, so data here came from a writer.
  bool taken = result.state == ReadState::data && pending_.empty();
  lock.unlock();
  if (taken) changed_.notify_all();
  return result;
}

bool SyncPipe::readable() {
  std::lock_guard lock(mutex_);
  return !pending_.empty() || writeClosed_ || readClosed_;
}

void SyncPipe::closeRead(std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    if (readClosed_) return;
    readClosed_ = true;
    readError_ = error ? std::move(*error) : closedPipeError();
    readerPolls_.store(false);
  }
  changed_.notify_all();
}

}  // namespace ruxo
