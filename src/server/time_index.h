#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace ruxo::server {

/// When the piece of output starting at `offset` arrived, in Unix milliseconds. A list
/// of these times the bytes after each entry's offset up to the next entry's.
struct ByteTime {
  std::uint64_t offset = 0;
  std::int64_t unixMs = 0;
  bool operator==(const ByteTime&) const = default;
};
using ByteTimes = std::vector<ByteTime>;

/// Pieces that arrive within this many milliseconds of the newest entry share its time.
inline constexpr std::int64_t kTimeGrain = 10;

/// When a stream's output arrived: entries of (offset, Unix ms), each byte taking the
/// time of the newest entry at or before its offset. A piece arriving less than
/// kTimeGrain ms after the newest entry (or at an earlier time, or at its offset) adds
/// nothing and shares that entry's time, so the index grows by one entry per 10 ms at
/// most, whatever the sizes and the number of the pieces.
///
/// Entries are kept as the differences from the one before (offset and milliseconds,
/// as LEB128 varints) in blocks of kBlockBytes, each block starting with its first
/// entry in full. Pieces of one byte every 10 ms cost 2 bytes each: about 220 bytes per
/// second of live time with the blocks' headers; no entry takes more than 20 bytes.
/// The index never holds more than its limit: past it, its oldest block goes, and the
/// bytes it timed take the time of the oldest entry left.
///
/// Not thread-safe.
class TimeIndex {
 public:
  /// The memory one block takes.
  static constexpr std::uint64_t kBlockBytes = 256;

  /// An index of at most `limit` bytes (kBlockBytes at least).
  explicit TimeIndex(std::uint64_t limit);

  /// The limit suited to a history of `historyLimit` bytes: a sixteenth of it, and a
  /// few blocks at least, in whole blocks.
  static std::uint64_t limitFor(std::uint64_t historyLimit);

  /// The piece starting at `offset` (beyond every entry's offset) arrived at `unixMs`.
  void add(std::uint64_t offset, std::int64_t unixMs);
  /// Forgets the entries that time no byte from `start` on: all but the newest at or
  /// before it, by whole blocks.
  void trimBefore(std::uint64_t start);
  /// Changes the limit; a lower one drops the oldest blocks beyond it at once.
  void setLimit(std::uint64_t limit);
  void clear();

  /// The times of the bytes [from, to): the time of `from` first (at `from`), then every
  /// entry within. Empty when the index is.
  ByteTimes between(std::uint64_t from, std::uint64_t to) const;

  /// Bytes of memory the blocks take (with the slack of the deque that holds them).
  std::uint64_t footprint() const;
  std::uint64_t limit() const { return limit_; }
  bool empty() const { return blocks_.empty(); }

 private:
  struct Block {
    std::uint64_t firstOffset = 0;
    std::int64_t firstMs = 0;
    std::uint32_t used = 0;  // bytes of `deltas` in use
    unsigned char deltas[kBlockBytes - 20];
  };
  static_assert(sizeof(Block) == kBlockBytes);
  // Calls `entry(ByteTime)` for each entry of the block, oldest first, until it returns
  // false.
  template <class Entry>
  static void forEach(const Block& block, Entry entry);
  void dropOldest();

  std::uint64_t limit_;
  std::deque<Block> blocks_;
  ByteTime newest_;  // the newest entry, when there is one
};

}  // namespace ruxo::server
