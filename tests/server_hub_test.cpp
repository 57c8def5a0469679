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

// With every live slot taken, a client holding fewer live streams than the networks
// holding the most (by two at least) takes the place of one of their streams: one whose
// upload has not begun for ten seconds (the oldest), else the one whose output is
// oldest, uploading or not, else one just made. It ends as abandoned, its upload cut,
// its history still readable. A network holding fewer than the most never gives way.
TEST(ServerHubTest, TheLargestHolderGivesWayWhenTheSlotsAreFull) {
  HubLimits limits = hubLimits(7);
  limits.unstartedTimeout = 2min;
  StreamHub hub(limits);
  auto now = Clock::now();
  auto crowd = address("192.0.2.1"), pair = address("192.0.2.2"), other = address("198.51.100.1");
  std::vector<std::shared_ptr<Stream>> held, few;
  for (int i = 0; i < 5; ++i) held.push_back(hub.create("held", 168h, now + 1ms * i, crowd));
  for (int i = 0; i < 2; ++i) few.push_back(hub.create("few", 168h, now, pair));
  std::vector<bool> cut(held.size());
  for (std::size_t i : {0, 1, 2, 4}) {
    ASSERT_TRUE(held[i]->beginUpload([&cut, i] { cut[i] = true; }));
  }
  // held[3] is never uploaded to. Output last came to held[4], then held[1], then held[0];
  // held[2] has had none.
  few[0]->append("x");
  held[4]->append("four\n");
  held[1]->append("one\n");
  held[0]->append("zero\n");
  few[1]->append("y");

  auto ended = [&] {
    std::vector<int> which;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i]->ended()) which.push_back(static_cast<int>(i));
    }
    return which;
  };
  StreamHub::Refusal refusal;
  auto first = hub.create("first", 1h, now + 5s, other);
  ASSERT_TRUE(first);
  EXPECT_EQ(ended(), std::vector<int>{2}) << "no output at all: the oldest";
  EXPECT_EQ(held[2]->ended()->reason, "abandoned");
  EXPECT_TRUE(cut[2]);
  auto second = hub.create("second", 1h, now + 11s, other);
  ASSERT_TRUE(second);
  EXPECT_EQ(ended(), (std::vector<int>{2, 3})) << "unstarted for ten seconds goes first";
  ASSERT_TRUE(first->beginUpload(nullptr) && second->beginUpload(nullptr));
  EXPECT_FALSE(hub.create("third", 1h, now + 11s, other, &refusal)) << "3 against 2";
  EXPECT_EQ(refusal, StreamHub::Refusal::tooManyLive);
  ASSERT_TRUE(hub.create("fresh", 1h, now + 11s, address("203.0.113.1")));
  EXPECT_EQ(ended(), (std::vector<int>{2, 3, 4})) << "the oldest output";
  EXPECT_FALSE(cut[1] || cut[0]);
  ASSERT_TRUE(held[4]->ended());
  EXPECT_EQ(hub.find(held[4]->id()), held[4]);
  EXPECT_EQ(held[4]->raw(), "four\n");
  KeptUp late{held[4]->attach(0, nullptr)};
  late.catchUp(*held[4]);
  EXPECT_TRUE(late.viewer->cursor() == held[4]->head() && late.events == 2u) << "data, end";

  // 2, 2, 2 and 1: nobody holds two more than another.
  EXPECT_FALSE(hub.create("back", 1h, now + 20s, crowd, &refusal)) << "no taking back";
  EXPECT_FALSE(hub.create("fresh again", 1h, now + 20s, address("203.0.113.1"), &refusal));
  EXPECT_EQ(refusal, StreamHub::Refusal::tooManyLive);
  // A newcomer against three networks holding two each: of all their streams, the one
  // whose output is oldest goes, here one of the pair's.
  ASSERT_TRUE(hub.create("newcomer", 1h, now + 20s, address("203.0.113.2")));
  EXPECT_EQ(ended(), (std::vector<int>{2, 3, 4}));
  EXPECT_TRUE(few[0]->ended());
  EXPECT_FALSE(few[1]->ended());
}

// A reader's reservation (an event feed, a download) that finds the budget full takes
// room as a create does: ended streams go first, then the live streams of the network
// holding the most above their floors keep less history, not those of others; once
// every live stream is at its floor it is refused.
TEST(ServerHubTest, AReaderTakesMemoryFromEndedThenFromTheLargestHolderAboveItsFloors) {
  HubLimits limits = smallLimits(20);
  StreamHub hub(limits);
  auto now = Clock::now();
  const std::uint64_t floor = Stream::floorFor(limits.stream);
  auto done = hub.create("done", 1h, now, address("192.0.2.9"));
  done->append(std::string(300 << 10, 'd'));
  done->end(0, "eof", 1);
  // One network holds three streams of 512 KiB; another one of 1 MiB, the largest
  // stream but the smaller holder; the victim's stream keeps only a little.
  std::vector<std::shared_ptr<Stream>> crowd;
  for (int i = 0; i < 3; ++i) {
    crowd.push_back(hub.create("crowd", 1h, now, address("192.0.2.1")));
    crowd.back()->append(std::string(512 << 10, 'c'));
  }
  auto big = hub.create("big", 1h, now, address("192.0.2.2"));
  big->append(std::string(1 << 20, 'b'));
  auto victim = hub.create("victim", 1h, now, address("198.51.100.1"));
  victim->append("my log\n");
  std::uint64_t crowdSpare = 0;
  for (const auto& stream : crowd) crowdSpare += stream->spareBytes();
  ASSERT_GT(crowdSpare, big->spareBytes());
  ASSERT_GT(big->spareBytes(), crowd[0]->spareBytes());
  const std::uint64_t bigMemory = big->reservedBytes(), victimMemory = victim->reservedBytes();
  auto filler = hub.budget().reserve(limits.maxMemory - hub.budget().used());
  ASSERT_TRUE(filler);

  const std::uint64_t want = 256 << 10;
  EXPECT_FALSE(hub.budget().reserve(want)) << "full";
  auto first = hub.reserve(want);
  ASSERT_TRUE(first);
  EXPECT_FALSE(hub.find(done->id())) << "the ended stream went first";
  EXPECT_EQ(crowd[0]->spareBytes() + crowd[1]->spareBytes() + crowd[2]->spareBytes(), crowdSpare);
  auto second = hub.reserve(want);
  ASSERT_TRUE(second);
  std::uint64_t crowdNow = 0;
  for (const auto& stream : crowd) crowdNow += stream->spareBytes();
  EXPECT_LT(crowdNow, crowdSpare);
  EXPECT_EQ(big->reservedBytes(), bigMemory);
  EXPECT_EQ(victim->reservedBytes(), victimMemory);
  EXPECT_LE(hub.budget().used(), limits.maxMemory);

  // Readers keep coming: every hog goes down to its floor, the victim keeps its own,
  // and then the budget is told full.
  std::vector<MemoryBudget::Reservation> readers;
  while (auto reader = hub.reserve(want)) readers.push_back(std::move(*reader));
  for (const auto& stream : crowd) EXPECT_EQ(stream->reservedBytes(), floor);
  EXPECT_EQ(big->reservedBytes(), floor);
  EXPECT_EQ(victim->reservedBytes(), victimMemory);
  EXPECT_EQ(victim->raw(), "my log\n");
  for (const auto& stream : crowd) EXPECT_FALSE(stream->ended());
  EXPECT_LE(hub.budget().used(), limits.maxMemory);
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
