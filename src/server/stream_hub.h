#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/client_address.h"
#include "server/memory_budget.h"
#include "server/stream.h"

namespace ruxo::server {

/// Limits over all streams.
struct HubLimits {
  StreamLimits stream;
  std::size_t maxStreams = 400;  // live streams at once; ended ones do not count
  // Live streams at once of one client address (IPv4, or IPv6 /64) and of one network
  // (IPv6 /48); 0 turns a cap off.
  std::size_t streamsPerAddress = 20;
  std::size_t streamsPerNetwork = 50;
  // How long a stream whose upload broke off waits for the uploader to end it or upload
  // again before it is ended as interrupted.
  std::chrono::seconds orphanGrace{10};
  // A live stream whose first upload has not begun this long after its creation, or
  // that has had no upload running for `idleTimeout`, is ended as abandoned.
  Clock::duration unstartedTimeout = std::chrono::minutes(2);
  Clock::duration idleTimeout = std::chrono::minutes(30);
  // Bytes of memory for histories, event feeds and downloads together.
  std::uint64_t maxMemory = std::uint64_t{1} << 30;
};

/// All streams of the server, by ID, and the memory budget they share. Not thread-safe:
/// used from the store's thread only.
///
/// A live stream reserves a floor when it is created (Stream::floorFor) and grows its
/// reservation with its output (Stream::growOnDemand); once ended it keeps only the
/// memory its history takes, and stays readable until its ttl. When a create or an
/// append finds no room (memory, or the slots for held streams), ended streams are
/// removed: those of the network that holds the most of them (by number for slots, by
/// bytes for memory) first, and within it the one that ended first. A create, an event
/// feed or a download (reserve()) that still finds no memory takes it from the live
/// streams of the network holding the most above their floors, which keep less history;
/// an append that finds none keeps less history itself. Live streams are never removed
/// for memory; for a live slot, only the largest holder's give way (see create()). The
/// IDs of removed streams are remembered (a bounded number), so that they answer "gone".
class StreamHub {
 public:
  explicit StreamHub(HubLimits limits) : limits_(limits), budget_(limits.maxMemory) {}
  /// A hub whose streams share `budget` (a copy shares the count) with other holders.
  StreamHub(HubLimits limits, MemoryBudget budget) : limits_(limits), budget_(std::move(budget)) {}

  enum class Refusal {
    none,
    tooManyLive,
    tooManyFromAddress,
    tooManyFromNetwork,
    noMemory,
    idTaken,
  };
  /// Makes a stream of client `owner` with a fresh random ID and key that lives until
  /// `now + ttl`. When `maxStreams` streams are live and the networks holding the most of
  /// them hold at least two more than the owner's, one of their streams is ended as
  /// abandoned to make way: one whose upload has not begun for a few seconds (the oldest
  /// such), else the one whose output is oldest, uploading or not. Null, with the reason
  /// in `refusal`, when the owner's address or network has its cap of live streams, or no
  /// live slot is free or can be freed so, or its floor cannot be reserved even after
  /// removing every ended stream and taking every live stream down to its floor.
  ///
  /// With `id` and `keyHash` given, the stream takes that ID (refused as `idTaken` if a
  /// stream has it or had it) and the key whose hash that is, instead of fresh ones.
  /// With `history` given, the stream keeps that many bytes of history instead of the
  /// limits' own.
  std::shared_ptr<Stream> create(std::string title, Clock::duration ttl, Clock::time_point now,
                                 const IpAddress& owner = {}, Refusal* refusal = nullptr,
                                 const std::string& id = {}, const std::string& keyHash = {},
                                 std::uint64_t history = 0);
  /// Removes the stream now, as its ttl would (ending it as expired): its ID answers
  /// as expired from then on. False if there is no such stream.
  bool expire(const std::string& id);
  /// Takes the stream down now (Stream::takeDown): its memory is free at once, and its ID
  /// answers as taken down from then on. False if there is no such stream.
  bool takeDown(const std::string& id);

  enum class Found { live, unknown, expired, evicted, takenDown };
  /// The stream with `id` (live or ended), or null with whether it never existed, has
  /// expired, was removed to make room or was taken down.
  std::shared_ptr<Stream> find(const std::string& id, Found* found = nullptr) const;

  /// Ends the streams whose orphan grace ran out (as interrupted) and those left without
  /// an upload too long (as abandoned), and removes those whose ttl ran out (ending them
  /// as expired first). Called about once a second.
  void sweep(Clock::time_point now);
  /// Ends every stream that has not ended, with reason `reason`.
  void endAll(const std::string& reason);

  std::size_t size() const { return streams_.size(); }
  std::size_t liveCount() const;
  /// Ended streams removed to make room, so far.
  std::uint64_t evictedCount() const { return evicted_; }
  /// Streams held at most, live or ended.
  std::size_t maxHeld() const;
  const HubLimits& limits() const { return limits_; }
  MemoryBudget& budget() { return budget_; }
  /// Reserves `bytes` of the budget for a reader of a stream (an event feed, a download,
  /// an upload's buffers), making room as a create does: by removing ended streams, then
  /// by taking live streams down towards their floors. Nothing when even that finds none.
  std::optional<MemoryBudget::Reservation> reserve(std::uint64_t bytes);

 private:
  // A stream ID as the hub makes them (24 hex digits), kept without a heap string.
  using IdKey = std::array<char, 24>;
  struct IdKeyHash {
    std::size_t operator()(const IdKey& key) const noexcept;
  };

  struct Entry {
    std::shared_ptr<Stream> stream;
    IpAddress owner;
    Clock::time_point createdAt;
  };
  enum class Pressure { slots, memory };

  Refusal capFor(const IpAddress& owner) const;
  // With every live slot taken: ends as abandoned a stream of the network holding the
  // most live streams (two more than `owner`'s at least), as create() tells. True when a
  // slot was freed.
  bool preempt(const IpAddress& owner, Clock::time_point now);
  // Removes one ended stream: of the network holding the most (by `pressure`), the one
  // that ended first. False when none has ended.
  bool evictEnded(Pressure pressure);
  // Frees memory for `bytes` more by removing ended streams, then, when `fromLive`, by
  // taking live streams down towards their floors. True when they fit.
  bool makeRoom(std::uint64_t bytes, bool fromLive);
  void remember(const std::string& id, Found how);

  HubLimits limits_;
  MemoryBudget budget_;
  std::map<std::string, Entry> streams_;
  // IDs of removed streams and how they went, oldest first; bounded.
  std::unordered_map<IdKey, Found, IdKeyHash> gone_;
  std::deque<IdKey> goneOrder_;
  std::uint64_t evicted_ = 0;
};

}  // namespace ruxo::server
