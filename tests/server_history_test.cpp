#include <gtest/gtest.h>

#include <string>

#include "server/history.h"

namespace ruxo::server {
namespace {

// Bytes that tell their offset apart, so that a slice from the wrong place shows.
std::string pattern(std::size_t size, std::size_t from = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (from + i) % 23);
  return bytes;
}

std::string held(const History& history) {
  std::string out;
  history.copy(history.start(), history.head(), out);
  return out;
}

TEST(ServerHistoryTest, BlockSizeFollowsTheLimit) {
  EXPECT_EQ(History::blockSizeFor(16 << 20), 64u * 1024);
  EXPECT_EQ(History::blockSizeFor(1 << 20), 64u * 1024);
  EXPECT_EQ(History::blockSizeFor(256 * 1024), 16u * 1024);
  EXPECT_EQ(History::blockSizeFor(64 * 1024), 4u * 1024);
  EXPECT_EQ(History::blockSizeFor(100), 4u * 1024);
}

struct TrimCase {
  const char* name;
  std::size_t total;     // bytes appended
  std::size_t chunk;     // in appends of this size
  std::size_t expected;  // bytes held after
};

// The history holds exactly the newest `limit` bytes, whatever the chunking: a chunk is
// never dropped whole, and an exactly full history drops nothing.
TEST(ServerHistoryTest, TrimsToTheLimitByBytes) {
  constexpr std::size_t kLimit = 10000;
  constexpr std::size_t kBlock = 4096;
  const TrimCase cases[] = {
      {"exactly full in one append", kLimit, kLimit, kLimit},
      {"exactly full in 1-byte appends", kLimit, 1, kLimit},
      {"exactly full in uneven appends", kLimit, 3001, kLimit},
      {"one byte over", kLimit + 1, kLimit + 1, kLimit},
      {"one byte over in 1-byte appends", kLimit + 1, 1, kLimit},
      {"one append far larger than the limit", 5 * kLimit + 7, 5 * kLimit + 7, kLimit},
      {"many blocks over in block-sized appends", 10 * kBlock, kBlock, kLimit},
      {"short of full", kLimit - 1, 7, kLimit - 1},
  };
  for (const auto& c : cases) {
    History history(kLimit, kBlock);
    const std::string all = pattern(c.total);
    for (std::size_t at = 0; at < c.total; at += c.chunk) {
      history.append(std::string_view(all).substr(at, c.chunk));
    }
    EXPECT_EQ(history.head(), c.total) << c.name;
    EXPECT_EQ(history.start(), c.total - c.expected) << c.name;
    EXPECT_EQ(held(history), all.substr(c.total - c.expected)) << c.name;
    EXPECT_LE(history.footprint(), History::maxFootprint(kLimit, kBlock)) << c.name;
  }
}

// A slice ends at its block's end; offsets on either side of a block edge give the
// right bytes.
TEST(ServerHistoryTest, SlicesAtBlockEdges) {
  constexpr std::size_t kBlock = 4096;
  History history(1 << 20, kBlock);
  const std::string all = pattern(3 * kBlock + 100);
  history.append(all);
  struct Case {
    std::uint64_t from;
    std::size_t size;
  };
  const Case cases[] = {
      {0, kBlock},       {kBlock - 1, 1},      {kBlock, kBlock}, {kBlock + 1, kBlock - 1},
      {3 * kBlock, 100}, {3 * kBlock + 99, 1},
  };
  for (const auto& c : cases) {
    auto slice = history.slice(c.from, 1 << 20);
    EXPECT_EQ(slice.bytes, all.substr(c.from, c.size)) << c.from;
  }
  EXPECT_TRUE(history.slice(all.size(), 10).bytes.empty()) << "at the head";
  EXPECT_EQ(history.slice(kBlock - 1, 0).bytes.size(), 0u);
  EXPECT_EQ(history.slice(5, 3).bytes, all.substr(5, 3));
}

// A slice keeps its block alive after the history has trimmed it.
TEST(ServerHistoryTest, SliceOutlivesTheTrim) {
  History history(8192, 4096);
  const std::string first = pattern(4096);
  history.append(first);
  auto slice = history.slice(0, 4096);
  history.append(pattern(3 * 4096, 4096));
  EXPECT_GT(history.start(), 4096u);
  EXPECT_EQ(slice.bytes, first);
}

TEST(ServerHistoryTest, FindsTheLastByteAcrossBlocks) {
  History history(1 << 20, 4096);
  std::string all(3 * 4096, 'x');
  all[10] = '\n';
  all[4095] = '\n';
  all[4096 + 7] = '\n';
  history.append(all);
  EXPECT_EQ(history.findLast('\n', 0, all.size()), 4096u + 7);
  EXPECT_EQ(history.findLast('\n', 0, 4096 + 7), 4095u);
  EXPECT_EQ(history.findLast('\n', 0, 4095), 10u);
  EXPECT_EQ(history.findLast('\n', 11, 4095), 4095u) << "none: the end is given back";
  EXPECT_EQ(history.findLast('\n', 4096 + 8, all.size()), all.size());
}

// 1-byte appends cost one byte each: the footprint is the blocks, not the appends.
TEST(ServerHistoryTest, FootprintIsBlocksWhateverTheAppends) {
  constexpr std::size_t kLimit = 64 * 1024;
  History history(kLimit, History::blockSizeFor(kLimit));
  for (int i = 0; i < 200000; ++i) history.append("z");
  EXPECT_EQ(history.head() - history.start(), kLimit);
  EXPECT_LE(history.footprint(), kLimit + 2 * history.blockSize());
}

// What a stream reserves before an append is an upper bound of what the blocks take
// after it, for appends of every size and alignment, under a limit that changes; and it
// is never above the largest footprint.
TEST(ServerHistoryTest, FootprintWhileAppendingBoundsTheAppend) {
  constexpr std::size_t kBlock = 4096;
  History history(40000, kBlock);
  const std::size_t sizes[] = {1, 10, 4095, 4096, 4097, 9000, 39999, 40000, 50000};
  const std::uint64_t limits[] = {40000, 12288, 12289, 40000, 5000};
  std::size_t offset = 0;
  for (std::uint64_t limit : limits) {
    history.setLimit(limit);
    EXPECT_LE(history.head() - history.start(), limit) << "a lower limit trims at once";
    for (int round = 0; round < 3; ++round) {
      for (std::size_t size : sizes) {
        std::uint64_t bound = history.footprintWhileAppending(size, limit);
        EXPECT_LE(bound, History::maxFootprint(limit, kBlock));
        history.append(pattern(size, offset));
        offset += size;
        EXPECT_LE(history.footprint(), bound) << "limit " << limit << ", append " << size;
        EXPECT_LE(history.head() - history.start(), limit);
        // Compared whole: a mismatch would print tens of kilobytes.
        EXPECT_TRUE(held(history) == pattern(history.head() - history.start(), history.start()))
            << "limit " << limit << ", append " << size;
      }
    }
  }
}

// Shrinking gives back the unused end of the last block; the history still reads, and
// takes bytes again.
TEST(ServerHistoryTest, ShrinkKeepsTheBytes) {
  History history(1 << 20, 4096);
  history.append(pattern(4096 + 10));
  EXPECT_EQ(history.footprint(), 2u * 4096);
  history.shrink();
  EXPECT_EQ(history.footprint(), 4096u + 10);
  EXPECT_EQ(held(history), pattern(4096 + 10));
  history.append(pattern(5000, 4096 + 10));
  EXPECT_EQ(held(history), pattern(4096 + 10 + 5000));
  history.clear();
  EXPECT_EQ(history.footprint(), 0u);
  EXPECT_EQ(history.start(), history.head());
}

}  // namespace
}  // namespace ruxo::server
