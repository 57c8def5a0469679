#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "io.h"
#include "upload_body.h"

namespace ruxo {

/// Batching rules of pipe mode's body.
inline constexpr std::size_t kReadSize = 32768;        // one read of the source, at most
inline constexpr std::size_t kBatchThreshold = 16384;  // held bytes that leave by their size
inline constexpr std::size_t kHeldReads = 64;          // reads held while the upload draws none
inline constexpr std::chrono::milliseconds flushEvery{120};

/// The clock of a body's batching: the steady clock, or a clock moved by hand in tests.
class BatchClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~BatchClock() = default;
  virtual time_point now() const { return std::chrono::steady_clock::now(); }
  /// A descriptor that turns readable when a clock moved by hand has moved (-1: none).
  virtual int movedFd() const { return -1; }
  /// Called once `movedFd` has been seen readable.
  virtual void drainMoved() const {}
};

/// An upload body read from a file descriptor: standard input, or a command's output.
///
/// `lines` (pipe mode): every read is echoed to `tee` as soon as it is read, and its
/// bytes leave in batches: at once when a read holds a line end (with everything read
/// before it), when 16 KiB have gathered, and otherwise on a clock that fires every
/// 120 ms. While the upload draws nothing, up to 64 reads are read ahead and held, so
/// that the echo runs on; past that the producer is held back.
///
/// `pieces` (run mode): each read leaves as it is, and is echoed as it leaves. One
/// read at most is held while the upload draws nothing; the producer waits for it.
///
/// A read error ends the source as its end does; `sourceError` tells it afterwards.
/// The descriptor is never closed here.
class SourceBody : public UploadBody {
 public:
  enum class Batching { lines, pieces };
  SourceBody(int fd, std::string name, ByteWriter* tee, Batching batching,
             const BatchClock* clock = nullptr);

  Filled fill(std::span<char> into, const Watch& watch) override;
  bool ready() override;
  int aheadFd() const override;
  void readAhead() override;
  std::optional<int> dueIn() override;

  /// Whether the source has ended and all of it has been given.
  bool drained() const { return ended_ && heldBytes_ == 0; }
  /// Whether the source goes on but nothing of it is held: the next read is still to come.
  bool awaitingRead() const { return !ended_ && heldBytes_ == 0; }
  std::optional<Error> sourceError() const { return sourceError_; }

 private:
  // One or more reads held, in a buffer of `kReadSize`.
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t reads = 0;
  };
  enum class Wait { readable, news, due };

  Filled passOn(std::span<char> into, const Watch& watch);
  // Reads the source once into `into`, echoing in `lines` mode; ends the source on
  // its end or an error. With `now` it does not wait: 0, with the source not ended,
  // when nothing is there yet.
  std::size_t readSource(std::span<char> into, bool now = false) {
    return readSource(into, {}, now);
  }
  // The same, in one system call that goes on into `more` once `into` is full.
  std::size_t readSource(std::span<char> into, std::span<char> more, bool now = false);
  // The block a read may go on into past the upload's buffer.
  std::span<char> overflowSpace();
  // Holds the `bytes` a read put into the overflow block: the first `cut` of them
  // leave next, the rest by the batching rules (`pieces`: as one piece).
  void holdOverflow(std::size_t bytes, std::size_t cut);
  // Whether a read of `read` on top of `waiting` held-back bytes lets all of them leave.
  bool releases(std::size_t waiting, std::span<const char> read);
  // Releases what is held once the clock's firing has come, and moves the clock on.
  void fireClock();
  Wait waitFor(const Watch& watch, bool timed);
  // Copies up to `into.size()` of the first `limit` held bytes, in order, and gives
  // up the blocks emptied; in `pieces` mode each is echoed as it leaves.
  std::size_t takeHeld(std::span<char> into, std::size_t limit);
  // Holds `bytes` (taken from the front of the held ones) again, not released.
  void holdBack(std::span<const char> bytes);
  void hold(std::span<const char> read, Block&& block);
  Block newBlock();

  FdSource source_;
  const int fd_;
  ByteWriter* const tee_;
  const Batching batching_;
  const BatchClock defaultClock_;
  const BatchClock& clock_;
  std::deque<Block> held_;
  std::vector<std::unique_ptr<char[]>> spare_;  // emptied blocks kept for the next reads
  std::unique_ptr<char[]> overflow_;            // where a read goes on past the upload's buffer
  std::size_t heldBytes_ = 0;
  std::size_t heldReads_ = 0;
  std::size_t releasedBytes_ = 0;  // the first of the held bytes, free to leave
  bool ended_ = false;             // the source has ended or failed
  BatchClock::time_point nextTick_;
  std::optional<Error> sourceError_;
};

}  // namespace ruxo
