#include "server/redis_store.h"

#include <gtest/gtest.h>

#include "redis_server.h"
#include "stream_store_test.h"

namespace ruxo::server {
namespace {

using namespace std::chrono_literals;
using test::Heard;
using test::Loop;
using test::RedisServer;

/// A store on `server`, connected: `leaseTime`, `publishBytes` and `stageBytes` as given.
std::unique_ptr<RedisStore> connectStore(Loop& loop, const RedisServer& server,
                                         std::chrono::milliseconds leaseTime = 15s,
                                         std::size_t publishBytes = 64 << 10,
                                         std::size_t stageBytes = RedisStoreOptions().stageBytes,
                                         MemoryBudget budget = MemoryBudget(~std::uint64_t{0})) {
  RedisStoreOptions options;
  options.publishBytes = publishBytes;
  options.stageBytes = stageBytes;
  options.redis.port = server.port();
  options.redis.commandTimeout = 2000ms;
  options.redis.backoffMin = 20ms;
  options.redis.backoffMax = 200ms;
  options.leaseTime = leaseTime;
  auto store = std::make_unique<RedisStore>(loop.executor(), options, std::move(budget));
  store->start();
  EXPECT_TRUE(loop.runUntil([&] { return store->up(); }));
  return store;
}

/// The shared store cases' Redis: a redis-server of the test's own.
class RedisUnderTest : public test::StoreUnderTest {
 public:
  explicit RedisUnderTest(Loop& loop)
      : store_(connectStore(loop, server_, 15s, 64 << 10, RedisStoreOptions().stageBytes,
                            MemoryBudget(test::kStoreBudget))) {}
  StreamStore& store() override { return *store_; }
  std::optional<std::size_t> historyEntries(const std::string& id) override {
    return std::stoul(server_.command({"XLEN", redisHistoryKey(id)}));
  }

 private:
  RedisServer server_;  // declared first: it outlives the store's links
  std::unique_ptr<RedisStore> store_;
};

class RedisStoreTest : public ::testing::Test, public test::StoreCalls {
 protected:
  std::unique_ptr<RedisStore> connect(const RedisServer& server,
                                      std::chrono::milliseconds leaseTime = 15s,
                                      std::size_t publishBytes = 64 << 10,
                                      std::size_t stageBytes = RedisStoreOptions().stageBytes) {
    return connectStore(loop, server, leaseTime, publishBytes, stageBytes);
  }
};

// The metadata lives in the stream's hash, without the key, expiring with the stream;
// the times come from Redis's clock. IDs that could reach other keys are no streams.
TEST_F(RedisStoreTest, KeepsStreamsUnderTheirOwnKeys) {
  RedisServer server;
  auto store = connect(server);
  auto created = create(*store, "s1", 4096, 60s);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->expiresUnixMs - created->createdUnixMs, 60000);
  EXPECT_EQ(load(*store, "s1")->expiresUnixMs, created->expiresUnixMs);
  EXPECT_EQ(server.command({"HGETALL", redisMetaKey("s1")}).find("key-of-s1"), std::string::npos);
  auto ttl = std::stoll(server.command({"PTTL", redisMetaKey("s1")}));
  EXPECT_GT(ttl, 50000);
  EXPECT_LE(ttl, 60000);

  for (const char* id : {"", "a}b", "s1}:meta", "x y", "\n"}) {
    EXPECT_EQ(code(create(*store, id)), StoreErrc::unknown) << id;
    EXPECT_EQ(code(load(*store, id)), StoreErrc::unknown) << id;
  }
}

// Many small appends issued at once become few commands.
TEST_F(RedisStoreTest, CoalescesAppends) {
  RedisServer server;
  auto store = connect(server);
  ASSERT_TRUE(create(*store, "c").has_value());
  std::size_t acknowledged = 0;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string line = std::to_string(i) + "\n";
    expected += line;
    store->append("c", line, [&](StoreResult<std::uint64_t> head) {
      EXPECT_TRUE(head.has_value());
      ++acknowledged;
    });
  }
  ASSERT_TRUE(loop.runUntil([&] { return acknowledged == 1000; }));
  EXPECT_LE(std::stoi(server.command({"XLEN", redisHistoryKey("c")})), 10);
  EXPECT_EQ(read(*store, "c", 0)->bytes, expected);
}

// One upload at a time, across instances: the lease says who, and lapses when its
// holder stops renewing (here only: the memory store's lease lapses by no time).
TEST_F(RedisStoreTest, LeaseIsExclusiveAcrossInstances) {
  RedisServer server;
  auto a = connect(server, 300ms);
  auto b = connect(server, 300ms);
  ASSERT_TRUE(create(*a, "l").has_value());

  auto first = claim(*a, "l");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(code(claim(*b, "l")), StoreErrc::conflict);
  Lease forged{"l", "not-the-token"};
  EXPECT_EQ(code(status([&](auto done) { b->renewLease(forged, std::move(done)); })),
            StoreErrc::lost);
  EXPECT_TRUE(status([&](auto done) { a->renewLease(*first, std::move(done)); }).has_value());
  // Releasing with another token leaves the holder's lease alone.
  EXPECT_TRUE(status([&](auto done) { b->releaseLease(forged, std::move(done)); }).has_value());
  EXPECT_EQ(code(claim(*b, "l")), StoreErrc::conflict);

  ASSERT_TRUE(status([&](auto done) { a->releaseLease(*first, std::move(done)); }).has_value());
  auto second = claim(*b, "l");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(code(claim(*a, "l")), StoreErrc::conflict);
  // A holder that stops renewing loses the lease after the lease time.
  loop.runFor(450ms);
  EXPECT_TRUE(claim(*a, "l").has_value());
  EXPECT_EQ(code(status([&](auto done) { b->renewLease(*second, std::move(done)); })),
            StoreErrc::lost);

  ASSERT_TRUE(end(*a, "l", 0, "eof").has_value());
  EXPECT_EQ(code(claim(*b, "l")), StoreErrc::ended);
  EXPECT_EQ(code(claim(*b, "nope")), StoreErrc::unknown);
}

// If another writer changed the stream under a lease, appends fail from then on, until
// the next claim: the history never has a hole.
TEST_F(RedisStoreTest, LostWriteStopsLaterAppends) {
  RedisServer server;
  auto a = connect(server);
  auto b = connect(server);
  ASSERT_TRUE(create(*a, "w").has_value());
  auto lease = claim(*a, "w");
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(append(*a, "w", "one ").has_value());
  ASSERT_TRUE(append(*b, "w", "intruder ").has_value());
  EXPECT_EQ(code(append(*a, "w", "two ")), StoreErrc::lost);
  EXPECT_EQ(code(append(*a, "w", "three ")), StoreErrc::lost);
  EXPECT_EQ(read(*a, "w", 0)->bytes, "one intruder ");

  ASSERT_TRUE(status([&](auto done) { a->releaseLease(*lease, std::move(done)); }).has_value());
  ASSERT_TRUE(claim(*a, "w").has_value());
  EXPECT_TRUE(append(*a, "w", "four").has_value());
  EXPECT_EQ(read(*a, "w", 0)->bytes, "one intruder four");
}

// Under a lease, a write over the stage size goes in as a plain entry between two
// scripts: the history and its followers get the same bytes as by the one-script write,
// whether its live message carries them or not, and a write that the stream refuses
// leaves no trace, in the history or at a follower.
TEST_F(RedisStoreTest, LargeWritesUnderALeaseGoInAsPlainEntries) {
  RedisServer server;
  auto writer = connect(server, 15s, 4 << 10, 1 << 10);
  auto other = connect(server);
  ASSERT_TRUE(create(*writer, "p").has_value());
  Heard heard;
  auto subscription = other->follow("p", heard.handler());
  ASSERT_TRUE(loop.runUntil([&] {
    return server.command({"PUBSUB", "NUMSUB", redisLiveChannel("p")}) ==
           redisLiveChannel("p") + "\n1";
  }));
  loop.runFor(50ms);
  ASSERT_TRUE(claim(*writer, "p").has_value());
  // The first write meets no history yet; small and large ones take turns, those up to
  // 4 KiB published with their bytes; the largest is split across two commands.
  std::string all = writeEntries(*writer, "p", {5000, 10, 3000, 1024, 1025, 100000, 1});
  ASSERT_TRUE(end(*writer, "p", 0, "eof").has_value());
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::end); }));
  EXPECT_EQ(heard.bytes, all);
  EXPECT_EQ(heard.gaps, 0);
  EXPECT_EQ(read(*writer, "p", 0)->bytes, all);
  EXPECT_EQ(load(*writer, "p")->total, all.size());
  // Staged or not, every entry keeps the time of its bytes, and its followers hear it.
  EXPECT_EQ(heard.untimed, 0);
  std::string entries = server.command({"XRANGE", redisHistoryKey("p"), "-", "+"});
  std::size_t timed = 0;
  for (std::size_t at = 0; (at = entries.find("\nt\n", at)) != std::string::npos; ++at) ++timed;
  EXPECT_EQ(timed, 8u) << "7 writes, the largest in two entries";
  EXPECT_EQ(server.command({"EXISTS", redisStagedKey("p")}), "0");
  EXPECT_EQ(server.command({"HEXISTS", redisMetaKey("p"), "staged"}), "0");
  EXPECT_GT(std::stoll(server.command({"PTTL", redisHistoryKey("p")})), 0);
  // Each of the 5 writes over 1 KiB (the largest in two) was staged: two renames each.
  EXPECT_NE(server.command({"INFO", "commandstats"}).find("cmdstat_rename:calls=10,"),
            std::string::npos);

  struct Case {
    const char* name;
    std::function<void(const std::string& id)> meddle;  // after the claim and a first write
    StoreErrc want;
  };
  const Case cases[] = {
      {"ended elsewhere",
       [&](const std::string& id) { ASSERT_TRUE(end(*other, id, 1, "stopped").has_value()); },
       StoreErrc::ended},
      {"written by another",
       [&](const std::string& id) { ASSERT_TRUE(append(*other, id, "intruder").has_value()); },
       StoreErrc::lost},
      {"expired",
       [&](const std::string& id) {
         ASSERT_TRUE(status([&](auto done) { other->expire(id, std::move(done)); }).has_value());
       },
       StoreErrc::gone},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "q" + std::to_string(n++);
    ASSERT_TRUE(create(*writer, id).has_value());
    Heard follower;
    auto following = other->follow(id, follower.handler());
    ASSERT_TRUE(loop.runUntil([&] {
      return server.command({"PUBSUB", "NUMSUB", redisLiveChannel(id)}) ==
             redisLiveChannel(id) + "\n1";
    }));
    loop.runFor(50ms);
    ASSERT_TRUE(claim(*writer, id).has_value());
    ASSERT_TRUE(append(*writer, id, std::string(2000, 'a')).has_value());
    c.meddle(id);
    std::string before = server.command({"XLEN", redisHistoryKey(id)});
    EXPECT_EQ(code(append(*writer, id, std::string(4000, 'b'))), c.want);
    EXPECT_EQ(server.command({"XLEN", redisHistoryKey(id)}), before);
    EXPECT_EQ(server.command({"EXISTS", redisStagedKey(id)}), "0");
    // The refused write's live message went out, unconfirmed: the follower left it.
    loop.runFor(100ms);
    EXPECT_EQ(follower.bytes.find('b'), std::string::npos);
    EXPECT_EQ(follower.bytes.substr(0, 2000), std::string(2000, 'a'));
  }

  // Scripts lost (a Redis restarted without them): the write fails whole, and once the
  // link has loaded them again a new claim writes on.
  ASSERT_TRUE(create(*writer, "r").has_value());
  auto lease = claim(*writer, "r");
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(append(*writer, "r", std::string(2000, 'a')).has_value());
  server.command({"SCRIPT", "FLUSH"});
  EXPECT_EQ(code(append(*writer, "r", std::string(4000, 'b'))), StoreErrc::unavailable);
  EXPECT_EQ(server.command({"EXISTS", redisStagedKey("r")}), "0");
  EXPECT_EQ(server.command({"XLEN", redisHistoryKey("r")}), "1");
  ASSERT_TRUE(loop.runUntil([&] { return writer->up(); }));
  ASSERT_TRUE(status([&](auto done) { writer->releaseLease(*lease, std::move(done)); }));
  ASSERT_TRUE(claim(*writer, "r").has_value());
  EXPECT_EQ(append(*writer, "r", std::string(4000, 'c')), 6000u);
  EXPECT_EQ(read(*writer, "r", 0)->bytes, std::string(2000, 'a') + std::string(4000, 'c'));
}

// A live stream whose lease lapsed without a release (its instance died) loads as
// orphaned; one released, one still held, and one ended do not (Redis only: the
// memory store's lease lapses by no time, and the hub ends its orphans itself).
TEST_F(RedisStoreTest, LapsedUnreleasedLeaseMarksTheStreamOrphaned) {
  RedisServer server;
  auto survivor = connect(server, 300ms);
  ASSERT_TRUE(create(*survivor, "o").has_value());
  ASSERT_TRUE(create(*survivor, "r").has_value());
  ASSERT_TRUE(create(*survivor, "e").has_value());
  {
    auto dying = connect(server, 300ms);
    ASSERT_TRUE(claim(*dying, "o").has_value());
    ASSERT_TRUE(claim(*dying, "e").has_value());
    auto released = claim(*dying, "r");
    ASSERT_TRUE(released.has_value());
    ASSERT_TRUE(status([&](auto done) { dying->releaseLease(*released, std::move(done)); }));
    EXPECT_FALSE(load(*survivor, "o")->orphaned);  // still held
    // Then gone without a word, as a killed instance.
  }
  ASSERT_TRUE(end(*survivor, "e", 1, "done").has_value());
  loop.runFor(400ms);
  EXPECT_TRUE(load(*survivor, "o")->orphaned);
  EXPECT_FALSE(load(*survivor, "r")->orphaned);
  EXPECT_FALSE(load(*survivor, "e")->orphaned);
  // Taken up again: no longer orphaned, and not once released either.
  auto lease = claim(*survivor, "o");
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(load(*survivor, "o")->orphaned);
  ASSERT_TRUE(status([&](auto done) { survivor->releaseLease(*lease, std::move(done)); }));
  EXPECT_FALSE(load(*survivor, "o")->orphaned);
}

// Output still gathering at shutdown reaches Redis before the link closes.
TEST_F(RedisStoreTest, ShutdownWritesGatheredOutput) {
  RedisServer server;
  auto store = connect(server);
  ASSERT_TRUE(create(*store, "s").has_value());
  int acknowledged = 0;
  for (int i = 0; i < 50; ++i) {
    store->append("s", "line\n", [&](StoreResult<std::uint64_t> head) {
      EXPECT_TRUE(head.has_value());
      ++acknowledged;
    });
  }
  store->shutdown();
  ASSERT_TRUE(loop.runUntil([&] { return acknowledged == 50; }));
  EXPECT_EQ(server.command({"HGET", redisMetaKey("s"), "total"}), "250");
}

// After its ttl by Redis's clock a stream leaves only its tombstone, gone rather than
// unknown, and a follower hears so though Redis says nothing when keys expire; an
// expired stream's keys go at once.
TEST_F(RedisStoreTest, ExpiredStreamLeavesTombstone) {
  RedisServer server;
  auto store = connect(server);
  ASSERT_TRUE(create(*store, "old", 1 << 20, 300ms).has_value());
  ASSERT_TRUE(append(*store, "old", "bytes").has_value());
  EXPECT_GT(std::stoll(server.command({"PTTL", redisHistoryKey("old")})), 0);
  Heard follower;
  auto subscription = store->follow("old", follower.handler());
  ASSERT_TRUE(loop.runUntil([&] { return follower.has(LiveEvent::Kind::expired); }, 3s));
  EXPECT_EQ(code(load(*store, "old")), StoreErrc::gone);
  EXPECT_EQ(code(read(*store, "old", 0)), StoreErrc::gone);
  EXPECT_EQ(code(append(*store, "old", "late")), StoreErrc::gone);
  EXPECT_EQ(server.command({"EXISTS", redisMetaKey("old"), redisHistoryKey("old")}), "0");
  EXPECT_GT(std::stoll(server.command({"PTTL", redisGoneKey("old")})), 0);

  ASSERT_TRUE(create(*store, "evicted").has_value());
  ASSERT_TRUE(append(*store, "evicted", "bytes").has_value());
  ASSERT_TRUE(status([&](auto done) { store->expire("evicted", std::move(done)); }).has_value());
  EXPECT_EQ(server.command({"EXISTS", redisMetaKey("evicted"), redisHistoryKey("evicted")}), "0");
}

// Output written through one instance reaches followers on another, in order, small
// writes inside the message and large ones read back; one subscription serves both.
TEST_F(RedisStoreTest, FollowsLiveAcrossInstances) {
  RedisServer server;
  // Lines travel in the live messages; the large write does not and is read back.
  auto writer = connect(server, 15s, 1 << 10);
  auto reader = connect(server);
  ASSERT_TRUE(create(*writer, "f").has_value());
  Heard first, second, evicted;
  auto subscription1 = reader->follow("f", first.handler());
  auto subscription2 = reader->follow("f", second.handler());
  ASSERT_TRUE(loop.runUntil([&] {
    return server.command({"PUBSUB", "NUMSUB", redisLiveChannel("f")}) ==
           redisLiveChannel("f") + "\n1";
  }));
  loop.runFor(50ms);

  std::string expected;
  std::string big(100 << 10, 'B');
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    writer->append("f", line, [](StoreResult<std::uint64_t>) {});
    if (i == 25) {
      expected += big;
      writer->append("f", big, [](StoreResult<std::uint64_t>) {});
    }
  }
  ASSERT_TRUE(end(*writer, "f", 0, "eof").has_value());
  ASSERT_TRUE(loop.runUntil(
      [&] { return first.has(LiveEvent::Kind::end) && second.has(LiveEvent::Kind::end); }));
  for (const Heard* heard : {&first, &second}) {
    EXPECT_EQ(heard->bytes, expected);
    EXPECT_EQ(heard->gaps, 0);
    EXPECT_EQ(heard->exit, 0);
    EXPECT_EQ(heard->reason, "eof");
  }

  // A follower of a stream that is then expired hears so.
  ASSERT_TRUE(create(*writer, "g").has_value());
  auto subscription3 = reader->follow("g", evicted.handler());
  loop.runFor(100ms);
  ASSERT_TRUE(status([&](auto done) { writer->expire("g", std::move(done)); }).has_value());
  ASSERT_TRUE(loop.runUntil([&] { return evicted.has(LiveEvent::Kind::expired); }));

  subscription1.reset();
  subscription2.reset();
  subscription3.reset();
  ASSERT_TRUE(loop.runUntil([&] {
    return server.command({"PUBSUB", "NUMSUB", redisLiveChannel("f")}) ==
           redisLiveChannel("f") + "\n0";
  }));
}

// A stream taken down through one instance is gone on every other: the upload another
// holds hears it at once (on the removal channel, not at its next renewal), its
// followers there hear that it was removed, and nothing of it is left in Redis but the
// tombstone. The removal channel is listened to only while uploads are watched.
TEST_F(RedisStoreTest, RemovalReachesEveryInstance) {
  RedisServer server;
  auto uploader = connect(server, 60s);
  auto operatorSide = connect(server);
  ASSERT_TRUE(create(*uploader, "t").has_value());
  ASSERT_TRUE(append(*uploader, "t", "secret\n").has_value());
  auto lease = claim(*uploader, "t");
  ASSERT_TRUE(lease.has_value());
  bool cut = false;
  uploader->watchLease(*lease, [&] { cut = true; });
  Heard viewer;
  auto subscription = uploader->follow("t", viewer.handler());
  const std::string removal(server::kRedisRemovalChannel);
  ASSERT_TRUE(loop.runUntil([&] {
    return viewer.has(LiveEvent::Kind::resumed) &&
           server.command({"PUBSUB", "NUMSUB", removal}) == removal + "\n1";
  }));

  ASSERT_TRUE(remove(*operatorSide, "t").has_value());
  ASSERT_TRUE(loop.runUntil([&] { return cut && viewer.has(LiveEvent::Kind::expired); }, 5s));
  EXPECT_EQ(viewer.expiredReason, "removed");
  EXPECT_EQ(server.command({"EXISTS", redisMetaKey("t"), redisHistoryKey("t"), redisLeaseKey("t"),
                            redisStagedKey("t")}),
            "0");
  EXPECT_EQ(server.command({"GET", redisGoneKey("t")}), "removed");
  EXPECT_EQ(code(load(*uploader, "t")), StoreErrc::takenDown);
  EXPECT_EQ(code(append(*uploader, "t", "more")), StoreErrc::takenDown);

  ASSERT_TRUE(status([&](auto done) { uploader->releaseLease(*lease, std::move(done)); }));
  ASSERT_TRUE(loop.runUntil([&] {
    return server.command({"PUBSUB", "NUMSUB", removal}) == removal + "\n0";
  }));
}

// A follower that falls further behind than the history holds hears a gap, and every
// byte it does get sits at its true offset.
TEST_F(RedisStoreTest, FollowerBehindTrimmedHistorySeesExactGap) {
  RedisServer server;
  auto writer = connect(server, 15s, 0);  // nothing carried: every byte is read back
  auto reader = connect(server);
  ASSERT_TRUE(create(*writer, "gap", 32).has_value());
  Heard heard;
  auto subscription = reader->follow("gap", heard.handler());
  loop.runFor(100ms);

  std::string all;
  int acknowledged = 0;
  for (int i = 0; i < 400; ++i) {
    std::string line = std::to_string(i) + ";";
    all += line;
    writer->append("gap", line, [&](StoreResult<std::uint64_t> head) {
      EXPECT_TRUE(head.has_value());
      ++acknowledged;
    });
  }
  ASSERT_TRUE(loop.runUntil([&] { return acknowledged == 400; }));
  ASSERT_TRUE(end(*writer, "gap", 0, "eof").has_value());
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::end); }));
  EXPECT_EQ(heard.next, all.size());
  EXPECT_LT(heard.bytes.size(), all.size());  // some bytes were trimmed unread
  for (const auto& [start, bytes] : heard.pieces) {
    ASSERT_LE(start + bytes.size(), all.size());
    EXPECT_EQ(bytes, all.substr(start, bytes.size())) << "at " << start;
  }
}

// With Redis gone, every call fails promptly, followers hear that the link stalled, and
// nothing hangs; once Redis is back the store works again by itself.
TEST_F(RedisStoreTest, ReportsErrorsWhileRedisIsDown) {
  RedisServer server;
  auto store = connect(server);
  ASSERT_TRUE(create(*store, "d").has_value());
  Heard heard;
  auto subscription = store->follow("d", heard.handler());
  loop.runFor(100ms);
  server.kill();

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(code(create(*store, "d2")), StoreErrc::unavailable);
  EXPECT_EQ(code(append(*store, "d", "x")), StoreErrc::unavailable);
  EXPECT_EQ(code(read(*store, "d", 0)), StoreErrc::unavailable);
  EXPECT_EQ(code(claim(*store, "d")), StoreErrc::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::stalled); }));
  auto failure = create(*store, "d3");
  ASSERT_FALSE(failure.has_value());
  EXPECT_FALSE(failure.error().message.empty());

  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(loop.runUntil([&] { return store->up(); }, 5s));
  EXPECT_TRUE(create(*store, "d4").has_value());
  // Without persistence the followed stream is no more: heard once the follow is back
  // (before the ID is taken again below).
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::expired); }, 10s));
  // An append that failed without a lease leaves nothing behind that refuses the next.
  ASSERT_TRUE(create(*store, "d").has_value());
  EXPECT_TRUE(append(*store, "d", "again").has_value());
}

// With the append-only file, history and state outlive a Redis restart, and a follower
// resumes where it was, missing nothing written after the restart. Killed outright,
// Redis keeps every acknowledged write too: it hands the file its writes before it
// answers (fsync once a second only matters if the whole machine stops).
TEST_F(RedisStoreTest, SurvivesRestartWithAppendOnly) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    RedisServer server({.appendOnly = true});
    auto writer = connect(server);
    auto reader = connect(server);
    ASSERT_TRUE(create(*writer, "p", 64).has_value());
    ASSERT_TRUE(create(*writer, "q").has_value());
    std::string all;
    for (int i = 0; i < 20; ++i) {
      std::string line = "before " + std::to_string(i) + "\n";
      all += line;
      ASSERT_TRUE(append(*writer, "p", line).has_value());
    }
    ASSERT_TRUE(append(*writer, "q", "done").has_value());
    ASSERT_TRUE(end(*writer, "q", 1, "eof").has_value());
    Heard heard;
    auto subscription = reader->follow("p", heard.handler());
    loop.runFor(100ms);
    // The follow said it is live once already; what counts is that it says so again.
    heard.kinds.clear();

    if (killed) server.kill();
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(loop.runUntil([&] { return writer->up() && reader->up(); }, 5s));
    ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::resumed); }, 5s));
    auto p = read(*reader, "p", 0);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->head, all.size());
    EXPECT_EQ(p->start, all.size() - 64);
    EXPECT_EQ(p->bytes, all.substr(all.size() - 64));
    auto q = load(*reader, "q");
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(q->ended);
    EXPECT_EQ(q->exit, 1);
    EXPECT_EQ(q->total, 4u);

    ASSERT_TRUE(append(*writer, "p", "after\n").has_value());
    ASSERT_TRUE(loop.runUntil([&] { return heard.bytes == "after\n"; }));
    EXPECT_EQ(heard.gaps, 0);
  }
}

// What a store that came back holds of an upload's output, as a new master might after a
// failover from one that died: the newest writes may be missing. Those the upload still
// keeps are written again, once and in order, and its appends are done only then; a
// store that lost more than that fails the upload.
TEST_F(RedisStoreTest, UploadWritesAgainWhatTheStoreLost) {
  struct Case {
    const char* name;
    int entriesLost;   // the newest history entries the store no longer has
    std::size_t keep;  // the output the upload keeps for this
    bool rewritten;    // else the upload fails
  };
  const Case cases[] = {
      {"nothing lost", 0, 512 << 10, true},
      {"the last write lost", 1, 512 << 10, true},
      {"two writes lost", 2, 512 << 10, true},
      {"more lost than kept", 2, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server;
    RedisStoreOptions options;
    options.redis.port = server.port();
    options.redis.backoffMin = 20ms;
    options.redis.backoffMax = 100ms;
    options.retainBytes = c.keep;
    RedisStore store(loop.executor(), options);
    store.start();
    ASSERT_TRUE(loop.runUntil([&] { return store.up(); }));
    ASSERT_TRUE(create(store, "f").has_value());
    ASSERT_TRUE(claim(store, "f").has_value());
    for (const char* line : {"one\n", "two\n", "three\n"}) {
      ASSERT_TRUE(append(store, "f", line).has_value());
    }
    // The store forgets the newest entries, then drops every client, as a demoted or
    // restarted master would.
    const std::uint64_t heads[] = {14, 8, 4, 0};
    std::uint64_t head = heads[c.entriesLost];
    for (int i = 0; i < c.entriesLost; ++i) {
      server.command({"XDEL", redisHistoryKey("f"), std::to_string(heads[i]) + "-0"});
    }
    // As a replica that never had them: its history's last ID is the older head.
    server.command({"XSETID", redisHistoryKey("f"), std::to_string(head) + "-0"});
    server.command({"HSET", redisMetaKey("f"), "total", std::to_string(head)});
    server.command({"CLIENT", "KILL", "TYPE", "normal"});
    auto after = append(store, "f", "four\n");
    if (!c.rewritten) {
      EXPECT_EQ(code(after), StoreErrc::lost);
      EXPECT_EQ(code(append(store, "f", "five\n")), StoreErrc::lost);
      continue;
    }
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(*after, 19u);
    auto held = read(store, "f", 0);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->bytes, "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(held->head, 19u);
  }
}

// While Redis is away, an upload's appends wait for it; they fail once it has been away
// for the outage time, as does every later one until the next claim.
TEST_F(RedisStoreTest, AppendsWaitForTheStoreUpToTheOutageTime) {
  for (bool back : {true, false}) {
    SCOPED_TRACE(back ? "back in time" : "away too long");
    RedisServer server({.appendOnly = true});
    RedisStoreOptions options;
    options.redis.port = server.port();
    options.redis.backoffMin = 20ms;
    options.redis.backoffMax = 100ms;
    options.outageTime = back ? 20s : 300ms;
    RedisStore store(loop.executor(), options);
    store.start();
    ASSERT_TRUE(loop.runUntil([&] { return store.up(); }));
    ASSERT_TRUE(create(store, "o").has_value());
    auto lease = claim(store, "o");
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(append(store, "o", "before\n").has_value());
    server.stop();
    std::optional<StoreResult<std::uint64_t>> during;
    store.append("o", "during\n", [&](StoreResult<std::uint64_t> head) { during = head; });
    // The renewal of the lease says the store is away, and leaves the lease to come back.
    EXPECT_EQ(code(status([&](auto done) { store.renewLease(*lease, std::move(done)); })),
              StoreErrc::unavailable);
    if (!back) {
      ASSERT_TRUE(loop.runUntil([&] { return during.has_value(); }, 5s));
      ASSERT_FALSE(during->has_value());
      EXPECT_EQ(during->error().code, StoreErrc::unavailable);
      EXPECT_NE(during->error().message.find("not answered"), std::string::npos);
      EXPECT_EQ(code(append(store, "o", "later\n")), StoreErrc::unavailable);
      continue;
    }
    EXPECT_FALSE(during.has_value());
    ASSERT_TRUE(server.restart());
    ASSERT_TRUE(loop.runUntil([&] { return during.has_value(); }, 10s));
    ASSERT_TRUE(during->has_value()) << during->error().message;
    EXPECT_EQ(**during, 14u);
    EXPECT_EQ(read(store, "o", 0)->bytes, "before\nduring\n");
    EXPECT_TRUE(status([&](auto done) { store.renewLease(*lease, std::move(done)); }));
  }
}

// A lease that lapsed while its holder could not reach the store is taken back by its
// renewal, unless another holder claimed it meanwhile; one given back is not.
TEST_F(RedisStoreTest, RenewalTakesALapsedLeaseBack) {
  RedisServer server;
  auto a = connect(server, 300ms);
  auto b = connect(server, 300ms);
  ASSERT_TRUE(create(*a, "r").has_value());
  auto first = claim(*a, "r");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(loop.runUntil(
      [&] {
        return server.command({"EXISTS", redisLeaseKey("r")}) == "0";
      },
      5s));
  EXPECT_TRUE(status([&](auto done) { a->renewLease(*first, std::move(done)); }));
  EXPECT_EQ(code(claim(*b, "r")), StoreErrc::conflict);

  ASSERT_TRUE(loop.runUntil(
      [&] {
        return server.command({"EXISTS", redisLeaseKey("r")}) == "0";
      },
      5s));
  auto second = claim(*b, "r");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(code(status([&](auto done) { a->renewLease(*first, std::move(done)); })),
            StoreErrc::lost);
  ASSERT_TRUE(status([&](auto done) { b->releaseLease(*second, std::move(done)); }));
  EXPECT_EQ(code(status([&](auto done) { b->renewLease(*second, std::move(done)); })),
            StoreErrc::lost);
}

}  // namespace
}  // namespace ruxo::server

namespace ruxo::test {

INSTANTIATE_TEST_SUITE_P(
    Redis, StreamStoreTest,
    ::testing::Values(StoreKind{
        "redis", [](Loop& loop) { return std::make_unique<server::RedisUnderTest>(loop); }}),
    storeKindName);

}  // namespace ruxo::test
