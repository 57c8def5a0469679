#pragma once

// Reading requests through Beast's parser, with the request's head and the heads of a
// chunked body's chunks held to limits. Left to itself the parser stores a head's fields
// as they arrive, each in an allocation of its own, however many there are; it keeps a
// chunk's size line, and the last chunk's trailer, in the read buffer until they end,
// however long they get, and then stores the trailer's fields with the request's head
// (where a field of 64 KiB or more throws). Every read of a request goes through here,
// so the parser runs inside the reading coroutine: whatever it throws reaches that
// coroutine, never the event loop.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/chunk_head.h"

namespace ruxo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

/// The error codes of our own limits (ChunkHeadError, HeadError), so that they travel
/// with the parser's own.
template <class Error>
class LimitCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "request limit"; }
  std::string message(int value) const override { return describe(static_cast<Error>(value - 1)); }
};

template <class Error>
const boost::system::error_category& limitCategory() {
  static const LimitCategory<Error> category;
  return category;
}

inline beast::error_code makeErrorCode(ChunkHeadError error) {
  return {static_cast<int>(error) + 1, limitCategory<ChunkHeadError>()};
}

inline beast::error_code makeErrorCode(HeadError error) {
  return {static_cast<int>(error) + 1, limitCategory<HeadError>()};
}

/// The reason for a refusal (400, or 431 for a head) when reading a request failed on
/// what the client sent: a malformed request, or a head or chunk head past its limits.
/// None when it failed otherwise: the connection closed, broke or timed out, or the
/// client stopped mid-request.
inline std::optional<std::string> malformedReason(const beast::error_code& ec) {
  if (ec.category() == limitCategory<ChunkHeadError>() ||
      ec.category() == limitCategory<HeadError>()) {
    return ec.message();
  }
  if (ec == http::error::header_limit) return describe(HeadError::length);
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) {
    return std::nullopt;
  }
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_more || ec == http::error::need_buffer) {
    return std::nullopt;
  }
  return "bad request: " + ec.message();
}

/// Whether reading a request's head failed on the head's size, its bytes or its
/// fields: an answer of 431 rather than 400.
inline bool headTooLarge(const beast::error_code& ec) {
  return ec.category() == limitCategory<HeadError>() || ec == http::error::header_limit;
}

/// Hands what a connection receives to a request parser, one step of the parser at a
/// time (the head, a chunk's head, a piece of data). Before the parser takes them, the
/// head's bytes go through a HeadMeter, and each chunk's head is looked at with
/// checkChunkHead. Keeps the parser's chunk-header callback for itself; the caller may
/// set the chunk-body one.
template <class Body>
class RequestReader {
 public:
  explicit RequestReader(http::request_parser<Body>& parser) : parser_(parser) {
    parser_.on_chunk_header(onChunkHeader_);
  }
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  /// One step of the parser over what `buffer` holds, consuming what it took:
  /// http::error::need_more when it needs more bytes than the buffer holds.
  beast::error_code put(beast::flat_buffer& buffer) {
    auto data = buffer.data();
    // The parser takes a head's complete fields as they come, so the buffer may start
    // inside the head: the meter is given what arrived since it last looked.
    if (!parser_.is_header_done()) {
      std::string_view pending(static_cast<const char*>(data.data()), data.size());
      if (auto error = head_.take(pending.substr(headSeen_))) return makeErrorCode(*error);
      headSeen_ = pending.size();
    }
    // The parser stops after each step, so at a chunk's head everything buffered
    // starts with that head.
    bool atChunkHead = parser_.is_header_done() && parser_.chunked() && chunkLeft_ == 0;
    if (atChunkHead) {
      std::string_view pending(static_cast<const char*>(data.data()), data.size());
      if (auto error = checkChunkHead(pending)) return makeErrorCode(*error);
    }
    chunkBegun_ = false;
    beast::error_code ec;
    std::size_t used = parser_.put(data, ec);
    buffer.consume(used);
    headSeen_ -= std::min(used, headSeen_);
    // A step in a chunk's data takes only data.
    if (!chunkBegun_ && !atChunkHead) chunkLeft_ -= std::min<std::uint64_t>(used, chunkLeft_);
    return ec;
  }

  /// The connection closed: whether that ends the request or cuts it short.
  beast::error_code putEof() {
    if (!parser_.got_some()) return http::error::end_of_stream;
    beast::error_code ec;
    parser_.put_eof(ec);
    return ec;
  }

  http::request_parser<Body>& parser() { return parser_; }
  /// The chunks with data that the body has begun so far (not the last, empty one).
  std::uint64_t chunks() const { return chunks_; }

 private:
  http::request_parser<Body>& parser_;
  HeadMeter head_;
  std::size_t headSeen_ = 0;     // bytes at the buffer's start the meter has taken
  std::uint64_t chunkLeft_ = 0;  // data of the chunk under way still to come
  bool chunkBegun_ = false;      // the last step read a chunk's head
  std::uint64_t chunks_ = 0;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> onChunkHeader_ =
      [this](std::uint64_t size, beast::string_view, beast::error_code&) {
        chunkLeft_ = size;
        chunkBegun_ = true;
        if (size > 0) ++chunks_;
      };
};

/// Reads until the parser has taken a step, as http::async_read_some does, but through
/// `reader`, with the socket's own time-out. Like it, a step taken from bytes already
/// buffered lets the other connections have their turn first: pieces that arrived
/// together still reach viewers as they would have one by one.
template <class Socket, class Body>
asio::awaitable<beast::error_code> readSome(Socket& socket, beast::flat_buffer& buffer,
                                            RequestReader<Body>& reader) {
  for (bool waited = false;; waited = true) {
    if (buffer.size() > 0) {
      beast::error_code ec = reader.put(buffer);
      if (ec != http::error::need_more) {
        if (!waited) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return ec;
      }
    }
    std::size_t size = beast::read_size(buffer, 64 * 1024);
    if (size == 0) co_return http::error::buffer_overflow;
    auto [ec, n] =
        co_await socket.async_read_some(buffer.prepare(size), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) co_return reader.putEof();
    if (ec) co_return ec;
  }
}

/// Reads until the request's head is in, or, with `whole`, the whole request.
template <class Socket, class Body>
asio::awaitable<beast::error_code> readRequest(Socket& socket, beast::flat_buffer& buffer,
                                               RequestReader<Body>& reader, bool whole) {
  auto& parser = reader.parser();
  while (whole ? !parser.is_done() : !parser.is_header_done()) {
    beast::error_code ec = co_await readSome(socket, buffer, reader);
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

}  // namespace ruxo::server
