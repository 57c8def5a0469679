#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <latch>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "server/memory_budget.h"

namespace ruxo::server {
namespace {

TEST(ServerMemoryBudgetTest, ReservesUpToTheLimitAndNoMore) {
  MemoryBudget budget(1000);
  auto a = budget.reserve(600);
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.reserve(401)) << "one byte past the limit";
  auto b = budget.reserve(400);
  ASSERT_TRUE(b) << "exactly the limit";
  EXPECT_EQ(budget.used(), 1000u);
  EXPECT_FALSE(budget.reserve(1));
  // The budget is full here, but 1000 + 0 does not pass the limit.
  EXPECT_TRUE(budget.reserve(0));
}

TEST(ServerMemoryBudgetTest, ResizeShrinksAlwaysAndGrowsOnlyIntoRoom) {
  MemoryBudget budget(1000);
  auto a = budget.reserve(500);
  auto b = budget.reserve(300);
  // resize() takes the new total, not an increment: 500 + 300 are held, so 700 is the largest size
  // that fits.
  EXPECT_FALSE(a->resize(701)) << "200 free";
  EXPECT_EQ(a->bytes(), 500u) << "a refused growth changes nothing";
  EXPECT_TRUE(a->resize(700));
  EXPECT_TRUE(a->resize(100));
  EXPECT_EQ(budget.used(), 400u);
  b->release();
  EXPECT_EQ(budget.used(), 100u);
}

// Moving hands the bytes over once; destroying gives them back once; a reservation may
// outlive its budget object.
TEST(ServerMemoryBudgetTest, ReservationsGiveBackExactlyOnce) {
  // Declared outside the block so that the budget is destroyed first and release() below runs
  // without it.
  MemoryBudget::Reservation outliving;
  {
    MemoryBudget budget(1000);
    {
      auto a = budget.reserve(300);
      MemoryBudget::Reservation moved = std::move(*a);
      EXPECT_EQ(budget.used(), 300u);
      MemoryBudget::Reservation assigned;
      assigned = std::move(moved);
      EXPECT_EQ(assigned.bytes(), 300u);
      EXPECT_EQ(budget.used(), 300u);
      auto other = budget.reserve(200);
      assigned = std::move(*other);  // gives back the 300 it held
      EXPECT_EQ(budget.used(), 200u);
    }
    EXPECT_EQ(budget.used(), 0u);
    outliving = std::move(*budget.reserve(50));
  }
  EXPECT_EQ(outliving.bytes(), 50u);
  outliving.release();
}

TEST(ServerMemoryBudgetTest, EmptyReservationHasNoLimit) {
  MemoryBudget::Reservation none;
  // A default-constructed reservation belongs to no budget, so even 1 TiB is granted and only
  // recorded.
  EXPECT_TRUE(none.resize(1ull << 40));
  EXPECT_EQ(none.bytes(), 1ull << 40);
}

// Threads reserving, resizing and giving back at once against a limit that only a few
// of their reservations fit: the total never passes the limit, and every byte comes
// back. `held` counts what the threads know they hold, raised after a growth succeeds
// and lowered before a shrink, so it never exceeds the budget's true total: past the
// limit, two threads took the same room.
TEST(ServerMemoryBudgetTest, ThreadsNeverTakeMoreThanTheLimit) {
  constexpr std::uint64_t kLimit = 1000;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  // Sizes that fit the limit once (501, 1000), twice (334) or a few times.
  constexpr std::array<std::uint64_t, 7> kSizes = {1, 97, 250, 334, 501, 1000, 0};
  MemoryBudget budget(kLimit);
  std::atomic<std::uint64_t> held = 0;
  std::atomic<int> pastTheLimit = 0, reserved = 0;
  std::latch start(kThreads);
  auto check = [&] {
    if (held.load() > kLimit || budget.used() > kLimit) ++pastTheLimit;
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          std::uint64_t first = kSizes[(t + i) % kSizes.size()];
          std::uint64_t second = kSizes[(t * 3 + i * 5) % kSizes.size()];
          std::optional<MemoryBudget::Reservation> reservation = budget.reserve(first);
          if (!reservation) continue;
          ++reserved;
          held += first;
          check();
          if (second > first) {
            if (reservation->resize(second)) held += second - first;
          } else {
            held -= first - second;
            reservation->resize(second);
          }
          check();
          held -= reservation->bytes();
          if (i % 2) {
            reservation->release();
          } else {
            reservation.reset();  // the destructor gives back too
          }
        }
      });
    }
  }
  EXPECT_EQ(pastTheLimit.load(), 0);
  EXPECT_GT(reserved.load(), 0);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(held.load(), 0u);
}

}  // namespace
}  // namespace ruxo::server
