#include "source_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruxo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CollectingWriter : public ByteWriter {
 public:
  Status write(std::span<const char> data) override {
    std::lock_guard lock(mutex_);
    text_.append(data.begin(), data.end());
    return {};
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  /// Waits until `size` bytes have been echoed. False after `timeout`.
  bool waitFor(std::size_t size, std::chrono::milliseconds timeout = 5s) {
    auto start = Clock::now();
    while (text().size() < size) {
      if (Clock::now() - start > timeout) return false;
      std::this_thread::sleep_for(200us);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// An eventfd that a test signals and a waiter polls.
struct Signal {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Signal() { ::close(fd); }
  void raise() const {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void lower() const {
    std::uint64_t count;
    (void)!::read(fd, &count, sizeof count);
  }
};

// A clock that moves only when the test ticks it, by one beat of the body's clock.
class ManualClock : public BatchClock {
 public:
  time_point now() const override { return Clock::time_point{} + beats_.load() * flushEvery; }
  int movedFd() const override { return moved_.fd; }
  void drainMoved() const override { moved_.lower(); }
  void tick() {
    ++beats_;
    moved_.raise();
  }

 private:
  std::atomic<int> beats_{1};
  Signal moved_;
};

// How the upload draws the body: it waits inside `fill` for the next bytes, as it
// does once connected; or it never lets `fill` wait, as while it connects, so that
// every byte goes through the read-ahead.
enum class Draw { waiting, ahead };

// Runs a body over a pipe the test writes into, drawn on a task of its own as the
// upload draws it, and records every chunk it gives.
class BodyRun {
 public:
  explicit BodyRun(Draw draw, SourceBody::Batching batching = SourceBody::Batching::lines,
                   const BatchClock* clock = nullptr, bool gated = false)
      : draw_(draw), open_(!gated) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    body_.emplace(readEnd_, "/dev/stdin", &echo, batching, clock);
    clock_ = clock;
    movedFd_ = clock ? clock->movedFd() : -1;
    task_ = std::jthread([this] { drive(); });
  }
  ~BodyRun() {
    finishSource();
    stop_.raise();
    task_.join();
    ::close(readEnd_);
  }

  /// Writes `bytes` as the producer would, in one write.
  void feed(const std::string& bytes) {
    fed_ += bytes.size();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(writeEnd_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  /// Bytes written and not read yet.
  int unread() const {
    int n = -1;
    ::ioctl(readEnd_, FIONREAD, &n);
    return n;
  }
  /// Waits until the body has read everything fed.
  bool waitUntilRead() { return echo.waitFor(fed_); }
  void finishSource() {
    int fd = writeEnd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  void open() {
    open_.store(true);
    gate_.raise();
  }
  /// The connection has news: `fill` stops waiting and gives nothing.
  void news() { connection_.raise(); }
  void quiet() { connection_.lower(); }

  /// Waits until at least `count` chunks have come. False after `timeout`.
  bool waitForChunks(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return chunks_.size() >= count; });
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  /// Waits until the body has ended and returns every chunk.
  std::vector<std::string> finish() {
    finishSource();
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 5s, [&] { return ended_; })) << "the body never ended";
    return chunks_;
  }
  CollectingWriter echo;

 private:
  // The upload's loop, without the connection: draw when open, else read ahead and
  // wait for the clock, as the upload does while curl draws nothing.
  void drive() {
    std::vector<char> buffer(kReadSize + 12);
    for (;;) {
      if (open_.load()) {
        UploadBody::Watch watch{draw_ == Draw::waiting ? connection_.fd : -1, stop_.fd};
        auto filled = body_->fill(buffer, watch);
        if (filled.state == UploadBody::State::data) {
          ASSERT_GT(filled.n, 0u) << "a chunk of no bytes would end the body";
          std::lock_guard lock(mutex_);
          chunks_.emplace_back(buffer.data(), filled.n);
          changed_.notify_all();
          continue;
        }
        if (filled.state == UploadBody::State::end) {
          std::lock_guard lock(mutex_);
          ended_ = true;
          changed_.notify_all();
          return;
        }
      }
      if (body_->ready() && open_.load() && draw_ == Draw::ahead) continue;
      int ahead = body_->aheadFd();
      pollfd fds[4] = {
          {ahead, POLLIN, 0}, {stop_.fd, POLLIN, 0}, {gate_.fd, POLLIN, 0}, {movedFd_, POLLIN, 0}};
      int timeout = movedFd_ >= 0 ? -1 : body_->dueIn().value_or(-1);
      if (draw_ == Draw::waiting && open_.load()) {
        // Paused by news: come back once it has passed.
        timeout = 1;
      }
      ::poll(fds, 4, timeout);
      if (fds[1].revents) return;
      if (fds[2].revents) gate_.lower();
      if (fds[3].revents) {
        clock_->drainMoved();
        body_->ready();  // the clock moved: let it fire
      }
      if (fds[0].revents) body_->readAhead();
    }
  }

  const Draw draw_;
  std::atomic<bool> open_;
  int readEnd_ = -1;
  std::atomic<int> writeEnd_{-1};  // closed by whichever task ends the source first
  const BatchClock* clock_ = nullptr;
  int movedFd_ = -1;
  std::size_t fed_ = 0;
  Signal stop_, gate_, connection_;
  std::optional<SourceBody> body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> chunks_;  // guarded by mutex_
  bool ended_ = false;               // guarded by mutex_
  std::jthread task_;
};

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

// ---- the batching rules, step by step on a manual clock ----

// One step of a script: the producer writes `bytes` (and the test waits until the
// body has read them), the clock fires, or the upload must have been given `bytes`
// as its next chunk.
struct Step {
  enum Kind { read, tick, chunk } kind;
  std::string bytes = {};
};
Step readOf(std::string bytes) { return {Step::read, std::move(bytes)}; }
Step readOf(std::size_t size, char c) { return {Step::read, std::string(size, c)}; }
Step chunkOf(std::string bytes) { return {Step::chunk, std::move(bytes)}; }
const Step kTick{Step::tick};

struct BatchingCase {
  const char* name;
  std::vector<Step> steps;
  // What the body gives when the source ends after the steps (empty: nothing).
  std::string remainder;
};

std::string ofSizes(std::initializer_list<std::pair<std::size_t, char>> runs) {
  std::string bytes;
  for (auto [size, c] : runs) bytes.append(size, c);
  return bytes;
}

// Every chunk is awaited before the next step, and the clock never fires unless a
// step says so, so the chunks are exactly those listed: a rule that is off shows as
// a chunk that is missing, early, split or merged.
const BatchingCase kBatchingCases[] = {
    {"line_end_completes_a_pending_partial",
     {readOf("Password: "), readOf("done\n"), chunkOf("Password: done\n")},
     ""},
    {"line_end_takes_the_bytes_after_it", {readOf("a\nb"), chunkOf("a\nb")}, ""},
    {"threshold_reached_by_one_read", {readOf(16384, 'a'), chunkOf(std::string(16384, 'a'))}, ""},
    {"one_byte_below_the_threshold_waits",
     {readOf(16383, 'a'), readOf("b"), chunkOf(ofSizes({{16383, 'a'}, {1, 'b'}}))},
     ""},
    {"threshold_reached_by_pending_and_a_read",
     {readOf(10000, 'a'), readOf(6383, 'b'), readOf(1, 'c'),
      chunkOf(ofSizes({{10000, 'a'}, {6383, 'b'}, {1, 'c'}}))},
     ""},
    // A chunk holds 32 KiB at most: what a read brings beyond it follows at once.
    {"pending_and_a_full_read_leave_as_two_chunks",
     {readOf(16383, 'a'), readOf(32768, 'b'), chunkOf(ofSizes({{16383, 'a'}, {16385, 'b'}})),
      chunkOf(std::string(16383, 'b'))},
     ""},
    // One read may bring more than a chunk holds: what goes past the chunk is a read
    // of its own, under the same rules.
    {"bytes_past_a_full_chunk_wait_for_their_rule",
     {readOf(ofSizes({{32768, 'a'}, {100, 'b'}})), chunkOf(std::string(32768, 'a')), kTick,
      chunkOf(std::string(100, 'b'))},
     ""},
    {"line_end_past_a_full_chunk_leaves_at_once",
     {readOf(ofSizes({{32768, 'a'}, {1, 'b'}, {1, '\n'}})), chunkOf(std::string(32768, 'a')),
      chunkOf("b\n")},
     ""},
    {"rest_of_a_cut_read_leaves_and_what_follows_waits",
     {readOf(100, 'p'), readOf(ofSizes({{32768, 'a'}, {50, 'c'}})),
      chunkOf(ofSizes({{100, 'p'}, {32668, 'a'}})), chunkOf(std::string(100, 'a')), kTick,
      chunkOf(std::string(50, 'c'))},
     ""},
    {"partial_waits_for_exactly_one_tick",
     {readOf("12345"), readOf("678"), kTick, chunkOf("12345678"), readOf("9"), kTick, chunkOf("9")},
     ""},
    {"below_threshold_leaves_on_the_tick",
     {readOf(16383, 'a'), kTick, chunkOf(std::string(16383, 'a'))},
     ""},
    {"tick_with_nothing_pending_gives_nothing", {kTick, kTick, readOf("x\n"), chunkOf("x\n")}, ""},
    {"end_of_source_gives_what_is_pending",
     {readOf("one\n"), chunkOf("one\n"), readOf("tail")},
     "tail"},
};

void PrintTo(const BatchingCase& c, std::ostream* out) { *out << c.name; }

class BatchingTest : public ::testing::TestWithParam<std::tuple<BatchingCase, Draw>> {};

TEST_P(BatchingTest, ChunksFollowTheRules) {
  const BatchingCase& c = std::get<0>(GetParam());
  ManualClock clock;
  BodyRun run(std::get<1>(GetParam()), SourceBody::Batching::lines, &clock);
  std::vector<std::string> expected;
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::read:
        run.feed(step.bytes);
        ASSERT_TRUE(run.waitUntilRead()) << "the body did not read what was written";
        break;
      case Step::tick:
        clock.tick();
        break;
      case Step::chunk: {
        expected.push_back(step.bytes);
        ASSERT_TRUE(run.waitForChunks(expected.size()))
            << "chunk " << expected.size() << " (" << step.bytes.size() << " bytes) never came";
        // The next chunk may follow at once; the end compares them all.
        const std::string last = run.chunks()[expected.size() - 1];
        EXPECT_EQ(last.size(), step.bytes.size());
        EXPECT_TRUE(last == step.bytes);
        break;
      }
    }
  }
  if (!c.remainder.empty()) expected.push_back(c.remainder);
  auto got = run.finish();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), expected[i].size()) << "chunk " << i;
    EXPECT_TRUE(got[i] == expected[i]) << "chunk " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, BatchingTest,
                         ::testing::Combine(::testing::ValuesIn(kBatchingCases),
                                            ::testing::Values(Draw::waiting, Draw::ahead)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Draw::waiting ? "_waiting"
                                                                            : "_ahead");
                         });

// ---- the body on the real clock ----

class SourceBodyTest : public ::testing::TestWithParam<Draw> {};

TEST_P(SourceBodyTest, ClockGivesPartialLineWithinItsBeat) {
  BodyRun run(GetParam());
  auto start = Clock::now();
  run.feed("12345");
  ASSERT_TRUE(run.waitForChunks(1));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(run.chunks().front(), "12345");
  run.finish();
}

TEST_P(SourceBodyTest, EchoesAtOnceAndGivesEveryByte) {
  BodyRun run(GetParam());
  std::string total;
  for (int i = 0; i < 25; ++i) {
    std::string piece(4000, static_cast<char>('a' + i));
    total += piece;
    run.feed(piece);
  }
  auto chunks = run.finish();
  for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), kReadSize);
  EXPECT_TRUE(joined(chunks) == total);
  EXPECT_TRUE(run.echo.text() == total);
}

// While the upload draws nothing (it connects, or the service stalls) the body reads
// ahead and echoes, up to 64 reads; then the producer waits. Once the upload draws,
// the held lines leave together, every chunk ending with a whole line.
TEST_P(SourceBodyTest, ReadsAheadWhileTheUploadDrawsNothing) {
  BodyRun run(GetParam(), SourceBody::Batching::lines, nullptr, /*gated=*/true);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < kHeldReads + 6; ++i)
    lines.push_back("line " + std::to_string(i) + "\n");
  std::size_t echoed = 0;
  for (std::size_t i = 0; i < kHeldReads; ++i) {
    run.feed(lines[i]);
    echoed += lines[i].size();
    ASSERT_TRUE(run.echo.waitFor(echoed)) << "read " << i << " was not echoed";
  }
  for (std::size_t i = kHeldReads; i < lines.size(); ++i) run.feed(lines[i]);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.echo.text().size(), echoed) << "more than 64 reads were held";
  EXPECT_TRUE(run.chunks().empty());
  run.open();
  auto chunks = run.finish();
  EXPECT_EQ(joined(chunks), joined(lines));
  EXPECT_LE(chunks.size(), 3u);
  for (const std::string& chunk : chunks) EXPECT_TRUE(chunk.ends_with('\n')) << chunk;
}

// Full reads, many more than are held, while the upload stalls and then draws: a
// block handed out again too early would show as bytes of a later read in place of
// an earlier one.
TEST_P(SourceBodyTest, FullReadsArriveIntactWhileTheirBlocksAreReused) {
  BodyRun run(GetParam(), SourceBody::Batching::lines, nullptr, /*gated=*/true);
  std::string total;
  for (std::size_t i = 0; i < 3 * kHeldReads; ++i) {
    std::string read(kReadSize, '\0');
    for (std::size_t j = 0; j < read.size(); ++j) read[j] = static_cast<char>((i * 7 + j) % 251);
    total += read;
  }
  std::jthread producer([&] {
    run.feed(total);
    run.finishSource();
  });
  ASSERT_TRUE(run.echo.waitFor(kHeldReads * kReadSize));
  run.open();
  auto chunks = run.finish();
  EXPECT_TRUE(joined(chunks) == total);
}

// News on the connection while a partial line is gathered: the bytes are held, not
// lost, and leave with the line that completes them.
TEST(SourceBodyNewsTest, NewsKeepsWhatWasGathered) {
  BodyRun run(Draw::waiting);
  run.feed("half ");
  ASSERT_TRUE(run.waitUntilRead());
  run.news();
  std::this_thread::sleep_for(20ms);
  run.quiet();
  run.feed("a line\n");
  ASSERT_TRUE(run.waitForChunks(1));
  EXPECT_EQ(joined(run.chunks()), "half a line\n");
  run.finish();
}

TEST_P(SourceBodyTest, EmptySourceEndsWithoutChunks) {
  BodyRun run(GetParam());
  EXPECT_TRUE(run.finish().empty());
}

INSTANTIATE_TEST_SUITE_P(Draws, SourceBodyTest, ::testing::Values(Draw::waiting, Draw::ahead),
                         [](const auto& info) {
                           return info.param == Draw::waiting ? "waiting" : "ahead";
                         });

// Run mode's body: each read leaves as it is, echoed only as it leaves, and only one
// read is held while the upload draws nothing.
TEST(SourceBodyPiecesTest, EachReadLeavesAloneAndIsEchoedAsItLeaves) {
  BodyRun run(Draw::waiting, SourceBody::Batching::pieces, nullptr, /*gated=*/true);
  run.feed("no line end");
  std::this_thread::sleep_for(50ms);
  run.feed("later");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.echo.text(), "");
  EXPECT_EQ(run.unread(), 5) << "more than one read was held";
  run.open();
  ASSERT_TRUE(run.waitForChunks(2));
  run.feed("third");
  ASSERT_TRUE(run.waitForChunks(3));
  auto chunks = run.finish();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "no line end");
  EXPECT_EQ(chunks[1], "later");
  EXPECT_EQ(chunks[2], "third");
  EXPECT_EQ(run.echo.text(), "no line endlaterthird");
}

// A read that brings more than a chunk holds leaves as two pieces, the second echoed
// as it leaves.
TEST(SourceBodyPiecesTest, ReadPastAFullChunkIsTheNextPiece) {
  BodyRun run(Draw::waiting, SourceBody::Batching::pieces);
  std::string bytes = ofSizes({{kReadSize, 'a'}, {10, 'b'}});
  run.feed(bytes);  // one write: the body, waiting in `fill`, reads it at once
  auto chunks = run.finish();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), kReadSize);
  EXPECT_EQ(chunks[1], std::string(10, 'b'));
  EXPECT_TRUE(run.echo.text() == bytes);
}

TEST(SourceBodyErrorTest, ReadErrorEndsTheSourceAndIsKept) {
  int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  SourceBody body(directory, "/dev/stdin", nullptr, SourceBody::Batching::lines);
  Signal connection;
  std::vector<char> buffer(kReadSize);
  auto filled = body.fill(buffer, {connection.fd, -1});
  EXPECT_EQ(filled.state, UploadBody::State::end);
  ASSERT_TRUE(body.sourceError());
  EXPECT_EQ(body.sourceError()->message(), "read /dev/stdin: is a directory");
  EXPECT_TRUE(body.drained());
  ::close(directory);
}

}  // namespace
}  // namespace ruxo
