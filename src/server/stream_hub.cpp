#include "server/stream_hub.h"

#include <algorithm>
#include <tuple>

#include "server/keys.h"

namespace ruxo::server {
namespace {

// Removed streams whose IDs still answer "gone": about 4 MB at most.
constexpr std::size_t kGoneRemembered = 50000;
// Ended streams held besides the live ones, per live slot: ended streams cost only the
// memory of their output, but each is looked at by every sweep.
constexpr std::size_t kHeldPerLiveSlot = 10;
// How long a stream whose upload has not begun holds its live slot for sure: a client
// uploads at once after its create, so that one still waiting after this may give way.
constexpr std::chrono::seconds kPreemptAfter{10};

}  // namespace

std::size_t StreamHub::IdKeyHash::operator()(const IdKey& key) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(key.data(), key.size()));
}

std::size_t StreamHub::liveCount() const {
  return static_cast<std::size_t>(
      std::count_if(streams_.begin(), streams_.end(),
                    [](const auto& entry) { return !entry.second.stream->ended(); }));
}

std::size_t StreamHub::maxHeld() const { return limits_.maxStreams * kHeldPerLiveSlot; }

StreamHub::Refusal StreamHub::capFor(const IpAddress& owner) const {
  std::size_t fromAddress = 0, fromNetwork = 0;
  IpAddress address = owner.limitKey(), network = owner.networkKey();
  for (const auto& [id, entry] : streams_) {
    if (entry.stream->ended()) continue;
    fromAddress += entry.owner.limitKey() == address;
    fromNetwork += entry.owner.networkKey() == network;
  }
  if (limits_.streamsPerAddress != 0 && fromAddress >= limits_.streamsPerAddress) {
    return Refusal::tooManyFromAddress;
  }
  // For IPv4 the network is the address: its cap alone counts.
  if (!owner.isV4() && limits_.streamsPerNetwork != 0 && fromNetwork >= limits_.streamsPerNetwork) {
    return Refusal::tooManyFromNetwork;
  }
  return Refusal::none;
}

std::shared_ptr<Stream> StreamHub::create(std::string title, Clock::duration ttl,
                                          Clock::time_point now, const IpAddress& owner,
                                          Refusal* refusal, const std::string& id,
                                          const std::string& keyHash, std::uint64_t history) {
  auto refuse = [refusal](Refusal why) {
    if (refusal) *refusal = why;
    return nullptr;
  };
  if (refusal) *refusal = Refusal::none;
  if (!id.empty()) {
    Found found;
    if (find(id, &found) || found != Found::unknown) return refuse(Refusal::idTaken);
  }
  if (Refusal cap = capFor(owner); cap != Refusal::none) return refuse(cap);
  if (liveCount() >= limits_.maxStreams && !preempt(owner, now)) {
    return refuse(Refusal::tooManyLive);
  }
  while (streams_.size() >= maxHeld()) {
    if (!evictEnded(Pressure::slots)) break;
  }
  StreamLimits streamLimits = limits_.stream;
  if (history != 0) streamLimits.history = history;
  std::uint64_t need = Stream::floorFor(streamLimits);
  auto memory =
      streams_.size() < maxHeld() && makeRoom(need, true) ? budget_.reserve(need) : std::nullopt;
  if (!memory) return refuse(Refusal::noMemory);
  std::string streamId = id.empty() ? randomHex(12) : id;
  auto stream = std::make_shared<Stream>(streamId, keyHash.empty() ? randomHex(16) : std::string(),
                                         std::move(title), now + ttl, unixMsNow(), streamLimits,
                                         std::move(*memory));
  if (!keyHash.empty()) stream->useKeyHash(keyHash);
  stream->growOnDemand([this](std::uint64_t bytes) { makeRoom(bytes, false); });
  streams_.emplace(std::move(streamId), Entry{stream, owner, now});
  return stream;
}

bool StreamHub::expire(const std::string& id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  it->second.stream->end(std::nullopt, "expired", unixMsNow());
  remember(id, Found::expired);
  streams_.erase(it);
  return true;
}

bool StreamHub::takeDown(const std::string& id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return false;
  // Held for the call: the stream's listener may look it up while it ends.
  std::shared_ptr<Stream> stream = it->second.stream;
  stream->takeDown(unixMsNow());
  remember(id, Found::takenDown);
  streams_.erase(id);
  return true;
}

bool StreamHub::preempt(const IpAddress& owner, Clock::time_point now) {
  std::unordered_map<IpAddress, std::size_t, IpAddressHash> live;
  for (const auto& [id, entry] : streams_) {
    if (!entry.stream->ended()) ++live[entry.owner.networkKey()];
  }
  std::size_t most = 0;
  for (const auto& [network, held] : live) most = std::max(most, held);
  // Only a network holding at least two more than the creator's gives way, so that two
  // crowds of equal size do not take each other's places.
  if (most < live[owner.networkKey()] + 2) return false;
  // Of the networks holding the most: a stream whose upload never began and that has
  // waited a few seconds (the oldest such), else the one whose output is oldest, else
  // one just made, whose upload may be about to begin.
  auto wait = std::min<Clock::duration>(kPreemptAfter, limits_.unstartedTimeout);
  Stream* chosen = nullptr;
  std::tuple<int, Clock::time_point, std::uint64_t> chosenRank;
  for (const auto& [id, entry] : streams_) {
    Stream& stream = *entry.stream;
    if (stream.ended() || live[entry.owner.networkKey()] != most) continue;
    bool unstarted = !stream.uploading() && !stream.uploadEndedAt();
    bool waited = now - entry.createdAt >= wait;
    auto rank = unstarted && waited
                    ? std::tuple(0, entry.createdAt, stream.lastWritten())
                    : std::tuple(unstarted ? 2 : 1, Clock::time_point{}, stream.lastWritten());
    if (!chosen || rank < chosenRank) {
      chosen = &stream;
      chosenRank = rank;
    }
  }
  if (!chosen) return false;
  chosen->end(std::nullopt, "abandoned", unixMsNow());
  return true;
}

std::optional<MemoryBudget::Reservation> StreamHub::reserve(std::uint64_t bytes) {
  if (!makeRoom(bytes, true)) return std::nullopt;
  return budget_.reserve(bytes);
}

bool StreamHub::makeRoom(std::uint64_t bytes, bool fromLive) {
  if (budget_.fits(bytes)) return true;
  // Nothing is removed unless removing all it may would make room.
  std::uint64_t freeable = 0;
  for (const auto& [id, entry] : streams_) {
    const Stream& stream = *entry.stream;
    if (stream.ended()) {
      freeable += stream.reservedBytes();
    } else if (fromLive) {
      freeable += stream.spareBytes();
    }
  }
  if (!budget_.fits(bytes - std::min(bytes, freeable))) return false;
  while (!budget_.fits(bytes) && evictEnded(Pressure::memory)) {
  }
  while (fromLive && !budget_.fits(bytes)) {
    // The network whose live streams hold the most above their floors gives first: its
    // stream holding the most (the one whose output is oldest, of equals) keeps less
    // history.
    std::unordered_map<IpAddress, std::uint64_t, IpAddressHash> spare;
    for (const auto& [id, entry] : streams_) {
      spare[entry.owner.networkKey()] += entry.stream->spareBytes();
    }
    Stream* giver = nullptr;
    std::uint64_t giverNetwork = 0;
    for (const auto& [id, entry] : streams_) {
      Stream& stream = *entry.stream;
      std::uint64_t network = spare[entry.owner.networkKey()];
      if (stream.spareBytes() == 0) continue;
      auto rank = std::tuple(network, stream.spareBytes(), ~stream.lastWritten());
      if (!giver || rank > std::tuple(giverNetwork, giver->spareBytes(), ~giver->lastWritten())) {
        giver = &stream;
        giverNetwork = network;
      }
    }
    if (!giver || giver->yieldMemory(bytes - (budget_.limit() - budget_.used())) == 0) break;
  }
  return budget_.fits(bytes);
}

bool StreamHub::evictEnded(Pressure pressure) {
  // What the ended streams of each network hold: their number or their bytes.
  std::unordered_map<IpAddress, std::uint64_t, IpAddressHash> held;
  for (const auto& [id, entry] : streams_) {
    const Stream& stream = *entry.stream;
    if (!stream.ended()) continue;
    held[entry.owner.networkKey()] += pressure == Pressure::slots ? 1 : stream.reservedBytes();
  }
  if (held.empty()) return false;
  auto most = std::max_element(held.begin(), held.end(), [](const auto& a, const auto& b) {
                return a.second < b.second;
              })->first;
  auto oldest = streams_.end();
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    const auto& end = it->second.stream->ended();
    if (!end || !(it->second.owner.networkKey() == most)) continue;
    if (oldest == streams_.end() || end->sequence < oldest->second.stream->ended()->sequence) {
      oldest = it;
    }
  }
  oldest->second.stream->discard();
  ++evicted_;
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
  return it == streams_.end() ? nullptr : it->second.stream;
}

void StreamHub::sweep(Clock::time_point now) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& stream = *it->second.stream;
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
    // A stream nobody uploads to holds a live slot and its floor: it is let go after a
    // while, whoever created it.
    auto uploaded = stream.uploadEndedAt();
    bool unstarted = !uploaded && now - it->second.createdAt >= limits_.unstartedTimeout;
    bool idle = uploaded && now - *uploaded >= limits_.idleTimeout;
    if (!stream.ended() && !stream.uploading() && (unstarted || idle)) {
      stream.end(std::nullopt, "abandoned", unixMsNow());
    }
    ++it;
  }
}

void StreamHub::endAll(const std::string& reason) {
  for (auto& [id, entry] : streams_) entry.stream->end(std::nullopt, reason, unixMsNow());
}

void StreamHub::remember(const std::string& id, Found how) {
  IdKey key;
  if (id.size() != key.size()) return;
  std::copy(id.begin(), id.end(), key.begin());
  // The oldest ID leaves both containers together, so the map stays bounded along with the queue.
  if (goneOrder_.size() >= kGoneRemembered) {
    gone_.erase(goneOrder_.front());
    goneOrder_.pop_front();
  }
  gone_[key] = how;
  goneOrder_.push_back(key);
}

}  // namespace ruxo::server
