#include "source_body.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ruxo {
namespace {

// Emptied blocks kept for the next reads, so that a stalled upload's read-ahead does
// not ask the allocator for 32 KiB per read once it drains.
constexpr std::size_t kSpareBlocks = 4;
// A short read is added to the block before it when it fits there, so that many short
// reads held take little memory.
constexpr std::size_t kShortRead = 4096;

int millisUntil(BatchClock::time_point when, BatchClock::time_point now) {
  if (when <= now) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left, 60'000));
}

}  // namespace

SourceBody::SourceBody(int fd, std::string name, ByteWriter* tee, Batching batching,
                       const BatchClock* clock)
    : source_(fd, std::move(name)),
      fd_(fd),
      tee_(tee),
      batching_(batching),
      clock_(clock ? *clock : defaultClock_),
      ended_(fd < 0),
      nextTick_(clock_.now() + flushEvery) {}

UploadBody::Filled SourceBody::fill(std::span<char> into, const Watch& watch) {
  into = into.first(std::min(into.size(), kReadSize));
  if (batching_ == Batching::pieces) return passOn(into, watch);
  fireClock();
  if (releasedBytes_ > 0) return {State::data, takeHeld(into, releasedBytes_)};
  if (ended_) return {State::end, 0};
  if (watch.connection < 0) return {State::pause, 0};
  // What is held waits for its rule (it is less than the threshold): gather the next
  // reads behind it in the upload's own buffer, and hand it over once a rule says so.
  std::size_t n = takeHeld(into, heldBytes_);
  for (;;) {
    std::size_t room = into.size() - n;
    // A busy producer has usually written more by now: read before waiting.
    std::size_t got = readSource(into.subspan(n, room), overflowSpace(), /*now=*/true);
    if (got == 0 && !ended_) {
      Wait wait = waitFor(watch, n > 0);
      if (wait == Wait::news) {
        holdBack(into.first(n));
        return {State::pause, 0};
      }
      if (wait == Wait::due) {
        if (clock_.now() < nextTick_) continue;
        fireClock();
        if (n > 0) return {State::data, n};
        continue;
      }
      got = readSource(into.subspan(n, room), overflowSpace());
    }
    if (got > room) {
      // The read went on past the upload's buffer, which leaves full, at once.
      holdOverflow(got - room, kReadSize - room);
      return {State::data, into.size()};
    }
    std::span<const char> read(into.data() + n, got);
    n += got;
    if (ended_) return n > 0 ? Filled{State::data, n} : Filled{State::end, 0};
    // A full buffer leaves at once: it holds more than the threshold.
    if (n == into.size() || (got > 0 && releases(n - got, read))) return {State::data, n};
  }
}

UploadBody::Filled SourceBody::passOn(std::span<char> into, const Watch& watch) {
  if (heldBytes_ > 0) return {State::data, takeHeld(into, heldBytes_)};
  for (;;) {
    if (ended_) return {State::end, 0};
    if (watch.connection < 0) return {State::pause, 0};
    std::size_t got = readSource(into, overflowSpace(), /*now=*/true);
    if (got == 0 && !ended_) {
      if (waitFor(watch, false) == Wait::news) return {State::pause, 0};
      got = readSource(into, overflowSpace());
    }
    if (got > into.size()) {
      // The read went on past the upload's buffer: the rest is the next piece.
      holdOverflow(got - into.size(), 0);
      got = into.size();
    }
    if (got > 0) {
      if (tee_) (void)tee_->write(into.first(got));
      return {State::data, got};
    }
  }
}

bool SourceBody::ready() {
  fireClock();
  return releasedBytes_ > 0 || (ended_ && heldBytes_ == 0);
}

int SourceBody::aheadFd() const {
  std::size_t limit = batching_ == Batching::lines ? kHeldReads : 1;
  return ended_ || heldReads_ >= limit ? -1 : fd_;
}

void SourceBody::readAhead() {
  if (aheadFd() < 0) return;
  Block block = newBlock();
  std::size_t got = readSource(std::span<char>(block.bytes.get(), kReadSize));
  if (got > 0) {
    std::size_t waiting = heldBytes_ - releasedBytes_;
    std::span<const char> read(block.bytes.get(), got);
    bool released = batching_ == Batching::pieces || releases(waiting, read);
    hold(read, std::move(block));
    if (released) releasedBytes_ = heldBytes_;
  } else {
    spare_.push_back(std::move(block.bytes));
  }
  if (ended_) releasedBytes_ = heldBytes_;
}

std::optional<int> SourceBody::dueIn() {
  if (heldBytes_ == releasedBytes_) return std::nullopt;
  return millisUntil(nextTick_, clock_.now());
}

std::size_t SourceBody::readSource(std::span<char> into, std::span<char> more, bool now) {
  ByteSource::ReadResult r = now ? source_.readNow(into, more) : source_.read(into, more);
  if (r.n > 0 && tee_ && batching_ == Batching::lines) {
    std::size_t first = std::min(r.n, into.size());
    (void)tee_->write(into.first(first));
    if (r.n > first) (void)tee_->write(more.first(r.n - first));
  }
  if (r.state == ByteSource::State::failed) sourceError_ = r.error;
  if (r.state != ByteSource::State::ok) ended_ = true;
  return r.n;
}

std::span<char> SourceBody::overflowSpace() {
  if (!overflow_) overflow_ = newBlock().bytes;
  return {overflow_.get(), kReadSize};
}

void SourceBody::holdOverflow(std::size_t bytes, std::size_t cut) {
  // Everything held before it has left: the overflow is held alone.
  Block block{.bytes = std::move(overflow_)};
  std::span<const char> read(block.bytes.get(), bytes);
  std::size_t first = std::min(cut, bytes);
  // Its first `cut` bytes end the read that the upload's buffer cut short, and follow
  // it at once; what comes after them is a read of its own, under the usual rules.
  bool rest = batching_ == Batching::pieces ||
              (bytes > first && releases(0, read.subspan(first)));
  hold(read, std::move(block));
  releasedBytes_ = rest ? heldBytes_ : first;
}

bool SourceBody::releases(std::size_t waiting, std::span<const char> read) {
  return waiting + read.size() >= kBatchThreshold ||
         std::memchr(read.data(), '\n', read.size()) != nullptr;
}

void SourceBody::fireClock() {
  auto now = clock_.now();
  if (now < nextTick_) return;
  releasedBytes_ = heldBytes_;
  // The clock keeps its beat whether or not anything was waiting for it.
  auto late = (now - nextTick_) / flushEvery;
  nextTick_ += flushEvery * (late + 1);
}

SourceBody::Wait SourceBody::waitFor(const Watch& watch, bool timed) {
  for (;;) {
    pollfd fds[4] = {{fd_, POLLIN, 0},
                     {watch.connection, POLLIN, 0},
                     {watch.stop, POLLIN, 0},
                     {clock_.movedFd(), POLLIN, 0}};
    int timeout = timed ? millisUntil(nextTick_, clock_.now()) : -1;
    if (timed && timeout == 0) return Wait::due;
    int ready = ::poll(fds, 4, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::news;  // cannot wait: let the loop look
    }
    if (fds[1].revents || fds[2].revents) return Wait::news;
    if (fds[0].revents) return Wait::readable;
    if (fds[3].revents) clock_.drainMoved();
    if (ready == 0 || fds[3].revents) return Wait::due;
  }
}

std::size_t SourceBody::takeHeld(std::span<char> into, std::size_t limit) {
  std::size_t n = 0;
  while (n < into.size() && n < limit && !held_.empty()) {
    Block& front = held_.front();
    std::size_t part = std::min({into.size() - n, limit - n, front.end - front.begin});
    std::memcpy(into.data() + n, front.bytes.get() + front.begin, part);
    front.begin += part;
    n += part;
    if (front.begin == front.end) {
      heldReads_ -= front.reads;
      if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(front.bytes));
      held_.pop_front();
    }
  }
  heldBytes_ -= n;
  releasedBytes_ -= std::min(releasedBytes_, n);
  if (batching_ == Batching::pieces && tee_ && n > 0) (void)tee_->write(into.first(n));
  return n;
}

void SourceBody::holdBack(std::span<const char> bytes) {
  if (bytes.empty()) return;
  Block block = newBlock();
  std::memcpy(block.bytes.get(), bytes.data(), bytes.size());
  block.end = bytes.size();
  block.reads = 1;
  heldBytes_ += bytes.size();
  ++heldReads_;
  held_.push_front(std::move(block));
}

void SourceBody::hold(std::span<const char> read, Block&& block) {
  heldBytes_ += read.size();
  ++heldReads_;
  if (read.size() <= kShortRead && !held_.empty() && kReadSize - held_.back().end >= read.size()) {
    Block& last = held_.back();
    std::memcpy(last.bytes.get() + last.end, read.data(), read.size());
    last.end += read.size();
    ++last.reads;
    spare_.push_back(std::move(block.bytes));
    return;
  }
  block.end = read.size();
  block.reads = 1;
  held_.push_back(std::move(block));
}

SourceBody::Block SourceBody::newBlock() {
  Block block;
  if (!spare_.empty()) {
    block.bytes = std::move(spare_.back());
    spare_.pop_back();
  } else {
    block.bytes = std::make_unique_for_overwrite<char[]>(kReadSize);
  }
  return block;
}

}  // namespace ruxo
