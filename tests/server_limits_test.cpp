#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/limits.h"

namespace ruxo::server {
namespace {

using namespace std::chrono_literals;

const LimitClock::time_point kStart{std::chrono::hours(1000)};

IpAddress ip(std::string_view text) { return parseIpAddress(text).value(); }

// A burst of the whole minute's allowance, then one every 60/N seconds.
TEST(LimitsTest, TokenBucketRefillsEvenly) {
  TokenBucket bucket(30, kStart);
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(bucket.take(30, kStart)) << i;
  EXPECT_FALSE(bucket.take(30, kStart));
  EXPECT_EQ(bucket.wait(30, kStart), 2s);
  EXPECT_EQ(bucket.wait(30, kStart + 1500ms), 500ms);
  EXPECT_FALSE(bucket.take(30, kStart + 1999ms));
  EXPECT_TRUE(bucket.take(30, kStart + 2s));
  EXPECT_FALSE(bucket.take(30, kStart + 2s));
  // Refilling stops at the bucket's size.
  EXPECT_FALSE(bucket.full(30, kStart + 59s));
  EXPECT_TRUE(bucket.full(30, kStart + 1h));
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(bucket.take(30, kStart + 1h)) << i;
  EXPECT_FALSE(bucket.take(30, kStart + 1h));
}

// An injected clock that steps back neither refills nor breaks later refills.
TEST(LimitsTest, TokenBucketIgnoresAClockGoingBack) {
  TokenBucket bucket(1, kStart);
  EXPECT_TRUE(bucket.take(1, kStart));
  EXPECT_FALSE(bucket.take(1, kStart - 10min));
  EXPECT_FALSE(bucket.take(1, kStart + 59s));
  EXPECT_TRUE(bucket.take(1, kStart + 60s));
}

TEST(LimitsTest, CountsConnectionsAndFeedsPerAddress) {
  AddressTable table({.createsPerMinute = 30, .connectionsPerAddress = 2, .feedsPerAddress = 1},
                     100);
  auto a = ip("192.0.2.1"), b = ip("192.0.2.2");
  EXPECT_TRUE(table.acquire(a, AddressTable::Slot::connection, kStart));
  EXPECT_TRUE(table.acquire(a, AddressTable::Slot::connection, kStart));
  EXPECT_FALSE(table.acquire(a, AddressTable::Slot::connection, kStart));
  // Another address, and another kind of slot, count apart.
  EXPECT_TRUE(table.acquire(b, AddressTable::Slot::connection, kStart));
  EXPECT_TRUE(table.acquire(a, AddressTable::Slot::feed, kStart));
  EXPECT_FALSE(table.acquire(a, AddressTable::Slot::feed, kStart));
  table.release(a, AddressTable::Slot::connection, kStart);
  EXPECT_TRUE(table.acquire(a, AddressTable::Slot::connection, kStart));
  // The IPv4-mapped form is the same client.
  EXPECT_FALSE(table.acquire(ip("::ffff:192.0.2.1"), AddressTable::Slot::connection, kStart));
}

// A host with an IPv6 /64 cannot escape its limits by changing addresses within it.
TEST(LimitsTest, CountsAnIpv6NetworkAsOneClient) {
  AddressTable table({.createsPerMinute = 2, .connectionsPerAddress = 1, .feedsPerAddress = 1},
                     100);
  EXPECT_TRUE(table.acquire(ip("2001:db8:0:1::1"), AddressTable::Slot::connection, kStart));
  EXPECT_FALSE(table.acquire(ip("2001:db8:0:1::2"), AddressTable::Slot::connection, kStart));
  EXPECT_TRUE(table.acquire(ip("2001:db8:0:2::1"), AddressTable::Slot::connection, kStart));
  EXPECT_EQ(table.takeCreate(ip("2001:db8:0:1::a"), kStart), 0ns);
  EXPECT_EQ(table.takeCreate(ip("2001:db8:0:1::b"), kStart), 0ns);
  EXPECT_EQ(table.takeCreate(ip("2001:db8:0:1::c"), kStart), 30s);
}

TEST(LimitsTest, ZeroTurnsALimitOff) {
  AddressTable table({.createsPerMinute = 0, .connectionsPerAddress = 0, .feedsPerAddress = 0},
                     100);
  auto a = ip("192.0.2.1");
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(table.acquire(a, AddressTable::Slot::connection, kStart));
    ASSERT_TRUE(table.acquire(a, AddressTable::Slot::feed, kStart));
    ASSERT_EQ(table.takeCreate(a, kStart), 0ns);
  }
}

// Entries stay while something is open or the bucket is refilling; the table never
// outgrows its size for addresses with nothing open.
TEST(LimitsTest, ForgetsIdleAddressesAndStaysBounded) {
  AddressTable table({.createsPerMinute = 1, .connectionsPerAddress = 1, .feedsPerAddress = 1}, 3);
  auto busy = ip("192.0.2.1"), limited = ip("192.0.2.2");
  ASSERT_TRUE(table.acquire(busy, AddressTable::Slot::connection, kStart));
  ASSERT_EQ(table.takeCreate(limited, kStart), 0ns);
  ASSERT_EQ(table.takeCreate(limited, kStart), 60s);

  table.sweep(kStart + 30s);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.takeCreate(limited, kStart + 30s), 30s);  // still remembered

  // A flood of new addresses: the busy entry stays, the table stays at its size.
  for (int i = 0; i < 50; ++i) {
    auto other = ip("198.51.100." + std::to_string(i));
    table.takeCreate(other, kStart + 31s);
    EXPECT_LE(table.size(), 3u);
  }
  EXPECT_FALSE(table.acquire(busy, AddressTable::Slot::connection, kStart + 31s));

  // Once closed and unseen for a minute, it goes too.
  table.release(busy, AddressTable::Slot::connection, kStart + 32s);
  table.sweep(kStart + 91s);
  EXPECT_EQ(table.size(), 1u);  // the flood's addresses were last seen at 31 s
  table.sweep(kStart + 92s);
  EXPECT_EQ(table.size(), 0u);
}

TEST(LimitsTest, LeasesReleaseOnce) {
  AddressTable table({.createsPerMinute = 1, .connectionsPerAddress = 1, .feedsPerAddress = 1}, 10);
  auto a = ip("192.0.2.1");
  {
    ASSERT_TRUE(table.acquire(a, AddressTable::Slot::feed, kStart));
    AddressLease first(table, a, AddressTable::Slot::feed);
    AddressLease moved = std::move(first);
    first.reset();  // a moved-from lease releases nothing
    EXPECT_FALSE(table.acquire(a, AddressTable::Slot::feed, kStart));
  }
  EXPECT_TRUE(table.acquire(a, AddressTable::Slot::feed, kStart));
}

// Threads taking and giving back one address's connection slots at once, each lease
// given back by whichever thread takes it off a shared queue, while the table is
// swept and churned by other addresses: the cap holds at every moment, and every
// slot comes back. `open` counts the slots the threads know they hold, raised after
// an acquire and lowered before the release, so it never exceeds the table's count.
TEST(LimitsTest, ConnectionSlotsStayExactAcrossThreads) {
  constexpr std::uint32_t kCap = 5;
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  AddressTable table({.createsPerMinute = 30, .connectionsPerAddress = kCap, .feedsPerAddress = 1},
                     4);
  auto hammered = ip("192.0.2.1");
  std::atomic<std::uint32_t> open = 0;
  std::atomic<int> pastTheCap = 0, acquired = 0;
  std::mutex queueMutex;
  std::deque<AddressLease> queue;  // guarded by queueMutex
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto own = ip("198.51.100." + std::to_string(t));
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
          if (table.acquire(hammered, AddressTable::Slot::connection, kStart)) {
            ++acquired;
            if (++open > kCap) ++pastTheCap;
            AddressLease lease(table, hammered, AddressTable::Slot::connection);
            std::optional<AddressLease> due;
            {
              std::lock_guard lock(queueMutex);
              queue.push_back(std::move(lease));
              if (queue.size() > 3) {
                due = std::move(queue.front());
                queue.pop_front();
              }
            }
            if (due) {
              --open;
              due->reset();
            }
          }
          // Other addresses fill the small table, and sweeps forget idle entries,
          // the hammered one included whenever nothing of it is open.
          table.takeCreate(own, kStart);
          if (i % 64 == t) table.sweep(kStart + std::chrono::minutes(2));
        }
      });
    }
  }
  open -= static_cast<std::uint32_t>(queue.size());
  queue.clear();
  EXPECT_EQ(pastTheCap.load(), 0);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(open.load(), 0u);
  for (std::uint32_t i = 0; i < kCap; ++i) {
    EXPECT_TRUE(table.acquire(hammered, AddressTable::Slot::connection, kStart)) << i;
  }
  EXPECT_FALSE(table.acquire(hammered, AddressTable::Slot::connection, kStart));
}

// Creates from one address on many threads at one instant: exactly the bucket's size
// of them is let through.
TEST(LimitsTest, CreatesStayExactAcrossThreads) {
  constexpr int kThreads = 8;
  AddressTable table({.createsPerMinute = 30, .connectionsPerAddress = 1, .feedsPerAddress = 1},
                     10);
  auto a = ip("192.0.2.1");
  std::atomic<int> allowed = 0;
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 20; ++i) {
          if (table.takeCreate(a, kStart) == std::chrono::nanoseconds::zero()) ++allowed;
        }
      });
    }
  }
  EXPECT_EQ(allowed.load(), 30);
}

}  // namespace
}  // namespace ruxo::server
