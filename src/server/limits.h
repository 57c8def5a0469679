#pragma once

// Limits per client address: a token bucket of stream creations, and counts of open
// connections and event feeds. The table of addresses is bounded: entries with nothing
// open and a full bucket are forgotten, and under pressure the least recently used
// entry with nothing open goes.

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "server/client_address.h"

namespace ruxo::server {

using LimitClock = std::chrono::steady_clock;

/// A bucket of `perMinute` tokens that refills evenly over a minute: it allows bursts
/// of up to `perMinute` and `perMinute` a minute in the long run. Time is passed in.
class TokenBucket {
 public:
  TokenBucket(std::uint32_t perMinute, LimitClock::time_point now);

  /// Takes one token if there is one.
  bool take(std::uint32_t perMinute, LimitClock::time_point now);
  /// How long until a token is there: zero when one is.
  std::chrono::nanoseconds wait(std::uint32_t perMinute, LimitClock::time_point now) const;
  bool full(std::uint32_t perMinute, LimitClock::time_point now) const;

 private:
  double level(std::uint32_t perMinute, LimitClock::time_point now) const;

  double tokens_;
  LimitClock::time_point at_;  // when tokens_ was last brought up to date
};

/// The per-address limits; 0 turns a limit off.
struct AddressLimits {
  std::uint32_t createsPerMinute = 30;
  std::uint32_t connectionsPerAddress = 64;
  std::uint32_t feedsPerAddress = 32;
};

/// The counts and buckets of client addresses, keyed by IpAddress::limitKey (so a
/// whole IPv6 /64 is one client). Thread-safe and exact: every call may come from any
/// thread, and each takes one lock for a few map and list steps (they run once per
/// connection or request, never per byte). A sweep holds it for as many entries as
/// it forgets.
class AddressTable {
 public:
  enum class Slot { connection, feed };

  /// Room for `maxEntries` addresses at least; entries with something open are never
  /// dropped, so the table may hold more when more addresses than that have
  /// connections open.
  AddressTable(AddressLimits limits, std::size_t maxEntries);

  const AddressLimits& limits() const { return limits_; }

  /// Counts one more connection or feed for `address`; false, counting nothing, when
  /// it already has its limit open.
  bool acquire(const IpAddress& address, Slot slot, LimitClock::time_point now);
  /// Counts one fewer; each successful acquire is released exactly once.
  void release(const IpAddress& address, Slot slot, LimitClock::time_point now);
  /// Takes one creation from the address's bucket. Zero when allowed, else how long
  /// until the next one would be.
  std::chrono::nanoseconds takeCreate(const IpAddress& address, LimitClock::time_point now);

  /// Forgets the addresses that have nothing open and have not been seen for a
  /// minute (so their bucket is full again). Cheap: looks at the oldest entries only.
  void sweep(LimitClock::time_point now);

  std::size_t size() const;
  /// What one entry costs in memory, about: for sizing the table by bytes.
  static constexpr std::size_t kEntryBytes = 192;

 private:
  struct Entry {
    IpAddress key;
    std::uint32_t connections = 0;
    std::uint32_t feeds = 0;
    TokenBucket creates;
    LimitClock::time_point seen;
  };
  struct KeyHash {
    std::size_t operator()(const IpAddress& address) const;
  };
  using Order = std::list<Entry>;  // least recently seen first

  // Both with mutex_ held. touch takes the limit key, which callers make before they
  // lock.
  Entry& touch(const IpAddress& key, LimitClock::time_point now);
  void makeRoom();
  static bool idle(const Entry& entry) { return entry.connections == 0 && entry.feeds == 0; }

  const AddressLimits limits_;
  const std::size_t maxEntries_;
  mutable std::mutex mutex_;
  Order order_;                                                    // guarded by mutex_
  std::unordered_map<IpAddress, Order::iterator, KeyHash> index_;  // guarded by mutex_
};

/// One acquired connection or feed slot, released when the lease goes. It may be
/// handed to another thread and released there; the table must outlive it.
class AddressLease {
 public:
  AddressLease() = default;
  AddressLease(AddressTable& table, const IpAddress& address, AddressTable::Slot slot)
      : table_(&table), address_(address), slot_(slot) {}
  AddressLease(AddressLease&& other) noexcept { *this = std::move(other); }
  AddressLease& operator=(AddressLease&& other) noexcept;
  ~AddressLease() { reset(); }

  void reset();

 private:
  AddressTable* table_ = nullptr;
  IpAddress address_;
  AddressTable::Slot slot_ = AddressTable::Slot::connection;
};

}  // namespace ruxo::server
