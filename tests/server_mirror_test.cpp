/*
 * Plays a store's live events into a StreamMirror and checks what its viewers get. ScriptedStore
 * keeps the handler that the mirror passes to follow(), and play() calls it directly, so an
 * event's effect can be checked on the next line. The mirror puts the events into its Stream, from
 * which attached viewers take batches. The MirrorSet tests cover sharing a mirror between viewers,
 * replacing a closed one and paying for mirrors from a memory budget.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "server/stream_mirror.h"

namespace ruxo::server {
namespace {

// A store whose only working call is follow(): the test plays its live events.
class ScriptedStore : public StreamStore {
 public:
  // Destroying the subscription ends the following by clearing the store's handler. The store has
  // only one handler, so this clears whichever is set, even that of a later follow(). The handle
  // refers to the store, which must therefore outlive it: the tests declare the store first.
  class Handle : public Subscription {
   public:
    explicit Handle(ScriptedStore& store) : store_(store) {}
    ~Handle() override { store_.handler_ = nullptr; }

   private:
    ScriptedStore& store_;
  };

  // Runs the handler before it returns. ASSERT_TRUE leaves only this function, so without a
  // follower the failure is recorded, the empty handler is not called and the test goes on.
  void play(LiveEvent event) {
    ASSERT_TRUE(handler_) << "nobody follows";
    handler_(event);
  }
  // Plays output whose first byte is at offset `start`; the event's kind stays at its default.
  void data(std::uint64_t start, std::string_view bytes) {
    LiveEvent event;
    event.start = start;
    event.bytes = bytes;
    play(event);
  }
  bool followed() const { return static_cast<bool>(handler_); }
  // Tells a shared mirror from a second one, as each new following counts.
  int follows = 0;

  std::unique_ptr<Subscription> follow(const std::string&, Follow handler) override {
    ++follows;
    handler_ = std::move(handler);
    return std::make_unique<Handle>(*this);
  }
  // The calls from here on that take a callback drop it unanswered, so code that waited for one of
  // them would get no further.
  void create(const StreamMeta&, std::chrono::milliseconds, Done<StreamMeta>) override {}
  void load(const std::string&, Done<StreamMeta>) override {}
  void append(const std::string&, std::string_view, Done<std::uint64_t>) override {}
  void end(const std::string&, std::optional<std::int64_t>, std::string, Done<bool>) override {}
  void read(const std::string&, std::uint64_t, std::uint64_t, Done<HistoryRange>) override {}
  void claimLease(const std::string&, Done<Lease>) override {}
  void renewLease(const Lease&, DoneStatus) override {}
  void releaseLease(const Lease&, DoneStatus) override {}
  void abandonLease(const Lease&, DoneStatus) override {}
  void expire(const std::string&, DoneStatus) override {}
  void remove(const std::string&, DoneStatus) override {}
  std::chrono::milliseconds leaseTime() const override { return std::chrono::seconds(15); }
  std::string describe() const override { return "scripted"; }
  void reserve(std::uint64_t, Done<std::shared_ptr<MemoryBudget::Reservation>>) override {}
  bool shared() const override { return true; }
  std::uint64_t uploadMemory() const override { return 0; }

 private:
  // Empty while nobody follows, which is what followed() and play() test.
  Follow handler_;
};

// `total` is the offset at which a mirror begins. The expiry lies an hour ahead, out of the way of
// a test.
StreamMeta metaAt(std::uint64_t total) {
  StreamMeta meta;
  meta.id = "0123456789abcdef01234567";
  meta.title = "build";
  meta.total = total;
  meta.expiresUnixMs = unixMsNow() + 3600 * 1000;
  return meta;
}

// Joins the decoded bytes of a batch's data events. The marker is 12 characters long, so the
// payload starts 12 past it and runs to the next quote, which base64 cannot contain. Events
// without the marker, such as the end event, are skipped.
std::string dataOf(const ViewerBatch& batch) {
  std::string bytes;
  for (const auto& event : batch.events) {
    std::size_t at = event->find("data: {\"b\":\"");
    if (at == std::string::npos) continue;
    at += 12;
    bytes += base64Decode(event->substr(at, event->find('"', at) - at)).value();
  }
  return bytes;
}

TEST(StreamMirrorTest, HoldsWhatItHearsFromTheHeadItWasLoadedAt) {
  ScriptedStore store;
  StreamMirror mirror(store, metaAt(100), StreamLimits{1 << 20, 1 << 16}, {});
  Stream& stream = *mirror.stream();
  EXPECT_EQ(stream.historyStart(), 100u);
  EXPECT_EQ(stream.head(), 100u);

  auto viewer = stream.attach(100, [] {});
  // This piece covers 100 to 104. The next runs from 102 to 108, so its first 2 bytes are known
  // and "two\n" is added; the last ends at 106, below the head of 108, and adds nothing.
  store.data(100, "one\n");
  store.data(102, "e\ntwo\n");  // overlaps what was heard: only the new part counts
  store.data(104, "tw");       // wholly heard before
  EXPECT_EQ(stream.head(), 108u);
  EXPECT_EQ(dataOf(stream.take(*viewer)), "one\ntwo\n");
}

TEST(StreamMirrorTest, OutputItMissedIsLeftToTheStore) {
  ScriptedStore store;
  StreamMirror mirror(store, metaAt(10), StreamLimits{1 << 20, 1 << 16}, {});
  Stream& stream = *mirror.stream();
  // The mirror stands at 10 and next hears offset 50, so 40 bytes never reached it. It starts over
  // at 50, and the 5 bytes take its head to 55.
  store.data(50, "late\n");
  // The mirror holds from 50 on; the bytes before are read from the store.
  EXPECT_EQ(stream.historyStart(), 50u);
  EXPECT_EQ(stream.head(), 55u);
  auto viewer = stream.attach(50, [] {});
  EXPECT_EQ(dataOf(stream.take(*viewer)), "late\n");
}

TEST(StreamMirrorTest, EndAndExpiryReachTheViewers) {
  ScriptedStore store;
  StreamMirror mirror(store, metaAt(0), StreamLimits{1 << 20, 1 << 16}, {});
  Stream& stream = *mirror.stream();
  auto viewer = stream.attach(0, [] {});
  store.data(0, "x\n");
  LiveEvent end;
  end.kind = LiveEvent::Kind::end;
  // The end lies at the offset after the last byte, here after the 2 bytes of "x\n".
  end.start = 2;
  end.exit = 3;
  end.reason = "eof";
  store.play(end);
  ViewerBatch batch = stream.take(*viewer);
  EXPECT_TRUE(batch.last);
  // The output comes first and the end event after it, in the same batch.
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_NE(batch.events[1]->find("\"exit\":3"), std::string::npos);

  // A second store is needed because the first mirror still holds the only handler of the other
  // one.
  ScriptedStore other;
  StreamMirror expiring(other, metaAt(0), StreamLimits{1 << 20, 1 << 16}, {});
  LiveEvent expired;
  expired.kind = LiveEvent::Kind::expired;
  other.play(expired);
  EXPECT_TRUE(expiring.broken());
  ASSERT_TRUE(expiring.stream()->ended());
  EXPECT_EQ(expiring.stream()->ended()->reason, "expired");
}

TEST(StreamMirrorTest, ALostStoreLinkDropsEveryViewerAndWakesIt) {
  ScriptedStore store;
  StreamMirror mirror(store, metaAt(0), StreamLimits{1 << 20, 1 << 16}, {});
  int woken = 0;
  auto first = mirror.stream()->attach(0, [&] { ++woken; });
  auto second = mirror.stream()->attach(0, [&] { ++woken; });
  LiveEvent stalled;
  stalled.kind = LiveEvent::Kind::stalled;
  store.play(stalled);
  EXPECT_TRUE(mirror.broken());
  EXPECT_TRUE(first->dropped());
  EXPECT_TRUE(second->dropped());
  // One wake for each viewer: without it, a viewer waiting for output would not learn that it was
  // dropped.
  EXPECT_EQ(woken, 2);
  // Later events change nothing: viewers come back through a fresh mirror.
  store.data(0, "after\n");
  EXPECT_EQ(mirror.stream()->head(), 0u);
}

TEST(MirrorSetTest, OneMirrorPerStreamWhileWatchedAndAFreshOneOnceBroken) {
  ScriptedStore store;
  MemoryBudget budget(64 << 20);
  MirrorSet mirrors(store, MirrorSet::limitsFor(StreamLimits{16 << 20, 1 << 20}), budget);
  auto a = mirrors.acquire(metaAt(0));
  auto b = mirrors.acquire(metaAt(0));
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(store.follows, 1);
  EXPECT_LE(a->stream()->reservedBytes(), 2u << 20);  // not the stream's whole history

  // A closed mirror may still be held, here by a and b, but the set must not hand it out again:
  // the next viewer gets a new mirror and a second following.
  a->close();
  auto c = mirrors.acquire(metaAt(0));
  EXPECT_NE(c, a);
  EXPECT_EQ(store.follows, 2);

  // a and b hold the closed mirror and c its successor. The set keeps neither alive by itself, so
  // once all three are released the whole reservation is back in the budget.
  a.reset();
  b.reset();
  c.reset();
  EXPECT_FALSE(store.followed());  // the last viewer gone, nothing follows
  EXPECT_EQ(budget.used(), 0u);
}

TEST(MirrorSetTest, RefusesAMirrorTheBudgetCannotHold) {
  ScriptedStore store;
  MemoryBudget budget(64 * 1024);
  MirrorSet mirrors(store, MirrorSet::limitsFor(StreamLimits{16 << 20, 1 << 20}), budget);
  // The budget equals the 64 KiB of history alone, and a mirror needs more than that. The refusal
  // comes before follow(), so no following has to be undone.
  EXPECT_EQ(mirrors.acquire(metaAt(0)), nullptr);
  EXPECT_EQ(store.follows, 0);
}

// A mirror holds at most 64 KiB; its viewers may fall behind as far as the server allows,
// reading what the mirror no longer holds from the store.
TEST(MirrorSetTest, MirrorLimitsCapTheHistoryOnly) {
  struct Case {
    StreamLimits server;
    std::uint64_t history, viewerQueue;
  } cases[] = {
      {{16 << 20, 1 << 20}, 64 << 10, 1 << 20},
      {{256 << 10, 64 << 10}, 64 << 10, 64 << 10},
      {{32 << 10, 512 << 10}, 32 << 10, 512 << 10},
      {{512 << 20, 256 << 20}, 64 << 10, 256 << 20},
  };
  // The history is the smaller of the server's and 64 KiB: 256 KiB becomes 64, while 32 KiB stays.
  // The queue is passed on unchanged, even where it exceeds the history, as 512 KiB does against
  // 32.
  for (const auto& c : cases) {
    StreamLimits mirror = MirrorSet::limitsFor(c.server);
    EXPECT_EQ(mirror.history, c.history);
    EXPECT_EQ(mirror.viewerQueue, c.viewerQueue);
    EXPECT_TRUE(mirror.mirror);
  }
}

}  // namespace
}  // namespace ruxo::server
