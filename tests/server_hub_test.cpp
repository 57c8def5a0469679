#include <gtest/gtest.h>

#include <set>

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

TEST(ServerHubTest, RefusesStreamsBeyondTheLimit) {
  StreamHub hub(hubLimits(2));
  auto now = Clock::now();
  auto first = hub.create("a", 1h, now);
  ASSERT_TRUE(first);
  ASSERT_TRUE(hub.create("b", 2h, now));
  EXPECT_FALSE(hub.create("c", 1h, now));
  // Ended streams still count until their ttl runs out; then there is room again.
  first->end(0, "eof", 1);
  EXPECT_FALSE(hub.create("c", 1h, now));
  hub.sweep(now + 1h);
  EXPECT_TRUE(hub.create("c", 1h, now + 1h));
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
