#include "bounded_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

namespace ruxo {
namespace {

using namespace std::chrono_literals;
using Queue = BoundedQueue<int>;

TEST(BoundedQueueTest, ItemsQueuedBeforeCloseAreReceivedFirst) {
  Queue q(4);
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.tryPush(2));
  q.close();
  EXPECT_FALSE(q.push(3));
  EXPECT_FALSE(q.tryPush(3));
  int v = 0;
  ASSERT_EQ(q.pop(v), Queue::Pop::item);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(q.pop(v), Queue::Pop::item);
  EXPECT_EQ(v, 2);
  EXPECT_EQ(q.pop(v), Queue::Pop::closed);
}

TEST(BoundedQueueTest, TryPushRefusesWhenFull) {
  Queue q(1);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_FALSE(q.tryPush(2));
}

TEST(BoundedQueueTest, PopGivesUpAtDeadline) {
  Queue q(1);
  int v = 0;
  auto start = Queue::Clock::now();
  EXPECT_EQ(q.pop(v, {}, start + 20ms), Queue::Pop::timeout);
  EXPECT_GE(Queue::Clock::now() - start, 20ms);
  // A deadline already past still takes what is there.
  ASSERT_TRUE(q.push(7));
  EXPECT_EQ(q.pop(v, {}, start), Queue::Pop::item);
  EXPECT_EQ(v, 7);
}

// Cancellation wakes whichever side is blocked; a token stopped beforehand still lets
// a pop take what is queued and a push fill the room there is.
TEST(BoundedQueueTest, CancellationWakesBlockedSides) {
  {
    Queue q(1);
    std::stop_source stop;
    auto pop = std::async(std::launch::async, [&] {
      int v = 0;
      return q.pop(v, stop.get_token());
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    ASSERT_EQ(pop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pop.get(), Queue::Pop::cancelled);
  }
  {
    Queue q(1);
    ASSERT_TRUE(q.push(1));
    std::stop_source stop;
    auto push = std::async(std::launch::async, [&] { return q.push(2, stop.get_token()); });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    ASSERT_EQ(push.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(push.get());
  }
  {
    Queue q(2);
    ASSERT_TRUE(q.push(1));
    std::stop_source stop;
    stop.request_stop();
    int v = 0;
    EXPECT_EQ(q.pop(v, stop.get_token()), Queue::Pop::item);
    EXPECT_EQ(q.pop(v, stop.get_token()), Queue::Pop::cancelled);
    // Only a push that would have to wait is refused.
    EXPECT_TRUE(q.push(2, stop.get_token()));
    EXPECT_TRUE(q.push(3, stop.get_token()));
    EXPECT_FALSE(q.push(4, stop.get_token()));
  }
}

TEST(BoundedQueueTest, CloseWakesBlockedSender) {
  Queue q(1);
  ASSERT_TRUE(q.push(1));
  auto push = std::async(std::launch::async, [&] { return q.push(2); });
  std::this_thread::sleep_for(20ms);
  q.close();
  ASSERT_EQ(push.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(push.get());
}

// A sender and a receiver at full speed through a small queue: every item arrives, in
// order, whatever the capacity (a blocked sender goes on at half, or at empty for one).
TEST(BoundedQueueTest, EveryItemArrivesInOrder) {
  for (std::size_t capacity : {1u, 2u, 3u, 64u}) {
    Queue q(capacity);
    constexpr int kItems = 20000;
    std::jthread sender([&] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.push(i));
      q.close();
    });
    int expected = 0;
    int v = -1;
    while (q.pop(v, {}, Queue::Clock::now() + 10s) == Queue::Pop::item) {
      ASSERT_EQ(v, expected) << "capacity " << capacity;
      ++expected;
    }
    EXPECT_EQ(expected, kItems) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace ruxo
