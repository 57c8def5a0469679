#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/memory_budget.h"
#include "server/stream.h"

namespace ruxo::server {

/// Limits over all streams.
struct HubLimits {
  StreamLimits stream;
  std::size_t maxStreams = 100;  // live streams at once; ended ones do not count
  // How long a stream whose upload broke off waits for the uploader to end it or upload
  // again before it is ended as interrupted.
  std::chrono::seconds orphanGrace{10};
  // Bytes of memory for histories, event feeds and downloads together.
  std::uint64_t maxMemory = std::uint64_t{1} << 30;
};

/// All streams of the server, by ID, and the memory budget they share. Not thread-safe:
/// used from the server's one thread.
///
/// A live stream reserves its whole history when it is created; once ended it keeps
/// only the memory its history takes, and stays readable until its ttl. A create that
/// finds no room (memory, or the slots for held streams) removes the streams that ended
/// first, oldest end first; live streams are never removed for room. The IDs of removed
/// streams are remembered (a bounded number), so that they answer "gone".
class StreamHub {
 public:
  explicit StreamHub(HubLimits limits) : limits_(limits), budget_(limits.maxMemory) {}

  enum class Refusal { none, tooManyLive, noMemory };
  /// Makes a stream with a fresh random ID and key that lives until `now + ttl`.
  /// Null, with the reason in `refusal`, when `maxStreams` streams are live or its
  /// history cannot be reserved even after removing every ended stream.
  std::shared_ptr<Stream> create(std::string title, Clock::duration ttl, Clock::time_point now,
                                 Refusal* refusal = nullptr);

  enum class Found { live, unknown, expired, evicted };
  /// The stream with `id` (live or ended), or null with whether it never existed, has
  /// expired or was removed to make room.
  std::shared_ptr<Stream> find(const std::string& id, Found* found = nullptr) const;

  /// Ends the streams whose orphan grace ran out (as interrupted) and removes those whose
  /// ttl ran out (ending them as expired first). Called about once a second.
  void sweep(Clock::time_point now);
  /// Ends every stream that has not ended, with reason `reason`.
  void endAll(const std::string& reason);

  std::size_t size() const { return streams_.size(); }
  std::size_t liveCount() const;
  /// Streams held at most, live or ended.
  std::size_t maxHeld() const;
  const HubLimits& limits() const { return limits_; }
  MemoryBudget& budget() { return budget_; }

 private:
  // A stream ID as the hub makes them (24 hex digits), kept without a heap string.
  using IdKey = std::array<char, 24>;
  struct IdKeyHash {
    std::size_t operator()(const IdKey& key) const noexcept;
  };

  bool evictOldestEnded();
  void remember(const std::string& id, Found how);

  HubLimits limits_;
  MemoryBudget budget_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  // IDs of removed streams and how they went, oldest first; bounded.
  std::unordered_map<IdKey, Found, IdKeyHash> gone_;
  std::deque<IdKey> goneOrder_;
};

}  // namespace ruxo::server
