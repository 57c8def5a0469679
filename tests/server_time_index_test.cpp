#include <gtest/gtest.h>

#include "server/time_index.h"

namespace ruxo::server {
namespace {

constexpr std::int64_t kT0 = 1798851097454;

// Pieces within the grain of the newest entry share its time; later ones start entries.
TEST(ServerTimeIndexTest, CoalescesPiecesWithinTheGrain) {
  TimeIndex index(TimeIndex::limitFor(1 << 20));
  index.add(0, kT0);
  index.add(5, kT0 + 3);    // within 10 ms: shares the first entry
  index.add(9, kT0 + 12);   // a new entry
  index.add(9, kT0 + 40);   // the same offset: nothing
  index.add(20, kT0 + 11);  // earlier than the newest entry allows: nothing
  index.add(30, kT0 + 500);
  EXPECT_EQ(index.between(0, 100), (ByteTimes{{0, kT0}, {9, kT0 + 12}, {30, kT0 + 500}}));
  // A range takes the time of the newest entry at or before its start first.
  EXPECT_EQ(index.between(7, 30), (ByteTimes{{7, kT0}, {9, kT0 + 12}}));
  EXPECT_EQ(index.between(9, 10), (ByteTimes{{9, kT0 + 12}}));
  EXPECT_EQ(index.between(40, 41), (ByteTimes{{40, kT0 + 500}}));
  EXPECT_TRUE(index.between(5, 5).empty());
}

// Entries go by whole blocks once the history starts past them; the newest entry at or
// before the start stays, so that the first byte held keeps its time.
TEST(ServerTimeIndexTest, TrimsWithTheHistory) {
  TimeIndex index(TimeIndex::limitFor(16 << 20));
  for (std::uint64_t i = 0; i < 10000; ++i) index.add(i * 3, kT0 + 10 * std::int64_t(i));
  std::uint64_t full = index.footprint();
  index.trimBefore(15000);
  EXPECT_LE(index.footprint(), full / 2 + 2 * TimeIndex::kBlockBytes);
  EXPECT_EQ(index.between(15001, 15004), (ByteTimes{{15001, kT0 + 50000}, {15003, kT0 + 50010}}));
  index.trimBefore(1 << 30);
  EXPECT_EQ(index.between(29997, 30000), (ByteTimes{{29997, kT0 + 99990}}));
}

// Large steps in offset and time (more bytes of varint) read back exactly.
TEST(ServerTimeIndexTest, KeepsLargeSteps) {
  TimeIndex index(TimeIndex::limitFor(1 << 20));
  ByteTimes added;
  std::uint64_t offset = 0;
  std::int64_t ms = kT0;
  for (int i = 0; i < 200; ++i) {
    added.push_back({offset, ms});
    index.add(offset, ms);
    offset += 1 + (std::uint64_t(i) << (i % 40));
    ms += 10 + (std::int64_t(i) << (i % 30));
  }
  EXPECT_EQ(index.between(0, offset), added);
}

// A flood of one-byte pieces, one every 10 ms, costs about 2 bytes each: the index stays
// within 3 bytes per 10 ms of the time it covers (and a few blocks), and never beyond
// its limit.
TEST(ServerTimeIndexTest, OneBytePiecesStayWithinTheirBound) {
  const std::uint64_t limit = TimeIndex::limitFor(16 << 20);
  TimeIndex index(limit);
  std::uint64_t pieces = 0;
  for (; pieces < 100000; ++pieces) {
    // Many pieces per grain, as an attacker sends them: only one per 10 ms counts.
    for (int i = 0; i < 5; ++i) index.add(pieces * 5 + i, kT0 + 10 * std::int64_t(pieces));
    EXPECT_LE(index.footprint(), 3 * pieces + 4 * TimeIndex::kBlockBytes) << pieces;
    if (::testing::Test::HasFailure()) break;
  }
  // Past its limit it keeps the newest entries.
  for (; pieces < 1000000; ++pieces) index.add(pieces * 5, kT0 + 10 * std::int64_t(pieces));
  EXPECT_LE(index.footprint(), limit);
  EXPECT_EQ(index.between(pieces * 5 - 5, pieces * 5 - 4),
            (ByteTimes{{pieces * 5 - 5, kT0 + 10 * std::int64_t(pieces - 1)}}));
  // A lower limit drops the oldest at once.
  index.setLimit(8 * TimeIndex::kBlockBytes);
  EXPECT_LE(index.footprint(), 8 * TimeIndex::kBlockBytes);
}

}  // namespace
}  // namespace ruxo::server
