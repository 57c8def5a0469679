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
  EXPECT_FALSE(hub.create("c", 1h, now, &refusal));
  EXPECT_EQ(refusal, StreamHub::Refusal::tooManyLive);
  first->end(0, "eof", 1);
  EXPECT_TRUE(hub.create("c", 1h, now));
  EXPECT_EQ(hub.find(first->id()), first) << "still readable";
}

// Room for a new stream is made by removing ended streams, the one that ended first
// first, and no more of them than needed; live streams are never removed, and when only
// they are left the create fails.
TEST(ServerHubTest, MemoryRunsOutEvictsTheOldestEndedFirst) {
  HubLimits limits = hubLimits(100);
  limits.stream = StreamLimits{1 << 20, 1 << 16};
  limits.maxMemory = 4 * Stream::reservationFor(limits.stream) + 1000;
  StreamHub hub(limits);
  auto now = Clock::now();
  std::vector<std::shared_ptr<Stream>> live;
  for (int i = 0; i < 4; ++i) live.push_back(hub.create("s", 1h, now));
  for (const auto& stream : live) ASSERT_TRUE(stream);
  StreamHub::Refusal refusal;
  EXPECT_FALSE(hub.create("full", 1h, now, &refusal));
  EXPECT_EQ(refusal, StreamHub::Refusal::noMemory);

  // Two streams end with a full history each: their memory stays theirs.
  auto endedFirst = live[2], endedLater = live[1];
  endedFirst->append(std::string(1 << 20, 'f'));
  endedLater->append(std::string(1 << 20, 'l'));
  endedFirst->end(0, "eof", 100);
  endedLater->end(0, "eof", 200);
  live.erase(live.begin() + 1, live.begin() + 3);

  StreamHub::Found found;
  live.push_back(hub.create("n1", 1h, now));
  ASSERT_TRUE(live.back());
  EXPECT_FALSE(hub.find(endedFirst->id(), &found));
  EXPECT_EQ(found, StreamHub::Found::evicted);
  EXPECT_TRUE(endedFirst->discarded());
  EXPECT_EQ(hub.find(endedLater->id()), endedLater) << "one eviction was enough";

  live.push_back(hub.create("n2", 1h, now));
  ASSERT_TRUE(live.back());
  EXPECT_FALSE(hub.find(endedLater->id(), &found));
  EXPECT_EQ(found, StreamHub::Found::evicted);

  EXPECT_FALSE(hub.create("n3", 1h, now, &refusal)) << "only live streams left";
  EXPECT_EQ(refusal, StreamHub::Refusal::noMemory);
  for (const auto& stream : live) EXPECT_EQ(hub.find(stream->id()), stream);
  EXPECT_LE(hub.budget().used(), limits.maxMemory);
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
