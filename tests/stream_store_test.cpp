#include "stream_store_test.h"

#include <chrono>

namespace ruxo::test {
namespace {

using namespace std::chrono_literals;
using server::keyMatchesHash;
using server::MemoryBudget;

std::int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A stream's metadata round-trips with its key kept only as its hash, and its ID is
// taken from then on.
TEST_P(StreamStoreTest, CreatesAndLoads) {
  std::string id = streamId("s1");
  auto before = unixMs();
  auto created = create(store(), id, 4096, 60s);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_EQ(created->id, id);
  EXPECT_NEAR(created->createdUnixMs, before, 5000);
  EXPECT_NEAR(created->expiresUnixMs - created->createdUnixMs, 60000, 1000);

  auto loaded = load(store(), id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->id, id);
  EXPECT_EQ(loaded->title, "build #7");
  EXPECT_EQ(loaded->keyHash, server::hashKey("key-of-" + id));
  EXPECT_TRUE(keyMatchesHash("key-of-" + id, loaded->keyHash));
  EXPECT_FALSE(keyMatchesHash("key-of-" + streamId("s2"), loaded->keyHash));
  EXPECT_FALSE(keyMatchesHash("", loaded->keyHash));
  EXPECT_FALSE(loaded->ended);
  EXPECT_FALSE(loaded->orphaned);
  EXPECT_EQ(loaded->total, 0u);
  EXPECT_EQ(loaded->historyLimit, 4096u);
  EXPECT_EQ(loaded->createdUnixMs, created->createdUnixMs);
  EXPECT_NEAR(loaded->expiresUnixMs, created->expiresUnixMs, 1000);

  EXPECT_EQ(code(create(store(), id)), StoreErrc::exists);
}

// Pieces written more than 10 ms apart come back with their own times, in reads from any
// offset and to followers; a piece's bytes all take its time.
TEST_P(StreamStoreTest, TimesComeBackWithReadsAndFollows) {
  std::string id = streamId("times");
  ASSERT_TRUE(create(store(), id).has_value());
  Heard heard;
  auto subscription = store().follow(id, heard.handler());
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::resumed); }));
  auto before = unixMs();
  ASSERT_TRUE(append(store(), id, "first\n").has_value());
  // The clock moves on past the grain (a wait for the clock itself, bounded).
  auto between = unixMs() + 20;
  ASSERT_TRUE(loop.runUntil([&] { return unixMs() >= between; }));
  ASSERT_TRUE(append(store(), id, "second\n").has_value());
  auto after = unixMs();

  auto whole = read(store(), id, 0);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->bytes, "first\nsecond\n");
  ASSERT_EQ(whole->times.size(), 2u);
  const std::int64_t first = whole->times[0].unixMs, second = whole->times[1].unixMs;
  EXPECT_EQ(whole->times[0].offset, 0u);
  EXPECT_EQ(whole->times[1].offset, 6u);
  EXPECT_GE(first, before);
  EXPECT_LT(first, between);
  EXPECT_GE(second, between);
  EXPECT_LE(second, after);

  struct Case {
    std::uint64_t from, max;
    server::ByteTimes times;
  };
  const Case cases[] = {
      {3, 100, {{3, first}, {6, second}}},
      {6, 100, {{6, second}}},
      {9, 2, {{9, second}}},
      {0, 4, {{0, first}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.max));
    auto range = read(store(), id, c.from, c.max);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->times, c.times);
  }

  ASSERT_TRUE(loop.runUntil([&] { return heard.bytes.size() == 13; }));
  EXPECT_EQ(heard.untimed, 0);
  // Each event's times cover its own bytes: the first's start, the second's.
  ASSERT_FALSE(heard.times.empty());
  EXPECT_EQ(heard.times.front().unixMs, first);
  EXPECT_EQ(heard.times.back().unixMs, second);
}

// Times are trimmed with the history: a read from the start gets those of the bytes
// still held, the oldest held byte taking the time of the piece it came in.
TEST_P(StreamStoreTest, TimesAreTrimmedWithTheHistory) {
  std::string id = streamId("trimmed times");
  ASSERT_TRUE(create(store(), id, 10).has_value());
  std::vector<std::int64_t> marks;
  for (std::string_view piece : {"aaaa", "bbbb", "cccc", "dddddddd"}) {
    auto mark = unixMs() + 20;
    ASSERT_TRUE(loop.runUntil([&] { return unixMs() >= mark; }));
    marks.push_back(unixMs());
    ASSERT_TRUE(append(store(), id, piece).has_value());
    if (marks.size() == 3) {
      // Held: bytes 2 to 12, "aa" the rest of the first piece.
      auto range = read(store(), id, 0);
      ASSERT_TRUE(range.has_value());
      EXPECT_EQ(range->bytes, "aabbbbcccc");
      ASSERT_EQ(range->times.size(), 3u);
      EXPECT_EQ(range->times[0].offset, 2u);
      EXPECT_GE(range->times[0].unixMs, marks[0]);
      EXPECT_LT(range->times[0].unixMs, marks[1]);
      EXPECT_EQ(range->times[1].offset, 4u);
      EXPECT_EQ(range->times[2].offset, 8u);
      EXPECT_GE(range->times[2].unixMs, marks[2]);
    }
  }
  auto range = read(store(), id, 0);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->bytes, "ccdddddddd");
  ASSERT_EQ(range->times.size(), 2u);
  EXPECT_EQ(range->times[0].offset, 10u);
  EXPECT_LT(range->times[0].unixMs, marks[3]);
  EXPECT_EQ(range->times[1].offset, 12u);
  EXPECT_GE(range->times[1].unixMs, marks[3]);
}

// Every call about an ID that was never made answers `unknown`.
TEST_P(StreamStoreTest, NeverMadeStreamsAreUnknown) {
  std::string id = streamId("never");
  ASSERT_TRUE(create(store(), streamId("other")).has_value());
  struct Case {
    const char* call;
    std::function<StoreErrc()> run;
  };
  const Case cases[] = {
      {"load", [&] { return code(load(store(), id)); }},
      {"read", [&] { return code(read(store(), id, 0)); }},
      {"append", [&] { return code(append(store(), id, "x")); }},
      {"end", [&] { return code(end(store(), id, 0, "eof")); }},
      {"claim", [&] { return code(claim(store(), id)); }},
      {"expire",
       [&] { return code(status([&](auto done) { store().expire(id, std::move(done)); })); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(), StoreErrc::unknown);
  }
}

// Appends issued at once are kept in call order, each told the head after its own bytes,
// and a write larger than one command's share is acknowledged once whole.
TEST_P(StreamStoreTest, AppendsInOrderEachToldItsHead) {
  std::string id = streamId("c");
  ASSERT_TRUE(create(store(), id).has_value());
  std::vector<std::uint64_t> heads, expectedHeads;
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string line = std::to_string(i) + "\n";
    expected += line;
    expectedHeads.push_back(expected.size());
    store().append(id, line, [&](StoreResult<std::uint64_t> head) {
      ASSERT_TRUE(head.has_value()) << head.error().message;
      heads.push_back(*head);
    });
  }
  ASSERT_TRUE(loop.runUntil([&] { return heads.size() == 1000; }));
  EXPECT_EQ(heads, expectedHeads);
  EXPECT_EQ(read(store(), id, 0)->bytes, expected);

  std::string big(200 << 10, 'z');
  auto head = append(store(), id, big);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, expected.size() + big.size());
  EXPECT_EQ(read(store(), id, expected.size())->bytes, big);
  EXPECT_EQ(load(store(), id)->total, expected.size() + big.size());
}

// Reads by byte offset cut the writes where asked: from the start, from the middle, and
// at or beyond the head (nothing, from the head).
TEST_P(StreamStoreTest, ReadsRangesByOffset) {
  std::string id = streamId("r");
  ASSERT_TRUE(create(store(), id).has_value());
  for (std::string_view piece : {"hello ", "world", "!!"}) {
    ASSERT_TRUE(append(store(), id, piece).has_value());
  }
  if (auto entries = historyEntries(id)) {
    EXPECT_EQ(*entries, 3u);
  }

  struct Case {
    std::uint64_t from, max;
    std::uint64_t start;
    const char* bytes;
  };
  const Case cases[] = {
      {0, 100, 0, "hello world!!"}, {6, 100, 6, "world!!"}, {7, 3, 7, "orl"},  {5, 2, 5, " w"},
      {11, 100, 11, "!!"},          {13, 100, 13, ""},      {99, 100, 13, ""}, {0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.max));
    auto range = read(store(), id, c.from, c.max);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->start, c.start);
    EXPECT_EQ(range->bytes, c.bytes);
    EXPECT_EQ(range->head, 13u);
    EXPECT_FALSE(range->ended);
    EXPECT_GT(range->expiresUnixMs, 0);
  }
}

// Reading on from where each read ended gets every byte once, whether writes are many
// and tiny or far larger than one read.
TEST_P(StreamStoreTest, ReadingOnFromEachEndGetsEveryByte) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::uint64_t readBytes;
  };
  const Case cases[] = {
      {"thousands of one-byte writes", std::vector<std::size_t>(3000, 1), 2000},
      {"one write of many reads", {300 << 10}, 64 << 10},
      {"writes straddling every read", {70 << 10, 1, 130 << 10, 5, 64 << 10}, 64 << 10},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = streamId("on" + std::to_string(n++));
    ASSERT_TRUE(create(store(), id, 16 << 20).has_value());
    std::string all = writeEntries(store(), id, c.writes);
    if (auto entries = historyEntries(id)) {
      EXPECT_GE(*entries, c.writes.size());
    }
    std::string got;
    while (got.size() < all.size()) {
      auto range = read(store(), id, got.size(), c.readBytes);
      ASSERT_TRUE(range.has_value());
      ASSERT_EQ(range->start, got.size());
      ASSERT_FALSE(range->bytes.empty()) << "at " << got.size();
      ASSERT_LE(range->bytes.size(), c.readBytes);
      got += range->bytes;
    }
    EXPECT_EQ(got, all);
  }
}

// History keeps exactly the newest `limit` bytes: full is no gap, one more byte is a gap
// of exactly one (the range starts later than asked), and writes wholly older than the
// limit are let go.
TEST_P(StreamStoreTest, TrimsByBytesAtExactBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;  // sizes, each awaited
    std::uint64_t heldStart;
    std::size_t entries;  // writes kept afterwards, where the store keeps them apart
  };
  const Case cases[] = {
      {"exactly full in one write", {10}, 0, 1},
      {"exactly full in three", {4, 4, 2}, 0, 3},
      {"one byte more", {10, 1}, 1, 2},
      {"straddling write kept, read cut", {4, 4, 3}, 1, 3},
      {"old writes dropped", {4, 4, 4, 4}, 6, 3},
      {"one big write over the limit", {25}, 15, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = streamId("t" + std::to_string(n++));
    ASSERT_TRUE(create(store(), id, 10).has_value());
    std::string all = writeEntries(store(), id, c.writes);
    auto range = read(store(), id, 0);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->start, c.heldStart);
    EXPECT_EQ(range->bytes, all.substr(c.heldStart));
    EXPECT_EQ(range->head, all.size());
    if (auto entries = historyEntries(id)) {
      EXPECT_EQ(*entries, c.entries);
    }
    // Resuming at the held start is exact; one byte before it is a gap.
    EXPECT_EQ(read(store(), id, c.heldStart)->start, c.heldStart);
    if (c.heldStart > 0) {
      EXPECT_EQ(read(store(), id, c.heldStart - 1)->start, c.heldStart);
    }
  }
}

// Ended streams refuse output; the first end wins and is kept with its exit code, after
// every append issued before it.
TEST_P(StreamStoreTest, EndsOnce) {
  std::string id = streamId("e");
  ASSERT_TRUE(create(store(), id).has_value());
  store().append(id, "last words", [](StoreResult<std::uint64_t>) {});
  auto first = end(store(), id, 3, "eof");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto second = end(store(), id, std::nullopt, "interrupted");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(code(append(store(), id, "more")), StoreErrc::ended);
  auto meta = load(store(), id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->ended);
  EXPECT_EQ(meta->exit, 3);
  EXPECT_EQ(meta->reason, "eof");
  EXPECT_EQ(meta->total, 10u);
  EXPECT_GT(meta->endedUnixMs, 0);
  auto range = read(store(), id, 0);
  ASSERT_TRUE(range.has_value());
  EXPECT_TRUE(range->ended);
  EXPECT_EQ(range->bytes, "last words");
  EXPECT_EQ(range->exit, 3);
  EXPECT_EQ(range->reason, "eof");
  EXPECT_EQ(range->head, 10u);
}

// Followers hear every byte written after their follow took effect, contiguous and at
// its true offset, then the end with its exit and reason; `resumed` comes first.
TEST_P(StreamStoreTest, FollowsFromTheFollowOn) {
  std::string id = streamId("f");
  ASSERT_TRUE(create(store(), id).has_value());
  std::string before = "written before the follow\n";
  ASSERT_TRUE(append(store(), id, before).has_value());
  Heard first, second;
  auto subscription1 = store().follow(id, first.handler());
  auto subscription2 = store().follow(id, second.handler());
  ASSERT_TRUE(loop.runUntil(
      [&] { return first.has(LiveEvent::Kind::resumed) && second.has(LiveEvent::Kind::resumed); }));

  std::string expected = before;
  std::string big(100 << 10, 'B');
  for (int i = 0; i < 50; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    store().append(id, line, [](StoreResult<std::uint64_t>) {});
    if (i == 25) {
      expected += big;
      store().append(id, big, [](StoreResult<std::uint64_t>) {});
    }
  }
  ASSERT_TRUE(end(store(), id, 0, "eof").has_value());
  ASSERT_TRUE(loop.runUntil(
      [&] { return first.has(LiveEvent::Kind::end) && second.has(LiveEvent::Kind::end); }));

  for (const Heard* heard : {&first, &second}) {
    ASSERT_FALSE(heard->order.empty());
    EXPECT_EQ(heard->order.front(), LiveEvent::Kind::resumed);
    EXPECT_EQ(heard->order.back(), LiveEvent::Kind::end);
    EXPECT_EQ(heard->gaps, 0);
    EXPECT_EQ(heard->exit, 0);
    EXPECT_EQ(heard->reason, "eof");
    EXPECT_EQ(heard->endHead, expected.size());
    ASSERT_FALSE(heard->pieces.empty());
    EXPECT_EQ(heard->pieces.front().first, before.size());
    EXPECT_EQ(heard->bytes, expected.substr(before.size()));
  }
}

// A follow that joins another of the same stream hears what the first heard: `resumed`,
// the output from its own follow on and the end; one made after the end hears the end.
TEST_P(StreamStoreTest, LaterFollowsHearAsTheFirst) {
  std::string id = streamId("join");
  ASSERT_TRUE(create(store(), id).has_value());
  Heard first, joined, afterEnd;
  auto subscription1 = store().follow(id, first.handler());
  ASSERT_TRUE(loop.runUntil([&] { return first.has(LiveEvent::Kind::resumed); }));
  ASSERT_TRUE(append(store(), id, "early ").has_value());
  ASSERT_TRUE(loop.runUntil([&] { return first.next == 6; }));
  auto subscription2 = store().follow(id, joined.handler());
  ASSERT_TRUE(loop.runUntil([&] { return joined.has(LiveEvent::Kind::resumed); }));
  ASSERT_TRUE(append(store(), id, "late").has_value());
  ASSERT_TRUE(end(store(), id, 2, "eof").has_value());
  ASSERT_TRUE(loop.runUntil(
      [&] { return first.has(LiveEvent::Kind::end) && joined.has(LiveEvent::Kind::end); }));
  auto subscription3 = store().follow(id, afterEnd.handler());
  ASSERT_TRUE(loop.runUntil([&] { return afterEnd.has(LiveEvent::Kind::end); }));

  EXPECT_EQ(first.bytes, "early late");
  EXPECT_EQ(joined.bytes, "late");
  ASSERT_FALSE(joined.pieces.empty());
  EXPECT_EQ(joined.pieces.front().first, 6u);
  for (const Heard* heard : {&first, &joined, &afterEnd}) {
    EXPECT_EQ(heard->order.front(), LiveEvent::Kind::resumed);
    EXPECT_EQ(heard->order.back(), LiveEvent::Kind::end);
    EXPECT_EQ(heard->exit, 2);
    EXPECT_EQ(heard->reason, "eof");
    EXPECT_EQ(heard->endHead, 10u);
  }
}

// A follow says `resumed` before anything else, even when output comes before the loop
// runs again; what it hears of that output sits at its true offset.
TEST_P(StreamStoreTest, FollowHearsResumedFirst) {
  std::string id = streamId("first");
  ASSERT_TRUE(create(store(), id).has_value());
  ASSERT_TRUE(append(store(), id, "before ").has_value());
  Heard heard;
  auto subscription = store().follow(id, heard.handler());
  std::string all = "before at once ";
  store().append(id, "at once ", [](StoreResult<std::uint64_t>) {});
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::resumed); }));
  all += "after";
  ASSERT_TRUE(append(store(), id, "after").has_value());
  ASSERT_TRUE(end(store(), id, std::nullopt, "interrupted").has_value());
  ASSERT_TRUE(loop.runUntil([&] { return heard.has(LiveEvent::Kind::end); }));

  EXPECT_EQ(heard.order.front(), LiveEvent::Kind::resumed);
  EXPECT_EQ(heard.exit, std::nullopt);
  EXPECT_EQ(heard.reason, "interrupted");
  EXPECT_EQ(heard.next, all.size());
  for (const auto& [start, bytes] : heard.pieces) {
    EXPECT_EQ(bytes, all.substr(start, bytes.size())) << "at " << start;
  }
}

// One upload holds a stream's lease at a time: a second claim conflicts, a forged token
// neither renews nor releases it, and once released it can be claimed again. Ended
// streams refuse a claim.
TEST_P(StreamStoreTest, LeaseIsExclusive) {
  std::string id = streamId("l");
  ASSERT_TRUE(create(store(), id).has_value());
  auto first = claim(store(), id);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->id, id);
  EXPECT_EQ(code(claim(store(), id)), StoreErrc::conflict);
  EXPECT_TRUE(status([&](auto done) { store().renewLease(*first, std::move(done)); }));

  Lease forged{id, first->token + "-not"};
  EXPECT_EQ(code(status([&](auto done) { store().renewLease(forged, std::move(done)); })),
            StoreErrc::lost);
  EXPECT_TRUE(status([&](auto done) { store().releaseLease(forged, std::move(done)); }));
  EXPECT_EQ(code(claim(store(), id)), StoreErrc::conflict);
  EXPECT_TRUE(status([&](auto done) { store().abandonLease(forged, std::move(done)); }));
  EXPECT_EQ(code(claim(store(), id)), StoreErrc::conflict);
  EXPECT_FALSE(load(store(), id)->orphaned);

  ASSERT_TRUE(status([&](auto done) { store().releaseLease(*first, std::move(done)); }));
  EXPECT_EQ(code(status([&](auto done) { store().renewLease(*first, std::move(done)); })),
            StoreErrc::lost);
  auto second = claim(store(), id);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->token, first->token);
  EXPECT_EQ(code(claim(store(), id)), StoreErrc::conflict);
  ASSERT_TRUE(append(store(), id, "out").has_value());
  // A released lease leaves the stream live.
  ASSERT_TRUE(status([&](auto done) { store().releaseLease(*second, std::move(done)); }));
  EXPECT_FALSE(load(store(), id)->ended);

  ASSERT_TRUE(end(store(), id, 0, "eof").has_value());
  EXPECT_EQ(code(claim(store(), id)), StoreErrc::ended);
}

// A lease given up as a dead holder would leaves its live stream orphaned until the next
// claim; a stream whose lease was released, or that ended, is not.
TEST_P(StreamStoreTest, AbandonedLeaseLeavesTheStreamOrphaned) {
  std::string orphan = streamId("o"), released = streamId("r"), ended = streamId("e");
  for (const auto& id : {orphan, released, ended}) ASSERT_TRUE(create(store(), id).has_value());
  auto lease = claim(store(), orphan);
  ASSERT_TRUE(lease.has_value());
  EXPECT_FALSE(load(store(), orphan)->orphaned);  // still held
  ASSERT_TRUE(status([&](auto done) { store().abandonLease(*lease, std::move(done)); }));
  auto releasedLease = claim(store(), released);
  ASSERT_TRUE(releasedLease.has_value());
  ASSERT_TRUE(status([&](auto done) { store().releaseLease(*releasedLease, std::move(done)); }));
  auto endedLease = claim(store(), ended);
  ASSERT_TRUE(endedLease.has_value());
  ASSERT_TRUE(end(store(), ended, 1, "done").has_value());
  ASSERT_TRUE(status([&](auto done) { store().abandonLease(*endedLease, std::move(done)); }));

  auto meta = load(store(), orphan);
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->orphaned);
  EXPECT_FALSE(meta->ended);
  EXPECT_FALSE(load(store(), released)->orphaned);
  EXPECT_FALSE(load(store(), ended)->orphaned);

  // Taken up again at once: no longer orphaned, nor once released.
  auto again = claim(store(), orphan);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(load(store(), orphan)->orphaned);
  ASSERT_TRUE(status([&](auto done) { store().releaseLease(*again, std::move(done)); }));
  EXPECT_FALSE(load(store(), orphan)->orphaned);
}

// A stream expired at once leaves only its tombstone: every call answers `gone`, its ID
// stays taken, and its follower hears that it expired.
TEST_P(StreamStoreTest, ExpiredStreamIsGone) {
  std::string id = streamId("x");
  ASSERT_TRUE(create(store(), id).has_value());
  ASSERT_TRUE(append(store(), id, "bytes").has_value());
  Heard follower;
  auto subscription = store().follow(id, follower.handler());
  ASSERT_TRUE(loop.runUntil([&] { return follower.has(LiveEvent::Kind::resumed); }));
  ASSERT_TRUE(status([&](auto done) { store().expire(id, std::move(done)); }));
  ASSERT_TRUE(loop.runUntil([&] { return follower.has(LiveEvent::Kind::expired); }));
  EXPECT_EQ(follower.order.back(), LiveEvent::Kind::expired);

  struct Case {
    const char* call;
    std::function<StoreErrc()> run;
  };
  const Case cases[] = {
      {"load", [&] { return code(load(store(), id)); }},
      {"read", [&] { return code(read(store(), id, 0)); }},
      {"append", [&] { return code(append(store(), id, "late")); }},
      {"end", [&] { return code(end(store(), id, 0, "eof")); }},
      {"claim", [&] { return code(claim(store(), id)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(), StoreErrc::gone);
  }
  EXPECT_EQ(code(create(store(), id)), StoreErrc::exists);

  // Following it now, beside the first follow, hears at once that nothing follows.
  Heard late;
  auto lateSubscription = store().follow(id, late.handler());
  ASSERT_TRUE(loop.runUntil([&] { return late.has(LiveEvent::Kind::expired); }));
  EXPECT_TRUE(late.pieces.empty());
}

// A stream taken down is gone at once: its history and lease with it, its upload's
// holder told, its followers told that it was removed (after an end saying so, if they
// hear one), every later call answers `takenDown`, and its memory is free again.
TEST_P(StreamStoreTest, RemovedStreamIsGoneForEveryone) {
  std::string id = streamId("takedown");
  ASSERT_TRUE(create(store(), id, 1 << 20).has_value());
  ASSERT_TRUE(append(store(), id, "the password is hunter2\n").has_value());
  Heard follower;
  auto subscription = store().follow(id, follower.handler());
  ASSERT_TRUE(loop.runUntil([&] { return follower.has(LiveEvent::Kind::resumed); }));
  auto lease = claim(store(), id);
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  bool cut = false;
  store().watchLease(*lease, [&] { cut = true; });

  ASSERT_TRUE(remove(store(), id).has_value());
  ASSERT_TRUE(loop.runUntil([&] { return cut && follower.has(LiveEvent::Kind::expired); }));
  EXPECT_EQ(follower.order.back(), LiveEvent::Kind::expired);
  EXPECT_EQ(follower.expiredReason, "removed");
  if (follower.has(LiveEvent::Kind::end)) {
    EXPECT_EQ(follower.reason, "removed");
  }
  EXPECT_EQ(follower.bytes, "");
  if (auto entries = historyEntries(id)) {
    EXPECT_EQ(*entries, 0u);
  }

  struct Case {
    const char* call;
    std::function<StoreErrc()> run;
  };
  const Case cases[] = {
      {"load", [&] { return code(load(store(), id)); }},
      {"read", [&] { return code(read(store(), id, 0)); }},
      {"append", [&] { return code(append(store(), id, "late")); }},
      {"end", [&] { return code(end(store(), id, 0, "eof")); }},
      {"claim", [&] { return code(claim(store(), id)); }},
      {"remove", [&] { return code(remove(store(), id)); }},
      {"renew",
       [&] {
         return code(status([&](auto done) { store().renewLease(*lease, std::move(done)); }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    StoreErrc expected =
        std::string_view(c.call) == "renew" ? StoreErrc::lost : StoreErrc::takenDown;
    EXPECT_EQ(c.run(), expected);
  }
  EXPECT_EQ(code(create(store(), id)), StoreErrc::exists);
  // The upload lets its lease go as usual: nothing is left to let go.
  EXPECT_TRUE(status([&](auto done) { store().releaseLease(*lease, std::move(done)); }));

  // A follow made now hears at once that it was removed.
  Heard late;
  auto lateSubscription = store().follow(id, late.handler());
  ASSERT_TRUE(loop.runUntil([&] { return late.has(LiveEvent::Kind::expired); }));
  EXPECT_EQ(late.expiredReason, "removed");
  EXPECT_TRUE(late.pieces.empty());

  // Nothing of it holds memory: the whole budget is there again.
  auto whole = get<std::shared_ptr<server::MemoryBudget::Reservation>>(
      [&](auto done) { store().reserve(kStoreBudget, std::move(done)); });
  EXPECT_TRUE(whole.has_value());
}

// An ended stream is taken down as a live one is; one never made, or expired, is not
// there to take down, and keeps answering as it did.
TEST_P(StreamStoreTest, RemovesWhatIsThere) {
  std::string ended = streamId("ended"), expired = streamId("expired");
  ASSERT_TRUE(create(store(), ended).has_value());
  ASSERT_TRUE(append(store(), ended, "output").has_value());
  ASSERT_TRUE(end(store(), ended, 0, "eof").has_value());
  ASSERT_TRUE(create(store(), expired).has_value());
  ASSERT_TRUE(status([&](auto done) { store().expire(expired, std::move(done)); }));

  ASSERT_TRUE(remove(store(), ended).has_value());
  EXPECT_EQ(code(load(store(), ended)), StoreErrc::takenDown);
  EXPECT_EQ(code(read(store(), ended, 0)), StoreErrc::takenDown);
  EXPECT_EQ(code(remove(store(), streamId("never made"))), StoreErrc::unknown);
  EXPECT_EQ(code(remove(store(), expired)), StoreErrc::gone);
  EXPECT_EQ(code(load(store(), expired)), StoreErrc::gone);
}

// Memory is reserved within the budget, refused as `noRoom` beyond what is left of it,
// and free again once a reservation goes.
TEST_P(StreamStoreTest, ReservesWithinTheBudget) {
  using Held = std::shared_ptr<MemoryBudget::Reservation>;
  auto reserve = [&](std::uint64_t bytes) {
    return get<Held>([&](auto done) { store().reserve(bytes, std::move(done)); });
  };
  auto half = reserve(kStoreBudget / 2);
  ASSERT_TRUE(half.has_value()) << half.error().message;
  ASSERT_TRUE(*half);
  EXPECT_EQ((*half)->bytes(), kStoreBudget / 2);
  auto refused = reserve(kStoreBudget / 2 + 1);
  EXPECT_EQ(code(refused), StoreErrc::noRoom);
  if (!refused) {
    EXPECT_FALSE(refused.error().message.empty());
  }
  EXPECT_TRUE(reserve(kStoreBudget / 4).has_value());  // let go at once

  half->reset();
  auto whole = reserve(kStoreBudget);
  ASSERT_TRUE(whole.has_value());
  whole->reset();
  EXPECT_EQ(code(reserve(kStoreBudget + 1)), StoreErrc::noRoom);
}

}  // namespace
}  // namespace ruxo::test
