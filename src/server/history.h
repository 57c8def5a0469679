#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace ruxo::server {

/// A stream's output, kept as bytes in fixed-size blocks: a segmented ring that grows at
/// the head and is trimmed at the start, so that it holds at most `limit` bytes whatever
/// the sizes of the appends. Offsets count the stream's bytes from its start; block k
/// holds the offsets [k * blockSize, (k + 1) * blockSize). Blocks are allocated as the
/// head reaches them and freed once every byte in them is trimmed.
///
/// Not thread-safe.
class History {
 public:
  /// The bytes of one block from an offset on, and the block itself: the bytes stay
  /// valid for as long as `block` is held, even once trimmed from the history.
  struct Slice {
    std::shared_ptr<const char[]> block;
    std::string_view bytes;
  };

  /// A history of at most `limit` bytes in blocks of `blockSize` bytes.
  History(std::uint64_t limit, std::size_t blockSize);

  /// The block size suited to `limit`: 64 KiB, smaller for small limits so that the
  /// blocks' slack stays a small part of the history.
  static std::size_t blockSizeFor(std::uint64_t limit);
  /// The most memory a history of `limit` bytes in blocks of `blockSize` may take:
  /// the held bytes may touch one block more than they fill.
  static std::uint64_t maxFootprint(std::uint64_t limit, std::size_t blockSize);

  /// Adds `bytes` at the head, then drops the oldest bytes beyond the limit.
  void append(std::string_view bytes);
  /// Changes the limit; a lower one drops the oldest bytes beyond it at once.
  void setLimit(std::uint64_t limit);
  /// The most memory the blocks take while `extra` more bytes are appended under
  /// `limit`: those that the held bytes then touch, and the one a block's turn adds
  /// before the oldest goes; never more than maxFootprint(limit).
  std::uint64_t footprintWhileAppending(std::uint64_t extra, std::uint64_t limit) const;

  /// Offset of the oldest byte held.
  std::uint64_t start() const { return start_; }
  /// Offset after the newest byte.
  std::uint64_t head() const { return head_; }
  std::uint64_t limit() const { return limit_; }
  std::size_t blockSize() const { return blockSize_; }

  /// The held bytes from `from` to the end of its block or the head, at most `maxBytes`.
  /// Empty when `from` is not held or at the head.
  Slice slice(std::uint64_t from, std::uint64_t maxBytes) const;
  /// Appends the held bytes [from, to) to `out`; both must lie within [start, head].
  void copy(std::uint64_t from, std::uint64_t to, std::string& out) const;
  /// Offset of the last `byte` in [from, to), or `to` when there is none.
  std::uint64_t findLast(char byte, std::uint64_t from, std::uint64_t to) const;

  /// Bytes of memory the blocks take.
  std::uint64_t footprint() const { return footprint_; }
  /// Gives back the unused end of the last block, for a history that will not grow
  /// again. A later append still works (it allocates afresh).
  void shrink();
  /// Drops every byte; the head stays where it is.
  void clear();
  /// Drops every byte and moves the head on to `offset` (if beyond it): the history
  /// then holds what is appended from there.
  void restartAt(std::uint64_t offset);

 private:
  struct Block {
    std::shared_ptr<char[]> data;
    std::size_t capacity;
  };
  void trim();
  const Block& blockAt(std::uint64_t offset) const;

  std::uint64_t limit_;
  std::size_t blockSize_;
  std::deque<Block> blocks_;
  std::uint64_t firstBlock_ = 0;  // the number of blocks_.front()
  std::uint64_t start_ = 0;
  std::uint64_t head_ = 0;
  std::uint64_t footprint_ = 0;
};

}  // namespace ruxo::server
