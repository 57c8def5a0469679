#include <gtest/gtest.h>

#include <vector>

#include "server/line_stamper.h"

namespace ruxo::server {
namespace {

TEST(ServerLineStamperTest, FormatsRfc3339WithMilliseconds) {
  EXPECT_EQ(rfc3339Millis(1798851116919), "2027-01-02T00:51:56.919Z");
  EXPECT_EQ(rfc3339Millis(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(rfc3339Millis(1000), "1970-01-01T00:00:01.000Z");
}

// Each line takes the time of its first byte, whatever piece it came in.
TEST(ServerLineStamperTest, PrefixesEachLine) {
  constexpr std::int64_t t = 1798851116919;
  const std::string a = rfc3339Millis(t) + " ", b = rfc3339Millis(t + 1500) + " ",
                    c = rfc3339Millis(t + 3000) + " ";
  struct Case {
    const char* name;
    std::uint64_t start;
    std::string bytes;
    ByteTimes times;
    std::string want;
  };
  std::vector<Case> cases = {
      {"one line", 0, "x\n", {{0, t}}, a + "x\n"},
      {"a line per time", 10, "one\ntwo\n", {{10, t}, {14, t + 1500}}, a + "one\n" + b + "two\n"},
      {"a later piece mid-line keeps the line's time",
       0,
       "one\ntwo\n",
       {{0, t}, {2, t + 1500}, {6, t + 3000}},
       a + "one\n" + b + "two\n"},
      {"a partial first line", 7, "ne\nlast", {{7, t}}, a + "ne\n" + a + "last"},
      {"empty lines", 0, "\n\n", {{0, t}, {1, t + 1500}}, a + "\n" + b + "\n"},
      {"no times known", 0, "x\n", {}, rfc3339Millis(5) + " x\n"},
  };
  for (const auto& test : cases) {
    LineStamper stamper(5);
    std::string out;
    EXPECT_EQ(stamper.stamp(test.start, test.bytes, test.times, out, 1 << 20), test.bytes.size())
        << test.name;
    EXPECT_EQ(out, test.want) << test.name;
  }
}

// Given little room, the stamper takes part of the bytes, and goes on from there as if
// they had come in one call; a line split between calls has one prefix.
TEST(ServerLineStamperTest, GoesOnWhereItStopped) {
  constexpr std::int64_t t = 1798851116919;
  const std::string bytes = "first line\nsecond\n\nthird";
  const ByteTimes times = {{100, t}, {111, t + 20}, {118, t + 40}};
  LineStamper whole(0);
  std::string want;
  whole.stamp(100, bytes, times, want, 1 << 20);
  for (std::size_t room : {1, 5, 30}) {
    LineStamper stamper(0);
    std::string out;
    std::size_t at = 0;
    for (int calls = 0; at < bytes.size() && calls < 100; ++calls) {
      std::string part;
      at += stamper.stamp(100 + at, std::string_view(bytes).substr(at), times, part, room);
      out += part;
    }
    EXPECT_EQ(out, want) << room;
  }
}

}  // namespace
}  // namespace ruxo::server
