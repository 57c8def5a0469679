#include "server/byte_range.h"
#include "server/http_common.h"
#include "server/line_stamper.h"
#include "server/socket_options.h"

namespace ruxo::server {
namespace {

// What one download holds against the memory budget: the history block it is sending,
// which the history may trim meanwhile, and its bookkeeping.
constexpr std::uint64_t kRawMemory = 64 * 1024 + 4 * 1024;

}  // namespace

template <class Socket>
asio::awaitable<Next> serveRaw(Socket& socket, RawRequest request, const StreamMeta& meta,
                                     ServerState& state, RequestLog& log) {
  const auto& [version, keepAlive, omitBody, rangeHeader, timestamps] = request;
  // Pieces of at most the size of a history block.
  constexpr std::uint64_t kPiece = 64 * 1024;
  // With timestamps the lines go out with their times, in chunks of about a piece: the
  // length is not known ahead, and a range of the stamped text is not served (the whole is).
  bool chunked = timestamps && version >= 11;
  auto memory = co_await reserveMemory(state, kRawMemory + (timestamps ? kPiece + 64 : 0));
  auto failed = [&](http::status status, std::string reason) {
    auto response = textResponse(status, version, reason);
    response.keep_alive(keepAlive);
    return sendResponse(socket, std::move(response), log, omitBody);
  };
  if (!memory) {
    state.metrics.refuse(Refusal::memory);
    bool sent = co_await failed(http::status::service_unavailable,
                                "server memory is full; try again later");
    co_return sent&& keepAlive ? Next::keepAlive : Next::close;
  }
  auto read = [&](std::uint64_t from, std::uint64_t maxBytes) {
    return awaitStore<HistoryRange>(
        [&, from, maxBytes](auto done) { state.store->read(meta.id, from, maxBytes, std::move(done)); });
  };
  // The bytes held now are the answer; later output is not part of it.
  auto first = co_await read(0, kPiece);
  if (!first) {
    bool sent =
        co_await failed(storeErrorStatus(first.error().code), storeErrorReason(first.error(), log));
    co_return sent&& keepAlive ? Next::keepAlive : Next::close;
  }
  std::uint64_t from = first->start;
  std::uint64_t to = std::max(first->head, from);
  // A range of what is held is served as asked; one of bytes no longer held (or not yet
  // written) gets 416, which tells the client where the stream stands.
  ByteRange range = byteRangeOf(timestamps ? std::string_view() : rangeHeader, from, to);
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    auto refusal = textResponse(http::status::range_not_satisfiable, version,
                                "range not satisfiable: the stream holds bytes " +
                                    std::to_string(from) + " to " + std::to_string(to));
    refusal.set(http::field::content_range, range.contentRange);
    refusal.keep_alive(keepAlive);
    bool sent = co_await sendResponse(socket, std::move(refusal), log, omitBody);
    co_return sent&& keepAlive ? Next::keepAlive : Next::close;
  }
  std::optional<HistoryRange> piece = std::move(*first);
  if (range.kind == ByteRange::Kind::partial) {
    if (range.first != from) piece.reset();
    from = range.first;
    to = range.last + 1;
  }

  http::response<http::empty_body> response{
      range.kind == ByteRange::Kind::partial ? http::status::partial_content : http::status::ok,
      version};
  response.set(http::field::accept_ranges, timestamps ? "none" : "bytes");
  if (range.kind == ByteRange::Kind::partial) {
    response.set(http::field::content_range, range.contentRange);
  }
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::content_disposition, "inline; filename=\"" + meta.id + ".txt\"");
  if (chunked) {
    response.chunked(true);
  } else if (!timestamps) {
    response.content_length(to - from);
  }
  // An HTTP/1.0 client's stamped answer ends with the connection.
  bool keep = keepAlive && (chunked || !timestamps);
  response.keep_alive(keep);
  log.status = response.result_int();

  auto& tcp = beast::get_lowest_layer(socket);
  capSendBuffer(tcp.socket().native_handle());
  http::response_serializer<http::empty_body> serializer(response);
  tcp.expires_after(kIoTimeout);
  auto [headError, headBytes] = co_await http::async_write_header(socket, serializer, kAwait);
  if (headError) {
    log.note = "write failed";
    co_return Next::close;
  }
  if (omitBody) co_return keep ? Next::keepAlive : Next::close;
  LineStamper stamper(meta.createdUnixMs);
  std::string stamped;
  while (from < to) {
    if (!piece) {
      auto next = co_await read(from, std::min(kPiece, to - from));
      if (!next) {
        log.note = "cut: " + next.error().message;
        co_return Next::close;
      }
      piece = std::move(*next);
    }
    if (piece->start != from || piece->bytes.empty()) {
      // The stream went on faster than the download, and the store trimmed the bytes
      // still to send: the answer is cut short.
      log.note = "cut: history moved on";
      co_return Next::close;
    }
    std::string_view bytes = piece->bytes;
    bytes = bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), to - from)));
    tcp.expires_after(kIoTimeout);
    beast::error_code ec;
    if (timestamps) {
      stamped.clear();
      std::size_t taken = stamper.stamp(from, bytes, piece->times, stamped, kPiece);
      std::size_t n = 0;
      if (chunked) {
        std::tie(ec, n) =
            co_await asio::async_write(socket, http::make_chunk(asio::buffer(stamped)), kAwait);
      } else {
        std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(stamped), kAwait);
      }
      log.bytesOut += n;
      from += taken;
      // The rest of the piece goes next time round, without a read.
      piece->bytes.erase(0, taken);
      piece->start += taken;
      if (piece->bytes.empty()) piece.reset();
    } else {
      std::size_t n = 0;
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(bytes), kAwait);
      log.bytesOut += n;
      from += n;
      piece.reset();
    }
    if (ec) {
      log.note = "write failed";
      co_return Next::close;
    }
  }
  if (chunked) {
    tcp.expires_after(kIoTimeout);
    auto [ec, n] = co_await asio::async_write(socket, http::make_chunk_last(), kAwait);
    log.bytesOut += n;
    if (ec) {
      log.note = "write failed";
      co_return Next::close;
    }
  }
  co_return keep ? Next::keepAlive : Next::close;
}

template asio::awaitable<Next> serveRaw(TcpSocket&, RawRequest, const StreamMeta&,
                                              ServerState&, RequestLog&);
template asio::awaitable<Next> serveRaw(TlsSocket&, RawRequest, const StreamMeta&,
                                              ServerState&, RequestLog&);

}  // namespace ruxo::server
