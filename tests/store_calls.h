#pragma once

// Calls a stream store from a test and runs its loop until the store answers, each
// answer within a time-out; and what a follower of a stream heard.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redis_loop.h"
#include "server/stream_store.h"

namespace ruxo::test {

using server::HistoryRange;
using server::Lease;
using server::LiveEvent;
using server::StoreErrc;
using server::StoreError;
using server::StoreResult;
using server::StoreStatus;
using server::StreamMeta;
using server::StreamStore;

/// What one follower heard, flattened: data checked for contiguity as it arrives.
struct Heard {
  std::string bytes;
  std::uint64_t next = 0;  // offset after the last data
  bool started = false;
  int gaps = 0;
  std::vector<std::pair<std::uint64_t, std::string>> pieces;  // every data event
  server::ByteTimes times;  // the times of every data event, in order
  int untimed = 0;          // data events whose times do not start at or before their start
  std::vector<LiveEvent::Kind> kinds;                         // every event but data
  std::vector<LiveEvent::Kind> order;                         // every event, data too
  std::optional<std::int64_t> exit;
  std::string reason;
  std::uint64_t endHead = 0;  // the final head the end event gave
  std::string expiredReason;  // the reason the `expired` event gave

  StreamStore::Follow handler() {
    return [this](const LiveEvent& event) {
      order.push_back(event.kind);
      if (event.kind != LiveEvent::Kind::data) {
        kinds.push_back(event.kind);
        if (event.kind == LiveEvent::Kind::end) {
          exit = event.exit;
          reason = std::string(event.reason);
          endHead = event.start;
        }
        if (event.kind == LiveEvent::Kind::expired) expiredReason = std::string(event.reason);
        return;
      }
      if (started && event.start != next) ++gaps;
      started = true;
      bytes += event.bytes;
      pieces.emplace_back(event.start, std::string(event.bytes));
      if (event.times.empty() || event.times.front().offset > event.start) ++untimed;
      times.insert(times.end(), event.times.begin(), event.times.end());
      next = event.start + event.bytes.size();
    };
  }
  bool has(LiveEvent::Kind kind) const {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }
};

/// The store's calls, each awaited on `loop`. A call that gets no answer in time fails
/// as `unavailable` with a message that says so.
class StoreCalls {
 public:
  StoreResult<StreamMeta> create(StreamStore& store, const std::string& id,
                                 std::uint64_t limit = 1 << 20,
                                 std::chrono::milliseconds ttl = std::chrono::seconds(60)) {
    StreamMeta meta;
    meta.id = id;
    meta.title = "build #7";
    meta.keyHash = server::hashKey("key-of-" + id);
    meta.historyLimit = limit;
    return get<StreamMeta>([&](auto done) { store.create(meta, ttl, std::move(done)); });
  }
  StoreResult<std::uint64_t> append(StreamStore& store, const std::string& id,
                                    std::string_view bytes) {
    return get<std::uint64_t>([&](auto done) { store.append(id, bytes, std::move(done)); });
  }
  /// Writes one entry of each size in `sizes` (each write goes out from the completion of
  /// the one before, so nothing gathers) and returns all the bytes: letters in turn.
  std::string writeEntries(StreamStore& store, const std::string& id,
                           const std::vector<std::size_t>& sizes) {
    std::string all;
    std::size_t acknowledged = 0;
    std::function<void()> writeNext = [&] {
      std::string bytes;
      for (std::size_t i = 0; i < sizes[acknowledged]; ++i) {
        bytes += static_cast<char>('a' + (all.size() + i) % 26);
      }
      all += bytes;
      store.append(id, bytes, [&](StoreResult<std::uint64_t> head) {
        EXPECT_TRUE(head.has_value());
        if (head && ++acknowledged < sizes.size()) writeNext();
      });
    };
    writeNext();
    EXPECT_TRUE(loop.runUntil([&] { return acknowledged == sizes.size(); }));
    return all;
  }
  StoreResult<HistoryRange> read(StreamStore& store, const std::string& id, std::uint64_t from,
                                 std::uint64_t max = 1 << 20) {
    return get<HistoryRange>([&](auto done) { store.read(id, from, max, std::move(done)); });
  }
  StoreResult<StreamMeta> load(StreamStore& store, const std::string& id) {
    return get<StreamMeta>([&](auto done) { store.load(id, std::move(done)); });
  }
  StoreResult<bool> end(StreamStore& store, const std::string& id, std::optional<std::int64_t> exit,
                        std::string reason) {
    return get<bool>([&](auto done) { store.end(id, exit, reason, std::move(done)); });
  }
  StoreResult<Lease> claim(StreamStore& store, const std::string& id) {
    return get<Lease>([&](auto done) { store.claimLease(id, std::move(done)); });
  }
  StoreStatus remove(StreamStore& store, const std::string& id) {
    return status([&](auto done) { store.remove(id, std::move(done)); });
  }
  StoreStatus status(const std::function<void(StreamStore::DoneStatus)>& start) {
    auto result = loop.await<StoreStatus>(start);
    if (!result) return std::unexpected(StoreError{StoreErrc::unavailable, "no answer in time"});
    return *result;
  }

  template <class T, class Start>
  StoreResult<T> get(Start start) {
    auto result = loop.await<StoreResult<T>>(start);
    if (!result) return std::unexpected(StoreError{StoreErrc::unavailable, "no answer in time"});
    return *result;
  }

  /// The error code of a call that must fail.
  static StoreErrc code(const auto& result) {
    EXPECT_FALSE(result.has_value());
    return result ? StoreErrc::unavailable : result.error().code;
  }

  Loop loop;
};

}  // namespace ruxo::test
