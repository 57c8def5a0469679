#include "pump.h"

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bounded_queue.h"

namespace ruxo {
namespace {

// The bytes of one read, in a buffer of their own that passes from the reader task to
// the pump with the chunk.
struct Chunk {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::span<const char> view() const { return {bytes.get(), size}; }
};
using ChunkQueue = BoundedQueue<Chunk>;

// The reader task: the only user of the source, the read buffer and the echo. A long
// read goes straight into a new buffer, which becomes the chunk: the fresh copy of the
// read without a copy.
void readInto(std::stop_token ctx, ByteSource& r, ByteWriter* tee, SourceError* sourceError,
              std::shared_ptr<ChunkQueue> chunks) {
  std::unique_ptr<char[]> buffer;
  for (;;) {
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kPumpReadSize);
    ByteSource::ReadResult result = r.read(std::span<char>(buffer.get(), kPumpReadSize));
    if (result.n > 0) {
      Chunk chunk;
      if (result.n >= kPumpReadSize / 2) {
        chunk = {std::move(buffer), result.n};
      } else {
        // A short read (a line, say) takes only its own size in the queue; the read
        // buffer stays for the next read.
        chunk = {std::make_unique_for_overwrite<char[]>(result.n), result.n};
        std::memcpy(chunk.bytes.get(), buffer.get(), result.n);
      }
      if (tee) (void)tee->write(chunk.view());
      if (!chunks->push(std::move(chunk), ctx)) break;
    }
    if (result.state == ByteSource::State::failed && sourceError) sourceError->set(result.error);
    if (result.state != ByteSource::State::ok) break;
  }
  chunks->close();
}

}  // namespace

void pumpInto(std::stop_token ctx, ByteSource& r, SyncPipe& pw, ByteWriter* tee,
              SourceError* sourceError) {
  auto chunks = std::make_shared<ChunkQueue>(kPumpQueueSlots);
  // Detached: a read of the source cannot be interrupted, so a cancelled pump does
  // not wait for it. The queue lives as long as either side holds it.
  std::thread(readInto, ctx, std::ref(r), tee, sourceError, chunks).detach();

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
    switch (chunks->pop(chunk, ctx, deadline)) {
      case ChunkQueue::Pop::cancelled:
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
        bool lineEnd = std::memchr(chunk.bytes.get(), '\n', chunk.size) != nullptr;
        // A line leaves at once, together with whatever is already queued behind it
        // (up to the threshold), so that a fast producer of short lines does not pay
        // for one write, and one chunk on the wire, per line.
        Chunk next;
        bool more = lineEnd && pending.size() + chunk.size < kPumpThreshold &&
                    chunks->tryPop(next);
        bool ok = true;
        if (pending.empty() && !more && (lineEnd || chunk.size >= kPumpThreshold)) {
          // Nothing is waiting before it: write it from the buffer it was read into.
          ok = pw.write(chunk.view()).has_value();
        } else {
          pending.insert(pending.end(), chunk.view().begin(), chunk.view().end());
          while (more) {
            pending.insert(pending.end(), next.view().begin(), next.view().end());
            more = pending.size() < kPumpThreshold && chunks->tryPop(next);
          }
          if (pending.size() >= kPumpThreshold || lineEnd) ok = flush();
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
