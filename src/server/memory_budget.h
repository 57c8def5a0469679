#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace ruxo::server {

/// The server's memory budget in bytes. Whatever holds memory for a client (a stream's
/// history, an event feed's event in flight, a raw download's block) reserves it here
/// first, and a reservation that would take the total past the limit is refused. The
/// count is of reservations, not of allocations: each holder reserves the most it may
/// take, and gives back what it no longer needs.
///
/// Thread-safe: reservations may be made, resized and given back from any thread at
/// once, and the total never passes the limit, not even for a moment (each growth is
/// one compare-and-swap of the count against the limit; no lock). One Reservation
/// object is used by one thread at a time, as any object, and may be handed to
/// another. Reservations may outlive the budget object: they share its count.
class MemoryBudget {
 public:
  /// Bytes held against the budget; given back when destroyed. Move-only.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::uint64_t bytes() const { return bytes_; }
    /// Changes the reservation to `bytes`. Shrinking always succeeds; growing fails,
    /// changing nothing, when the budget has no room. An empty reservation (made by
    /// default) has no budget and takes any size.
    bool resize(std::uint64_t bytes);
    /// Gives everything back.
    void release() { resize(0); }

   private:
    friend class MemoryBudget;
    struct Account;
    Reservation(std::shared_ptr<Account> account, std::uint64_t bytes)
        : account_(std::move(account)), bytes_(bytes) {}
    std::shared_ptr<Account> account_;
    std::uint64_t bytes_ = 0;
  };

  explicit MemoryBudget(std::uint64_t limit);

  /// Reserves `bytes`, or nothing when they do not fit.
  std::optional<Reservation> reserve(std::uint64_t bytes);
  /// Whether `bytes` more would fit now. With other threads reserving, a later
  /// reserve may still be refused: only reserve's answer holds.
  bool fits(std::uint64_t bytes) const;

  std::uint64_t limit() const;
  std::uint64_t used() const;

 private:
  std::shared_ptr<Reservation::Account> account_;
};

}  // namespace ruxo::server
