#include "server/stream_mirror.h"

#include <algorithm>

namespace ruxo::server {
namespace {

// Enough for viewers that keep up; those further behind read from the store. Small, as
// each thread keeps a mirror of each stream its viewers watch.
constexpr std::uint64_t kMirrorHistory = 64 << 10;
// How often viewers may have the store looked at again.
constexpr std::chrono::seconds kLookInterval{5};

Clock::time_point steadyTimeOf(std::int64_t unixMs) {
  return Clock::now() + std::chrono::milliseconds(unixMs - unixMsNow());
}

}  // namespace

StreamMirror::StreamMirror(StreamStore& store, const StreamMeta& meta, StreamLimits limits,
                           MemoryBudget::Reservation memory, Looked looked)
    : stream_(std::make_shared<Stream>(meta.id, std::string(), meta.title,
                                       steadyTimeOf(meta.expiresUnixMs), meta.createdUnixMs,
                                       limits, std::move(memory))),
      store_(store),
      id_(meta.id),
      looked_(std::move(looked)),
      endedUnixMs_(meta.ended ? meta.endedUnixMs : 0) {
  stream_->restartAt(meta.total);
  if (meta.ended) stream_->end(meta.exit, meta.reason, meta.endedUnixMs);
  subscription_ = store.follow(meta.id, [this](const LiveEvent& event) { onEvent(event); });
  // The follow hears what is written from now on: output written since `meta` was
  // loaded and before the follow began would be heard only once more follows, and a
  // stream that ended meanwhile may never be heard of again. Look once more.
  look();
}

void StreamMirror::onEvent(const LiveEvent& event) {
  if (broken_) return;
  Stream& stream = *stream_;
  switch (event.kind) {
    case LiveEvent::Kind::data: {
      std::uint64_t end = event.start + event.bytes.size();
      if (end <= stream.head()) return;  // heard before
      // Output this mirror did not hear (it came before the follow began, or the store
      // skipped it): viewers read it from the store.
      if (event.start > stream.head()) stream.restartAt(event.start);
      stream.append(event.bytes.substr(static_cast<std::size_t>(stream.head() - event.start)),
                    event.times, event.arrived);
      return;
    }
    case LiveEvent::Kind::end:
      if (event.start > stream.head()) stream.restartAt(event.start);
      stream.end(event.exit, std::string(event.reason),
                 endedUnixMs_ != 0 ? endedUnixMs_ : unixMsNow());
      return;
    case LiveEvent::Kind::expired:
      // Taken down: its viewers hear so, and what the mirror held goes at once.
      if (event.reason == "removed") {
        stream.takeDown(unixMsNow());
      } else {
        stream.end(std::nullopt, "expired", unixMsNow());
      }
      broken_ = true;
      return;
    case LiveEvent::Kind::stalled:
      // Viewers reconnect, and find the store again once it is back.
      close();
      return;
    case LiveEvent::Kind::resumed:
      // Output written before the follow took effect, or while it stalled, is not
      // heard: look at the head now, so that viewers read it from the store.
      lastLook_ = {};
      look();
      return;
  }
}

void StreamMirror::look() {
  if (local_) return;
  auto now = Clock::now();
  if (lastLook_ != Clock::time_point{} && now - lastLook_ < kLookInterval) return;
  lastLook_ = now;
  store_.load(id_, [this, alive = std::weak_ptr<int>(alive_)](StoreResult<StreamMeta> meta) {
    if (alive.expired() || broken_ || stream_->ended()) return;
    if (!meta) {
      auto code = meta.error().code;
      if (code == StoreErrc::unknown || code == StoreErrc::gone || code == StoreErrc::takenDown) {
        LiveEvent expired;
        expired.kind = LiveEvent::Kind::expired;
        if (code == StoreErrc::takenDown) expired.reason = "removed";
        onEvent(expired);
      }
      return;
    }
    if (looked_) looked_(*meta);
    if (meta->total > stream_->head()) stream_->restartAt(meta->total);
    if (meta->ended) {
      stream_->end(meta->exit, meta->reason,
                   meta->endedUnixMs != 0 ? meta->endedUnixMs : unixMsNow());
    }
  });
}

void StreamMirror::close() {
  if (local_) return;
  broken_ = true;
  stream_->dropViewers();
}

StreamLimits MirrorSet::limitsFor(const StreamLimits& limits) {
  StreamLimits mirror;
  mirror.history = std::min(limits.history, kMirrorHistory);
  // A viewer further behind than the mirror holds reads from the store, which holds the
  // whole history: it may fall as far behind as on the server's own streams.
  mirror.viewerQueue = limits.viewerQueue;
  mirror.mirror = true;
  return mirror;
}

bool MirrorSet::needsMemory(const std::string& id) {
  auto found = mirrors_.find(id);
  if (found != mirrors_.end()) {
    auto mirror = found->second.lock();
    if (mirror && !mirror->broken()) return false;
  }
  return !store_.localStream(id);
}

std::shared_ptr<StreamMirror> MirrorSet::acquire(const StreamMeta& meta) {
  if (!needsMemory(meta.id)) return acquire(meta, MemoryBudget::Reservation());
  auto memory = budget_.reserve(mirrorBytes());
  if (!memory) return nullptr;
  return acquire(meta, std::move(*memory));
}

std::shared_ptr<StreamMirror> MirrorSet::acquire(const StreamMeta& meta,
                                                 MemoryBudget::Reservation memory) {
  std::erase_if(mirrors_, [](const auto& entry) { return entry.second.expired(); });
  auto found = mirrors_.find(meta.id);
  if (found != mirrors_.end()) {
    auto mirror = found->second.lock();
    if (mirror && !mirror->broken()) return mirror;
  }
  if (auto local = store_.localStream(meta.id)) {
    auto mirror = std::make_shared<StreamMirror>(store_, std::move(local));
    mirrors_[meta.id] = mirror;
    return mirror;
  }
  if (memory.bytes() < mirrorBytes()) return nullptr;
  auto mirror = std::make_shared<StreamMirror>(store_, meta, limits_, std::move(memory), looked_);
  mirrors_[meta.id] = mirror;
  return mirror;
}

void MirrorSet::closeAll() {
  for (auto& [id, weak] : mirrors_) {
    if (auto mirror = weak.lock()) mirror->close();
  }
}

}  // namespace ruxo::server
