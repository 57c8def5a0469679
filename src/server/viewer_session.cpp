#include <charconv>
#include <vector>

#include "server/http_common.h"

namespace ruxo::server {
namespace {

constexpr std::chrono::seconds kHeartbeat{15};
// Text handed to one socket write at most (more if a single event is larger).
constexpr std::uint64_t kMaxWrite = 256 * 1024;

// The head of an event-stream answer. The body runs until the connection closes, so it
// needs neither a length nor chunking; proxies are told not to buffer it.
constexpr std::string_view kEventsHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 1000\n\n";

constexpr std::string_view kHeartbeatText = ": heartbeat\n\n";

// The offset a reconnecting viewer reports having; 0 when absent or not a number.
std::uint64_t resumeOffset(std::string_view lastEventId) {
  std::uint64_t offset = 0;
  auto [end, ec] =
      std::from_chars(lastEventId.data(), lastEventId.data() + lastEventId.size(), offset);
  if (ec != std::errc() || end != lastEventId.data() + lastEventId.size()) return 0;
  return offset;
}

}  // namespace

template <class Socket>
asio::awaitable<Next> serveEvents(Socket& socket, const http::request_header<>& request,
                                  std::shared_ptr<Stream> stream, RequestLog& log) {
  auto& tcp = beast::get_lowest_layer(socket);
  tcp.expires_after(kIoTimeout);
  auto [headError, headBytes] =
      co_await asio::async_write(socket, asio::buffer(kEventsHead), kAwait);
  if (headError) co_return Next::close;
  log.status = 200;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::shared_ptr<Viewer> viewer;
  // Runs on every new event, the stream's end, or when the viewer is dropped: ends the
  // wait, and for a dropped viewer also the write it may be stuck in.
  viewer = stream->attach(resumeOffset(request["Last-Event-ID"]), [&timer, &tcp, &viewer] {
    timer.cancel();
    if (viewer && viewer->dropped()) tcp.cancel();
  });

  for (;;) {
    ViewerBatch batch = stream->take(*viewer, kMaxWrite);
    if (viewer->dropped()) {
      log.note = "dropped: fell behind";
      break;
    }
    if (batch.events.empty()) {
      timer.expires_after(kHeartbeat);
      auto [waitError] = co_await timer.async_wait(kAwait);
      if (waitError) continue;  // woken: events are ready
      tcp.expires_after(kIoTimeout);
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kHeartbeatText), kAwait);
      if (ec) break;
      continue;
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(batch.events.size());
    for (const EventText& event : batch.events) buffers.push_back(asio::buffer(*event));
    tcp.expires_after(kIoTimeout);
    auto [ec, n] = co_await asio::async_write(socket, buffers, kAwait);
    log.bytesOut += n;
    if (ec) {
      log.note = viewer->dropped() ? "dropped: fell behind" : "closed by viewer";
      break;
    }
    stream->written(*viewer);
    if (batch.last) break;
  }
  co_return Next::close;
}

template asio::awaitable<Next> serveEvents(TcpSocket&, const http::request_header<>&,
                                           std::shared_ptr<Stream>, RequestLog&);
template asio::awaitable<Next> serveEvents(TlsSocket&, const http::request_header<>&,
                                           std::shared_ptr<Stream>, RequestLog&);

}  // namespace ruxo::server
