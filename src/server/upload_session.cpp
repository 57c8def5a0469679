#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>

#include "json_writer.h"
#include "server/http_common.h"

namespace ruxo::server {
namespace {

// A piece of a chunk is held back until the chunk is complete, so that each piece the
// client sent reaches viewers as one event, but never more than this.
constexpr std::size_t kMaxHeldPiece = 64 * 1024;

// The upload body may stay idle for hours; TCP keep-alive notices a peer that vanished.
void keepAlive(TcpSocket& tcp) {
  int fd = tcp.socket().native_handle();
  int on = 1, idle = 60, interval = 15, count = 4;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Collects the body of a chunked upload and hands it to the stream chunk by chunk: each
// complete chunk at once, and of an incomplete one every whole line so far.
class ChunkCollector {
 public:
  explicit ChunkCollector(Stream& stream) : stream_(stream) {}

  std::size_t onChunkBody(std::uint64_t remain, std::string_view body) {
    held_.append(body);
    if (remain == body.size() || held_.size() >= kMaxHeldPiece) flush();
    return body.size();
  }

  // Called after each read: sends the whole lines of a chunk still incomplete.
  void flushLines() {
    std::size_t lineEnd = held_.rfind('\n');
    if (lineEnd == std::string::npos) return;
    stream_.append(std::string_view(held_).substr(0, lineEnd + 1));
    held_.erase(0, lineEnd + 1);
  }

  void flush() {
    stream_.append(held_);
    held_.clear();
  }

 private:
  Stream& stream_;
  std::string held_;
};

}  // namespace

template <class Socket>
asio::awaitable<Next> serveUpload(Socket& socket, beast::flat_buffer& buffer,
                                  http::request_parser<http::empty_body>& header,
                                  std::shared_ptr<Stream> stream, bool keepOpen, ServerState& state,
                                  RequestLog& log) {
  auto& tcp = beast::get_lowest_layer(socket);
  stream->beginUpload([&tcp] { tcp.cancel(); });
  unsigned version = header.get().version();
  bool clientKeepAlive = header.get().keep_alive();
  if (!co_await sendContinueIfExpected(socket, header)) {
    stream->finishUpload(false, keepOpen, Clock::now());
    log.note = "aborted";
    co_return Next::close;
  }

  http::request_parser<http::buffer_body> parser(std::move(header));
  parser.body_limit(boost::none);
  ChunkCollector collector(*stream);
  auto onChunkBody = [&collector, &log](std::uint64_t remain, std::string_view body,
                                        beast::error_code&) {
    log.bytesIn += body.size();
    return collector.onChunkBody(remain, body);
  };
  parser.on_chunk_body(onChunkBody);
  buffer.reserve(64 * 1024);
  keepAlive(tcp);
  tcp.expires_never();

  std::array<char, 64 * 1024> piece;
  beast::error_code failure;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, kAwait);
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = piece.size() - parser.get().body().size;
    if (got > 0) {
      log.bytesIn += got;
      stream->append(std::string_view(piece.data(), got));
    }
    if (ec) {
      failure = ec;
      break;
    }
    collector.flushLines();
  }
  collector.flush();

  bool clean = !failure;
  bool cancelled = stream->ended() && !clean;
  stream->finishUpload(clean, keepOpen, Clock::now());
  if (!clean) {
    log.status = 0;
    log.note = cancelled ? "stream ended during upload" : "upload broke off";
    co_return Next::close;
  }
  json::ObjectWriter answer;
  answer.integer("bytes", static_cast<std::int64_t>(log.bytesIn));
  auto response = makeResponse(http::status::ok, version, answer.text(), "application/json");
  response.keep_alive(clientKeepAlive && !state.stopping);
  bool sent = co_await sendResponse(socket, std::move(response), log);
  co_return sent&& clientKeepAlive ? Next::keepAlive : Next::close;
}

template asio::awaitable<Next> serveUpload(TcpSocket&, beast::flat_buffer&,
                                           http::request_parser<http::empty_body>&,
                                           std::shared_ptr<Stream>, bool, ServerState&,
                                           RequestLog&);
template asio::awaitable<Next> serveUpload(TlsSocket&, beast::flat_buffer&,
                                           http::request_parser<http::empty_body>&,
                                           std::shared_ptr<Stream>, bool, ServerState&,
                                           RequestLog&);

}  // namespace ruxo::server
