/*
 * Limits what one client address may do, by a rate of creations and by counts of open slots. A
 * bucket has no timer: its level is worked out from the time passed whenever it is asked for. The
 * table keeps its entries in a list ordered by last use, and a hash index of iterators into that
 * list, so both must change together under the mutex. Acquiring a slot or taking a creation finds
 * or makes the entry and moves it to the back; eviction and sweeping start from the front and pass
 * over entries with something open. A lease gives its slot back through release.
 */
#include "server/limits.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

namespace ruxo::server {
namespace {

constexpr std::chrono::nanoseconds kMinute = std::chrono::minutes(1);

}  // namespace

TokenBucket::TokenBucket(std::uint32_t perMinute, LimitClock::time_point now)
    : tokens_(perMinute), at_(now) {}

double TokenBucket::level(std::uint32_t perMinute, LimitClock::time_point now) const {
  // A clock that went backwards (it cannot, but an injected one might) adds nothing.
  auto elapsed = std::max(now - at_, LimitClock::duration::zero());
  // The division gives a fraction of a minute: at 30 a minute, 10 seconds add 10 / 60 * 30 = 5
  // tokens.
  double refill = std::chrono::duration<double>(elapsed) / kMinute * perMinute;
  return std::min<double>(perMinute, tokens_ + refill);
}

bool TokenBucket::take(std::uint32_t perMinute, LimitClock::time_point now) {
  tokens_ = level(perMinute, now);
  // Moves only after the level is taken, and never back, so no stretch of time is credited twice.
  at_ = std::max(at_, now);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::chrono::nanoseconds TokenBucket::wait(std::uint32_t perMinute,
                                           LimitClock::time_point now) const {
  double missing = 1 - level(perMinute, now);
  if (missing <= 0 || perMinute == 0) return std::chrono::nanoseconds::zero();
  // Rounded up so that the wait does not end short of a whole token: at 30 a minute with 0.25
  // left, 0.75 / 30 of a minute is 1.5 seconds.
  double nanoseconds = std::ceil(missing / perMinute * static_cast<double>(kMinute.count()));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

bool TokenBucket::full(std::uint32_t perMinute, LimitClock::time_point now) const {
  return level(perMinute, now) >= perMinute;
}

std::size_t AddressTable::KeyHash::operator()(const IpAddress& address) const {
  std::string_view bytes(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size());
  return std::hash<std::string_view>{}(bytes);
}

AddressTable::AddressTable(AddressLimits limits, std::size_t maxEntries)
    : limits_(limits), maxEntries_(std::max<std::size_t>(maxEntries, 1)) {
  // Buckets for the full table at once: a flood of new addresses never rehashes.
  index_.reserve(maxEntries_);
}

std::size_t AddressTable::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

AddressTable::Entry& AddressTable::touch(const IpAddress& key, LimitClock::time_point now) {
  auto found = index_.find(key);
  if (found != index_.end()) {
    // Splicing moves the node itself, so the iterator held in index_ stays valid.
    order_.splice(order_.end(), order_, found->second);
    found->second->seen = now;
    return *found->second;
  }
  // Before the new entry goes in: having nothing open yet, it could otherwise be the one dropped.
  if (index_.size() >= maxEntries_) makeRoom();
  order_.push_back(Entry{key, 0, 0, TokenBucket(limits_.createsPerMinute, now), now});
  index_.emplace(key, std::prev(order_.end()));
  return order_.back();
}

void AddressTable::makeRoom() {
  // The least recently seen entry with nothing open goes, even with a bucket not yet
  // full: that address then starts afresh, which is the price of a bounded table.
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (idle(*it)) {
      index_.erase(it->key);
      order_.erase(it);
      return;
    }
  }
}

bool AddressTable::acquire(const IpAddress& address, Slot slot, LimitClock::time_point now) {
  IpAddress key = address.limitKey();
  std::uint32_t limit =
      slot == Slot::connection ? limits_.connectionsPerAddress : limits_.feedsPerAddress;
  std::lock_guard lock(mutex_);
  Entry& entry = touch(key, now);
  std::uint32_t& count = slot == Slot::connection ? entry.connections : entry.feeds;
  // With the limit off the count still goes up, so that each release has something to take away.
  if (limit != 0 && count >= limit) return false;
  ++count;
  return true;
}

void AddressTable::release(const IpAddress& address, Slot slot, LimitClock::time_point now) {
  IpAddress key = address.limitKey();
  std::lock_guard lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return;
  Entry& entry = *found->second;
  std::uint32_t& count = slot == Slot::connection ? entry.connections : entry.feeds;
  if (count > 0) --count;
  order_.splice(order_.end(), order_, found->second);
  entry.seen = now;
}

std::chrono::nanoseconds AddressTable::takeCreate(const IpAddress& address,
                                                  LimitClock::time_point now) {
  // With the limit off, no lock is taken and no entry is made.
  if (limits_.createsPerMinute == 0) return std::chrono::nanoseconds::zero();
  IpAddress key = address.limitKey();
  std::lock_guard lock(mutex_);
  Entry& entry = touch(key, now);
  if (entry.creates.take(limits_.createsPerMinute, now)) return std::chrono::nanoseconds::zero();
  // Zero means allowed, so a refusal has to be at least one nanosecond.
  return std::max(entry.creates.wait(limits_.createsPerMinute, now), std::chrono::nanoseconds(1));
}

void AddressTable::sweep(LimitClock::time_point now) {
  // Entries are in the order they were last seen; one not seen for a minute has
  // refilled its bucket, so forgetting it loses nothing.
  std::lock_guard lock(mutex_);
  // Stops at the first entry seen within the last minute.
  for (auto it = order_.begin(); it != order_.end() && now - it->seen >= kMinute;) {
    if (idle(*it)) {
      index_.erase(it->key);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
}

AddressLease& AddressLease::operator=(AddressLease&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first; clearing the other lease's table then leaves one owner
    // to release the new slot.
    reset();
    table_ = std::exchange(other.table_, nullptr);
    address_ = other.address_;
    slot_ = other.slot_;
  }
  return *this;
}

void AddressLease::reset() {
  if (table_) table_->release(address_, slot_, LimitClock::now());
  table_ = nullptr;
}

}  // namespace ruxo::server
