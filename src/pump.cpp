#include "pump.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_queue.h"

namespace ruxo {
namespace {

// Read buffers whose bytes have been sent, kept for the next reads. A fast producer's
// stream then cycles through a few buffers instead of asking the allocator for 32 KiB
// per read, and the allocator giving the pages back to the system and faulting them
// in again for each one. It keeps only a few: the queue bounds what is in flight.
class BufferPool {
 public:
  // Gives a pooled buffer back when its chunk is done with it; frees any other.
  struct Return {
    BufferPool* pool = nullptr;
    void operator()(char* bytes) const {
      if (pool) {
        pool->give(bytes);
      } else {
        delete[] bytes;
      }
    }
  };
  using Buffer = std::unique_ptr<char[], Return>;

  // A buffer of `kPumpReadSize` bytes.
  Buffer take() {
    {
      std::lock_guard lock(mutex_);
      if (count_ > 0) return Buffer(free_[--count_].release(), Return{this});
    }
    return Buffer(new char[kPumpReadSize], Return{this});
  }

  // A buffer of exactly `size` bytes, freed when done.
  static Buffer own(std::size_t size) { return Buffer(new char[size], Return{}); }

 private:
  static constexpr std::size_t kKept = 8;

  void give(char* bytes) {
    std::unique_ptr<char[]> buffer(bytes);
    std::lock_guard lock(mutex_);
    if (count_ < kKept) free_[count_++] = std::move(buffer);
  }

  std::mutex mutex_;
  std::array<std::unique_ptr<char[]>, kKept> free_;  // the first count_, guarded by mutex_
  std::size_t count_ = 0;
};

// The bytes of one read, in a buffer of their own that passes from the reader task to
// the pump with the chunk. `taken` counts the bytes the upload has already fetched.
struct Chunk {
  BufferPool::Buffer bytes;
  std::size_t size = 0;
  std::size_t taken = 0;
  // Whether it holds a line end; looked for only in a chunk below the threshold, as
  // a larger one leaves at once in any case (and all that follows from a line end
  // follows from its size).
  bool lineEnd = false;
  // A firing of a manual clock, in its place among the reads.
  bool tick = false;
  // Whether it must leave at once: it holds a line end or reaches the threshold.
  bool urgent() const { return !tick && (lineEnd || size >= kPumpThreshold); }
  std::span<const char> view() const { return {bytes.get() + taken, size - taken}; }
};
using ChunkQueue = BoundedQueue<Chunk>;

// What the pump and its reader task share; the reader task holds it for as long as it
// runs, which may be past the pump's return.
struct PumpState {
  explicit PumpState(SyncPipe& pipe) : pipe_(&pipe) {}
  BufferPool buffers;  // outlives the chunks in the queue
  ChunkQueue chunks{kPumpQueueSlots};
  std::atomic<bool> pendingEmpty{true};  // the pump's batch, as of its latest wait

  // The pipe, for the reader task, until the pump returns.
  bool readerPolls() {
    std::lock_guard lock(mutex_);
    return pipe_ && pipe_->readerPolls();
  }
  void poke() {
    std::lock_guard lock(mutex_);
    if (pipe_) pipe_->poke();
  }
  void forgetPipe() {
    std::lock_guard lock(mutex_);
    pipe_ = nullptr;
  }

 private:
  std::mutex mutex_;
  SyncPipe* pipe_;  // guarded by mutex_
};

// The pipe's supplier: a polling upload fetches a chunk that must leave at once
// straight from the queue while the pump waits idle with nothing pending. That is
// the write the pump would make, without waking the pump and meeting it in the pipe
// for every chunk: with a fast producer the reader task fills the queue and the
// upload empties it, and neither waits for the other.
std::size_t fetchChunk(void* context, std::span<char> buffer) {
  auto& state = *static_cast<PumpState*>(context);
  std::size_t n = 0;
  state.chunks.takeFrontWhileIdle([&](Chunk& front) {
    auto rest = front.view();
    if (n == 0) {
      // Only with nothing pending before it (read under the queue's lock, which the
      // pump took to wait after setting it), and only an urgent chunk, which may be
      // taken in part.
      if (!state.pendingEmpty.load() || !front.urgent()) return ChunkQueue::Took::none;
      std::size_t part = std::min(buffer.size(), rest.size());
      std::memcpy(buffer.data(), rest.data(), part);
      n = part;
      front.taken += part;
      return front.taken == front.size ? ChunkQueue::Took::whole : ChunkQueue::Took::part;
    }
    // Whatever is queued behind it goes along, whole, up to the threshold, as the
    // pump would send it; a firing of the clock is the pump's.
    if (front.tick || n >= kPumpThreshold || rest.size() > buffer.size() - n) return ChunkQueue::Took::none;
    std::memcpy(buffer.data() + n, rest.data(), rest.size());
    n += rest.size();
    return ChunkQueue::Took::whole;
  }, [](const Chunk& front) {
    // What the upload does not fetch is the pump's to batch.
    return !front.urgent();
  });
  return n;
}

// The reader task: the only user of the source, the read buffer and the echo. A long
// read goes straight into a buffer from the pool, which becomes the chunk: the fresh
// copy of the read without a copy.
void readInto(std::stop_token ctx, ByteSource& r, ByteWriter* tee, SourceError* sourceError,
              std::shared_ptr<PumpState> state) {
  BufferPool::Buffer buffer;
  for (;;) {
    if (!buffer) buffer = state->buffers.take();
    ByteSource::ReadResult result = r.read(std::span<char>(buffer.get(), kPumpReadSize));
    // What the producer has written meanwhile goes along with this read, read at
    // once: one hand-over (and one wake-up of the upload) for all of it, as a
    // single-threaded reader would find it gathered on its next read. Once only, so
    // that a reader as fast as its producer does not chase it line by line.
    if (result.state == ByteSource::State::ok && result.n > 0 && result.n < kPumpReadSize) {
      auto next = r.readNow(std::span<char>(buffer.get() + result.n, kPumpReadSize - result.n));
      result.n += next.n;
      result.state = next.state;
      result.error = next.error;
    }
    if (result.n > 0) {
      Chunk chunk;
      if (result.n >= kPumpReadSize / 2) {
        chunk.bytes = std::move(buffer);
      } else {
        // A short read (a line, say) takes only its own size in the queue; the read
        // buffer stays for the next read.
        chunk.bytes = BufferPool::own(result.n);
        std::memcpy(chunk.bytes.get(), buffer.get(), result.n);
      }
      chunk.size = result.n;
      chunk.lineEnd = chunk.size < kPumpThreshold &&
                      std::memchr(chunk.bytes.get(), '\n', chunk.size) != nullptr;
      if (tee) (void)tee->write(chunk.view());
      // A polling upload fetches an urgent chunk by itself while the pump is idle:
      // wake the upload, not the pump.
      bool fetched = chunk.urgent() && state->readerPolls();
      if (!state->chunks.push(std::move(chunk), ctx,
                              [&] { return fetched && state->pendingEmpty.load(); })) {
        break;
      }
      if (fetched) state->poke();
    }
    if (result.state == ByteSource::State::failed && sourceError) sourceError->set(result.error);
    if (result.state != ByteSource::State::ok) break;
  }
  state->chunks.close();
}

}  // namespace

void pumpInto(std::stop_token ctx, ByteSource& r, SyncPipe& pw, ByteWriter* tee,
              SourceError* sourceError, FlushClock* clock) {
  auto state = std::make_shared<PumpState>(pw);
  ChunkQueue& chunks = state->chunks;
  pw.setSupplier(fetchChunk, state.get());
  const bool manualClock = clock && clock->manual();
  if (manualClock) {
    clock->attach([state] {
      Chunk tick;
      tick.tick = true;
      (void)state->chunks.push(std::move(tick));
    });
  }
  // However the pump returns, the pipe and the clock are left alone from then on.
  struct Leave {
    SyncPipe& pw;
    PumpState& state;
    FlushClock* clock;
    ~Leave() {
      pw.setSupplier(nullptr, nullptr);
      state.forgetPipe();
      if (clock) clock->attach({});
    }
  } leave{pw, *state, manualClock ? clock : nullptr};
  // Detached: a read of the source cannot be interrupted, so a cancelled pump does
  // not wait for it.
  std::thread(readInto, ctx, std::ref(r), tee, sourceError, state).detach();

  std::vector<char> pending;
  pending.reserve(kPumpThreshold + kPumpReadSize);
  auto flush = [&]() -> bool {
    if (pending.empty()) return true;
    bool ok = pw.write(pending).has_value();
    pending.clear();
    return ok;
  };
  auto armed = [&]() -> std::optional<ChunkQueue::Clock::time_point> {
    if (manualClock) return std::nullopt;
    return ChunkQueue::Clock::now() + flushEvery;
  };
  auto deadline = armed();
  bool fired = false;  // the clock fired, seen while merging queued lines
  for (;;) {
    Chunk chunk;
    bool idle = pending.empty();
    state->pendingEmpty.store(idle);
    // With nothing pending, an urgent chunk is left for a polling upload to fetch.
    // Should the upload stop polling (it has ended), the pump takes it again, at the
    // latest on the next tick of the clock. The upload may have looked for it before
    // the pump was waiting, and found nothing it could take: it is woken again.
    auto leave = [&](const Chunk& front) { return idle && front.urgent() && pw.readerPolls(); };
    auto popped = chunks.pop(chunk, ctx, deadline, leave, [&] { pw.poke(); });
    if (popped == ChunkQueue::Pop::item && chunk.tick) popped = ChunkQueue::Pop::timeout;
    switch (popped) {
      case ChunkQueue::Pop::cancelled:
        pw.closeWrite(Error("context canceled"));
        return;
      case ChunkQueue::Pop::timeout:
        if (!flush()) {
          pw.closeWrite(closedPipeError());
          return;
        }
        deadline = armed();
        break;
      case ChunkQueue::Pop::item: {
        // A line leaves at once, together with whatever is already queued behind it
        // (up to the threshold), so that a fast producer of short lines does not pay
        // for one write, and one chunk on the wire, per line.
        Chunk next;
        bool more = chunk.lineEnd && pending.size() + chunk.size < kPumpThreshold &&
                    chunks.tryPop(next);
        if (more && next.tick) {
          fired = true;
          more = false;
        }
        bool ok = true;
        if (pending.empty() && !more && chunk.urgent()) {
          // Nothing is waiting before it: write it from the buffer it was read into.
          ok = pw.write(chunk.view()).has_value();
        } else {
          pending.insert(pending.end(), chunk.view().begin(), chunk.view().end());
          while (more) {
            if (next.tick) {
              fired = true;
              break;
            }
            pending.insert(pending.end(), next.view().begin(), next.view().end());
            more = pending.size() < kPumpThreshold && chunks.tryPop(next);
          }
          if (pending.size() >= kPumpThreshold || chunk.lineEnd) ok = flush();
        }
        // A firing of the clock taken while merging comes after the write.
        if (ok && std::exchange(fired, false)) {
          ok = flush();
          deadline = armed();
        }
        if (!ok) {
          pw.closeWrite(closedPipeError());
          return;
        }
        break;
      }
      case ChunkQueue::Pop::closed:
        if (!pending.empty()) (void)pw.write(pending);
        pw.closeWrite();
        return;
    }
  }
}

}  // namespace ruxo
