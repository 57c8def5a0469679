/*
 * Books bytes against one limit through an account that the budget shares with its reservations.
 * Reserving adds to the account's used count, resizing adjusts it, and destroying or overwriting a
 * reservation calls release first.
 */
#include "server/memory_budget.h"

#include <utility>

namespace ruxo::server {

struct MemoryBudget::Reservation::Account {
  std::uint64_t limit;
  std::uint64_t used = 0;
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
  // Only growth is checked, by subtraction so that no sum can overflow. With limit 100, used 90
  // and 30 held here, 40 fits but 41 is refused, changing nothing.
  if (bytes > bytes_ && bytes - bytes_ > account_->limit - account_->used) return false;
  account_->used = account_->used - bytes_ + bytes;
  bytes_ = bytes;
  return true;
}

MemoryBudget::MemoryBudget(std::uint64_t limit)
    : account_(std::make_shared<Reservation::Account>(Reservation::Account{limit})) {}

std::optional<MemoryBudget::Reservation> MemoryBudget::reserve(std::uint64_t bytes) {
  if (!fits(bytes)) return std::nullopt;
  account_->used += bytes;
  return Reservation(account_, bytes);
}

bool MemoryBudget::fits(std::uint64_t bytes) const {
  return bytes <= account_->limit - account_->used;
}

std::uint64_t MemoryBudget::limit() const { return account_->limit; }
std::uint64_t MemoryBudget::used() const { return account_->used; }

}  // namespace ruxo::server
