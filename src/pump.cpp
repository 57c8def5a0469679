#include "pump.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "bounded_queue.h"

namespace ruxo {
namespace {

using Chunk = std::vector<char>;
using ChunkQueue = BoundedQueue<Chunk>;

// The reader task: the only user of the source, the read buffer and the echo.
void readInto(std::stop_token ctx, ByteSource& r, ByteWriter* tee, SourceError* sourceError,
              std::shared_ptr<ChunkQueue> chunks) {
  std::vector<char> buffer(kPumpReadSize);
  for (;;) {
    ByteSource::ReadResult result = r.read(buffer);
    if (result.n > 0) {
      std::span<const char> bytes(buffer.data(), result.n);
      if (tee) (void)tee->write(bytes);
      if (!chunks->push(Chunk(bytes.begin(), bytes.end()), ctx)) break;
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
        bool lineEnd = std::find(chunk.begin(), chunk.end(), '\n') != chunk.end();
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        if ((pending.size() >= kPumpThreshold || lineEnd) && !flush()) {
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
