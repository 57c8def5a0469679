/*
 * Checks how byteRangeOf turns a Range header and the bounds of the held bytes into a kind, a pair
 * of positions and a Content-Range value. One table carries the inputs with the expected answers,
 * and one loop makes a separate call for each row. The kind and the Content-Range value are
 * compared in each row, the positions only where a partial answer is expected.
 */
#include <gtest/gtest.h>

#include "server/byte_range.h"

namespace ruxo::server {
namespace {

using Kind = ByteRange::Kind;

// Every answer to a Range header for a stream of which [start, head) is held.
TEST(ServerByteRangeTest, AnswersEachRange) {
  const struct {
    std::string_view header;
    std::uint64_t start;
    // One past the last held byte, and also the total in contentRange: 40-49 of [40, 100) gives
    // "bytes 40-49/100", not a total of 60. A suffix counts back from here, so -70 would start at
    // 100 - 70 = 30; that is below start 40, and the range is unsatisfiable instead of being cut
    // to 40.
    std::uint64_t head;
    Kind kind;
    std::uint64_t first;
    // Inclusive, so -10 of [0, 100) runs from 90 to 99. An end past the held bytes is cut to head
    // - 1, even when its digits do not fit in 64 bits. In rows of another kind the zeros are
    // fillers.
    std::uint64_t last;
    std::string_view contentRange;
  } cases[] = {
      // No range, or one that is not served: the whole.
      {"", 0, 100, Kind::whole, 0, 0, ""},
      {"items=0-5", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=0-5,10-20", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=0-5,", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=5-4", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=x-5", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=5-y", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=-", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=5", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=+5-6", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes 0-5", 0, 100, Kind::whole, 0, 0, ""},
      {"bytes=-5-6", 0, 100, Kind::whole, 0, 0, ""},
      // One range, within what is held.
      {"bytes=0-9", 0, 100, Kind::partial, 0, 9, "bytes 0-9/100"},
      {"bytes=10-10", 0, 100, Kind::partial, 10, 10, "bytes 10-10/100"},
      {"bytes=90-", 0, 100, Kind::partial, 90, 99, "bytes 90-99/100"},
      {"bytes=90-500", 0, 100, Kind::partial, 90, 99, "bytes 90-99/100"},
      {"bytes=90-99999999999999999999999", 0, 100, Kind::partial, 90, 99, "bytes 90-99/100"},
      {"bytes=-10", 0, 100, Kind::partial, 90, 99, "bytes 90-99/100"},
      {"bytes=-100", 0, 100, Kind::partial, 0, 99, "bytes 0-99/100"},
      {"BYTES=1-2", 0, 100, Kind::partial, 1, 2, "bytes 1-2/100"},
      {" bytes= 1-2 ", 0, 100, Kind::partial, 1, 2, "bytes 1-2/100"},
      {"bytes=40-49", 40, 100, Kind::partial, 40, 49, "bytes 40-49/100"},
      // Past the end, or starting in what is no longer held.
      {"bytes=100-200", 0, 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=99999999999999999999999-", 0, 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=0-0", 0, 0, Kind::unsatisfiable, 0, 0, "bytes */0"},
      {"bytes=-0", 0, 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=-101", 0, 100, Kind::partial, 0, 99, "bytes 0-99/100"},
      {"bytes=-5", 0, 0, Kind::unsatisfiable, 0, 0, "bytes */0"},
      {"bytes=39-49", 40, 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=0-", 40, 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
      {"bytes=-70", 40, 100, Kind::unsatisfiable, 0, 0, "bytes */100"},
  };
  for (const auto& c : cases) {
    ByteRange range = byteRangeOf(c.header, c.start, c.head);
    EXPECT_EQ(range.kind, c.kind) << c.header << " of [" << c.start << ", " << c.head << ")";
    EXPECT_EQ(range.contentRange, c.contentRange) << c.header;
    if (c.kind == Kind::partial) {
      EXPECT_EQ(range.first, c.first) << c.header;
      EXPECT_EQ(range.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace ruxo::server
