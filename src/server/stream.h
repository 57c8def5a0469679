#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruxo::server {

using Clock = std::chrono::steady_clock;

/// The text of one server-sent event, built once and shared by every viewer that sends it.
using EventText = std::shared_ptr<const std::string>;

/// Limits that every stream enforces.
struct StreamLimits {
  std::uint64_t history = 16 << 20;     // bytes of output kept for late joiners
  std::uint64_t viewerQueue = 1 << 20;  // bytes a viewer may fall behind before it is dropped
};

/// How a stream ended: the command's exit code when known, and why ("eof",
/// "interrupted", "expired", "shutdown").
struct StreamEnd {
  std::optional<std::int64_t> exit;
  std::string reason;
  std::int64_t atUnixMs = 0;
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

 private:
  friend class Stream;
  std::function<void()> wake_;
  std::uint64_t cursor_ = 0;    // offset up to which events were handed out
  std::uint64_t written_ = 0;   // offset up to which the session reported its writes done
  std::uint64_t joinedAt_ = 0;  // the stream's head when the viewer came; replay is not queued
  bool dropped_ = false;
  bool endTaken_ = false;
};

/// Events ready for one viewer.
struct ViewerBatch {
  std::vector<EventText> events;
  std::uint64_t bytes = 0;  // text bytes in `events`
  bool last = false;        // the end event is among them: close after sending
};

/// A live or ended stream: its output history, its upload claim and its viewers.
/// Not thread-safe: everything happens on the server's one thread.
///
/// Offsets count the stream's bytes from its start. History keeps the newest pieces
/// whose total is at most `history` bytes; older pieces are dropped whole. A viewer
/// pulls events after its offset, and is dropped once the bytes that arrived since it
/// joined and that it has not yet written exceed `viewerQueue`.
class Stream {
 public:
  Stream(std::string id, std::string key, std::string title, Clock::time_point expiresAt,
         std::int64_t createdUnixMs, StreamLimits limits);

  const std::string& id() const { return id_; }
  const std::string& title() const { return title_; }
  /// The write key, for the creator's answer only: never logged or shown.
  const std::string& key() const { return key_; }
  std::int64_t createdUnixMs() const { return createdUnixMs_; }
  Clock::time_point expiresAt() const { return expiresAt_; }

  /// Compares `key` with the stream's key in time that does not depend on where they differ.
  bool keyMatches(std::string_view key) const;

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

  /// Adds output (ignored once ended), cut into events of at most 64 KiB, wakes the
  /// viewers and drops those too far behind.
  void append(std::string_view bytes);
  /// Ends the stream: viewers get the end event. False if it had already ended.
  bool end(std::optional<std::int64_t> exit, std::string reason, std::int64_t atUnixMs);
  const std::optional<StreamEnd>& ended() const { return end_; }

  /// Offset after the newest byte.
  std::uint64_t head() const { return head_; }
  /// Offset of the oldest byte still held.
  std::uint64_t historyStart() const;
  /// The bytes still held, in order.
  std::string raw() const;

  /// Adds a viewer that wants the events after offset `from` (clamped to the head).
  std::shared_ptr<Viewer> attach(std::uint64_t from, std::function<void()> wake);
  /// Takes the events after the viewer's offset, about `maxBytes` of text at most (always
  /// at least one event when any is ready): a gap event when the bytes it asks for were
  /// dropped from history, the data events, and the end event once caught up.
  ViewerBatch take(Viewer& viewer, std::uint64_t maxBytes);
  /// The session finished writing everything it took.
  void written(Viewer& viewer) { viewer.written_ = viewer.cursor_; }
  /// Number of viewers attached (and not yet destroyed).
  std::size_t viewerCount();

 private:
  struct Piece {
    std::uint64_t start;
    std::uint64_t size;
    EventText event;
  };
  void appendPiece(std::string_view bytes);
  void trimHistory();
  void wakeViewers();
  EventText partialEvent(const Piece& piece, std::uint64_t from) const;

  std::string id_;
  std::string key_;
  std::string title_;
  Clock::time_point expiresAt_;
  std::int64_t createdUnixMs_;
  StreamLimits limits_;

  std::deque<Piece> pieces_;
  std::uint64_t head_ = 0;
  std::optional<StreamEnd> end_;
  EventText endEvent_;
  bool uploading_ = false;
  std::function<void()> cancelUpload_;
  std::optional<Clock::time_point> orphanedSince_;
  std::vector<std::weak_ptr<Viewer>> viewers_;
};

/// Milliseconds since the Unix epoch, now.
std::int64_t unixMsNow();

/// The text of a data event: "id: <end>\ndata: {"b":"<base64>"}\n\n".
std::string dataEvent(std::uint64_t endOffset, std::string_view bytes);

}  // namespace ruxo::server
