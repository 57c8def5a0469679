// The self-test's reading of an event feed, on an arbitrary body: the line reader, the
// data-line payload, `wire` decoding and base64. The body is read three ways (whole,
// byte by byte, and in uneven pieces) and must give the same lines each time, none
// holding a line feed. Every line goes through the decoders; bytes they yield encode
// and decode back to themselves.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base64.h"
#include "check.h"
#include "sse.h"

namespace {

using ruxo::fuzz::check;

// Feeds `body` in pieces of the given sizes, repeated, and ends it.
std::vector<std::string> readLines(std::string_view body, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> lines;
  ruxo::SseLineReader reader;
  const ruxo::SseLineReader::LineHandler collect = [&](std::string_view line) {
    lines.emplace_back(line);
  };
  for (std::size_t i = 0; !body.empty(); ++i) {
    const std::size_t size = std::min(sizes[i % sizes.size()], body.size());
    check(reader.feed(body.substr(0, size), collect), "a short line never ends the reading");
    body.remove_prefix(size);
  }
  reader.finish(collect);
  return lines;
}

void checkBase64(std::string_view bytes) {
  const std::string encoded = ruxo::base64Encode(bytes);
  check(encoded.size() % 4 == 0, "base64 comes in groups of four");
  const auto decoded = ruxo::base64Decode(encoded);
  check(decoded && *decoded == bytes, "base64 decodes back to the bytes encoded");
}

void checkLine(std::string_view line) {
  check(line.find('\n') == std::string_view::npos, "a line holds no line feed");
  if (auto payload = ruxo::dataLinePayload(line)) {
    check(line.substr(6) == *payload, "the payload is what follows \"data: \"");
    if (auto decoded = ruxo::decodeWire(*payload); decoded && !decoded->B.empty()) {
      if (auto bytes = ruxo::base64Decode(decoded->B)) checkBase64(*bytes);
    }
  }
  if (auto bytes = ruxo::eventBytes(line)) {
    check(!bytes->empty(), "an event carries at least one byte");
    checkBase64(*bytes);
  }
  // The line itself as base64 text, as it may come from a service that wraps it.
  if (auto bytes = ruxo::base64Decode(line)) checkBase64(*bytes);
  checkBase64(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = ruxo::fuzz::asText(data, size);
  const auto lines = readLines(body, {std::max<std::size_t>(size, 1)});
  check(readLines(body, {1}) == lines, "reading byte by byte gives the same lines");
  check(readLines(body, {3, 1, 7, 2, 64}) == lines, "reading in pieces gives the same lines");
  for (const std::string& line : lines) checkLine(line);
  return 0;
}
