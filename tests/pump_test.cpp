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
  ReadResult read(std::span<char> buffer) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !reads_.empty() || finished_; });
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
  PumpRun(ByteSource& source, ByteWriter* tee = nullptr, bool gated = false)
      : sink_(currentSink),
        open_(!gated),
        pump_([this, &source, tee](std::stop_token stop) {
          pumpInto(stop, source, pipe_, tee, &sourceError_);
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
