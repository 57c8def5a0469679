#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "server/stream_hub.h"

namespace ruxo::server {
namespace {

using namespace std::chrono_literals;

HubLimits hubLimits(std::size_t maxStreams) {
  HubLimits limits;
  limits.maxStreams = maxStreams;
  limits.orphanGrace = 10s;
  // Off unless a test turns them on: the tests here create from one address and
  // sweep far ahead.
  limits.streamsPerAddress = limits.streamsPerNetwork = 0;
  limits.unstartedTimeout = limits.idleTimeout = 1000h;
  return limits;
}

TEST(ServerHubTest, CreatesStreamsWithUnguessableIdsAndKeys) {
  StreamHub hub(hubLimits(100));
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto stream = hub.create("t", 1h, Clock::now());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->id().size(), 24u);   // 96 bits
    EXPECT_EQ(stream->key().size(), 32u);  // 128 bits
    EXPECT_TRUE(seen.insert(stream->id()).second);
    EXPECT_TRUE(seen.insert(stream->key()).second);
    EXPECT_EQ(hub.find(stream->id()), stream);
  }
}

// Only live streams count against the limit: an ended stream frees its slot at once.
TEST(ServerHubTest, RefusesLiveStreamsBeyondTheLimit) {
  StreamHub hub(hubLimits(2));
  auto now = Clock::now();
  auto first = hub.create("a", 1h, now);
  ASSERT_TRUE(first);
  ASSERT_TRUE(hub.create("b", 2h, now));
  StreamHub::Refusal refusal;
  EXPECT_FALSE(hub.create("c", 1h, now, {}, &refusal));
  EXPECT_EQ(refusal, StreamHub::Refusal::tooManyLive);
  first->end(0, "eof", 1);
  EXPECT_TRUE(hub.create("c", 1h, now));
  EXPECT_EQ(hub.find(first->id()), first) << "still readable";
}

IpAddress address(const char* text) { return *parseIpAddress(text); }

// A viewer that takes and writes everything at once: what it got, and its gaps.
struct KeptUp {
  std::shared_ptr<Viewer> viewer;
  std::size_t events = 0;
  std::size_t gaps = 0;
  void catchUp(Stream& stream) {
    for (;;) {
      auto batch = stream.take(*viewer);
      if (batch.events.empty()) return;
      for (const auto& event : batch.events) {
        ++events;
        gaps += event->starts_with("event: gap");
      }
      stream.written(*viewer);
    }
  }
};

// Memory for a few floors, with limits where the floor is much less than the history.
HubLimits smallLimits(std::size_t floors) {
  HubLimits limits = hubLimits(100);
  limits.stream = StreamLimits{1 << 20, 1 << 16};
  limits.maxMemory = floors * Stream::floorFor(limits.stream) + 1000;
  return limits;
}

// A live stream reserves its floor at create and grows its reservation with its output,
// up to what its whole history takes.
TEST(ServerHubTest, LiveStreamsReserveAFloorAndGrowWithTheirOutput) {
  HubLimits limits = smallLimits(100);
  StreamHub hub(limits);
  auto stream = hub.create("s", 1h, Clock::now());
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->reservedBytes(), Stream::floorFor(limits.stream));
  EXPECT_LT(Stream::floorFor(limits.stream), Stream::reservationFor(limits.stream) / 2);
  stream->append(std::string(3 << 20, 'x'));
  EXPECT_EQ(stream->historyStart(), (3u << 20) - (1u << 20)) << "the whole history is kept";
  EXPECT_GT(stream->reservedBytes(), Stream::floorFor(limits.stream));
  EXPECT_LE(stream->reservedBytes(), Stream::reservationFor(limits.stream));
  EXPECT_EQ(hub.budget().used(), stream->reservedBytes());
}

// An append that finds the budget full removes ended streams first, then keeps less of
// its own history, never less than its floor; a viewer that keeps up misses nothing,
// one that joins late is told of the gap, and other live streams keep their memory.
TEST(ServerHubTest, AnAppendThatFindsNoRoomEvictsEndedThenTrimsItsOwnHistory) {
  HubLimits limits = smallLimits(3);
  StreamHub hub(limits);
  auto now = Clock::now();
  auto done = hub.create("done", 1h, now, address("192.0.2.1"));
  auto quiet = hub.create("quiet", 1h, now, address("192.0.2.2"));
  auto busy = hub.create("busy", 1h, now, address("192.0.2.3"));
  ASSERT_TRUE(done && quiet && busy);
  done->append(std::string(200 << 10, 'd'));
  done->end(0, "eof", 1);
  const std::uint64_t quietMemory = quiet->reservedBytes();

  KeptUp watcher{busy->attach(0, nullptr)};
  std::string piece(16 << 10, 'b');
  piece.back() = '\n';
  bool evicted = false;
  for (int i = 0; i < 256; ++i) {
    busy->append(piece);
    watcher.catchUp(*busy);
    EXPECT_LE(hub.budget().used(), limits.maxMemory);
    if (!hub.find(done->id())) evicted = true;
    if (!evicted) {
      EXPECT_EQ(busy->historyStart(), 0u) << "trimmed before the ended went";
    }
  }
  StreamHub::Found found;
  EXPECT_FALSE(hub.find(done->id(), &found));
  EXPECT_EQ(found, StreamHub::Found::evicted);
  EXPECT_GT(busy->historyStart(), 0u);
  EXPECT_GE(busy->head() - busy->historyStart(), Stream::floorHistory(limits.stream));
  EXPECT_GE(busy->reservedBytes(), Stream::floorFor(limits.stream));
  EXPECT_EQ(quiet->reservedBytes(), quietMemory);
  EXPECT_FALSE(quiet->ended());
  EXPECT_FALSE(watcher.viewer->dropped());
  EXPECT_EQ(watcher.gaps, 0u);
  EXPECT_EQ(watcher.viewer->cursor(), busy->head());

  KeptUp late{busy->attach(0, nullptr)};
  late.catchUp(*busy);
  EXPECT_EQ(late.gaps, 1u);
}

// A create that finds no memory takes it from the live stream holding the most above
// its floor, so that creates succeed while the live streams' floors fit; past that, and
// with nothing ended left, it is refused.
TEST(ServerHubTest, CreateTakesMemoryFromTheLiveStreamHoldingTheMost) {
  HubLimits limits = smallLimits(4);
  StreamHub hub(limits);
  auto now = Clock::now();
  auto full = hub.create("full", 1h, now, address("192.0.2.1"));
  ASSERT_TRUE(full);
  full->append(std::string(1 << 20, 'f'));
  EXPECT_EQ(full->historyStart(), 0u);
  std::vector<std::shared_ptr<Stream>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(hub.create("more", 1h, now, address("192.0.2.2")));
    ASSERT_TRUE(more.back()) << i;
  }
  EXPECT_GT(full->historyStart(), 0u);
  EXPECT_GE(full->head() - full->historyStart(), Stream::floorHistory(limits.stream));
  EXPECT_FALSE(full->ended());
  EXPECT_LE(hub.budget().used(), limits.maxMemory);
  StreamHub::Refusal refusal;
  EXPECT_FALSE(hub.create("one too many", 1h, now, address("192.0.2.3"), &refusal));
  EXPECT_EQ(refusal, StreamHub::Refusal::noMemory);
  for (const auto& stream : more) EXPECT_EQ(hub.find(stream->id()), stream);
}

// Live streams are capped per client address (IPv6: per /64) and per network (IPv6:
// per /48); an ended stream frees its place at once.
TEST(ServerHubTest, CapsLiveStreamsPerAddressAndPerNetwork) {
  HubLimits limits = hubLimits(100);
  limits.streamsPerAddress = 2;
  limits.streamsPerNetwork = 3;
  StreamHub hub(limits);
  auto now = Clock::now();
  using R = StreamHub::Refusal;
  struct Case {
    const char* owner;
    R refusal;
  };
  const Case cases[] = {
      {"192.0.2.1", R::none},
      {"192.0.2.1", R::none},
      {"192.0.2.1", R::tooManyFromAddress},
      {"192.0.2.2", R::none},  // IPv4 networks are single addresses
      {"192.0.2.2", R::none},
      {"2001:db8:1:1::1", R::none},
      {"2001:db8:1:1::2", R::none},  // the same /64
      {"2001:db8:1:1::3", R::tooManyFromAddress},
      {"2001:db8:1:2::1", R::none},  // another /64 of the same /48: its third
      {"2001:db8:1:3::1", R::tooManyFromNetwork},
      {"2001:db8:2::1", R::none},
  };
  std::shared_ptr<Stream> first;
  for (const auto& c : cases) {
    R refusal;
    auto stream = hub.create("s", 1h, now, address(c.owner), &refusal);
    EXPECT_EQ(refusal, c.refusal) << c.owner;
    EXPECT_EQ(stream != nullptr, c.refusal == R::none) << c.owner;
    if (!first) first = stream;
  }
  first->end(0, "eof", 1);
  EXPECT_TRUE(hub.create("again", 1h, now, address("192.0.2.1")));
}

// With every live slot taken, a client holding fewer live streams takes the place of
// the oldest stream, of the network holding the most, whose upload has not begun for
// ten seconds; streams that were uploaded to never give way, nor do those of a network
// that holds no more than the creator's plus one.
TEST(ServerHubTest, UnstartedStreamsOfTheLargestHolderGiveWayWhenTheSlotsAreFull) {
  HubLimits limits = hubLimits(4);
  limits.unstartedTimeout = 2min;
  StreamHub hub(limits);
  auto now = Clock::now();
  auto crowd = address("192.0.2.1"), other = address("198.51.100.1");
  std::vector<std::shared_ptr<Stream>> held;
  for (int i = 0; i < 4; ++i) held.push_back(hub.create("held", 168h, now - 4ms + 1ms * i, crowd));
  held[0]->beginUpload(nullptr);  // uploaded to: never gives way

  StreamHub::Refusal refusal;
  EXPECT_FALSE(hub.create("early", 1h, now + 9s, other, &refusal)) << "too early";
  EXPECT_EQ(refusal, StreamHub::Refusal::tooManyLive);
  EXPECT_TRUE(hub.create("first", 1h, now + 10s, other));
  EXPECT_FALSE(held[0]->ended());
  ASSERT_TRUE(held[1]->ended());
  EXPECT_EQ(held[1]->ended()->reason, "abandoned");
  EXPECT_FALSE(hub.create("back", 1h, now + 10s, crowd, &refusal)) << "no taking back";
  EXPECT_EQ(refusal, StreamHub::Refusal::tooManyLive);
  EXPECT_TRUE(hub.create("second", 1h, now + 11s, other));
  EXPECT_TRUE(held[2]->ended());
  EXPECT_FALSE(hub.create("third", 1h, now + 12s, other, &refusal)) << "two each now";
  EXPECT_EQ(refusal, StreamHub::Refusal::tooManyLive);
  EXPECT_FALSE(held[3]->ended());
}

// When ended streams must go, those of the network holding the most go first, in the
// order they ended: a client that ends streams by the thousand pushes out only its own,
// even from many /64s of one /48.
TEST(ServerHubTest, EvictsTheEndedStreamsOfTheNetworkHoldingTheMostFirst) {
  for (bool rotating : {false, true}) {
    StreamHub hub(hubLimits(4));
    auto now = Clock::now();
    std::vector<std::shared_ptr<Stream>> victims;
    for (int i = 0; i < 3; ++i) {
      victims.push_back(hub.create("log", 1h, now, address("192.0.2.7")));
      victims.back()->append("finished\n");
      victims.back()->end(0, "eof", 1);
    }
    std::vector<std::shared_ptr<Stream>> spam;
    for (int i = 0; i < 200; ++i) {
      std::string owner = rotating ? "2001:db8:5:" + std::to_string(i) + "::1" : "2001:db8:5::1";
      auto stream = hub.create("spam", 1h, now, address(owner.c_str()));
      ASSERT_TRUE(stream) << i;
      stream->end(0, "eof", 1);
      spam.push_back(stream);
    }
    EXPECT_EQ(hub.size(), hub.maxHeld());
    for (const auto& victim : victims) EXPECT_EQ(hub.find(victim->id()), victim) << rotating;
    std::size_t kept = hub.maxHeld() - victims.size();
    for (std::size_t i = 0; i < spam.size(); ++i) {
      EXPECT_EQ(hub.find(spam[i]->id()) != nullptr, i >= spam.size() - kept) << i;
    }
  }
}

// A stream nobody uploads to is ended as abandoned: one whose first upload never began
// after the unstarted time-out, one with no upload running after the idle time-out.
// A running upload, however quiet, keeps its stream.
TEST(ServerHubTest, StreamsWithoutAnUploadEndAsAbandoned) {
  HubLimits limits = hubLimits(10);
  limits.unstartedTimeout = 2min;
  limits.idleTimeout = 30min;
  StreamHub hub(limits);
  auto now = Clock::now();
  auto unstarted = hub.create("unstarted", 24h, now);
  auto running = hub.create("running", 24h, now);
  auto paused = hub.create("paused", 24h, now);
  running->beginUpload(nullptr);
  paused->beginUpload(nullptr);
  paused->finishUpload(true, true, now + 1min);

  hub.sweep(now + 2min - 1ms);
  EXPECT_FALSE(unstarted->ended());
  hub.sweep(now + 2min);
  ASSERT_TRUE(unstarted->ended());
  EXPECT_EQ(unstarted->ended()->reason, "abandoned");
  EXPECT_FALSE(unstarted->ended()->exit);

  hub.sweep(now + 31min - 1ms);
  EXPECT_FALSE(paused->ended());
  hub.sweep(now + 31min);
  ASSERT_TRUE(paused->ended());
  EXPECT_EQ(paused->ended()->reason, "abandoned");
  hub.sweep(now + 23h);
  EXPECT_FALSE(running->ended());
}

// Ended streams are held up to a number of slots too; past it the oldest ended goes,
// in the order they ended, even when they all ended within one millisecond.
TEST(ServerHubTest, HeldSlotsRunOutEvictsInTheOrderStreamsEnded) {
  StreamHub hub(hubLimits(4));
  auto now = Clock::now();
  // Streams created four at a time and ended in the reverse order, all at one clock
  // reading.
  std::vector<std::shared_ptr<Stream>> endOrder;
  while (endOrder.size() < hub.maxHeld()) {
    std::vector<std::shared_ptr<Stream>> group;
    for (int i = 0; i < 4; ++i) {
      group.push_back(hub.create("s", 1h, now));
      ASSERT_TRUE(group.back()) << endOrder.size();
    }
    for (auto it = group.rbegin(); it != group.rend(); ++it) {
      (*it)->end(0, "eof", 1000);
      endOrder.push_back(*it);
    }
  }
  for (std::size_t i = 0; i < endOrder.size(); ++i) {
    auto next = hub.create("next", 1h, now);
    ASSERT_TRUE(next) << i;
    next->end(0, "eof", 1000);
    EXPECT_EQ(hub.size(), hub.maxHeld());
    EXPECT_FALSE(hub.find(endOrder[i]->id())) << "evicted " << i << "th";
    if (i + 1 < endOrder.size()) {
      EXPECT_TRUE(hub.find(endOrder[i + 1]->id())) << i;
    }
  }
}

TEST(ServerHubTest, UnknownAndExpiredStreamsAreToldApart) {
  StreamHub hub(hubLimits(10));
  auto now = Clock::now();
  auto stream = hub.create("a", 1h, now);
  StreamHub::Found found;
  EXPECT_EQ(hub.find(stream->id(), &found), stream);
  EXPECT_EQ(found, StreamHub::Found::live);
  EXPECT_FALSE(hub.find("nope", &found));
  EXPECT_EQ(found, StreamHub::Found::unknown);
  hub.sweep(now + 1h);
  EXPECT_FALSE(hub.find(stream->id(), &found));
  EXPECT_EQ(found, StreamHub::Found::expired);
}

// At its ttl a live stream is ended as expired (its viewers get the end event and its
// upload is cancelled), then forgotten; a stream short of its ttl stays.
TEST(ServerHubTest, TtlExpiryEndsAndRemovesTheStream) {
  StreamHub hub(hubLimits(10));
  auto now = Clock::now();
  auto shortLived = hub.create("short", 10min, now);
  auto longLived = hub.create("long", 2h, now);
  bool cancelled = false;
  shortLived->beginUpload([&cancelled] { cancelled = true; });
  auto viewer = shortLived->attach(0, nullptr);

  hub.sweep(now + 10min - 1ms);
  EXPECT_EQ(hub.size(), 2u);
  EXPECT_FALSE(shortLived->ended());

  hub.sweep(now + 10min);
  EXPECT_EQ(hub.size(), 1u);
  ASSERT_TRUE(shortLived->ended());
  EXPECT_EQ(shortLived->ended()->reason, "expired");
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(shortLived->take(*viewer, 1 << 20).last);
  EXPECT_FALSE(longLived->ended());
}

// An upload that broke off leaves its uploader the grace time to end the stream with
// its own exit code or to upload again; after that the stream ends as interrupted.
TEST(ServerHubTest, OrphanedStreamEndsAsInterruptedAfterGrace) {
  StreamHub hub(hubLimits(10));
  auto now = Clock::now();
  auto lost = hub.create("lost", 1h, now);
  auto resumed = hub.create("resumed", 1h, now);
  auto endedByClient = hub.create("ended", 1h, now);
  for (auto& stream : {lost, resumed, endedByClient}) {
    stream->beginUpload(nullptr);
    stream->finishUpload(false, false, now);
  }
  resumed->beginUpload(nullptr);
  endedByClient->end(130, "interrupted", 1);

  hub.sweep(now + 9s);
  EXPECT_FALSE(lost->ended());
  hub.sweep(now + 10s);
  ASSERT_TRUE(lost->ended());
  EXPECT_EQ(lost->ended()->reason, "interrupted");
  EXPECT_FALSE(lost->ended()->exit);
  EXPECT_FALSE(resumed->ended());
  EXPECT_EQ(endedByClient->ended()->exit, 130);
}

TEST(ServerHubTest, EndAllEndsEveryLiveStream) {
  StreamHub hub(hubLimits(10));
  auto done = hub.create("done", 1h, Clock::now());
  auto live = hub.create("live", 1h, Clock::now());
  done->end(0, "eof", 1);
  hub.endAll("shutdown");
  EXPECT_EQ(done->ended()->reason, "eof");
  EXPECT_EQ(live->ended()->reason, "shutdown");
}

}  // namespace
}  // namespace ruxo::server
