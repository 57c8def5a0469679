#include "pump.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bounded_queue.h"

namespace ruxo {
namespace {

// How long the reader task offers a chunk straight to the upload before it queues it.
constexpr std::chrono::milliseconds kHandOverWait{1};

// The bytes of one read, in a buffer of their own that passes from the reader task to
// the pump with the chunk.
struct Chunk {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  bool lineEnd = false;
  std::span<const char> view() const { return {bytes.get(), size}; }
};
using ChunkQueue = BoundedQueue<Chunk>;

// What the pump and its reader task share. The reader task holds it for as long as it
// runs, which may be past the pump's return; it touches the pipe only during a
// bypass of the queue, which the pump waits for before it returns.
struct PumpState {
  explicit PumpState(SyncPipe& pipe) : pipe(pipe) {}
  SyncPipe& pipe;
  ChunkQueue chunks{kPumpQueueSlots};
  std::atomic<bool> pendingEmpty{true};  // the pump's batch, as of its latest wait
  std::atomic<bool> handOverFailed{false};
};

enum class HandOver { taken, declined, failed };

// A chunk that must leave at once, read while the pump waits with nothing pending and
// nothing queued, goes from the reader task straight into the pipe: that is what the
// pump would do with it, without waking the pump first. Should the upload not take
// it within a moment, it is queued as usual, so a slow upload still leaves the
// reader free to go on reading and echoing.
HandOver handOver(PumpState& state, const Chunk& chunk) {
  if (!state.chunks.beginBypass()) return HandOver::declined;
  if (!state.pendingEmpty.load()) {
    state.chunks.endBypass();
    return HandOver::declined;
  }
  auto offered = state.pipe.offer(chunk.view(), kHandOverWait);
  state.chunks.endBypass();
  if (!offered) {
    state.handOverFailed.store(true);
    return HandOver::failed;
  }
  return *offered ? HandOver::taken : HandOver::declined;
}

// The reader task: the only user of the source, the read buffer and the echo. A long
// read goes straight into a new buffer, which becomes the chunk: the fresh copy of the
// read without a copy.
void readInto(std::stop_token ctx, ByteSource& r, ByteWriter* tee, SourceError* sourceError,
              std::shared_ptr<PumpState> state) {
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kPumpReadSize);
    ByteSource::ReadResult result = r.read(std::span<char>(buffer.get(), kPumpReadSize));
    if (result.n > 0) {
      Chunk chunk;
      if (result.n >= kPumpReadSize / 2) {
        chunk.bytes = std::move(buffer);
      } else {
        // A short read (a line, say) takes only its own size in the queue; the read
        // buffer stays for the next read.
        chunk.bytes = std::make_unique_for_overwrite<char[]>(result.n);
        std::memcpy(chunk.bytes.get(), buffer.get(), result.n);
      }
      chunk.size = result.n;
      chunk.lineEnd = std::memchr(chunk.bytes.get(), '\n', chunk.size) != nullptr;
      if (tee) (void)tee->write(chunk.view());
      HandOver handed = HandOver::declined;
      if (chunk.lineEnd || chunk.size >= kPumpThreshold) handed = handOver(*state, chunk);
      if (handed == HandOver::failed) break;
      if (handed == HandOver::declined && !state->chunks.push(std::move(chunk), ctx)) break;
    }
    if (result.state == ByteSource::State::failed && sourceError) sourceError->set(result.error);
    if (result.state != ByteSource::State::ok) break;
  }
  state->chunks.close();
}

}  // namespace

void pumpInto(std::stop_token ctx, ByteSource& r, SyncPipe& pw, ByteWriter* tee,
              SourceError* sourceError) {
  auto state = std::make_shared<PumpState>(pw);
  ChunkQueue& chunks = state->chunks;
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
  auto deadline = ChunkQueue::Clock::now() + flushEvery;
  for (;;) {
    Chunk chunk;
    state->pendingEmpty.store(pending.empty());
    switch (chunks.pop(chunk, ctx, deadline)) {
      case ChunkQueue::Pop::cancelled:
        chunks.waitBypass();
        pw.closeWrite(Error("context canceled"));
        return;
      case ChunkQueue::Pop::timeout:
        if (!flush()) {
          pw.closeWrite(closedPipeError());
          return;
        }
        deadline = ChunkQueue::Clock::now() + flushEvery;
        break;
      case ChunkQueue::Pop::item: {
        // A line leaves at once, together with whatever is already queued behind it
        // (up to the threshold), so that a fast producer of short lines does not pay
        // for one write, and one chunk on the wire, per line.
        Chunk next;
        bool more = chunk.lineEnd && pending.size() + chunk.size < kPumpThreshold &&
                    chunks.tryPop(next);
        bool ok = true;
        if (pending.empty() && !more && (chunk.lineEnd || chunk.size >= kPumpThreshold)) {
          // Nothing is waiting before it: write it from the buffer it was read into.
          ok = pw.write(chunk.view()).has_value();
        } else {
          pending.insert(pending.end(), chunk.view().begin(), chunk.view().end());
          while (more) {
            pending.insert(pending.end(), next.view().begin(), next.view().end());
            more = pending.size() < kPumpThreshold && chunks.tryPop(next);
          }
          if (pending.size() >= kPumpThreshold || chunk.lineEnd) ok = flush();
        }
        if (!ok) {
          pw.closeWrite(closedPipeError());
          return;
        }
        break;
      }
      case ChunkQueue::Pop::closed:
        // The reader task also stops when the upload has refused a chunk it handed
        // over: the pipe is closed on the reading side by then.
        if (state->handOverFailed.load()) {
          pw.closeWrite(closedPipeError());
          return;
        }
        if (!pending.empty()) (void)pw.write(pending);
        pw.closeWrite();
        return;
    }
  }
}

}  // namespace ruxo
