#include "server/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "server/remote_store.h"
#include "stream_store_test.h"

namespace ruxo::test {
namespace {

using namespace std::chrono_literals;
using server::HubLimits;
using server::MemoryBudget;
using server::MemoryStore;

// Room for every stream the cases make: no cap per client, no time-outs while they run.
HubLimits generousLimits() {
  HubLimits limits;
  limits.streamsPerAddress = limits.streamsPerNetwork = 0;
  limits.unstartedTimeout = limits.idleTimeout = 1000h;
  limits.maxMemory = kStoreBudget;
  return limits;
}

class MemoryUnderTest : public StoreUnderTest {
 public:
  explicit MemoryUnderTest(Loop& loop)
      : store_(loop.executor(), generousLimits(), MemoryBudget(kStoreBudget)) {}
  StreamStore& store() override { return store_; }

 private:
  MemoryStore store_;
};

// The memory store on a thread of its own, reached from the test's loop as the server's
// other threads reach it: calls, completions and followed events cross between them.
class RemoteUnderTest : public StoreUnderTest {
 public:
  explicit RemoteUnderTest(Loop& loop)
      : home_(home_context_.get_executor(), generousLimits(), budget_),
        relay_(home_),
        remote_(std::make_unique<server::RemoteStore>(home_, relay_, home_context_.get_executor(),
                                                      loop.executor(), budget_, up_)),
        thread_([this] { home_context_.run(); }) {}
  ~RemoteUnderTest() override {
    remote_.reset();
    work_.reset();
    home_context_.stop();
    thread_.join();
  }
  StreamStore& store() override { return *remote_; }

 private:
  boost::asio::io_context home_context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      home_context_.get_executor()};
  std::atomic<bool> up_{true};
  MemoryBudget budget_{kStoreBudget};  // copies share the count
  MemoryStore home_;                   // used on the home thread only, once it runs
  server::FollowRelay relay_;          // likewise
  std::unique_ptr<server::RemoteStore> remote_;
  std::thread thread_;
};

INSTANTIATE_TEST_SUITE_P(Memory, StreamStoreTest,
                         ::testing::Values(StoreKind{
                             "memory",
                             [](Loop& loop) { return std::make_unique<MemoryUnderTest>(loop); }}),
                         storeKindName);

class MemoryStoreRelayTest : public ::testing::Test, public StoreCalls {
 protected:
  RemoteUnderTest made{loop};
};

// Output followed from another thread comes with the times the store keeps, as a read
// from that thread gives them.
TEST_F(MemoryStoreRelayTest, FollowersOnOtherThreadsHearTheTimes) {
  StreamStore& store = made.store();
  std::string id = streamId("relayed");
  ASSERT_TRUE(create(store, id).has_value());
  Heard heard;
  auto subscription = store.follow(id, heard.handler());
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::resumed); }));
  ASSERT_TRUE(append(store, id, "one\n").has_value());
  auto later = server::unixMsNow() + 20;
  ASSERT_TRUE(loop.runUntil([&] { return server::unixMsNow() >= later; }));
  ASSERT_TRUE(append(store, id, "two\n").has_value());
  ASSERT_TRUE(loop.runUntil([&] { return heard.bytes.size() == 8; }));
  auto range = read(store, id, 0);
  ASSERT_TRUE(range.has_value());
  ASSERT_EQ(range->times.size(), 2u);
  EXPECT_EQ(heard.untimed, 0);
  EXPECT_EQ(heard.times, range->times);
}

class MemoryStoreTest : public ::testing::Test, public StoreCalls {
 protected:
  MemoryStore store{loop.executor(), generousLimits(), MemoryBudget(kStoreBudget)};
};

// The store chooses nothing about IDs (Redis refuses those that reach other keys): it
// takes any it is given, and refuses one that is taken.
TEST_F(MemoryStoreTest, TakesAnyIdButNotATakenOne) {
  for (const char* id : {"a}b", "x y", "s1"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(create(store, id).has_value());
    EXPECT_EQ(load(store, id)->id, id);
    EXPECT_EQ(code(create(store, id)), StoreErrc::exists);
  }
}

// A stream taken down gives back at once all the memory it held, live or ended; its
// viewers are not dropped but hear the end, "removed", with none of its output.
TEST_F(MemoryStoreTest, RemovalGivesTheMemoryBackAtOnce) {
  auto& budget = store.hub().budget();
  std::string live = streamId("live"), ended = streamId("ended");
  ASSERT_TRUE(create(store, live).has_value());
  ASSERT_TRUE(create(store, ended).has_value());
  ASSERT_TRUE(append(store, live, std::string(200 << 10, 'x')).has_value());
  ASSERT_TRUE(append(store, ended, std::string(200 << 10, 'y')).has_value());
  ASSERT_TRUE(end(store, ended, 0, "eof").has_value());
  auto stream = store.localStream(live);
  ASSERT_TRUE(stream);
  auto viewer = stream->attach(0, [] {});

  std::uint64_t before = budget.used();
  ASSERT_TRUE(remove(store, live).has_value());
  EXPECT_LE(budget.used(), before - (200 << 10));
  ASSERT_TRUE(remove(store, ended).has_value());
  EXPECT_EQ(budget.used(), 0u);

  EXPECT_FALSE(viewer->dropped());
  server::ViewerBatch batch = stream->take(*viewer);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_TRUE(batch.last);
  EXPECT_NE(batch.events[0]->find("event: end"), std::string::npos) << *batch.events[0];
  EXPECT_NE(batch.events[0]->find("removed"), std::string::npos) << *batch.events[0];
}

// Its lease lapses by no time: the upload hears at once that its stream ended, and its
// renewal fails from then on.
TEST_F(MemoryStoreTest, EndTellsTheLeaseAtOnce) {
  std::string id = streamId("w");
  ASSERT_TRUE(create(store, id).has_value());
  auto lease = claim(store, id);
  ASSERT_TRUE(lease.has_value());
  int lost = 0;
  store.watchLease(*lease, [&] { ++lost; });
  EXPECT_TRUE(status([&](auto done) { store.renewLease(*lease, std::move(done)); }));
  EXPECT_EQ(lost, 0);

  ASSERT_TRUE(end(store, id, 0, "eof").has_value());
  ASSERT_TRUE(loop.runUntil([&] { return lost > 0; }));
  EXPECT_EQ(code(status([&](auto done) { store.renewLease(*lease, std::move(done)); })),
            StoreErrc::lost);
  loop.runFor(20ms);
  EXPECT_EQ(lost, 1);
  // Watching a lease no longer held is told at once too.
  int late = 0;
  store.watchLease(*lease, [&] { ++late; });
  ASSERT_TRUE(loop.runUntil([&] { return late == 1; }));
}

// The store keeps time in this process (Redis expires keys by its own clock): a stream
// past its ttl goes at the next sweep, and its follower hears it expire.
TEST_F(MemoryStoreTest, SweepRemovesStreamsPastTheirTtl) {
  std::string old = streamId("old"), young = streamId("young");
  ASSERT_TRUE(create(store, old, 1 << 20, 1ms).has_value());
  ASSERT_TRUE(create(store, young).has_value());
  Heard follower;
  auto subscription = store.follow(old, follower.handler());
  ASSERT_TRUE(loop.runUntil([&] {
    store.sweep();
    return follower.has(LiveEvent::Kind::expired);
  }));
  EXPECT_EQ(code(load(store, old)), StoreErrc::gone);
  EXPECT_TRUE(load(store, young).has_value());
}

}  // namespace
}  // namespace ruxo::test
