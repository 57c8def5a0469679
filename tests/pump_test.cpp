#include "pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ruxo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A source fed by the test: each `feed` becomes one read; `finish` ends it.
class ScriptedSource : public ByteSource {
 public:
  void feed(std::string bytes) {
    std::lock_guard lock(mutex_);
    reads_.push_back(std::move(bytes));
    changed_.notify_all();
  }
  void finish(std::optional<Error> error = std::nullopt) {
    std::lock_guard lock(mutex_);
    finished_ = true;
    error_ = std::move(error);
    changed_.notify_all();
  }
  /// Waits until every read fed so far has been taken and handed on: the reader task
  /// is back, waiting for the next one. False after `timeout`.
  bool waitUntilTaken(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return reads_.empty() && waiting_ > 0; });
  }
  ReadResult read(std::span<char> buffer) override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !reads_.empty() || finished_; });
    --waiting_;
    if (reads_.empty()) {
      if (error_) return {0, State::failed, *error_};
      return {0, State::end, {}};
    }
    std::string next = std::move(reads_.front());
    reads_.pop_front();
    std::copy(next.begin(), next.end(), buffer.begin());
    return {next.size(), State::ok, {}};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> reads_;
  bool finished_ = false;
  std::optional<Error> error_;
  int waiting_ = 0;  // readers inside `read` waiting for a feed
};

// A clock that fires only when the test says so. A firing follows every read that the
// reader task has handed on before it.
class ManualClock : public FlushClock {
 public:
  bool manual() const override { return true; }
  void attach(std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    fire_ = std::move(fire);
    attached_.notify_all();
  }
  /// Fires the pump's timer once it has one. False when no pump attached in time.
  bool tick() {
    std::unique_lock lock(mutex_);
    if (!attached_.wait_for(lock, 5s, [&] { return bool(fire_); })) return false;
    fire_();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable attached_;
  std::function<void()> fire_;  // guarded by mutex_
};

// A source for a test whose reader task may outlive it: the task may still be inside
// `read` after the pump returns, and even after the test has ended. It is never
// destroyed, not even at exit, and stays reachable from a static list meanwhile, so
// the leak checker does not take it for lost.
ScriptedSource& lastingSource() {
  static auto* sources = new std::deque<ScriptedSource>;
  return sources->emplace_back();
}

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

 private:
  std::mutex mutex_;
  std::string text_;
};

struct Write {
  std::string bytes;
  Clock::time_point at;
};

// How the sink reads the pipe: blocking, or polling like the upload, which lets it
// fetch urgent chunks straight from the pump's queue while the pump is idle.
enum class Sink { blocking, polling };

// The sink of the current test (the tests run with either).
Sink currentSink = Sink::blocking;

// Runs the pump over `source` and records every read of the pipe's sink (with a
// blocking sink, whose buffer is larger than any write, each is one write).
class PumpRun {
 public:
  /// A gated run's sink takes nothing until `open`.
  PumpRun(ByteSource& source, ByteWriter* tee = nullptr, bool gated = false,
          FlushClock* clock = nullptr)
      : sink_(currentSink),
        open_(!gated),
        pump_([this, &source, tee, clock](std::stop_token stop) {
          pumpInto(stop, source, pipe_, tee, &sourceError_, clock);
        }),
        reader_([this] { readPipe(); }) {}
  ~PumpRun() {
    pump_.request_stop();
    pipe_.closeRead();
  }

  /// Waits until the pipe has ended and returns every write.
  std::vector<Write> finish() {
    reader_.join();
    return writes_;
  }
  std::vector<Write> writesSoFar() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  /// Waits until at least `count` writes have been read. False after `timeout`.
  bool waitForWrites(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return wrote_.wait_for(lock, timeout, [&] { return writes_.size() >= count; });
  }
  void cancel() { pump_.request_stop(); }
  void open() { open_.store(true); }
  SyncPipe::ReadState endState() const { return endState_; }
  Error endError() const { return endError_; }
  SourceError& sourceError() { return sourceError_; }

 private:
  void readPipe() {
    if (sink_ == Sink::polling) pipe_.setReadNotify(onNotify, this);
    auto start = Clock::now();
    while (!open_.load() && Clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
    std::vector<char> buffer(1 << 20);
    for (;;) {
      auto r = sink_ == Sink::polling ? pipe_.tryRead(buffer) : pipe_.read(buffer);
      if (r.state == SyncPipe::ReadState::empty) {
        // Woken by a write or a poke; the time-out only guards against a lost one,
        // which the test would then show as slow, not as passing.
        std::unique_lock lock(pokeMutex_);
        poked_.wait_for(lock, 5s, [&] { return pokes_ > 0; });
        pokes_ = 0;
        continue;
      }
      if (r.state != SyncPipe::ReadState::data) {
        endState_ = r.state;
        endError_ = r.error;
        break;
      }
      std::lock_guard lock(mutex_);
      writes_.push_back({std::string(buffer.data(), r.n), Clock::now()});
      wrote_.notify_all();
    }
    if (sink_ == Sink::polling) pipe_.setReadNotify(nullptr, nullptr);
  }

  static void onNotify(void* self) {
    auto* run = static_cast<PumpRun*>(self);
    std::lock_guard lock(run->pokeMutex_);
    ++run->pokes_;
    run->poked_.notify_all();
  }

  const Sink sink_;
  std::mutex pokeMutex_;
  std::condition_variable poked_;
  int pokes_ = 0;  // guarded by pokeMutex_
  std::atomic<bool> open_;
  SyncPipe pipe_;
  SourceError sourceError_;
  std::mutex mutex_;
  std::condition_variable wrote_;
  std::vector<Write> writes_;
  SyncPipe::ReadState endState_{};
  Error endError_;
  std::jthread pump_;
  std::jthread reader_;
};

class PumpTest : public ::testing::TestWithParam<Sink> {
 protected:
  void SetUp() override { currentSink = GetParam(); }
};

// The sink reads whole writes here (its buffer is larger than any write), so each
// recorded write is one write of the pump.
TEST_P(PumpTest, LineEndWritesEverythingPendingAtOnce) {
  ScriptedSource source;
  CollectingWriter echo;
  PumpRun run(source, &echo);
  source.feed("partial ");
  source.feed("line\nand a tail");
  auto start = Clock::now();
  while (run.writesSoFar().empty() && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  auto writes = run.writesSoFar();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, "partial line\nand a tail");
  source.finish();
  EXPECT_EQ(run.finish().size(), 1u);
  EXPECT_EQ(run.endState(), SyncPipe::ReadState::end);
  EXPECT_EQ(echo.text(), "partial line\nand a tail");
}

TEST_P(PumpTest, ClockFlushesPartialLine) {
  ScriptedSource source;
  PumpRun run(source);
  source.feed("12345");
  auto start = Clock::now();
  while (run.writesSoFar().empty() && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  auto writes = run.writesSoFar();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, "12345");
  source.finish();
  run.finish();
}

TEST_P(PumpTest, ThresholdFlushesLargeWritesWithoutLineEnds) {
  ScriptedSource source;
  PumpRun run(source);
  std::string total;
  for (int i = 0; i < 25; ++i) {
    std::string piece(4000, static_cast<char>('a' + i));
    total += piece;
    source.feed(piece);
  }
  source.finish();
  auto writes = run.finish();
  std::string joined;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    joined += writes[i].bytes;
    if (i + 1 < writes.size()) {
      EXPECT_GE(writes[i].bytes.size(), kPumpThreshold) << i;
    }
    EXPECT_LT(writes[i].bytes.size(), kPumpThreshold + kPumpReadSize);
  }
  EXPECT_EQ(joined, total);
}

// ---- the batching rules, step by step on a manual clock ----

// One step of a script: the source yields `bytes` as one read (and the test waits
// until the reader task has handed it on), the clock fires, or the sink must have
// received `bytes` as the next write.
struct Step {
  enum Kind { read, tick, write } kind;
  std::string bytes = {};
};
Step readOf(std::string bytes) { return {Step::read, std::move(bytes)}; }
Step readOf(std::size_t size, char c) { return {Step::read, std::string(size, c)}; }
Step writeOf(std::string bytes) { return {Step::write, std::move(bytes)}; }
const Step kTick{Step::tick};

struct BatchingCase {
  const char* name;
  std::vector<Step> steps;
  // What the pump writes when the source ends after the steps (empty: nothing).
  std::string remainder;
};

std::string ofSizes(std::initializer_list<std::pair<std::size_t, char>> runs) {
  std::string bytes;
  for (auto [size, c] : runs) bytes.append(size, c);
  return bytes;
}

// Every write is awaited before the next step, and the clock never fires unless a
// step says so, so the writes are exactly those listed: a rule that is off shows
// as a write that is missing, early, split or merged.
const BatchingCase kBatchingCases[] = {
    {"line_end_completes_a_pending_partial",
     {readOf("Password: "), readOf("done\n"), writeOf("Password: done\n")}, ""},
    {"line_end_takes_the_bytes_after_it",
     {readOf("a\nb"), writeOf("a\nb")}, ""},
    {"threshold_reached_by_one_read",
     {readOf(16384, 'a'), writeOf(std::string(16384, 'a'))}, ""},
    {"one_byte_below_the_threshold_waits",
     {readOf(16383, 'a'), readOf("b"), writeOf(ofSizes({{16383, 'a'}, {1, 'b'}}))}, ""},
    {"threshold_reached_by_pending_and_a_read",
     {readOf(10000, 'a'), readOf(6383, 'b'), readOf(1, 'c'),
      writeOf(ofSizes({{10000, 'a'}, {6383, 'b'}, {1, 'c'}}))}, ""},
    {"largest_write_is_below_threshold_plus_one_read",
     {readOf(16383, 'a'), readOf(32768, 'b'),
      writeOf(ofSizes({{16383, 'a'}, {32768, 'b'}}))}, ""},
    {"partial_waits_for_exactly_one_tick",
     {readOf("12345"), readOf("678"), kTick, writeOf("12345678"),
      readOf("9"), kTick, writeOf("9")}, ""},
    {"below_threshold_leaves_on_the_tick",
     {readOf(16383, 'a'), kTick, writeOf(std::string(16383, 'a'))}, ""},
    {"tick_with_nothing_pending_writes_nothing",
     {kTick, kTick, readOf("x\n"), writeOf("x\n")}, ""},
    {"end_of_source_writes_what_is_pending",
     {readOf("one\n"), writeOf("one\n"), readOf("tail")}, "tail"},
};

void PrintTo(const BatchingCase& c, std::ostream* out) { *out << c.name; }

class PumpBatchingTest : public ::testing::TestWithParam<std::tuple<BatchingCase, Sink>> {
 protected:
  void SetUp() override { currentSink = std::get<1>(GetParam()); }
};

TEST_P(PumpBatchingTest, WritesFollowTheRules) {
  const BatchingCase& c = std::get<0>(GetParam());
  ScriptedSource& source = lastingSource();
  ManualClock clock;
  PumpRun run(source, nullptr, false, &clock);
  // A failed step leaves the pump running: the end of the source stops it.
  struct Finish {
    ScriptedSource& source;
    ~Finish() { source.finish(); }
  } finishOnExit{source};
  std::vector<std::string> expected;
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::read:
        source.feed(step.bytes);
        ASSERT_TRUE(source.waitUntilTaken()) << "the reader task did not take a read";
        break;
      case Step::tick:
        ASSERT_TRUE(clock.tick()) << "the pump did not attach to its clock";
        break;
      case Step::write: {
        expected.push_back(step.bytes);
        ASSERT_TRUE(run.waitForWrites(expected.size()))
            << "write " << expected.size() << " (" << step.bytes.size() << " bytes) never came";
        auto writes = run.writesSoFar();
        ASSERT_EQ(writes.size(), expected.size());
        EXPECT_EQ(writes.back().bytes.size(), step.bytes.size());
        EXPECT_TRUE(writes.back().bytes == step.bytes);
        break;
      }
    }
  }
  source.finish();
  if (!c.remainder.empty()) expected.push_back(c.remainder);
  std::vector<std::string> got;
  for (const Write& w : run.finish()) got.push_back(w.bytes);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), expected[i].size()) << "write " << i;
    EXPECT_TRUE(got[i] == expected[i]) << "write " << i;
  }
  EXPECT_EQ(run.endState(), SyncPipe::ReadState::end);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PumpBatchingTest,
    ::testing::Combine(::testing::ValuesIn(kBatchingCases),
                       ::testing::Values(Sink::blocking, Sink::polling)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Sink::blocking ? "_blocking" : "_polling");
    });

std::string joined(const std::vector<Write>& writes) {
  std::string all;
  for (const Write& w : writes) all += w.bytes;
  return all;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}

// Full reads, many more than the queue holds, that pile up while the sink is held and
// then drain: each read's buffer is reused once it has left, so any buffer handed out
// again too early would show as bytes of a later read in place of an earlier one.
TEST_P(PumpTest, FullReadsArriveIntactWhileTheirBuffersAreReused) {
  ScriptedSource source;
  PumpRun run(source, nullptr, /*gated=*/true);
  std::string total;
  for (int i = 0; i < 3 * static_cast<int>(kPumpQueueSlots); ++i) {
    std::string read(kPumpReadSize, '\0');
    for (std::size_t j = 0; j < read.size(); ++j) read[j] = static_cast<char>((i * 7 + j) % 251);
    total += read;
    source.feed(std::move(read));
  }
  std::this_thread::sleep_for(50ms);
  run.open();
  source.finish();
  EXPECT_TRUE(joined(run.finish()) == total);
}

// Feeds `lines` while the sink takes nothing, so that they queue up behind the pump's
// first write; then lets the sink read, and returns every write once the source ends.
std::vector<Write> queueThenDrain(const std::vector<std::string>& lines) {
  ScriptedSource source;
  CollectingWriter echo;
  PumpRun run(source, &echo, /*gated=*/true);
  for (const std::string& line : lines) source.feed(line);
  const std::string total = joined(lines);
  // Echoed means read and handed to the pump, whose first write waits for the sink.
  auto start = Clock::now();
  while (echo.text() != total && Clock::now() - start < 5s) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  run.open();
  source.finish();
  return run.finish();
}

// Lines that queue up while the upload is busy leave together in the next write, never
// more than the threshold plus one read, each write ending with a whole line.
TEST_P(PumpTest, QueuedLinesLeaveTogether) {
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) lines.push_back("line " + std::to_string(i) + "\n");
  auto writes = queueThenDrain(lines);
  for (const Write& w : writes) EXPECT_TRUE(w.bytes.ends_with('\n')) << w.bytes;
  EXPECT_EQ(joined(writes), joined(lines));
  EXPECT_LE(writes.size(), 3u);
}

// A fast producer of lines that fill the threshold: merging stops there.
TEST_P(PumpTest, MergingStopsAtThreshold) {
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    std::string line(3000, static_cast<char>('a' + i % 26));
    line.back() = '\n';
    lines.push_back(line);
  }
  auto writes = queueThenDrain(lines);
  for (const Write& w : writes) EXPECT_LT(w.bytes.size(), kPumpThreshold + kPumpReadSize);
  EXPECT_EQ(joined(writes), joined(lines));
  EXPECT_LT(writes.size(), 40u);
}

// An upload that has gone (the pipe's read side closed) ends the pump.
TEST_P(PumpTest, ClosedUploadEndsThePump) {
  ScriptedSource& source = lastingSource();
  SyncPipe pipe;
  pipe.closeRead();
  auto pump = std::async(std::launch::async, [&] {
    pumpInto({}, source, pipe, nullptr);
  });
  std::this_thread::sleep_for(10ms);
  source.feed("a line\n");
  EXPECT_EQ(pump.wait_for(5s), std::future_status::ready);
}

TEST_P(PumpTest, CancellationClosesPipeWithError) {
  ScriptedSource& source = lastingSource();
  PumpRun run(source);
  source.feed("no line end");
  run.cancel();
  auto writes = run.finish();
  EXPECT_EQ(run.endState(), SyncPipe::ReadState::failed);
  EXPECT_EQ(run.endError().message(), "context canceled");
  source.finish();
}

TEST_P(PumpTest, ReadErrorEndsStreamLikeEndOfData) {
  ScriptedSource source;
  PumpRun run(source);
  source.feed("kept");
  source.finish(Error("read /dev/stdin: is a directory"));
  auto writes = run.finish();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].bytes, "kept");
  EXPECT_EQ(run.endState(), SyncPipe::ReadState::end);
  ASSERT_TRUE(run.sourceError().get());
  EXPECT_EQ(run.sourceError().get()->message(), "read /dev/stdin: is a directory");
}

TEST_P(PumpTest, EmptySourceClosesPlainlyWithoutWrites) {
  ScriptedSource source;
  source.finish();
  PumpRun run(source);
  EXPECT_TRUE(run.finish().empty());
  EXPECT_EQ(run.endState(), SyncPipe::ReadState::end);
}

INSTANTIATE_TEST_SUITE_P(Sinks, PumpTest, ::testing::Values(Sink::blocking, Sink::polling),
                         [](const auto& info) {
                           return info.param == Sink::blocking ? "blocking" : "polling";
                         });

}  // namespace
}  // namespace ruxo
