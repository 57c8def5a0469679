/*
 * Checks the byte accounting of MemoryBudget. Reservations claim parts of one fixed limit, and
 * used() must equal what they still hold after each resize, release, move or destruction. A
 * refused reserve() gives a result that tests false.
 */
#include <gtest/gtest.h>

#include <utility>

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

}  // namespace
}  // namespace ruxo::server
