/*
 * Keeps the newest bytes of a stream in blocks addressed by stream offset: an offset divided by
 * the block size gives the block's number, and firstBlock_ turns that into a place in the deque.
 * append() writes at head_, one block a pass, and trim() then moves start_ up and drops the blocks
 * wholly before it. Readers go through slice(), whose shared pointer keeps a block alive after the
 * history lets go of it. footprint_ must follow each change of a block's capacity.
 */
#include "server/history.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ruxo::server {
namespace {

constexpr std::size_t kMinBlock = 4 * 1024;
constexpr std::size_t kMaxBlock = 64 * 1024;

}  // namespace

History::History(std::uint64_t limit, std::size_t blockSize)
    : limit_(limit), blockSize_(std::max<std::size_t>(blockSize, 1)) {}

std::size_t History::blockSizeFor(std::uint64_t limit) {
  // About a sixteenth of the limit: a block's slack then costs at most a few percent.
  std::uint64_t size = std::bit_floor(std::max<std::uint64_t>(limit / 16, 1));
  // A limit of 600000 gives 37500, rounded down to 32768.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size, kMinBlock, kMaxBlock));
}

std::uint64_t History::maxFootprint(std::uint64_t limit, std::size_t blockSize) {
  // Limit 10 in blocks of 4: offsets 3 to 12 touch blocks 0 to 3, so 16 bytes, though 10 bytes
  // fill only three blocks.
  return ((limit + blockSize - 1) / blockSize + 1) * blockSize;
}

void History::append(std::string_view bytes) {
  if (bytes.size() > limit_) {
    // Only the last `limit` bytes would stay: skip the rest without storing it.
    std::uint64_t skipped = bytes.size() - limit_;
    clear();
    head_ += skipped;
    start_ = head_;
    bytes.remove_prefix(skipped);
  }
  while (!bytes.empty()) {
    std::uint64_t number = head_ / blockSize_;
    std::size_t at = static_cast<std::size_t>(head_ % blockSize_);
    // The head may have moved on while no block was held, so the numbering starts again at the
    // head's block; bytes of it before start_ are never read.
    if (blocks_.empty()) firstBlock_ = number;
    if (number >= firstBlock_ + blocks_.size()) {
      blocks_.push_back(Block{std::make_shared_for_overwrite<char[]>(blockSize_), blockSize_});
      footprint_ += blockSize_;
    }
    Block& block = blocks_.back();
    std::size_t n = std::min(bytes.size(), blockSize_ - at);
    if (at + n > block.capacity) {
      // A block given back by shrink() takes bytes again: make it whole.
      auto whole = std::make_shared_for_overwrite<char[]>(blockSize_);
      std::memcpy(whole.get(), block.data.get(), at);
      footprint_ += blockSize_ - block.capacity;
      block = Block{std::move(whole), blockSize_};
    }
    std::memcpy(block.data.get() + at, bytes.data(), n);
    head_ += n;
    bytes.remove_prefix(n);
    // Trimming on each pass, not after the loop, keeps a long append to one block beyond those the
    // held bytes touch.
    trim();
  }
}

void History::setLimit(std::uint64_t limit) {
  limit_ = limit;
  trim();
}

std::uint64_t History::footprintWhileAppending(std::uint64_t extra, std::uint64_t limit) const {
  std::uint64_t head = head_ + extra;
  std::uint64_t start = std::max(start_, head - std::min(head, limit));
  std::uint64_t touched = head == start ? 0 : (head - 1) / blockSize_ - start / blockSize_ + 1;
  // Blocks of 4, start 0, head 6, 4 more bytes, limit 8: offsets 2 to 9 touch three blocks, one
  // more makes 16, and the cap brings it to 12.
  return std::min((touched + 1) * blockSize_, maxFootprint(limit, blockSize_));
}

void History::trim() {
  if (head_ - start_ > limit_) start_ = head_ - limit_;
  while (!blocks_.empty() && (firstBlock_ + 1) * blockSize_ <= start_) {
    footprint_ -= blocks_.front().capacity;
    blocks_.pop_front();
    ++firstBlock_;
  }
}

const History::Block& History::blockAt(std::uint64_t offset) const {
  return blocks_[static_cast<std::size_t>(offset / blockSize_ - firstBlock_)];
}

History::Slice History::slice(std::uint64_t from, std::uint64_t maxBytes) const {
  if (from < start_ || from >= head_ || maxBytes == 0) return {};
  const Block& block = blockAt(from);
  std::size_t at = static_cast<std::size_t>(from % blockSize_);
  std::uint64_t n = std::min<std::uint64_t>({blockSize_ - at, head_ - from, maxBytes});
  return Slice{block.data, std::string_view(block.data.get() + at, static_cast<std::size_t>(n))};
}

void History::copy(std::uint64_t from, std::uint64_t to, std::string& out) const {
  while (from < to) {
    Slice piece = slice(from, to - from);
    // Without this, a range reaching outside the held bytes would loop forever.
    if (piece.bytes.empty()) break;
    out.append(piece.bytes);
    from += piece.bytes.size();
  }
}

std::uint64_t History::findLast(char byte, std::uint64_t from, std::uint64_t to) const {
  from = std::max(from, start_);
  to = std::min(to, head_);
  std::uint64_t end = to;
  while (end > from) {
    // The part of [from, end) in the block of the byte before `end`.
    std::uint64_t blockStart = (end - 1) / blockSize_ * blockSize_;
    std::uint64_t begin = std::max(from, blockStart);
    Slice piece = slice(begin, end - begin);
    const char* found =
        static_cast<const char*>(memrchr(piece.bytes.data(), byte, piece.bytes.size()));
    if (found) return begin + static_cast<std::uint64_t>(found - piece.bytes.data());
    end = begin;
  }
  // This is `to` after clamping, so at most head_.
  return to;
}

void History::shrink() {
  if (blocks_.empty()) return;
  Block& last = blocks_.back();
  std::uint64_t lastStart = (firstBlock_ + blocks_.size() - 1) * blockSize_;
  std::size_t used = static_cast<std::size_t>(head_ - lastStart);
  // With the head on a block boundary the last block is full, and there is nothing to give back.
  if (used >= last.capacity || used == 0) return;
  auto exact = std::make_shared_for_overwrite<char[]>(used);
  std::memcpy(exact.get(), last.data.get(), used);
  footprint_ -= last.capacity - used;
  last = Block{std::move(exact), used};
}

void History::clear() {
  blocks_.clear();
  footprint_ = 0;
  start_ = head_;
}

void History::restartAt(std::uint64_t offset) {
  clear();
  // An offset at or behind the head still drops the bytes, but the head never moves back.
  if (offset > head_) {
    head_ = offset;
    start_ = offset;
  }
}

}  // namespace ruxo::server
