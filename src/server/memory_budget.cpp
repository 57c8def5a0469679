#include "server/memory_budget.h"

#include <atomic>
#include <utility>

namespace ruxo::server {

// The count that the budget and its reservations share. It orders nothing but itself
// (no other data is published through it), so relaxed operations suffice: each
// read-modify-write still sees the latest count.
struct MemoryBudget::Reservation::Account {
  explicit Account(std::uint64_t bytes) : limit(bytes) {}

  // Adds `bytes` unless the count would pass the limit. The limit is checked against
  // the very count that is replaced, so two threads never both take the last room.
  bool take(std::uint64_t bytes) {
    std::uint64_t current = used.load(std::memory_order_relaxed);
    do {
      if (bytes > limit - current) return false;
    } while (!used.compare_exchange_weak(current, current + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::uint64_t bytes) { used.fetch_sub(bytes, std::memory_order_relaxed); }
  std::uint64_t room() const { return limit - used.load(std::memory_order_relaxed); }

  const std::uint64_t limit;
  std::atomic<std::uint64_t> used = 0;
};

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    account_ = std::move(other.account_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() { release(); }

bool MemoryBudget::Reservation::resize(std::uint64_t bytes) {
  if (!account_) {
    bytes_ = bytes;
    return true;
  }
  if (bytes > bytes_) {
    if (!account_->take(bytes - bytes_)) return false;
  } else {
    account_->give(bytes_ - bytes);
  }
  bytes_ = bytes;
  return true;
}

MemoryBudget::MemoryBudget(std::uint64_t limit)
    : account_(std::make_shared<Reservation::Account>(limit)) {}

std::optional<MemoryBudget::Reservation> MemoryBudget::reserve(std::uint64_t bytes) {
  if (!account_->take(bytes)) return std::nullopt;
  return Reservation(account_, bytes);
}

bool MemoryBudget::fits(std::uint64_t bytes) const { return bytes <= account_->room(); }

std::uint64_t MemoryBudget::limit() const { return account_->limit; }
std::uint64_t MemoryBudget::used() const { return account_->used.load(std::memory_order_relaxed); }

}  // namespace ruxo::server
