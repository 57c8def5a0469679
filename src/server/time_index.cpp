/*
 * Records arrival times as compact deltas and reads them back for a byte range. add appends to the
 * last block, measuring from newest_, which must therefore match the last entry encoded; between
 * finds the starting block by binary search and replays its deltas. Whole blocks leave from the
 * front only, which is possible because each one decodes without its predecessor.
 */
#include "server/time_index.h"

#include <algorithm>

namespace ruxo::server {
namespace {

// The most bytes one entry's two varints take.
constexpr std::uint32_t kMaxEntryBytes = 20;
// Two blocks of slack: the deque's nodes at either end may be part empty.
constexpr std::uint64_t kSlackBlocks = 2;
// 4 * 256 = 1024 bytes: the slack and two real blocks, so making room in add leaves at least one
// block.
constexpr std::uint64_t kMinLimit = (kSlackBlocks + 2) * TimeIndex::kBlockBytes;

// Writes seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes
// 0xAC 0x02.
std::uint32_t putVarint(std::uint64_t value, unsigned char* out) {
  std::uint32_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<unsigned char>(value);
  return n;
}

std::uint64_t getVarint(const unsigned char* in, std::uint32_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    unsigned char byte = in[at++];
    value |= std::uint64_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return value;
  }
}

}  // namespace

TimeIndex::TimeIndex(std::uint64_t limit) : limit_(std::max(limit, kMinLimit)) {}

// Rounds up to whole blocks: 1000000 / 16 = 62500 becomes 62720.
std::uint64_t TimeIndex::limitFor(std::uint64_t historyLimit) {
  std::uint64_t limit = std::max(historyLimit / 16, kMinLimit);
  return (limit + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
}

template <class Entry>
void TimeIndex::forEach(const Block& block, Entry entry) {
  ByteTime at{block.firstOffset, block.firstMs};
  if (!entry(at)) return;
  for (std::uint32_t i = 0; i < block.used;) {
    at.offset += getVarint(block.deltas, i);
    at.unixMs += static_cast<std::int64_t>(getVarint(block.deltas, i));
    if (!entry(at)) return;
  }
}

// After an entry at 1000 ms, a piece at 1009 is skipped and one at 1010 is kept. Both deltas are
// thus positive, as the unsigned varints need.
void TimeIndex::add(std::uint64_t offset, std::int64_t unixMs) {
  if (!blocks_.empty() && (offset <= newest_.offset || unixMs < newest_.unixMs + kTimeGrain)) {
    return;
  }
  if (blocks_.empty() || blocks_.back().used + kMaxEntryBytes > sizeof(Block::deltas)) {
    while (!blocks_.empty() && (blocks_.size() + 1 + kSlackBlocks) * kBlockBytes > limit_) {
      dropOldest();
    }
    Block& block = blocks_.emplace_back();
    block.firstOffset = offset;
    block.firstMs = unixMs;
  } else {
    Block& block = blocks_.back();
    block.used += putVarint(offset - newest_.offset, block.deltas + block.used);
    block.used +=
        putVarint(static_cast<std::uint64_t>(unixMs - newest_.unixMs), block.deltas + block.used);
  }
  newest_ = {offset, unixMs};
}

// The first block goes only if the second starts at or before `start`: with blocks at 0, 500 and
// 900, 600 drops just the first.
void TimeIndex::trimBefore(std::uint64_t start) {
  while (blocks_.size() > 1 && blocks_[1].firstOffset <= start) blocks_.pop_front();
}

void TimeIndex::setLimit(std::uint64_t limit) {
  limit_ = std::max(limit, kMinLimit);
  while (!blocks_.empty() && footprint() > limit_) dropOldest();
}

void TimeIndex::dropOldest() {
  blocks_.pop_front();
  if (blocks_.empty()) newest_ = {};
}

void TimeIndex::clear() {
  blocks_.clear();
  newest_ = {};
}

ByteTimes TimeIndex::between(std::uint64_t from, std::uint64_t to) const {
  ByteTimes times;
  if (blocks_.empty() || from >= to) return times;
  // The block of the newest entry at or before `from`, or the first.
  auto block =
      std::upper_bound(blocks_.begin(), blocks_.end(), from,
                       [](std::uint64_t at, const Block& b) { return at < b.firstOffset; });
  if (block != blocks_.begin()) --block;
  // Bytes before the oldest entry take its time.
  std::int64_t timeOfFrom = block->firstMs;
  // Returning false ends forEach for one block; `more` also ends the loop over blocks.
  bool more = true;
  for (; block != blocks_.end() && more; ++block) {
    forEach(*block, [&](const ByteTime& entry) {
      if (entry.offset <= from) {
        timeOfFrom = entry.unixMs;
        return true;
      }
      if (entry.offset >= to) return more = false;
      if (times.empty()) times.push_back({from, timeOfFrom});
      times.push_back(entry);
      return true;
    });
  }
  if (times.empty()) times.push_back({from, timeOfFrom});
  return times;
}

std::uint64_t TimeIndex::footprint() const {
  return blocks_.empty() ? 0 : (blocks_.size() + kSlackBlocks) * kBlockBytes;
}

}  // namespace ruxo::server
