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

constexpr std::int64_t kT0 = 1798851097454;

// The times of an event count from its first byte, which takes the newest time at or
// before it; times past its end are left out.
TEST(ServerStreamTest, DataEventCarriesEndOffsetBase64AndTimes) {
  struct Case {
    const char* name;
    ByteTimes times;
    std::string data;
  };
  const Case cases[] = {
      {"no times", {}, R"({"b":"aGkK"})"},
      {"one", {{9, kT0}}, R"({"b":"aGkK","t":[[0,1798851097454]]})"},
      {"within",
       {{9, kT0}, {11, kT0 + 158}},
       R"({"b":"aGkK","t":[[0,1798851097454],[2,1798851097612]]})"},
      {"before the start",
       {{2, kT0}, {7, kT0 + 1}, {10, kT0 + 2}},
       R"({"b":"aGkK","t":[[0,1798851097455],[1,1798851097456]]})"},
      {"after the end", {{9, kT0}, {12, kT0 + 1}}, R"({"b":"aGkK","t":[[0,1798851097454]]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataEvent(12, "hi\n", c.times), "id: 12\ndata: " + c.data + "\n\n") << c.name;
  }
}

TEST(ServerStreamTest, KeyComparison) {
  auto stream = makeStream();
  EXPECT_TRUE(stream->keyMatches("0123456789abcdef"));
  for (const char* wrong :
       {"", "0123456789abcdee", "0123456789abcde", "0123456789abcdef0", "1123456789abcdef"}) {
    EXPECT_FALSE(stream->keyMatches(wrong)) << wrong;
  }
}

// What is queued for a late joiner comes as one event whose id is the offset after it;
// a viewer that keeps up gets each append as its own event.
TEST(ServerStreamTest, ReplaysHistoryInOrder) {
  auto stream = makeStream();
  stream->append("one\n", ByteTimes{{0, kT0}});
  stream->append("two\n", ByteTimes{{4, kT0 + 20}});
  auto late = stream->attach(0, nullptr);
  auto batch = stream->take(*late);
  ASSERT_EQ(batch.events.size(), 1u);
  EXPECT_EQ(*batch.events[0], dataEvent(8, "one\ntwo\n", ByteTimes{{0, kT0}, {4, kT0 + 20}}));
  EXPECT_FALSE(batch.last);
  EXPECT_TRUE(stream->take(*late).events.empty());

  // Within 10 ms of the last time: the same time.
  stream->append("three\n", ByteTimes{{8, kT0 + 25}});
  EXPECT_EQ(textOf(stream->take(*late)), dataEvent(14, "three\n", ByteTimes{{8, kT0 + 20}}));
  stream->append("four\n");
  auto now = stream->timesBetween(14, 19);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GE(now[0].unixMs, unixMsNow() - 60000);
  EXPECT_EQ(textOf(stream->take(*late)), dataEvent(19, "four\n", now));
}

// A batch tells when its oldest output arrived, for a viewer that had taken everything
// before it; a viewer replaying history is not measured, and a wait goes on while part
// of what arrived is left for the next take.
TEST(ServerStreamTest, BatchesTellWhenTheirOutputArrived) {
  auto stream = makeStream();
  stream->append("old\n");
  auto replaying = stream->attach(0, nullptr);
  auto keeping = stream->attach(stream->head(), nullptr);
  const Clock::time_point first = Clock::now() - 5s;
  stream->append("one\n", {}, first);
  stream->append("two\n", {}, first + 1s);
  EXPECT_FALSE(stream->take(*replaying).arrived);
  EXPECT_EQ(stream->take(*keeping).arrived, first);
  EXPECT_FALSE(stream->take(*keeping).arrived);

  // Output taken in two batches: both measured from when it began to arrive.
  const Clock::time_point large = first + 2s;
  stream->append(std::string(3 * 8192, 'x'), {}, large);
  EXPECT_EQ(stream->take(*keeping, 8192).arrived, large);
  EXPECT_EQ(stream->take(*keeping).arrived, large);
  // Without a time given, an append arrived now.
  const Clock::time_point before = Clock::now();
  stream->append("now\n");
  auto batch = stream->take(*keeping);
  ASSERT_TRUE(batch.arrived);
  EXPECT_GE(*batch.arrived, before);
}

// Pieces that came at many times end an event before it carries more than
// kMaxEventTimes of them; the next events go on from there.
TEST(ServerStreamTest, EventsOfManyTimesAreCut) {
  auto stream = makeStream();
  const std::uint64_t pieces = 3 * kMaxEventTimes;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    stream->append("x", ByteTimes{{i, kT0 + 10 * std::int64_t(i)}});
  }
  auto viewer = stream->attach(0, nullptr);
  std::uint64_t events = 0;
  for (ViewerBatch batch = stream->take(*viewer); !batch.events.empty();
       batch = stream->take(*viewer)) {
    for (const auto& event : batch.events) {
      EXPECT_LE(event->size(), kMaxBatchText);
      ++events;
      std::uint64_t start = viewer->cursor() - kMaxEventTimes;
      EXPECT_EQ(*event, dataEvent(viewer->cursor(), std::string(kMaxEventTimes, 'x'),
                                  stream->timesBetween(start, viewer->cursor())));
    }
  }
  EXPECT_EQ(events, 3u);
  EXPECT_EQ(viewer->cursor(), pieces);
}

// Takes until nothing is left; checks that each data event starts where the last ended.
std::vector<ViewerBatch> takeAll(Stream& stream, Viewer& viewer, std::uint64_t from,
                                 std::uint64_t maxPayload = kMaxEventPayload) {
  std::vector<ViewerBatch> batches;
  for (int i = 0; i < 10000; ++i) {
    auto batch = stream.take(viewer, maxPayload);
    if (batch.events.empty()) break;
    for (const auto& event : batch.events) {
      auto id = std::stoull(event->substr(event->find("id: ") + 4));
      if (event->starts_with("id: ")) {
        std::size_t size = dataOf(ViewerBatch{{event}, 0, false, std::nullopt}).size();
        EXPECT_EQ(id - size, from) << "a data event starts where the last one ended";
      }
      from = id;
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

std::string dataOf(const std::vector<ViewerBatch>& batches) {
  std::string bytes;
  for (const auto& batch : batches) bytes += dataOf(batch);
  return bytes;
}

// Bytes that tell their offset apart.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(ServerStreamTest, CutsLargeWritesIntoEventsOf64KiB) {
  auto stream = makeStream();
  std::string big(150 * 1024, 'x');
  stream->append(big);
  auto viewer = stream->attach(0, nullptr);
  auto batches = takeAll(*stream, *viewer, 0);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_TRUE(batches[0].events[0]->starts_with("id: 65536\n"));
  EXPECT_TRUE(batches[1].events[0]->starts_with("id: 131072\n"));
  EXPECT_EQ(dataOf(batches), big);
}

// The history keeps exactly the newest `history` bytes; a viewer from an offset that was
// dropped first gets a gap event up to the oldest byte held, then what is held.
TEST(ServerStreamTest, HistoryLimitDropsOldestBytesAndMarksTheGap) {
  auto stream = makeStream(limits(100 * 1024, 16 * 1024));
  for (char c : std::string("abcde")) stream->append(std::string(30 * 1024, c));
  EXPECT_EQ(stream->head(), 150u * 1024);
  EXPECT_EQ(stream->historyStart(), 50u * 1024);
  EXPECT_EQ(stream->raw(), std::string(10 * 1024, 'b') + std::string(30 * 1024, 'c') +
                               std::string(30 * 1024, 'd') + std::string(30 * 1024, 'e'));

  auto viewer = stream->attach(0, nullptr);
  auto batches = takeAll(*stream, *viewer, 0);
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(*batches[0].events[0], "event: gap\nid: 51200\ndata: {\"from\":0,\"to\":51200}\n\n");
  EXPECT_EQ(dataOf(batches), stream->raw());
}

struct FillCase {
  const char* name;
  std::size_t chunk;
};

// Output that exactly fills the history reaches a late joiner whole, without a gap
// event; one byte more and the gap event covers exactly that byte. Whatever the
// chunking, 1-byte appends included.
TEST(ServerStreamTest, ExactlyFullHistoryHasNoGapAndOneByteMoreHasAnExactOne) {
  constexpr std::size_t kHistory = 100000;
  const FillCase cases[] = {{"one append", kHistory}, {"1-byte appends", 1}, {"7-byte appends", 7}};
  for (const auto& c : cases) {
    auto stream = makeStream(limits(kHistory, 1000));
    const std::string all = pattern(kHistory + 1);
    for (std::size_t at = 0; at < kHistory; at += c.chunk) {
      stream->append(std::string_view(all).substr(at, std::min(c.chunk, kHistory - at)));
    }
    auto full = stream->attach(0, nullptr);
    auto batches = takeAll(*stream, *full, 0);
    ASSERT_FALSE(batches.empty()) << c.name;
    EXPECT_FALSE(batches[0].events[0]->starts_with("event: gap")) << c.name;
    EXPECT_EQ(dataOf(batches), all.substr(0, kHistory)) << c.name;

    stream->append(std::string_view(all).substr(kHistory, 1));
    auto over = stream->attach(0, nullptr);
    batches = takeAll(*stream, *over, 0);
    ASSERT_FALSE(batches.empty()) << c.name;
    EXPECT_EQ(*batches[0].events[0], "event: gap\nid: 1\ndata: {\"from\":0,\"to\":1}\n\n")
        << c.name;
    EXPECT_EQ(dataOf(batches), all.substr(1)) << c.name;
  }
}

// Last-Event-ID on either side of a block edge resumes at exactly that byte.
TEST(ServerStreamTest, ResumesAtBlockEdges) {
  auto stream = makeStream();
  const std::uint64_t block = History::blockSizeFor(1 << 20);
  const std::string all = pattern(3 * block + 500);
  for (std::size_t at = 0; at < all.size(); at += 1000) {
    stream->append(std::string_view(all).substr(at, 1000));
  }
  const std::uint64_t size = all.size();
  for (std::uint64_t from :
       {block - 1, block, block + 1, 2 * block - 1, 2 * block, 2 * block + 1, size - 1}) {
    auto viewer = stream->attach(from, nullptr);
    EXPECT_EQ(dataOf(takeAll(*stream, *viewer, from)), all.substr(from)) << from;
  }
}

struct CoalesceCase {
  const char* name;
  std::string output;
  std::uint64_t cap;
  std::vector<std::size_t> sizes;  // of the data events, in order
};

// A viewer that is behind gets what is queued in events of at most the cap, each cut
// after its last line end when it has one, so that lines arrive whole.
TEST(ServerStreamTest, TakeCoalescesUpToTheCap) {
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += std::string(99, 'l') + "\n";  // 3000 bytes
  const CoalesceCase cases[] = {
      {"no line ends: cut at the cap", std::string(2500, 'x'), 1000, {1000, 1000, 500}},
      {"cut after the last whole line", lines, 1050, {1000, 1000, 1000}},
      {"a line longer than the cap is cut", std::string(1500, 'y') + "\n", 1000, {1000, 501}},
      {"all queued fits in one", lines, 64 * 1024, {3000}},
  };
  for (const auto& c : cases) {
    auto stream = makeStream();
    for (std::size_t at = 0; at < c.output.size(); at += 10) {
      stream->append(c.output.substr(at, 10));
    }
    auto viewer = stream->attach(0, nullptr);
    auto batches = takeAll(*stream, *viewer, 0, c.cap);
    std::vector<std::size_t> sizes;
    for (const auto& batch : batches) sizes.push_back(dataOf(batch).size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
    EXPECT_EQ(dataOf(batches), c.output) << c.name;
  }
}

// Viewers that keep up take the same bytes and share one encoding of them.
TEST(ServerStreamTest, ViewersThatKeepUpShareTheEncoding) {
  auto stream = makeStream();
  auto a = stream->attach(0, nullptr);
  auto b = stream->attach(0, nullptr);
  stream->append("shared\n");
  auto first = stream->take(*a);
  auto second = stream->take(*b);
  ASSERT_EQ(first.events.size(), 1u);
  ASSERT_EQ(second.events.size(), 1u);
  EXPECT_EQ(first.events[0].get(), second.events[0].get());
}

// A viewer that resumes from an offset of its own gets events encoded for it alone, and
// so smaller; the viewer that keeps up gets what is queued in one shared event.
TEST(ServerStreamTest, EventsOfOneViewerAloneAreSmaller) {
  auto stream = makeStream(limits(1 << 20, 512 * 1024));
  const std::string all = pattern(100 * 1024);
  auto steady = stream->attach(0, nullptr);
  auto late = stream->attach(0, nullptr);
  stream->append(all);
  auto shared = stream->take(*steady);
  ASSERT_EQ(shared.events.size(), 1u);
  EXPECT_TRUE(shared.events[0]->starts_with("id: 65536\n"));

  auto other = stream->attach(1000, nullptr);
  auto batches = takeAll(*stream, *other, 1000);
  for (const auto& batch : batches) EXPECT_LE(dataOf(batch).size(), kMaxOwnEventPayload);
  EXPECT_EQ(dataOf(batches), all.substr(1000));
  EXPECT_EQ(stream->take(*late).events[0].get(), shared.events[0].get()) << "still in step";
}

// An ended stream gives back the memory its history does not use; a discarded one
// gives back everything and drops its viewers.
// A flood of one-byte pieces, each 10 ms after the last, grows the stream's time index
// by about 2 bytes a piece, and the reservation of a stream growing on demand holds it.
TEST(ServerStreamTest, TimesOfOneBytePiecesAreCountedInTheReservation) {
  MemoryBudget budget(64 << 20);
  StreamLimits l = limits(16 << 20, 1 << 20);
  auto stream = std::make_shared<Stream>("id", "key", "t", Clock::now() + 1h, 0, l,
                                         std::move(*budget.reserve(Stream::floorFor(l))));
  stream->growOnDemand(nullptr);
  const std::uint64_t pieces = 200000;
  for (std::uint64_t i = 0; i < pieces; ++i) {
    stream->append("x", ByteTimes{{i, kT0 + 10 * std::int64_t(i)}});
  }
  EXPECT_LE(stream->timesFootprint(), 3 * pieces);
  EXPECT_GE(stream->timesFootprint(), 2 * pieces);
  // The history's blocks, the index and the fixed overhead are all held.
  EXPECT_GE(stream->reservedBytes(), pieces + stream->timesFootprint() + kMaxBatchText);
  EXPECT_LE(stream->reservedBytes(), Stream::reservationFor(l));
  EXPECT_EQ(budget.used(), stream->reservedBytes());
}

TEST(ServerStreamTest, EndShrinksAndDiscardFreesTheReservation) {
  MemoryBudget budget(64 << 20);
  StreamLimits l = limits(1 << 20, 1 << 16);
  auto stream = std::make_shared<Stream>("id", "key", "t", Clock::now() + 1h, 0, l,
                                         std::move(*budget.reserve(Stream::reservationFor(l))));
  stream->append(std::string(1000, 'x'));
  auto viewer = stream->attach(0, nullptr);
  EXPECT_GE(budget.used(), 1u << 20);
  stream->end(0, "eof", 1);
  EXPECT_LT(budget.used(), 8u * 1024);
  EXPECT_EQ(stream->raw(), std::string(1000, 'x'));
  stream->discard();
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_TRUE(viewer->dropped());
  EXPECT_TRUE(stream->take(*viewer).events.empty());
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
  EXPECT_EQ(dataOf(takeAll(*stream, *back, 200 * 1024)), std::string(10 * 1024, 'x') + "y");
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
