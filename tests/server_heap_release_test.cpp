#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/heap_release.h"

namespace ruxo::server {
namespace {

// When the heap's free room is given back, for a slack of 64: the free bytes the heap
// holds at each check (starting from 0), and after which checks it trims. Pages given
// back stay counted as free, as the allocator counts them.
TEST(HeapReleaseTest, TrimsOnceForEachBurstPastTheSlack) {
  struct Case {
    std::string name;
    std::vector<std::size_t> free;
    std::vector<bool> trims;
  };
  const Case cases[] = {
      {"a burst is trimmed once", {100, 100, 120}, {true, false, false}},
      {"churn within the slack never",
       {10, 50, 10, 60, 20, 63},
       {false, false, false, false, false, false}},
      {"small frees add up", {30, 60, 90}, {false, false, true}},
      {"room reused and freed again is trimmed again",
       {100, 20, 100, 90, 150},
       {true, false, true, false, false}},
  };
  for (const auto& c : cases) {
    std::size_t free = 0;
    int trimmed = 0;
    HeapRelease heap(
        64, [&free] { return free; }, [&trimmed] { ++trimmed; });
    for (std::size_t i = 0; i < c.free.size(); ++i) {
      free = c.free[i];
      EXPECT_EQ(heap.check(), c.trims[i]) << c.name << ", check " << i;
    }
  }
}

}  // namespace
}  // namespace ruxo::server
