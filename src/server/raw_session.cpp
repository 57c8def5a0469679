#include "server/http_common.h"
#include "server/socket_options.h"

namespace ruxo::server {
namespace {

// What one download holds against the memory budget: the history block it is sending,
// which the history may trim meanwhile, and its bookkeeping.
constexpr std::uint64_t kRawMemory = 64 * 1024 + 4 * 1024;

}  // namespace

template <class Socket>
asio::awaitable<Next> serveRaw(Socket& socket, unsigned version, bool keepAlive,
                               std::shared_ptr<Stream> stream, ServerState& state,
                               RequestLog& log) {
  auto memory = state.hub.budget().reserve(kRawMemory);
  if (!memory) {
    auto response = textResponse(http::status::service_unavailable, version,
                                 "server memory is full; try again later");
    response.keep_alive(keepAlive);
    bool sent = co_await sendResponse(socket, std::move(response), log);
    co_return sent&& keepAlive ? Next::keepAlive : Next::close;
  }
  // The bytes held now are the answer; later output is not part of it.
  std::uint64_t from = stream->historyStart();
  const std::uint64_t to = stream->head();

  http::response<http::empty_body> response{http::status::ok, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::content_disposition, "inline; filename=\"" + stream->id() + ".txt\"");
  response.content_length(to - from);
  response.keep_alive(keepAlive);
  log.status = 200;

  auto& tcp = beast::get_lowest_layer(socket);
  capSendBuffer(tcp.socket().native_handle());
  http::response_serializer<http::empty_body> serializer(response);
  tcp.expires_after(kIoTimeout);
  auto [headError, headBytes] = co_await http::async_write_header(socket, serializer, kAwait);
  if (headError) {
    log.note = "write failed";
    co_return Next::close;
  }
  // Block by block from the history: each send has its own time-out, so a download
  // that is slow but moving finishes, and other connections get their turn between.
  while (from < to) {
    History::Slice slice = stream->discarded() ? History::Slice{} : stream->slice(from, to - from);
    if (slice.bytes.empty()) {
      // The stream went on faster than the download, and its history dropped the
      // bytes still to send: the answer is cut short.
      log.note = "cut: history moved on";
      co_return Next::close;
    }
    tcp.expires_after(kIoTimeout);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(slice.bytes), kAwait);
    log.bytesOut += n;
    from += n;
    if (ec) {
      log.note = "write failed";
      co_return Next::close;
    }
  }
  co_return keepAlive ? Next::keepAlive : Next::close;
}

template asio::awaitable<Next> serveRaw(TcpSocket&, unsigned, bool, std::shared_ptr<Stream>,
                                        ServerState&, RequestLog&);
template asio::awaitable<Next> serveRaw(TlsSocket&, unsigned, bool, std::shared_ptr<Stream>,
                                        ServerState&, RequestLog&);

}  // namespace ruxo::server
