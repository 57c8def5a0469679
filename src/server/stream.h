#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/history.h"
#include "server/memory_budget.h"
#include "server/time_index.h"

namespace ruxo::server {

using Clock = std::chrono::steady_clock;

/// The text of one server-sent event, built when a viewer takes it and shared by the
/// viewers that take the same bytes.
using EventText = std::shared_ptr<const std::string>;

/// The most output bytes one data event carries: what is queued for the viewers that
/// keep up comes in events of up to this size, encoded once for all of them.
inline constexpr std::uint64_t kMaxEventPayload = 64 * 1024;
/// The most output bytes of an event encoded for one viewer alone (one that replays or
/// resumes from an offset of its own): what a stalled viewer holds stays small.
inline constexpr std::uint64_t kMaxOwnEventPayload = 8 * 1024;
/// The most arrival times one data event carries: an event of pieces that came at many
/// times ends before the one past this, so that its text stays small.
inline constexpr std::size_t kMaxEventTimes = 256;
/// The most text one take() gives: a gap event, a full data event with its times and the
/// end event.
inline constexpr std::uint64_t kMaxBatchText =
    (kMaxEventPayload + 2) / 3 * 4 + kMaxEventTimes * 24 + 512;

/// Limits that every stream enforces.
struct StreamLimits {
  std::uint64_t history = 16 << 20;     // bytes of output kept for late joiners
  std::uint64_t viewerQueue = 1 << 20;  // bytes a viewer may fall behind before it is dropped
  // A copy of a stream kept elsewhere: it has no upload, and the events it encodes are
  // counted by the viewers that take them, not by it.
  bool mirror = false;
};

/// How a stream ended: the command's exit code when known, and why ("eof",
/// "interrupted", "expired", "shutdown").
struct StreamEnd {
  std::optional<std::int64_t> exit;
  std::string reason;
  std::int64_t atUnixMs = 0;
  /// Orders the ends of one process: a later end has a larger number, even within one
  /// millisecond of the clock.
  std::uint64_t sequence = 0;
};

/// One watcher of a stream. The stream hands it events by offset; the viewer's session
/// sends them and reports back. `wake` is called (on the stream's thread) whenever new
/// events can be taken, the stream ended, or the viewer was dropped.
class Viewer {
 public:
  explicit Viewer(std::function<void()> wake) : wake_(std::move(wake)) {}

  /// True once the viewer fell more than the queue limit behind; its session must close
  /// the connection, and the viewer may come back with Last-Event-ID.
  bool dropped() const { return dropped_; }
  /// The offset up to which events were handed out.
  std::uint64_t cursor() const { return cursor_; }

 private:
  friend class Stream;
  std::function<void()> wake_;
  std::uint64_t cursor_ = 0;    // offset up to which events were handed out
  std::uint64_t written_ = 0;   // offset up to which the session reported its writes done
  std::uint64_t joinedAt_ = 0;  // the stream's head when the viewer came; replay is not queued
  // When the oldest output not yet taken arrived, if the viewer had taken everything
  // before it: how long its delivery took is measured from then.
  std::optional<Clock::time_point> waitingSince_;
  bool dropped_ = false;
  bool endTaken_ = false;
};

/// Events ready for one viewer.
struct ViewerBatch {
  std::vector<EventText> events;
  std::uint64_t bytes = 0;  // text bytes in `events`
  bool last = false;        // the end event is among them: close after sending
  // When the oldest output among them arrived, for a viewer that was caught up then
  // (unset for one replaying or catching up).
  std::optional<Clock::time_point> arrived;
};

/// A live or ended stream: its output history, its upload claim and its viewers.
/// Not thread-safe: everything happens on the thread that owns it, the store's thread for
/// the memory store's streams and a serving thread for its mirrors.
///
/// Offsets count the stream's bytes from its start. The history keeps the newest
/// `history` bytes exactly, in blocks (see History), whatever the sizes of the appends.
/// Beside the history, a TimeIndex keeps when its pieces arrived, trimmed with it; data
/// events carry the times of their bytes. A viewer pulls events after its offset: what is queued
/// for it is coalesced into data events of at most kMaxEventPayload bytes, encoded as they are
/// taken. A viewer is dropped once the bytes that arrived since it joined and that it has not yet
/// written exceed `viewerQueue`.
class Stream {
 public:
  /// `memory` is what the stream holds against the server's budget: at least the
  /// history's largest footprint while live (floorFor() for a stream that grows on
  /// demand); the stream gives back what it no longer needs when it ends.
  Stream(std::string id, std::string key, std::string title, Clock::time_point expiresAt,
         std::int64_t createdUnixMs, StreamLimits limits, MemoryBudget::Reservation memory = {});

  /// The memory a live stream with `limits` reserves: its history's largest footprint,
  /// its time index's limit, the one event encoding it keeps for its viewers, its upload's buffers
  /// and its bookkeeping.
  static std::uint64_t reservationFor(const StreamLimits& limits);
  /// The history a stream growing on demand always keeps: what a viewer within its
  /// queue limit may still have to take, and one event more.
  static std::uint64_t floorHistory(const StreamLimits& limits);
  /// What such a stream reserves at least: reservationFor() with floorHistory() (and
  /// the time index's limit for that history).
  static std::uint64_t floorFor(const StreamLimits& limits);

  /// Makes the stream hold floorFor() at least and grow its reservation as its output
  /// grows, up to reservationFor(). When the budget has no room for an append, it calls
  /// `makeRoom(bytes)` (which may free memory elsewhere, never this stream's) and, if
  /// there is still none, keeps less history, dropping its own oldest bytes, but never
  /// less than floorHistory(). Its memory must then be floorFor() at least.
  void growOnDemand(std::function<void(std::uint64_t)> makeRoom);
  /// For a stream growing on demand: gives back up to `bytes` of what it holds above
  /// its floor, by dropping its oldest bytes. Returns what it gave back.
  std::uint64_t yieldMemory(std::uint64_t bytes);
  /// Memory held above floorFor() by a live stream growing on demand; 0 otherwise.
  std::uint64_t spareBytes() const;

  const std::string& id() const { return id_; }
  const std::string& title() const { return title_; }
  /// The write key, for the creator's answer only: never logged or shown.
  const std::string& key() const { return key_; }
  std::int64_t createdUnixMs() const { return createdUnixMs_; }
  const StreamLimits& limits() const { return limits_; }
  Clock::time_point expiresAt() const { return expiresAt_; }

  /// Compares `key` with the stream's key in time that does not depend on where they differ.
  bool keyMatches(std::string_view key) const;
  /// The hash of the key (`hashKey`).
  const std::string& keyHash() const { return keyHash_; }
  /// Takes the key whose hash this is instead of the one given when made.
  void useKeyHash(std::string keyHash) {
    key_.clear();
    keyHash_ = std::move(keyHash);
  }

  /// What a listener hears: output appended at `start`, the end, the history discarded,
  /// the stream taken down (takeDown(): after its end, if it was live).
  enum class Change { appended, ended, discarded, removed };
  using Listener = std::function<void(Change change, std::uint64_t start, std::string_view bytes)>;
  /// Tells `listener`, on the stream's thread, of each change from now on (one listener
  /// at most; an empty one stops it).
  void listen(Listener listener) { listener_ = std::move(listener); }

  /// Claims the upload. Fails when an upload is in flight or the stream has ended.
  /// `cancel` is called if the stream ends while the upload is still going.
  bool beginUpload(std::function<void()> cancel);
  bool uploading() const { return uploading_; }
  /// Releases the claim. A body that ended cleanly ends the stream ("eof", no exit code)
  /// unless `keepOpen`. A body that broke off leaves the stream orphaned at `now`: the
  /// uploader may still end it or upload again, else the hub ends it as interrupted.
  void finishUpload(bool clean, bool keepOpen, Clock::time_point now);
  /// When the last upload broke off without an end, or nothing.
  std::optional<Clock::time_point> orphanedSince() const { return orphanedSince_; }
  /// When the last upload finished, or nothing if none has.
  std::optional<Clock::time_point> uploadEndedAt() const { return uploadEndedAt_; }

  /// Adds output (ignored once ended), arrived now, wakes the viewers and drops those too
  /// far behind.
  void append(std::string_view bytes);
  /// The same for output that arrived at `times` (as in HistoryRange::times, covering
  /// at least the bytes' start; now when empty), and in this process at `arrived` (now
  /// when unset): for a copy of a stream kept elsewhere.
  void append(std::string_view bytes, std::span<const ByteTime> times,
              std::optional<Clock::time_point> arrived = std::nullopt);
  /// Ends the stream: viewers get the end event. The history stops growing and gives
  /// back its spare memory. False if it had already ended.
  bool end(std::optional<std::int64_t> exit, std::string reason, std::int64_t atUnixMs);
  const std::optional<StreamEnd>& ended() const { return end_; }
  /// Forgets the history of an ended stream that the server removes to make room, and
  /// drops its viewers at once, so that its memory is free now.
  void discard();
  bool discarded() const { return discarded_; }
  /// Takes the stream down: it ends as "removed" (an ended one's end says "removed"
  /// from now on), forgets its history and times and gives its memory back at once. Its
  /// viewers are not dropped: each takes the end event next, whatever it had still to
  /// read. Its listener hears the end (if it was live), then `removed`, and no more.
  void takeDown(std::int64_t atUnixMs);
  bool takenDown() const { return takenDown_; }
  /// Drops every byte held and goes on from `offset` (when beyond the head): for a copy
  /// of a stream kept elsewhere that missed the output in between. Viewers behind it
  /// find their bytes no longer held, as after a trim.
  void restartAt(std::uint64_t offset);
  /// Drops every viewer now; they may come back with Last-Event-ID.
  void dropViewers();

  /// Offset after the newest byte.
  std::uint64_t head() const { return history_.head(); }
  /// Offset of the oldest byte still held.
  std::uint64_t historyStart() const { return history_.start(); }
  /// The held bytes from `from` up to the end of its block: what a download sends next.
  History::Slice slice(std::uint64_t from, std::uint64_t maxBytes) const {
    return history_.slice(from, maxBytes);
  }
  /// When the held bytes [from, to) arrived (see TimeIndex::between).
  ByteTimes timesBetween(std::uint64_t from, std::uint64_t to) const {
    return times_.between(from, to);
  }
  /// Bytes of memory the time index takes.
  std::uint64_t timesFootprint() const { return times_.footprint(); }
  /// A copy of the bytes still held, in order (for checks; downloads use slice()).
  std::string raw() const;
  /// The memory the stream holds against the budget now.
  std::uint64_t reservedBytes() const { return memory_.bytes(); }
  /// Orders the streams of one process by when output last came: a stream written to
  /// later, or made later and never written to, has a larger number.
  std::uint64_t lastWritten() const { return lastWritten_; }

  /// Adds a viewer that wants the events after offset `from` (clamped to the head).
  std::shared_ptr<Viewer> attach(std::uint64_t from, std::function<void()> wake);
  /// Takes the events after the viewer's offset: a gap event when the bytes it asks for
  /// were dropped from the history, one data event with what is queued for it (at most
  /// `maxPayload` bytes, or kMaxOwnEventPayload when the viewer is not where the last
  /// shared event ended; cut after the last line end within that when the queue is
  /// longer), and the end event once caught up.
  ViewerBatch take(Viewer& viewer, std::uint64_t maxPayload = kMaxEventPayload);
  /// The session finished writing everything it took.
  void written(Viewer& viewer) { viewer.written_ = viewer.cursor_; }
  /// Number of viewers attached (and not yet destroyed).
  std::size_t viewerCount();

 private:
  // Wakes the viewers, dropping those too far behind; `arrived` is when output that was
  // just appended at `start` arrived.
  void wakeViewers(std::optional<Clock::time_point> arrived = std::nullopt,
                   std::uint64_t start = 0);
  // The memory a stream growing on demand needs while `extra` more bytes are appended
  // under `limit`: its floor at least.
  std::uint64_t memoryWhileAppending(std::uint64_t extra, std::uint64_t limit) const;
  // For a stream growing on demand: reserves what an append of `extra` bytes needs, or
  // lowers the history's limit to what is held.
  void reserveFor(std::uint64_t extra);
  // Sets the history's limit, and the time index's with it.
  void setHistoryLimit(std::uint64_t limit);
  // Forgets the times of bytes no longer held.
  void trimTimes() { times_.trimBefore(history_.start()); }
  // Applies `change` to every viewer not dropped, then wakes it.
  void forEachViewer(const std::function<void(Viewer&)>& change);
  EventText encode(std::uint64_t from, std::uint64_t to, std::span<const ByteTime> times,
                   bool shared);

  std::string id_;
  std::string key_;
  std::string keyHash_;  // of the key, which may be known by its hash alone
  std::string title_;
  Clock::time_point expiresAt_;
  std::int64_t createdUnixMs_;
  StreamLimits limits_;

  History history_;
  TimeIndex times_;
  MemoryBudget::Reservation memory_;
  // The last data event encoded for the viewers that keep up while live: they take the
  // same bytes, and share one encoding. One per stream, so bounded.
  std::uint64_t encodedFrom_ = 0;
  std::uint64_t encodedTo_ = 0;
  EventText encoded_;
  std::optional<StreamEnd> end_;
  bool discarded_ = false;
  bool takenDown_ = false;
  EventText endEvent_;
  bool uploading_ = false;
  std::function<void()> cancelUpload_;
  std::optional<Clock::time_point> orphanedSince_;
  std::optional<Clock::time_point> uploadEndedAt_;
  std::uint64_t lastWritten_ = 0;
  // Set for a stream growing on demand: frees memory elsewhere for an append.
  std::function<void(std::uint64_t)> makeRoom_;
  bool growsOnDemand_ = false;
  std::vector<std::weak_ptr<Viewer>> viewers_;
  Listener listener_;
};

/// Milliseconds since the Unix epoch, now.
std::int64_t unixMsNow();

/// The text of a data event: "id: <end>\ndata: {"b":"<base64>","t":[[0,<ms>],...]}\n\n",
/// where "t" holds the pairs of `times` (offsets in the stream, the first at or before
/// the bytes' start), with offsets counted from the bytes' start; no "t" without times.
std::string dataEvent(std::uint64_t endOffset, std::string_view bytes,
                      std::span<const ByteTime> times = {});
/// The same, appended to `out`.
void appendDataEvent(std::uint64_t endOffset, std::string_view bytes,
                     std::span<const ByteTime> times, std::string& out);
/// Where an event of the bytes [from, to) arrived at `times` (as TimeIndex::between
/// gives them) ends, for it to carry no more than kMaxEventTimes times.
std::uint64_t timedEventEnd(std::span<const ByteTime> times, std::uint64_t to);
/// The text of a gap event: the bytes in [from, to) are no longer held.
std::string gapEvent(std::uint64_t from, std::uint64_t to);
/// The text of the end event of a stream that ended at `head`.
std::string endEvent(std::uint64_t head, const StreamEnd& end);

}  // namespace ruxo::server
