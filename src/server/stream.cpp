#include "server/stream.h"

#include <algorithm>
#include <utility>

#include "base64.h"
#include "json_writer.h"

namespace ruxo::server {
namespace {

// Pieces larger than this are cut, so that one event never holds a huge write.
constexpr std::uint64_t kMaxPiece = 64 * 1024;

EventText share(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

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

// The bytes a data event carries.
std::string eventBytes(const std::string& event) {
  constexpr std::string_view kOpen = "data: {\"b\":\"";
  std::size_t begin = event.find(kOpen) + kOpen.size();
  std::size_t end = event.find('"', begin);
  return base64Decode(std::string_view(event).substr(begin, end - begin)).value_or("");
}

}  // namespace

std::int64_t unixMsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string dataEvent(std::uint64_t endOffset, std::string_view bytes) {
  return "id: " + std::to_string(endOffset) + "\ndata: {\"b\":\"" + base64Encode(bytes) + "\"}\n\n";
}

Stream::Stream(std::string id, std::string key, std::string title, Clock::time_point expiresAt,
               std::int64_t createdUnixMs, StreamLimits limits)
    : id_(std::move(id)),
      key_(std::move(key)),
      title_(std::move(title)),
      expiresAt_(expiresAt),
      createdUnixMs_(createdUnixMs),
      limits_(limits) {}

bool Stream::keyMatches(std::string_view key) const {
  // Every byte is looked at whatever the differences, so the time taken tells nothing
  // about how much of a guess was right. Only the length may leak, and it is public.
  unsigned char difference = key.size() == key_.size() ? 0 : 1;
  for (std::size_t i = 0; i < key_.size(); ++i) {
    unsigned char given = i < key.size() ? static_cast<unsigned char>(key[i]) : 0;
    difference |= given ^ static_cast<unsigned char>(key_[i]);
  }
  return difference == 0;
}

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
  if (end_) return;
  if (!clean) {
    orphanedSince_ = now;
  } else if (!keepOpen) {
    end(std::nullopt, "eof", unixMsNow());
  }
}

void Stream::append(std::string_view bytes) {
  if (end_ || bytes.empty()) return;
  while (!bytes.empty()) {
    std::size_t size = std::min<std::size_t>(bytes.size(), kMaxPiece);
    appendPiece(bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  trimHistory();
  wakeViewers();
}

void Stream::appendPiece(std::string_view bytes) {
  std::uint64_t start = head_;
  head_ += bytes.size();
  pieces_.push_back(Piece{start, bytes.size(), share(dataEvent(head_, bytes))});
}

void Stream::trimHistory() {
  while (!pieces_.empty() && head_ - pieces_.front().start > limits_.history) {
    pieces_.pop_front();
  }
}

void Stream::wakeViewers() {
  std::erase_if(viewers_, [](const std::weak_ptr<Viewer>& v) { return v.expired(); });
  // Copied first: a wake may detach a viewer.
  std::vector<std::shared_ptr<Viewer>> viewers;
  for (const auto& weak : viewers_) viewers.push_back(weak.lock());
  for (const auto& viewer : viewers) {
    if (!viewer || viewer->dropped_) continue;
    std::uint64_t sentUpTo = std::max(viewer->written_, viewer->joinedAt_);
    if (!end_ && head_ - sentUpTo > limits_.viewerQueue) viewer->dropped_ = true;
    if (viewer->wake_) viewer->wake_();
  }
}

bool Stream::end(std::optional<std::int64_t> exit, std::string reason, std::int64_t atUnixMs) {
  if (end_) return false;
  end_ = StreamEnd{exit, std::move(reason), atUnixMs};
  endEvent_ = share(endEvent(head_, *end_));
  orphanedSince_.reset();
  if (auto cancel = std::exchange(cancelUpload_, nullptr)) cancel();
  wakeViewers();
  return true;
}

std::uint64_t Stream::historyStart() const {
  return pieces_.empty() ? head_ : pieces_.front().start;
}

std::string Stream::raw() const {
  std::string out;
  out.reserve(head_ - historyStart());
  for (const Piece& piece : pieces_) out += eventBytes(*piece.event);
  return out;
}

std::shared_ptr<Viewer> Stream::attach(std::uint64_t from, std::function<void()> wake) {
  auto viewer = std::make_shared<Viewer>(std::move(wake));
  viewer->cursor_ = std::min(from, head_);
  viewer->written_ = viewer->cursor_;
  viewer->joinedAt_ = head_;
  viewers_.push_back(viewer);
  return viewer;
}

EventText Stream::partialEvent(const Piece& piece, std::uint64_t from) const {
  std::string bytes = eventBytes(*piece.event);
  return share(
      dataEvent(piece.start + piece.size, std::string_view(bytes).substr(from - piece.start)));
}

ViewerBatch Stream::take(Viewer& viewer, std::uint64_t maxBytes) {
  ViewerBatch batch;
  if (viewer.dropped_ || viewer.endTaken_) return batch;
  auto add = [&batch](EventText event) {
    batch.bytes += event->size();
    batch.events.push_back(std::move(event));
  };
  if (viewer.cursor_ < historyStart()) {
    add(share(gapEvent(viewer.cursor_, historyStart())));
    viewer.cursor_ = historyStart();
  }
  auto it = std::partition_point(pieces_.begin(), pieces_.end(), [&](const Piece& p) {
    return p.start + p.size <= viewer.cursor_;
  });
  for (; it != pieces_.end() && (batch.events.empty() || batch.bytes < maxBytes); ++it) {
    add(it->start < viewer.cursor_ ? partialEvent(*it, viewer.cursor_) : it->event);
    viewer.cursor_ = it->start + it->size;
  }
  if (end_ && viewer.cursor_ == head_) {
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
