// The service's reading of requests, as its connections read them: a head, then a body
// taken whole (the create and end calls) or piece by piece (an upload), then the next
// request on the same bytes. Whatever arrives, in reads of any size, either makes
// requests or fails with an error code: nothing throws, what waits in the read buffer
// for more stays within the head's and the chunk head's limits, and a request's fields
// (its head and its trailer) stay within twice the head's limit.
//
// An input is a program that writes the client's bytes: literal pieces, pieces of HTTP,
// and long runs of one byte, so that a small input can make the long size lines,
// extensions and trailer fields that the limits are about.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "server/request_reader.h"

namespace {

using ruxo::fuzz::check;
using namespace ruxo::server;

constexpr std::size_t kMaxWire = 1 << 20;
// What may wait in the buffer for more: a head short of its limit, or a chunk's head
// within its limits, plus the line ends around them.
constexpr std::size_t kMaxWaiting = kMaxHead + kMaxChunkExtension + kMaxChunkSizeDigits + 8;

constexpr std::string_view kPieces[] = {
    "POST /api/streams HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
    "PUT /s/id HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
    "POST /s/id/end HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}",
    "\r\n",
    "0\r\n",
    "2\r\n{}\r\n",
    ";name=value",
    ";name=\"quoted \\\" value\"",
    "X-Pad: ",
    "Trailer: X-Pad\r\n",
    "ffffffffffffffff",
    "\r\n\r\n",
};

// The client's bytes and the sizes of the reads that bring them.
struct Wire {
  std::string bytes;
  std::vector<std::size_t> reads;
  std::size_t sent = 0;
  std::size_t nextRead = 0;

  // The next read's bytes into `buffer`: false once everything is sent.
  bool read(beast::flat_buffer& buffer) {
    if (sent == bytes.size()) return false;
    std::size_t size = reads.empty() ? 64 * 1024 : reads[nextRead++ % reads.size()];
    size = std::min({size, bytes.size() - sent, beast::read_size(buffer, 64 * 1024)});
    check(size > 0, "the read buffer always has room for a read");
    auto room = buffer.prepare(size);
    std::memcpy(room.data(), bytes.data() + sent, size);
    buffer.commit(size);
    sent += size;
    return true;
  }
};

Wire writeWire(FuzzedDataProvider& input) {
  Wire wire;
  while (input.remaining_bytes() > 0 && wire.bytes.size() < kMaxWire) {
    switch (input.ConsumeIntegralInRange(0, 3)) {
      case 0:
        wire.bytes += input.ConsumeRandomLengthString(256);
        break;
      case 1: {  // a run of one byte
        auto count = input.ConsumeIntegralInRange<std::size_t>(0, 96 << 10);
        wire.bytes.append(count, input.ConsumeIntegral<char>());
        break;
      }
      case 2:
        wire.reads.push_back(input.ConsumeIntegralInRange<std::size_t>(1, 64 << 10));
        break;
      default:
        wire.bytes += kPieces[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
        break;
    }
  }
  return wire;
}

// Feeds `reader` until its parser is done or fails, as readSome does. True when done.
template <class Body>
bool feed(RequestReader<Body>& reader, beast::flat_buffer& buffer, Wire& wire, bool whole) {
  auto& parser = reader.parser();
  while (whole ? !parser.is_done() : !parser.is_header_done()) {
    beast::error_code ec = buffer.size() > 0 ? reader.put(buffer) : http::error::need_more;
    if (ec == http::error::need_buffer) return true;  // the caller takes the piece
    if (ec == http::error::need_more) {
      check(buffer.size() <= kMaxWaiting, "what waits for more stays within the limits");
      if (!wire.read(buffer)) return !reader.putEof() && parser.is_done();
      continue;
    }
    if (ec) return false;
  }
  return true;
}

template <class Fields>
void checkFields(const Fields& fields) {
  std::size_t size = 0;
  for (const auto& field : fields) size += field.name_string().size() + field.value().size();
  check(size <= 2 * kMaxHead, "a request's fields stay within twice the head's limit");
}

// One request from the wire; false when the connection would close.
bool readOne(Wire& wire, beast::flat_buffer& buffer, bool piecewise) {
  http::request_parser<http::empty_body> header;
  header.header_limit(kMaxHead);
  header.body_limit(boost::none);
  {
    RequestReader reader(header);
    if (!feed(reader, buffer, wire, false)) return false;
  }
  if (header.is_done()) return true;
  if (!piecewise) {
    http::request_parser<http::string_body> parser(std::move(header));
    parser.body_limit(64 * 1024);
    RequestReader reader(parser);
    bool done = feed(reader, buffer, wire, true);
    checkFields(parser.get());
    return done && parser.is_done();
  }
  http::request_parser<http::buffer_body> parser(std::move(header));
  parser.body_limit(boost::none);
  RequestReader reader(parser);
  std::uint64_t taken = 0;
  auto onChunkBody = [&taken](std::uint64_t remain, std::string_view body, beast::error_code&) {
    check(body.size() <= remain, "a chunk's piece is within the chunk");
    taken += body.size();
    return body.size();
  };
  parser.on_chunk_body(onChunkBody);
  std::array<char, 4096> piece;
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    if (!feed(reader, buffer, wire, true)) return false;
    taken += piece.size() - parser.get().body().size;
  }
  checkFields(parser.get());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  bool piecewise = input.ConsumeBool();
  Wire wire = writeWire(input);
  beast::flat_buffer buffer;
  for (int request = 0; request < 8; ++request) {
    if (!readOne(wire, buffer, piecewise)) break;
  }
  return 0;
}
