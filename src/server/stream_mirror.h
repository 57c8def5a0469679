#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "server/memory_budget.h"
#include "server/stream.h"
#include "server/stream_store.h"

namespace ruxo::server {

/// A stream of the store as this thread shows it to its viewers. For a stream the store
/// keeps elsewhere (another thread, Redis): a Stream whose history holds the newest
/// output heard live from the store, fed by one follow however many viewers watch here.
/// For a stream the store keeps on this thread: that Stream itself, with no copy.
/// Viewers that start or fall behind what it holds read the older bytes from the store.
class StreamMirror {
 public:
  /// Shows `local`, the store's own stream on this thread.
  StreamMirror(StreamStore& store, std::shared_ptr<Stream> local)
      : stream_(std::move(local)), store_(store), id_(stream_->id()), local_(true) {}
  /// Told of each look's metadata.
  using Looked = std::function<void(const StreamMeta&)>;
  /// Follows `meta`'s stream from its head as loaded.
  StreamMirror(StreamStore& store, const StreamMeta& meta, StreamLimits limits,
               MemoryBudget::Reservation memory, Looked looked = {});
  StreamMirror(const StreamMirror&) = delete;
  StreamMirror& operator=(const StreamMirror&) = delete;

  const std::shared_ptr<Stream>& stream() const { return stream_; }
  /// The store lost its live link, or the stream is gone: the viewers were dropped, and
  /// newcomers need a fresh mirror.
  bool broken() const { return local_ ? stream_->discarded() : broken_; }
  /// True for a view of the store's own stream: it holds all the store does.
  bool holdsAll() const { return local_; }
  /// Drops the viewers and takes no more events; a view of the store's own stream is
  /// left as it is (its viewers go with the stream's end).
  void close();
  /// Looks at the stream in the store again (at most every few seconds, whoever asks),
  /// catching up on an end or output that the follow did not bring: the viewers call
  /// this while they wait, so that nothing waits on a lost message for long.
  void look();

 private:
  void onEvent(const LiveEvent& event);

  std::shared_ptr<Stream> stream_;
  StreamStore& store_;
  std::string id_;
  Looked looked_;
  Clock::time_point lastLook_{};
  std::unique_ptr<Subscription> subscription_;
  std::int64_t endedUnixMs_ = 0;  // when the stream ended, if it had when loaded
  bool broken_ = false;
  bool local_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weakly held by store calls
};

/// The mirrors of this instance, one per watched stream, shared by its viewers and
/// gone with the last of them.
class MirrorSet {
 public:
  /// Mirrors hold `limits.history` bytes each, reserved from `budget`; `looked` hears
  /// what their looks find.
  MirrorSet(StreamStore& store, StreamLimits limits, MemoryBudget& budget,
            StreamMirror::Looked looked = {})
      : store_(store), limits_(limits), budget_(budget), looked_(std::move(looked)) {}

  /// The mirror of `meta`'s stream, made if there is none (the store's own stream, when
  /// it is on this thread); null when the memory budget has no room for another.
  std::shared_ptr<StreamMirror> acquire(const StreamMeta& meta);
  /// The same, with `memory` (mirrorBytes(), reserved by the caller, who may have had
  /// room made for it) for a mirror that has to be made; `memory` goes unused else.
  std::shared_ptr<StreamMirror> acquire(const StreamMeta& meta, MemoryBudget::Reservation memory);
  /// True when acquire() would make a mirror that needs memory: there is none of the
  /// stream, and the store keeps it elsewhere.
  bool needsMemory(const std::string& id);
  /// What a mirror holds against the budget.
  std::uint64_t mirrorBytes() const { return Stream::reservationFor(limits_); }
  /// Drops the viewers of every mirror (when the server stops).
  void closeAll();

  /// The limits of mirrors for a server whose streams have `limits`: a history of at
  /// most 64 KiB (older output is read from the store) and the same viewer queue.
  static StreamLimits limitsFor(const StreamLimits& limits);

 private:
  StreamStore& store_;
  StreamLimits limits_;
  MemoryBudget& budget_;
  StreamMirror::Looked looked_;
  std::map<std::string, std::weak_ptr<StreamMirror>> mirrors_;
};

}  // namespace ruxo::server
