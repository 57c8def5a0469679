/*
 * Checks checkChunkHead against the limits on a chunk's size digits, extension and trailer. Two
 * helpers build text of a chosen length or field count, so that the extension and trailer rows sit
 * exactly at a limit or just past it. Each row passes the pending bytes as one string and names
 * the error expected, if any. No error means only that no limit is passed so far, since incomplete
 * text gives the same answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/chunk_head.h"

namespace ruxo::server {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Each field is 6 bytes long, which the row with kMaxHead / 6 + 1 of them relies on to exceed
// kMaxHead. The blank line that ends a trailer is left to the caller, so a row can also stop in
// mid-trailer.
std::string fields(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "A: b\r\n";
  return text;
}

// What the head of a chunk may hold, complete or still arriving: each limit at its
// edge, the first one passed told when both are, and what lies outside the head (data,
// the next request) never counted.
TEST(ChunkHeadTest, HoldsEachPartOfTheHeadToItsLimit) {
  // The semicolon counts towards the limit: with it the text is kMaxChunkExtension bytes long, and
  // one more 'e' passes it.
  const std::string extension = ";" + repeat('e', kMaxChunkExtension - 1);
  // The name and line end take 9 bytes, so the field is kMaxHead - 2 long and the closing blank
  // line brings the trailer to exactly kMaxHead.
  const std::string field = "X-Pad: " + repeat('a', kMaxHead - 11) + "\r\n";  // trailer of kMaxHead
  struct Case {
    std::string name;
    std::string pending;
    std::optional<ChunkHeadError> error;
  };
  // Where two limits are passed, the order of the bytes decides: after the long field, the first
  // small one already exceeds the length, long before the count does. Size digits are counted, not
  // valued, so 16 zeros and a 1 are refused.
  const Case cases[] = {
      {"nothing yet", "", std::nullopt},
      {"a size arriving", "1f", std::nullopt},
      {"a chunk and its data", "5\r\nhello", std::nullopt},
      {"after the previous chunk's data", "\r\n5\r\nhello", std::nullopt},
      {"extension at the limit", "5" + extension + "\r\nhello", std::nullopt},
      {"extension past the limit", "5" + extension + "e\r\nhello", ChunkHeadError::extension},
      {"extension at the limit, its end arriving", "5" + extension + "\r", std::nullopt},
      {"extension past the limit, still arriving", "5" + extension + "e",
       ChunkHeadError::extension},
      {"extension of the last chunk", "0" + extension + "e\r\n\r\n", ChunkHeadError::extension},
      {"16 digits", repeat('0', 15) + "1\r\nx", std::nullopt},
      {"17 digits", repeat('0', 16) + "1\r\nx", ChunkHeadError::sizeDigits},
      {"17 digits, still arriving", repeat('0', 17), ChunkHeadError::sizeDigits},
      {"last chunk, no trailer", "0\r\n\r\n", std::nullopt},
      {"last chunk, trailer arriving", "0\r\nX-A: b\r\n", std::nullopt},
      {"trailer at the limit", "0\r\n" + field + "\r\n", std::nullopt},
      {"trailer past the limit", "0\r\n" + field + "a\r\n\r\n", ChunkHeadError::trailer},
      {"trailer past the limit, still arriving", "0\r\n" + field + "abc", ChunkHeadError::trailer},
      {"trailer of as many fields as allowed", "0\r\n" + fields(kMaxFields) + "\r\n", std::nullopt},
      {"trailer of a field more", "0\r\n" + fields(kMaxFields + 1) + "\r\n",
       ChunkHeadError::trailerFields},
      {"trailer of a field more, just begun", "0\r\n" + fields(kMaxFields) + "X",
       ChunkHeadError::trailerFields},
      {"folded trailer lines are no fields",
       "0\r\n" + fields(kMaxFields - 1) + "X: a\r\n b\r\n\tc\r\n\r\n", std::nullopt},
      {"many small trailer fields, past both limits", "000\r\n" + fields(kMaxHead / 6 + 1),
       ChunkHeadError::trailerFields},
      {"a long field past the length before a field too many",
       "0\r\n" + field + fields(kMaxFields + 1) + "\r\n", ChunkHeadError::trailer},
      {"what follows the trailer", "0\r\n\r\nPOST / HTTP/1.1\r\n" + repeat('x', 2 * kMaxHead),
       std::nullopt},
      {"data past a chunk's line", "10\r\n" + repeat('d', 4 * kMaxHead), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkChunkHead(c.pending), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ruxo::server
