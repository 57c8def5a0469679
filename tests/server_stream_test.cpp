#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "server/stream.h"

namespace ruxo::server {
namespace {

using namespace std::chrono_literals;

StreamLimits limits(std::uint64_t history, std::uint64_t viewerQueue) {
  return StreamLimits{history, viewerQueue};
}

std::shared_ptr<Stream> makeStream(StreamLimits l = limits(1 << 20, 1 << 16)) {
  return std::make_shared<Stream>("id1", "0123456789abcdef", "title", Clock::now() + 1h, 0, l);
}

// The bytes carried by the data events of a batch, in order.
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

// The text of every event of a batch, joined.
std::string textOf(const ViewerBatch& batch) {
  std::string text;
  for (const auto& event : batch.events) text += *event;
  return text;
}

TEST(ServerStreamTest, DataEventCarriesEndOffsetAndBase64) {
  EXPECT_EQ(dataEvent(12, "hi\n"), "id: 12\ndata: {\"b\":\"aGkK\"}\n\n");
}

TEST(ServerStreamTest, KeyComparison) {
  auto stream = makeStream();
  EXPECT_TRUE(stream->keyMatches("0123456789abcdef"));
  for (const char* wrong :
       {"", "0123456789abcdee", "0123456789abcde", "0123456789abcdef0", "1123456789abcdef"}) {
    EXPECT_FALSE(stream->keyMatches(wrong)) << wrong;
  }
}

// Each append is one event whose id is the offset after it; a late joiner gets them all.
TEST(ServerStreamTest, ReplaysHistoryInOrder) {
  auto stream = makeStream();
  stream->append("one\n");
  stream->append("two\n");
  auto viewer = stream->attach(0, nullptr);
  auto batch = stream->take(*viewer, 1 << 20);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(*batch.events[0], dataEvent(4, "one\n"));
  EXPECT_EQ(*batch.events[1], dataEvent(8, "two\n"));
  EXPECT_FALSE(batch.last);
  EXPECT_TRUE(stream->take(*viewer, 1 << 20).events.empty());
}

TEST(ServerStreamTest, CutsLargeWritesIntoEventsOf64KiB) {
  auto stream = makeStream();
  std::string big(150 * 1024, 'x');
  stream->append(big);
  auto viewer = stream->attach(0, nullptr);
  auto batch = stream->take(*viewer, 1 << 20);
  EXPECT_EQ(batch.events.size(), 3u);
  EXPECT_EQ(dataOf(batch), big);
}

// History keeps the newest whole pieces within the limit; a viewer from an offset that
// was dropped first gets a gap event, then what is held.
TEST(ServerStreamTest, HistoryLimitDropsOldestPiecesAndMarksTheGap) {
  auto stream = makeStream(limits(100 * 1024, 16 * 1024));
  for (char c : std::string("abcde")) stream->append(std::string(30 * 1024, c));
  EXPECT_EQ(stream->head(), 150u * 1024);
  EXPECT_EQ(stream->historyStart(), 60u * 1024);
  EXPECT_EQ(stream->raw(), std::string(30 * 1024, 'c') + std::string(30 * 1024, 'd') +
                               std::string(30 * 1024, 'e'));

  auto viewer = stream->attach(0, nullptr);
  auto batch = stream->take(*viewer, 1 << 20);
  ASSERT_EQ(batch.events.size(), 4u);
  EXPECT_EQ(*batch.events[0], "event: gap\nid: 61440\ndata: {\"from\":0,\"to\":61440}\n\n");
  EXPECT_EQ(dataOf(batch).size(), 90u * 1024);
}

struct ResumeCase {
  const char* name;
  std::uint64_t from;
  std::string expected;
};

// Last-Event-ID gives exactly the bytes after it: at a piece's end, inside a piece
// (the rest of that piece), at the head (nothing), beyond the head (clamped: nothing).
TEST(ServerStreamTest, ResumesAfterTheGivenOffset) {
  const ResumeCase cases[] = {
      {"start", 0, "alpha\nbeta\ngamma\n"},
      {"piece end", 6, "beta\ngamma\n"},
      {"inside piece", 8, "ta\ngamma\n"},
      {"head", 17, ""},
      {"beyond head", 1000, ""},
  };
  auto stream = makeStream();
  stream->append("alpha\n");
  stream->append("beta\n");
  stream->append("gamma\n");
  for (const auto& c : cases) {
    auto viewer = stream->attach(c.from, nullptr);
    auto batch = stream->take(*viewer, 1 << 20);
    EXPECT_EQ(dataOf(batch), c.expected) << c.name;
    if (!batch.events.empty()) {
      EXPECT_TRUE(batch.events.back()->starts_with("id: 17\n")) << c.name;
    }
  }
}

TEST(ServerStreamTest, TakeStopsNearTheByteLimitButGivesAtLeastOneEvent) {
  auto stream = makeStream();
  for (int i = 0; i < 10; ++i) stream->append(std::string(1000, 'x'));
  auto viewer = stream->attach(0, nullptr);
  auto first = stream->take(*viewer, 1);
  EXPECT_EQ(first.events.size(), 1u);
  auto rest = stream->take(*viewer, 4000);
  EXPECT_EQ(rest.events.size(), 3u);
  EXPECT_GE(rest.bytes, 4000u);
}

TEST(ServerStreamTest, EndEventComesAfterTheDataAndOnlyOnce) {
  auto stream = makeStream();
  stream->append("out\n");
  auto viewer = stream->attach(0, nullptr);
  EXPECT_TRUE(stream->end(3, "eof", 1700000000000));
  EXPECT_FALSE(stream->end(4, "interrupted", 1700000000001));
  stream->append("ignored after the end\n");
  EXPECT_EQ(stream->head(), 4u);

  auto batch = stream->take(*viewer, 1 << 20);
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(*batch.events[1],
            "event: end\nid: 4\ndata: {\"at\":1700000000000,\"exit\":3,\"reason\":\"eof\"}\n\n");
  EXPECT_TRUE(batch.last);
  EXPECT_TRUE(stream->take(*viewer, 1 << 20).events.empty());
}

TEST(ServerStreamTest, EndWithoutExitCodeWritesNull) {
  auto stream = makeStream();
  stream->end(std::nullopt, "interrupted", 5);
  auto viewer = stream->attach(0, nullptr);
  EXPECT_EQ(textOf(stream->take(*viewer, 1 << 20)),
            "event: end\nid: 0\ndata: {\"at\":5,\"exit\":null,\"reason\":\"interrupted\"}\n\n");
}

struct UploadEndCase {
  const char* name;
  bool clean;
  bool keepOpen;
  bool ended;
  bool orphaned;
};

// How the end of an upload body leaves the stream.
TEST(ServerStreamTest, UploadEndDecidesTheStreamsFate) {
  const UploadEndCase cases[] = {
      {"clean body ends the stream", true, false, true, false},
      {"clean body with keepopen stays live", true, true, false, false},
      {"broken body waits for the uploader", false, false, false, true},
      {"broken body with keepopen waits too", false, true, false, true},
  };
  for (const auto& c : cases) {
    auto stream = makeStream();
    ASSERT_TRUE(stream->beginUpload(nullptr));
    EXPECT_FALSE(stream->beginUpload(nullptr)) << c.name << ": second upload";
    stream->finishUpload(c.clean, c.keepOpen, Clock::now());
    EXPECT_EQ(stream->ended().has_value(), c.ended) << c.name;
    EXPECT_EQ(stream->orphanedSince().has_value(), c.orphaned) << c.name;
    if (c.ended) {
      EXPECT_EQ(stream->ended()->reason, "eof");
      EXPECT_FALSE(stream->ended()->exit.has_value());
      EXPECT_FALSE(stream->beginUpload(nullptr)) << c.name << ": upload after the end";
    } else {
      EXPECT_TRUE(stream->beginUpload(nullptr)) << c.name << ": next upload";
    }
  }
}

TEST(ServerStreamTest, EndingCancelsTheUploadInFlight) {
  auto stream = makeStream();
  int cancels = 0;
  stream->beginUpload([&cancels] { ++cancels; });
  stream->end(0, "eof", 1);
  EXPECT_EQ(cancels, 1);
  stream->finishUpload(false, false, Clock::now());
  EXPECT_FALSE(stream->orphanedSince().has_value());
}

// A viewer that takes but never reports its writes done is dropped once more than the
// queue limit arrived after it joined; one that keeps up stays; replay does not count.
TEST(ServerStreamTest, ViewerFallingBehindIsDropped) {
  auto stream = makeStream(limits(1 << 20, 10 * 1024));
  stream->append(std::string(200 * 1024, 'h'));  // history before anyone joined

  int stalledWakes = 0;
  auto stalled = stream->attach(0, [&stalledWakes] { ++stalledWakes; });
  auto steady = stream->attach(0, nullptr);
  stream->take(*stalled, 1 << 20);
  for (int i = 0; i < 10; ++i) {
    stream->append(std::string(1024, 'x'));
    stream->take(*steady, 1 << 20);
    stream->written(*steady);
  }
  EXPECT_FALSE(stalled->dropped()) << "exactly at the limit";
  stream->append("y");
  EXPECT_TRUE(stalled->dropped());
  EXPECT_FALSE(steady->dropped());
  EXPECT_EQ(stalledWakes, 11);
  EXPECT_TRUE(stream->take(*stalled, 1 << 20).events.empty());

  // It may come back from where it was and catch up.
  auto back = stream->attach(200 * 1024, nullptr);
  EXPECT_EQ(dataOf(stream->take(*back, 1 << 20)), std::string(10 * 1024, 'x') + "y");
}

TEST(ServerStreamTest, ViewersAreWokenByDataAndEnd) {
  auto stream = makeStream();
  int wakes = 0;
  auto viewer = stream->attach(0, [&wakes] { ++wakes; });
  stream->append("a");
  stream->end(0, "eof", 1);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(stream->viewerCount(), 1u);
  viewer.reset();
  EXPECT_EQ(stream->viewerCount(), 0u);
}

}  // namespace
}  // namespace ruxo::server
