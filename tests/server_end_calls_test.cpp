#include <gtest/gtest.h>

#include <string>

#include "server/end_calls.h"

namespace ruxo::server {
namespace {

using std::chrono::seconds;

// An end call is awaited from its upload's end for the wait, until it comes; a stream
// expected again is awaited from the later time.
TEST(EndCallsTest, AwaitedForTheWaitOrUntilItComes) {
  const EndCalls::Clock::time_point start{};
  EndCalls calls;
  EXPECT_FALSE(calls.awaited(start));
  calls.expect("a", start);
  calls.expect("b", start + seconds(4));
  EXPECT_TRUE(calls.awaited(start + seconds(9)));
  calls.arrived("b");
  EXPECT_TRUE(calls.awaited(start + seconds(9)));
  EXPECT_FALSE(calls.awaited(start + EndCalls::kWait));

  calls.expect("c", start + seconds(20));
  calls.expect("c", start + seconds(25));
  EXPECT_TRUE(calls.awaited(start + seconds(32)));
  EXPECT_FALSE(calls.awaited(start + seconds(35)));
  calls.arrived("unknown");
}

// Past the bound within the wait, more are not kept; once the old ones are forgotten,
// there is room again.
TEST(EndCallsTest, KeepsAtMostTheBound) {
  const EndCalls::Clock::time_point start{};
  EndCalls calls;
  for (std::size_t i = 0; i < EndCalls::kMaxStreams; ++i) calls.expect(std::to_string(i), start);
  calls.expect("late", start + seconds(1));
  for (std::size_t i = 0; i < EndCalls::kMaxStreams; ++i) calls.arrived(std::to_string(i));
  EXPECT_FALSE(calls.awaited(start + seconds(1)));

  calls.expect("later", start + EndCalls::kWait + seconds(1));
  EXPECT_TRUE(calls.awaited(start + EndCalls::kWait + seconds(1)));
}

}  // namespace
}  // namespace ruxo::server
