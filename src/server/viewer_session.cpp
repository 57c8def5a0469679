#include <array>
#include <charconv>
#include <memory>
#include <vector>

#include "server/http_common.h"
#include "server/socket_options.h"

namespace ruxo::server {
namespace {

constexpr std::chrono::seconds kHeartbeat{15};
// A viewer that acknowledges nothing of what was sent to it for this long is gone: it
// vanished without a word, or stopped reading.
constexpr std::chrono::seconds kUnacknowledged{10};
// What one event feed holds against the memory budget: one batch of events in flight
// (its encoding may be shared, but is counted as its own) and its bookkeeping.
constexpr std::uint64_t kViewerMemory = kMaxBatchText + 8 * 1024;

// The head of an event-stream answer. The body runs until the connection closes, so it
// needs neither a length nor chunking; proxies are told not to buffer it.
constexpr std::string_view kEventsHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n";
// The body's first line: how soon a viewer that lost the feed asks again.
constexpr std::string_view kEventsRetry = "retry: 1000\n\n";

constexpr std::string_view kHeartbeatText = ": heartbeat\n\n";

// The offset a reconnecting viewer reports having; 0 when absent or not a number.
std::uint64_t resumeOffset(std::string_view lastEventId) {
  std::uint64_t offset = 0;
  auto [end, ec] =
      std::from_chars(lastEventId.data(), lastEventId.data() + lastEventId.size(), offset);
  if (ec != std::errc() || end != lastEventId.data() + lastEventId.size()) return 0;
  return offset;
}

// Watches an event feed's connection for its end. The client sends nothing after its
// request, so a read completes only when the client closes, the connection fails, or
// the kernel gives up on a peer that stopped acknowledging; anything it does send is
// ignored.
class CloseWatch : public std::enable_shared_from_this<CloseWatch> {
 public:
  explicit CloseWatch(std::function<void()> onGone) : onGone_(std::move(onGone)) {}

  void start(asio::ip::tcp::socket& socket) {
    socket.async_read_some(asio::buffer(sink_),
                           [self = shared_from_this(), &socket](beast::error_code ec, std::size_t) {
                             if (self->stopped_ || ec == asio::error::operation_aborted) return;
                             if (ec) {
                               self->gone_ = true;
                               self->onGone_();
                               return;
                             }
                             self->start(socket);
                           });
  }
  /// The session is done: the handler must no longer touch it or its socket.
  void stop() { stopped_ = true; }
  bool gone() const { return gone_; }

 private:
  std::function<void()> onGone_;
  std::array<char, 512> sink_;
  bool stopped_ = false;
  bool gone_ = false;
};

// The most output one read from the shared store fetches for a viewer catching up: a
// viewer far behind reads larger pieces, fewer round trips, while the memory budget has
// room for them.
constexpr std::uint64_t kStoreReadPiece = 64 * 1024;
constexpr std::uint64_t kLargeStoreReadPiece = 1 << 20;

// Starts an event feed: caps what the kernel holds for the viewer and sends the answer's
// head. False when the connection failed.
template <class Socket>
asio::awaitable<bool> openFeed(Socket& socket, RequestLog& log) {
  auto& tcp = beast::get_lowest_layer(socket);
  capSendBuffer(tcp.socket().native_handle());
  abortWhenUnacknowledged(tcp.socket().native_handle(), kUnacknowledged);
  tcp.expires_after(kIoTimeout);
  std::array<asio::const_buffer, 2> opening{asio::buffer(kEventsHead), asio::buffer(kEventsRetry)};
  auto [ec, n] = co_await asio::async_write(socket, opening, kAwait);
  if (!ec) log.status = 200;
  co_return !ec;
}

// The answer to HEAD of an event feed: its head alone, and the connection closes.
template <class Socket>
asio::awaitable<Next> sendFeedHead(Socket& socket, RequestLog& log) {
  beast::get_lowest_layer(socket).expires_after(kIoTimeout);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kEventsHead), kAwait);
  if (!ec) log.status = 200;
  co_return Next::close;
}

// Writes `buffers` within the time-out, counting what went out. False when the
// connection failed.
template <class Socket, class Buffers>
asio::awaitable<bool> sendOut(Socket& socket, const Buffers& buffers, RequestLog& log) {
  beast::get_lowest_layer(socket).expires_after(kIoTimeout);
  auto [ec, n] = co_await asio::async_write(socket, buffers, kAwait);
  log.bytesOut += n;
  co_return !ec;
}

// Writes the batch and counts it: its events, their bytes, and for output that came
// while the viewer kept up, how long it took from its arrival.
template <class Socket>
asio::awaitable<bool> sendEvents(Socket& socket, const ViewerBatch& batch, ThreadMetrics& metrics,
                                 RequestLog& log) {
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(batch.events.size());
  for (const EventText& event : batch.events) buffers.push_back(asio::buffer(*event));
  if (!co_await sendOut(socket, buffers, log)) co_return false;
  if (batch.arrived) metrics.delivery.observe(Clock::now() - *batch.arrived);
  ThreadMetrics::bump(metrics.events, batch.events.size());
  ThreadMetrics::bump(metrics.eventBytes, batch.bytes);
  co_return true;
}

// Waits on `timer` until the feed is woken (events are ready, or the viewer went) or a
// heartbeat is due, and then sends it. False when the connection failed.
template <class Socket>
asio::awaitable<bool> waitOrHeartbeat(Socket& socket, asio::steady_timer& timer) {
  timer.expires_after(kHeartbeat);
  auto [waitError] = co_await timer.async_wait(kAwait);
  if (waitError) co_return true;
  // The write lands in the send buffer at once; if the viewer does not acknowledge it,
  // the kernel ends the connection kUnacknowledged later and the watch sees it.
  beast::get_lowest_layer(socket).expires_after(kUnacknowledged);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kHeartbeatText), kAwait);
  co_return !ec;
}

}  // namespace

template <class Socket>
asio::awaitable<Next> serveEvents(Socket& socket, const http::request_header<>& request,
                                  const StreamMeta& meta, ServerState& state, RequestLog& log) {
  if (request.method() == http::verb::head) co_return co_await sendFeedHead(socket, log);
  // What a feed holds in memory; while it reads from the store, also a piece read and
  // its encoding.
  auto memory = co_await reserveMemory(state, kViewerMemory);
  std::shared_ptr<StreamMirror> mirror;
  if (memory && state.mirrors->needsMemory(meta.id)) {
    // The first viewer here of a stream kept elsewhere: its mirror's memory is found as
    // a viewer's is, making room if need be.
    if (auto held = co_await reserveMemory(state, state.mirrors->mirrorBytes())) {
      mirror = state.mirrors->acquire(meta, std::move(*held));
    }
  } else if (memory) {
    mirror = state.mirrors->acquire(meta, MemoryBudget::Reservation());
  }
  if (!mirror) {
    state.metrics.refuse(Refusal::memory);
    co_await sendResponse(socket,
                          textResponse(http::status::service_unavailable, request.version(),
                                       "server memory is full; try again later"),
                          log);
    co_return Next::close;
  }
  std::shared_ptr<Stream> stream = mirror->stream();
  auto& tcp = beast::get_lowest_layer(socket);
  if (!co_await openFeed(socket, log)) co_return Next::close;
  struct Open {
    ThreadMetrics& metrics;
    explicit Open(ThreadMetrics& m) : metrics(m) {
      metrics.viewers.fetch_add(1, std::memory_order_relaxed);
    }
    ~Open() { metrics.viewers.fetch_sub(1, std::memory_order_relaxed); }
  } open(state.metrics);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::shared_ptr<Viewer> viewer;
  auto wake = [&timer, &tcp, &viewer] {
    timer.cancel();
    if (viewer && viewer->dropped()) tcp.cancel();
  };
  // While the viewer reads older output from the store, a write it is stuck in is held
  // to the queue limit all the same: this stand-in joins the mirror at its head before
  // each piece and takes nothing, so that once more than the queue limit has come
  // during one piece, the viewer is dropped (and may come back with Last-Event-ID).
  std::shared_ptr<Viewer> standIn;
  auto wakeStandIn = [&tcp, &standIn] {
    if (standIn && standIn->dropped()) tcp.cancel();
  };
  auto watch = std::make_shared<CloseWatch>([&timer, &tcp] {
    timer.cancel();
    tcp.cancel();
  });
  watch->start(tcp.socket());

  // The mirror holds the newest output; what the viewer wants before that comes from
  // the store, a piece at a time, before the viewer joins the mirror's other viewers.
  std::uint64_t cursor = std::min(resumeOffset(request["Last-Event-ID"]), stream->head());
  // Counted once, as the feed ends; not when the server stops and lets every feed go.
  auto droppedNote = [&mirror, &stream, &state] {
    Drop why = stream->discarded() ? Drop::removed
               : mirror->broken()  ? Drop::storeLink
                                   : Drop::behind;
    if (!state.stopping) state.metrics.drop(why);
    return why == Drop::removed                        ? "dropped: stream removed"
           : why == Drop::storeLink && state.stopping ? "let go: server stopping"
           : why == Drop::storeLink                    ? "dropped: store link lost"
                                                       : "dropped: fell behind";
  };
  for (;;) {
    if (watch->gone()) {
      log.note = "closed by viewer";
      break;
    }
    if (mirror->broken() && !stream->ended()) {
      // The mirror lost the store's live link, perhaps before this viewer joined it, and
      // hears nothing more: the viewer comes back to a fresh one.
      log.note = droppedNote();
      break;
    }
    // A view of the store's own stream holds all the store has: what it no longer holds
    // is gone, and the viewer's next take tells it so.
    // Of a stream taken down nothing older is left to read: the viewer takes its end.
    bool older = !mirror->holdsAll() && !stream->takenDown();
    if (older && viewer && viewer->cursor() < stream->historyStart()) {
      // The mirror went on without bytes this viewer still needs: read them instead.
      cursor = viewer->cursor();
      viewer.reset();
    }
    if (older && !viewer && cursor < stream->historyStart()) {
      if (!standIn) standIn = stream->attach(stream->head(), wakeStandIn);
      if (standIn->dropped()) {
        log.note = droppedNote();
        break;
      }
      std::uint64_t behind = stream->historyStart() - cursor;
      std::uint64_t piece = kStoreReadPiece;
      // Large pieces save round trips to a shared store; from this process's own store a
      // piece is only a hand-off between threads, and small ones keep what each viewer
      // holds at once small.
      if (behind > kStoreReadPiece && state.store->shared() &&
          memory->resize(kViewerMemory + 3 * kLargeStoreReadPiece)) {
        piece = kLargeStoreReadPiece;
      } else if (!memory->resize(kViewerMemory + 3 * kStoreReadPiece)) {
        // Too little memory left to read the older output: it is skipped, as history
        // the store no longer holds would be.
        piece = 0;
      }
      std::uint64_t want = std::min(piece, behind);
      if (want == 0) {
        std::uint64_t start = stream->historyStart();
        std::string gap = gapEvent(cursor, start);
        if (!co_await sendOut(socket, asio::buffer(gap), log)) {
          log.note = "closed by viewer";
          break;
        }
        ThreadMetrics::bump(state.metrics.events);
        ThreadMetrics::bump(state.metrics.eventBytes, gap.size());
        cursor = start;
        continue;
      }
      auto range = co_await awaitStore<HistoryRange>(
          [&](auto done) { state.store->read(meta.id, cursor, want, std::move(done)); });
      if (watch->gone()) continue;
      if (!range) {
        log.note = "store read failed: " + range.error().message;
        break;
      }
      std::string text;
      std::uint64_t start = std::max(range->start, cursor);
      std::string_view bytes = range->bytes;
      if (range->start < cursor) bytes.remove_prefix(std::min<std::size_t>(bytes.size(), cursor - range->start));
      bytes = bytes.substr(0, std::min<std::uint64_t>(bytes.size(), want));
      std::span<const ByteTime> times = range->times;
      while (times.size() > 1 && times[1].offset <= start) times = times.subspan(1);
      if (!bytes.empty()) {
        // Pieces of many times: the event ends before it carries too many of them.
        bytes = bytes.substr(0, timedEventEnd(times, start + bytes.size()) - start);
        times = times.first(std::min(times.size(), kMaxEventTimes));
      }
      if (bytes.empty()) {
        // Nothing readable here any more: the store trimmed it meanwhile.
        start = std::max(start, stream->historyStart());
      }
      std::uint64_t events = 0;
      if (start > cursor) {
        text += gapEvent(cursor, start);
        ++events;
      }
      if (!bytes.empty()) {
        appendDataEvent(start + bytes.size(), bytes, times, text);
        ++events;
      }
      cursor = start + bytes.size();
      if (!co_await sendOut(socket, asio::buffer(text), log)) {
        log.note = standIn->dropped() ? droppedNote() : "closed by viewer";
        break;
      }
      ThreadMetrics::bump(state.metrics.events, events);
      ThreadMetrics::bump(state.metrics.eventBytes, text.size());
      // The viewer took this piece: it is judged by what comes during its next one.
      standIn.reset();
      continue;
    }
    if (!viewer) {
      standIn.reset();
      memory->resize(kViewerMemory);
      viewer = stream->attach(cursor, wake);
    }
    ViewerBatch batch = stream->take(*viewer);
    if (viewer->dropped()) {
      log.note = droppedNote();
      break;
    }
    if (batch.events.empty()) {
      mirror->look();
      if (!co_await waitOrHeartbeat(socket, timer)) {
        log.note = "closed by viewer";
        break;
      }
      continue;
    }
    if (!co_await sendEvents(socket, batch, state.metrics, log)) {
      log.note = viewer->dropped() ? droppedNote() : "closed by viewer";
      break;
    }
    stream->written(*viewer);
    cursor = viewer->cursor();
    if (batch.last) break;
  }
  watch->stop();
  beast::error_code ignored;
  tcp.socket().cancel(ignored);
  co_return Next::close;
}

template asio::awaitable<Next> serveEvents(TcpSocket&, const http::request_header<>&,
                                           const StreamMeta&, ServerState&, RequestLog&);
template asio::awaitable<Next> serveEvents(TlsSocket&, const http::request_header<>&,
                                           const StreamMeta&, ServerState&, RequestLog&);

}  // namespace ruxo::server
