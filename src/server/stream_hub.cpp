#include "server/stream_hub.h"

#include <algorithm>

#include "server/keys.h"

namespace ruxo::server {
namespace {

// Removed streams whose IDs still answer "gone": about 4 MB at most.
constexpr std::size_t kGoneRemembered = 50000;
// Ended streams held besides the live ones, per live slot: ended streams cost only the
// memory of their output, but each is looked at by every sweep.
constexpr std::size_t kHeldPerLiveSlot = 10;

}  // namespace

std::size_t StreamHub::IdKeyHash::operator()(const IdKey& key) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
}

std::size_t StreamHub::liveCount() const {
  return static_cast<std::size_t>(std::count_if(
      streams_.begin(), streams_.end(), [](const auto& entry) { return !entry.second->ended(); }));
}

std::size_t StreamHub::maxHeld() const { return limits_.maxStreams * kHeldPerLiveSlot; }

std::shared_ptr<Stream> StreamHub::create(std::string title, Clock::duration ttl,
                                          Clock::time_point now, Refusal* refusal) {
  if (refusal) *refusal = Refusal::none;
  if (liveCount() >= limits_.maxStreams) {
    if (refusal) *refusal = Refusal::tooManyLive;
    return nullptr;
  }
  std::uint64_t need = Stream::reservationFor(limits_.stream);
  // Ended streams are removed only when removing them all would make room.
  std::uint64_t endedBytes = 0;
  for (const auto& [id, stream] : streams_) {
    if (stream->ended()) endedBytes += stream->reservedBytes();
  }
  if (budget_.fits(need - std::min(need, endedBytes))) {
    while (streams_.size() >= maxHeld() || !budget_.fits(need)) {
      if (!evictOldestEnded()) break;
    }
  }
  auto memory = streams_.size() < maxHeld() ? budget_.reserve(need) : std::nullopt;
  if (!memory) {
    if (refusal) *refusal = Refusal::noMemory;
    return nullptr;
  }
  std::string id = randomHex(12);
  auto stream = std::make_shared<Stream>(id, randomHex(16), std::move(title), now + ttl,
                                         unixMsNow(), limits_.stream, std::move(*memory));
  streams_.emplace(std::move(id), stream);
  return stream;
}

bool StreamHub::evictOldestEnded() {
  auto oldest = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    const auto& end = it->second->ended();
    if (!end) continue;
    if (oldest == streams_.end() || end->sequence < oldest->second->ended()->sequence) {
      oldest = it;
    }
  }
  if (oldest == streams_.end()) return false;
  oldest->second->discard();
  remember(oldest->first, Found::evicted);
  streams_.erase(oldest);
  return true;
}

std::shared_ptr<Stream> StreamHub::find(const std::string& id, Found* found) const {
  auto it = streams_.find(id);
  if (found) {
    if (it != streams_.end()) {
      *found = Found::live;
    } else {
      auto gone = gone_.end();
      if (id.size() == IdKey{}.size()) {
        IdKey key;
        std::copy(id.begin(), id.end(), key.begin());
        gone = gone_.find(key);
      }
      *found = gone == gone_.end() ? Found::unknown : gone->second;
    }
  }
  return it == streams_.end() ? nullptr : it->second;
}

void StreamHub::sweep(Clock::time_point now) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& stream = *it->second;
    if (now >= stream.expiresAt()) {
      stream.end(std::nullopt, "expired", unixMsNow());
      remember(it->first, Found::expired);
      it = streams_.erase(it);
      continue;
    }
    auto orphaned = stream.orphanedSince();
    if (orphaned && now - *orphaned >= limits_.orphanGrace) {
      stream.end(std::nullopt, "interrupted", unixMsNow());
    }
    ++it;
  }
}

void StreamHub::endAll(const std::string& reason) {
  for (auto& [id, stream] : streams_) stream->end(std::nullopt, reason, unixMsNow());
}

void StreamHub::remember(const std::string& id, Found how) {
  IdKey key;
  if (id.size() != key.size()) return;
  std::copy(id.begin(), id.end(), key.begin());
  if (goneOrder_.size() >= kGoneRemembered) {
    gone_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
  gone_[key] = how;
  goneOrder_.push_back(key);
}

}  // namespace ruxo::server
