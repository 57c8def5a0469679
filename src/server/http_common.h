#pragma once

// The Boost.Beast pieces shared by the connection, upload and viewer sessions. Included
// only by the few files that speak HTTP.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <tuple>

#include "error.h"
#include "server/server_state.h"

namespace ruxo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using TcpSocket = beast::tcp_stream;
using TlsSocket = beast::ssl_stream<beast::tcp_stream>;

/// Completion token for coroutines that take errors as values instead of exceptions.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

/// The time-out of every socket operation but an upload body's wait for data.
inline constexpr std::chrono::seconds kIoTimeout{30};

/// What one request did, printed as one line when it is over. Never holds the key.
struct RequestLog {
  RequestLog(std::string r, std::string m, std::string p)
      : remote(std::move(r)), method(std::move(m)), path(std::move(p)) {}

  std::string remote;  // the client's address
  std::string method;
  std::string path;  // without the query
  unsigned status = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::string note;  // a word on how it ended, when unusual ("dropped", "aborted")
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  void print() const;
};

/// A stream whose upload broke off (`meta.orphaned`: here, or in an instance that died)
/// is ended as interrupted after the grace time unless its uploader comes back
/// meanwhile. One such wait per stream at a time on this instance.
void noticeOrphan(ServerState& state, const asio::any_io_executor& executor,
                  const StreamMeta& meta);

/// With a shared store: looks at the streams created here whose unstarted time-out has
/// passed by `now`, and ends as abandoned each one that no upload has written to and
/// none holds. Called about once a second.
void checkUnstarted(ServerState& state, const asio::any_io_executor& executor,
                    Clock::time_point now);

/// Awaits a call of the shared stream store: `start(done)` makes the call, and the
/// coroutine resumes with what `done` is given, on its own executor.
template <class T, class Start>
asio::awaitable<StoreResult<T>> awaitStore(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(StoreResult<T>)>(
      [start = std::move(start)](auto handler) mutable {
        // The store keeps its completions in std::function, which must be copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared](StoreResult<T> result) {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

/// Logs and counts (in `state.failures`) an exception that ended `task`, a coroutine
/// the server started: "connection", "lease renewal" ... Nothing when `error` is null.
void reportFailure(ServerState& state, std::string_view task, std::exception_ptr error);

/// The answer to a failed store call: 404, 410, 409 or 503.
http::status storeErrorStatus(StoreErrc code);
/// Its one-line reason, as the memory store's answers word it. When the store failed,
/// what it said is for the operator, not the client: it goes to `log` instead.
std::string storeErrorReason(const StoreError& error, RequestLog& log);

/// How a handled request leaves its connection: open for the next request, closed, or
/// (`linger`, after an answer that left the request's body unread) closed softly with
/// lingeringClose once the request's buffers are freed.
enum class Next { keepAlive, close, linger };

/// A complete answer with a text body: `type` is its Content-Type. Pages get a
/// Content-Security-Policy; nothing is cached unless `cacheable`.
http::response<http::string_body> makeResponse(http::status status, unsigned version,
                                               std::string body, std::string_view type,
                                               bool cacheable = false);
/// The Retry-After of a 503 answer, in seconds.
inline constexpr int kUnavailableRetrySeconds = 2;
/// A one-line plain-text answer, for errors: the reason and a line end (and for a 503,
/// Retry-After).
http::response<http::string_body> textResponse(http::status status, unsigned version,
                                               std::string_view reason);

/// Writes `response` with the I/O time-out and records it in `log`; with `omitBody`, as
/// the answer to HEAD: its head alone, Content-Length and all. False on failure.
template <class Socket>
asio::awaitable<bool> sendResponse(Socket& socket, http::response<http::string_body> response,
                                   RequestLog& log, bool omitBody = false) {
  response.prepare_payload();
  log.status = response.result_int();
  beast::get_lowest_layer(socket).expires_after(kIoTimeout);
  beast::error_code ec;
  if (omitBody) {
    http::response_serializer<http::string_body> serializer(response);
    std::tie(ec, std::ignore) = co_await http::async_write_header(socket, serializer, kAwait);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(socket, response, kAwait);
    log.bytesOut += response.body().size();
  }
  if (ec) log.note = "write failed";
  co_return !ec;
}

/// Answers "100 Continue" when the client waits for it before sending its body.
template <class Socket, class Parser>
asio::awaitable<bool> sendContinueIfExpected(Socket& socket, Parser& parser) {
  auto expect = parser.get()[http::field::expect];
  if (!beast::iequals(expect, "100-continue")) co_return true;
  http::response<http::empty_body> response{http::status::continue_, parser.get().version()};
  beast::get_lowest_layer(socket).expires_after(kIoTimeout);
  auto [ec, n] = co_await http::async_write(socket, response, kAwait);
  co_return !ec;
}

/// Ends the connection after an answer whose request body was left unread: stops
/// sending, then reads and discards for a moment (2 seconds, 4 MiB at most), so that
/// the peer gets the answer before the close (closing with unread data would reset the
/// connection). Holds no buffer of the connection's own.
template <class Socket>
asio::awaitable<void> lingeringClose(Socket& socket);

/// Closes the connection, with a TLS close_notify when it is TLS.
template <class Socket>
asio::awaitable<void> closeConnection(Socket& socket);

/// Serves one accepted connection until it closes. `peer` is the address it comes from; a trusted
/// proxy's requests are counted and logged by the client address they carry.
template <class Socket>
asio::awaitable<void> serveConnection(Socket socket, ServerState& state, IpAddress peer);

/// The upload: PUT /s/{id}, whose checks (stream, key) the router has done, under
/// `lease`, which it claimed.
template <class Socket>
asio::awaitable<Next> serveUpload(Socket& socket, beast::flat_buffer& buffer,
                                  http::request_parser<http::empty_body>& header, Lease lease,
                                  bool keepOpen, ServerState& state, RequestLog& log);

/// What a download of the bytes held is asked for with.
struct RawRequest {
  unsigned version;
  bool keepAlive;
  bool omitBody;      // HEAD: the answer's head alone
  std::string range;  // its Range header, if any
  bool timestamps;    // ?timestamps=1: each line prefixed with when it arrived
};

/// The event feed: GET /s/{id}/events (HEAD: its head alone). Always closes the
/// connection when done.
template <class Socket>
asio::awaitable<Next> serveEvents(Socket& socket, const http::request_header<>& request,
                                  const StreamMeta& meta, ServerState& state, RequestLog& log);

/// The download of the bytes the store holds: GET /s/{id}/raw.
template <class Socket>
asio::awaitable<Next> serveRaw(Socket& socket, RawRequest request, const StreamMeta& meta,
                               ServerState& state, RequestLog& log);

/// Takes stream `id` down (StreamStore::remove), whoever asked: 204, or the store's
/// error as an answer (404, 410, 503).
asio::awaitable<http::response<http::string_body>> removeStream(const std::string& id,
                                                                unsigned version,
                                                                ServerState& state,
                                                                RequestLog& log);

/// The operator's DELETE /s/{id}, which the admin listener routes here (route name
/// `remove`): with `Authorization: Bearer` and the -admin-token, the stream is taken down
/// (204; 404 unknown, 410 already gone). 401 without a Bearer token, 403 with another
/// token or when the server has no -admin-token, 405 for another method. The request's
/// body, if any, is not read.
asio::awaitable<http::response<http::string_body>> serveOperatorRemove(
    const http::request_header<>& request, std::string id, ServerState& state, RequestLog& log);

/// Reserves `bytes` of the memory budget through the store; null when there is no room.
asio::awaitable<std::shared_ptr<MemoryBudget::Reservation>> reserveMemory(ServerState& state,
                                                                          std::uint64_t bytes);

}  // namespace ruxo::server
