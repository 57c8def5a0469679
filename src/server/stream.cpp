#include "server/stream.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base64.h"
#include "json_writer.h"
#include "server/stream_store.h"

namespace ruxo::server {
namespace {

// Memory a stream needs besides its history and its shared encoding: names, viewer list.
constexpr std::uint64_t kStreamBookkeeping = 4 * 1024;
// What its upload holds while live: the read buffer, the chunk held back until complete
// and the piece a body without chunks is read into, 64 KiB each.
constexpr std::uint64_t kUploadBuffers = 3 * 64 * 1024;
// What a live stream holds besides its history's blocks: its shared encoding and its
// upload's buffers; a mirror only its bookkeeping.
constexpr std::uint64_t liveOverhead(const StreamLimits& limits) {
  return limits.mirror ? kStreamBookkeeping : kMaxBatchText + kUploadBuffers + kStreamBookkeeping;
}

EventText share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// Numbers the creates and appends of every stream of the process, in order.
std::uint64_t nextWrite() {
  static std::atomic<std::uint64_t> writesSoFar{0};
  return ++writesSoFar;
}

}  // namespace

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string gapEvent(std::uint64_t from, std::uint64_t to) {
  json::ObjectWriter data;
  data.integer("from", static_cast<std::int64_t>(from))
      .integer("to", static_cast<std::int64_t>(to));
  return "event: gap\nid: " + std::to_string(to) + "\ndata: " + data.text() + "\n\n";
}

std::string endEvent(std::uint64_t head, const StreamEnd& end) {
  json::ObjectWriter data;
  data.integer("at", end.atUnixMs).string("reason", end.reason);
  if (end.exit) {
    data.integer("exit", *end.exit);
  } else {
    data.null("exit");
  }
  return "event: end\nid: " + std::to_string(head) + "\ndata: " + data.text() + "\n\n";
}

std::uint64_t timedEventEnd(std::span<const ByteTime> times, std::uint64_t to) {
  return times.size() > kMaxEventTimes ? std::min(times[kMaxEventTimes].offset, to) : to;
}

std::string dataEvent(std::uint64_t endOffset, std::string_view bytes,
                      std::span<const ByteTime> times) {
  std::string out;
  appendDataEvent(endOffset, bytes, times, out);
  return out;
}

void appendDataEvent(std::uint64_t endOffset, std::string_view bytes,
                     std::span<const ByteTime> times, std::string& out) {
  // One allocation for an event of up to a few megabytes: its text is written in place.
  std::string id = std::to_string(endOffset);
  std::uint64_t start = endOffset - bytes.size();
  // Offsets within the bytes: the first byte takes the newest time at or before it.
  ByteTimes within;
  for (const ByteTime& time : times) {
    std::uint64_t at = time.offset > start ? time.offset - start : 0;
    if (at >= bytes.size() && !within.empty()) break;
    if (!within.empty() && within.back().offset == at) {
      within.back().unixMs = time.unixMs;
    } else {
      within.push_back({within.empty() ? 0 : at, time.unixMs});
    }
  }
  std::string pairs;
  for (const ByteTime& time : within) {
    pairs += pairs.empty() ? "[[" : ",[";
    pairs += std::to_string(time.offset);
    pairs += ',';
    pairs += std::to_string(time.unixMs);
    pairs += ']';
  }
  if (!pairs.empty()) pairs += ']';
  constexpr std::string_view head1 = "id: ", head2 = "\ndata: {\"b\":\"",
                             times1 = "\",\"t\":", tail = "\"}\n\n", timedTail = "}\n\n";
  out.reserve(out.size() + head1.size() + id.size() + head2.size() + base64Size(bytes.size()) +
              times1.size() + pairs.size() + tail.size());
  out += head1;
  out += id;
  out += head2;
  base64EncodeTo(bytes, out);
  if (pairs.empty()) {
    out += tail;
  } else {
    out += times1;
    out += pairs;
    out += timedTail;
  }
}

Stream::Stream(std::string id, std::string key, std::string title, Clock::time_point expiresAt,
               std::int64_t createdUnixMs, StreamLimits limits, MemoryBudget::Reservation memory)
    : id_(std::move(id)),
      key_(std::move(key)),
      keyHash_(hashKey(key_)),
      title_(std::move(title)),
      expiresAt_(expiresAt),
      createdUnixMs_(createdUnixMs),
      limits_(limits),
      history_(limits.history, History::blockSizeFor(limits.history)),
      times_(TimeIndex::limitFor(limits.history)),
      memory_(std::move(memory)),
      lastWritten_(nextWrite()) {}

std::uint64_t Stream::reservationFor(const StreamLimits& limits) {
  return History::maxFootprint(limits.history, History::blockSizeFor(limits.history)) +
         TimeIndex::limitFor(limits.history) + liveOverhead(limits);
}

std::uint64_t Stream::floorHistory(const StreamLimits& limits) {
  return std::min(limits.history, limits.viewerQueue + kMaxEventPayload);
}

std::uint64_t Stream::floorFor(const StreamLimits& limits) {
  return History::maxFootprint(floorHistory(limits), History::blockSizeFor(limits.history)) +
         TimeIndex::limitFor(floorHistory(limits)) + liveOverhead(limits);
}

void Stream::growOnDemand(std::function<void(std::uint64_t)> makeRoom) {
  makeRoom_ = std::move(makeRoom);
  growsOnDemand_ = true;
}

std::uint64_t Stream::memoryWhileAppending(std::uint64_t extra, std::uint64_t limit) const {
  // The floor stays reserved however little is held, so that the stream never has to
  // find it again. The time index may take one more block for the append.
  std::uint64_t times =
      std::min(times_.footprint() + 2 * TimeIndex::kBlockBytes, TimeIndex::limitFor(limit));
  return std::max(history_.footprintWhileAppending(extra, limit) + times + liveOverhead(limits_),
                  floorFor(limits_));
}

void Stream::reserveFor(std::uint64_t extra) {
  std::uint64_t want = memoryWhileAppending(extra, limits_.history);
  if (want > memory_.bytes() && !memory_.resize(want)) {
    if (makeRoom_) makeRoom_(want - memory_.bytes());
    if (!memory_.resize(want)) {
      // No room anywhere: keep as much history as the memory held allows, by blocks.
      std::uint64_t block = history_.blockSize();
      std::uint64_t others = liveOverhead(limits_) + times_.footprint();
      std::uint64_t blocks = (memory_.bytes() - std::min(memory_.bytes(), others)) / block;
      std::uint64_t limit = std::clamp((std::max<std::uint64_t>(blocks, 1) - 1) * block,
                                       floorHistory(limits_), limits_.history);
      setHistoryLimit(limit);
      memory_.resize(memoryWhileAppending(extra, limit));
      return;
    }
  }
  setHistoryLimit(limits_.history);
  // Rounding down what an earlier append needed more of: the budget gets it back.
  memory_.resize(want);
}

std::uint64_t Stream::spareBytes() const {
  if (!growsOnDemand_ || end_) return 0;
  return memory_.bytes() - std::min(memory_.bytes(), floorFor(limits_));
}

std::uint64_t Stream::yieldMemory(std::uint64_t bytes) {
  std::uint64_t spare = spareBytes();
  if (spare == 0 || bytes == 0) return 0;
  std::uint64_t block = history_.blockSize();
  std::uint64_t held = memory_.bytes();
  std::uint64_t target = held - std::min(spare, (bytes + block - 1) / block * block);
  std::uint64_t others = liveOverhead(limits_) + times_.footprint();
  std::uint64_t blocks = (target - std::min(target, others)) / block;
  std::uint64_t limit = std::clamp((std::max<std::uint64_t>(blocks, 1) - 1) * block,
                                   floorHistory(limits_), limits_.history);
  setHistoryLimit(std::min(limit, history_.limit()));
  memory_.resize(memoryWhileAppending(0, history_.limit()));
  // Viewers behind the new start find out when they take, as after any trim.
  return held - std::min(held, memory_.bytes());
}

void Stream::setHistoryLimit(std::uint64_t limit) {
  history_.setLimit(limit);
  times_.setLimit(TimeIndex::limitFor(limit));
  trimTimes();
}

bool Stream::keyMatches(std::string_view key) const { return keyMatchesHash(key, keyHash_); }

bool Stream::beginUpload(std::function<void()> cancel) {
  if (uploading_ || end_) return false;
  uploading_ = true;
  cancelUpload_ = std::move(cancel);
  orphanedSince_.reset();
  return true;
}

void Stream::finishUpload(bool clean, bool keepOpen, Clock::time_point now) {
  if (!uploading_) return;
  uploading_ = false;
  cancelUpload_ = nullptr;
  uploadEndedAt_ = now;
  if (end_) return;
  if (!clean) {
    orphanedSince_ = now;
  } else if (!keepOpen) {
    end(std::nullopt, "eof", unixMsNow());
  }
}

void Stream::append(std::string_view bytes) { append(bytes, {}); }

void Stream::append(std::string_view bytes, std::span<const ByteTime> times,
                    std::optional<Clock::time_point> arrived) {
  if (end_ || bytes.empty()) return;
  if (growsOnDemand_) reserveFor(bytes.size());
  std::uint64_t start = head();
  // The time of the first byte is that of the newest entry at or before it.
  std::int64_t first = times.empty() ? unixMsNow() : times.front().unixMs;
  for (const ByteTime& time : times) {
    if (time.offset <= start) first = time.unixMs;
  }
  times_.add(start, first);
  for (const ByteTime& time : times) {
    if (time.offset > start && time.offset < start + bytes.size()) {
      times_.add(time.offset, time.unixMs);
    }
  }
  history_.append(bytes);
  trimTimes();
  lastWritten_ = nextWrite();
  if (!arrived && !viewers_.empty()) arrived = Clock::now();
  wakeViewers(arrived, start);
  if (listener_) listener_(Change::appended, head() - bytes.size(), bytes);
}

void Stream::wakeViewers(std::optional<Clock::time_point> arrived, std::uint64_t start) {
  std::erase_if(viewers_, [](const std::weak_ptr<Viewer>& v) { return v.expired(); });
  // Copied first: a wake may detach a viewer.
  std::vector<std::shared_ptr<Viewer>> viewers;
  for (const auto& weak : viewers_) viewers.push_back(weak.lock());
  for (const auto& viewer : viewers) {
    if (!viewer || viewer->dropped_) continue;
    std::uint64_t sentUpTo = std::max(viewer->written_, viewer->joinedAt_);
    if (discarded_ || (!end_ && head() - sentUpTo > limits_.viewerQueue)) {
      viewer->dropped_ = true;
    }
    if (arrived && !viewer->waitingSince_ && viewer->cursor_ >= start) {
      viewer->waitingSince_ = arrived;
    }
    if (viewer->wake_) viewer->wake_();
  }
}

bool Stream::end(std::optional<std::int64_t> exit, std::string reason, std::int64_t atUnixMs) {
  if (end_) return false;
  static std::atomic<std::uint64_t> endsSoFar{0};
  end_ = StreamEnd{exit, std::move(reason), atUnixMs, ++endsSoFar};
  endEvent_ = share(endEvent(head(), *end_));
  orphanedSince_.reset();
  // Viewers of an ended stream catch up from all sorts of offsets: no shared encoding.
  encoded_.reset();
  history_.shrink();
  memory_.resize(history_.footprint() + times_.footprint() + kStreamBookkeeping);
  if (auto cancel = std::exchange(cancelUpload_, nullptr)) cancel();
  wakeViewers();
  if (listener_) listener_(Change::ended, head(), {});
  return true;
}

void Stream::discard() {
  if (!end_) end(std::nullopt, "discarded", unixMsNow());
  discarded_ = true;
  history_.clear();
  times_.clear();
  memory_.release();
  wakeViewers();
  if (auto listener = std::move(listener_)) listener(Change::discarded, head(), {});
}

void Stream::takeDown(std::int64_t atUnixMs) {
  if (takenDown_) return;
  if (!end(std::nullopt, "removed", atUnixMs)) {
    end_->reason = "removed";
    endEvent_ = share(endEvent(head(), *end_));
  }
  takenDown_ = true;
  history_.clear();
  times_.clear();
  encoded_.reset();
  memory_.release();
  wakeViewers();
  if (auto listener = std::move(listener_)) listener(Change::removed, head(), {});
}

void Stream::restartAt(std::uint64_t offset) {
  if (end_ || offset <= head()) return;
  history_.restartAt(offset);
  times_.clear();
  encoded_.reset();
  encodedFrom_ = encodedTo_ = offset;
  // Not a viewer falling behind: those behind the new start find out when they take.
  forEachViewer([](Viewer&) {});
}

void Stream::dropViewers() {
  forEachViewer([](Viewer& viewer) { viewer.dropped_ = true; });
}

void Stream::forEachViewer(const std::function<void(Viewer&)>& change) {
  std::erase_if(viewers_, [](const std::weak_ptr<Viewer>& v) { return v.expired(); });
  // Copied first: a wake may detach a viewer.
  std::vector<std::shared_ptr<Viewer>> viewers;
  for (const auto& weak : viewers_) viewers.push_back(weak.lock());
  for (const auto& viewer : viewers) {
    if (!viewer || viewer->dropped_) continue;
    change(*viewer);
    if (viewer->wake_) viewer->wake_();
  }
}

std::string Stream::raw() const {
  std::string out;
  out.reserve(head() - historyStart());
  history_.copy(historyStart(), head(), out);
  return out;
}

std::shared_ptr<Viewer> Stream::attach(std::uint64_t from, std::function<void()> wake) {
  auto viewer = std::make_shared<Viewer>(std::move(wake));
  viewer->cursor_ = std::min(from, head());
  viewer->written_ = viewer->cursor_;
  viewer->joinedAt_ = head();
  viewer->dropped_ = discarded_;
  viewers_.push_back(viewer);
  return viewer;
}

EventText Stream::encode(std::uint64_t from, std::uint64_t to, std::span<const ByteTime> times,
                         bool shared) {
  if (shared && encoded_ && encodedFrom_ == from && encodedTo_ == to) return encoded_;
  std::string bytes;
  bytes.reserve(to - from);
  history_.copy(from, to, bytes);
  EventText event = share(dataEvent(to, bytes, times));
  if (shared) {
    encodedFrom_ = from;
    encodedTo_ = to;
    encoded_ = event;
  }
  return event;
}

ViewerBatch Stream::take(Viewer& viewer, std::uint64_t maxPayload) {
  ViewerBatch batch;
  if (viewer.dropped_ || viewer.endTaken_) return batch;
  auto add = [&batch](EventText event) {
    batch.bytes += event->size();
    batch.events.push_back(std::move(event));
  };
  // What a viewer of a stream taken down had still to read is not for it any more: it
  // hears the end, and nothing of what was removed.
  if (takenDown_) viewer.cursor_ = head();
  if (viewer.cursor_ < historyStart()) {
    add(share(gapEvent(viewer.cursor_, historyStart())));
    viewer.cursor_ = historyStart();
  }
  if (viewer.cursor_ < head()) {
    // A viewer where the last shared event starts or ends keeps up with the others: its
    // event will be theirs too. Any other gets a smaller one of its own.
    bool shared =
        !end_ && (viewer.cursor_ == encodedTo_ || (encoded_ && viewer.cursor_ == encodedFrom_));
    std::uint64_t cap = shared ? maxPayload : std::min(maxPayload, kMaxOwnEventPayload);
    std::uint64_t to = head();
    if (to - viewer.cursor_ > cap) {
      // More is queued than one event carries: end this one after its last line, if
      // it has one, so that a line reaches the viewer whole.
      to = viewer.cursor_ + std::max<std::uint64_t>(cap, 1);
      std::uint64_t lineEnd = history_.findLast('\n', viewer.cursor_, to);
      if (lineEnd < to) to = lineEnd + 1;
    }
    ByteTimes times = times_.between(viewer.cursor_, to);
    to = timedEventEnd(times, to);
    if (times.size() > kMaxEventTimes) times.resize(kMaxEventTimes);
    add(encode(viewer.cursor_, to, times, shared));
    viewer.cursor_ = to;
    batch.arrived = viewer.waitingSince_;
    // What is left arrived then or later: its wait goes on from then.
    if (to == head()) viewer.waitingSince_.reset();
  }
  if (end_ && viewer.cursor_ == head()) {
    add(endEvent_);
    viewer.endTaken_ = true;
    batch.last = true;
  }
  return batch;
}

std::size_t Stream::viewerCount() {
  std::erase_if(viewers_, [](const std::weak_ptr<Viewer>& v) { return v.expired(); });
  return viewers_.size();
}

}  // namespace ruxo::server
