#include "io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace ruxo {
namespace {

// readNow takes what a pipe holds and never waits for more: an empty pipe gives
// nothing at once, and a closed one its end; the descriptor stays blocking.
TEST(FdSource, ReadNowNeverWaits) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSource source(fds[0], "pipe");
  char buffer[64];

  auto empty = source.readNow(buffer);
  EXPECT_EQ(empty.n, 0u);
  EXPECT_EQ(empty.state, ByteSource::State::ok);

  ASSERT_EQ(::write(fds[1], "ab\n", 3), 3);
  auto some = source.readNow(buffer);
  EXPECT_EQ(std::string(buffer, some.n), "ab\n");
  EXPECT_EQ(some.state, ByteSource::State::ok);

  ::close(fds[1]);
  EXPECT_EQ(source.readNow(buffer).state, ByteSource::State::end);
  ::close(fds[0]);
}

// A read in two parts fills the first before the second, in both forms.
TEST(FdSource, ReadInTwoPartsFillsTheFirstPartFirst) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdSource source(fds[0], "pipe");
  char first[4];
  char second[8];
  for (bool now : {true, false}) {
    ASSERT_EQ(::write(fds[1], "abcdefg", 7), 7);
    auto r = now ? source.readNow(first, second) : source.read(first, second);
    ASSERT_EQ(r.n, 7u);
    EXPECT_EQ(std::string(first, 4), "abcd");
    EXPECT_EQ(std::string(second, 3), "efg");
    ASSERT_EQ(::write(fds[1], "xy", 2), 2);
    r = now ? source.readNow(first, second) : source.read(first, second);
    ASSERT_EQ(r.n, 2u);
    EXPECT_EQ(std::string(first, 2), "xy");
  }
  ::close(fds[1]);
  EXPECT_EQ(source.read(first, second).state, ByteSource::State::end);
  ::close(fds[0]);
}

}  // namespace
}  // namespace ruxo
