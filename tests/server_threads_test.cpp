// The server's threads meeting at the store: a MemoryStore on its own loop, and the
// other loops reaching it through RemoteStores, each loop on a thread of its own as in
// the server. Meant to run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base64.h"
#include "server/memory_store.h"
#include "server/remote_store.h"
#include "server/stream_mirror.h"

namespace ruxo::server {
namespace {

namespace asio = boost::asio;

// The bound of every wait: generous, as the threads run slowly under the sanitizers.
constexpr std::chrono::seconds kWait{30};

// Waits at most kWait for `future`. A wait that times out ends the test program at
// once, with the reason: work still queued on a loop may refer to the test's locals.
template <class T>
T await(std::future<T> future, const char* what) {
  if (future.wait_for(kWait) != std::future_status::ready) {
    std::fprintf(stderr, "timed out waiting for %s\n", what);
    std::abort();
  }
  return future.get();
}

// An io_context turned by a thread of its own, as each of the server's threads is.
class Loop {
 public:
  Loop() {
    std::promise<std::thread::id> started;
    auto id = started.get_future();
    thread_ = std::jthread([this, &started] {
      started.set_value(std::this_thread::get_id());
      context_.run();
    });
    id_ = await(std::move(id), "a loop to start");
  }
  ~Loop() { stop(); }

  /// Stops the loop and waits for its thread: work still queued is never run.
  void stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::any_io_executor executor() { return context_.get_executor(); }
  /// True on the loop's thread.
  bool here() const { return std::this_thread::get_id() == id_; }

  /// Runs `task` on the loop and returns what it returns.
  template <class Task>
  std::invoke_result_t<Task&> run(Task task) {
    std::packaged_task<std::invoke_result_t<Task&>()> packaged(std::move(task));
    auto done = packaged.get_future();
    asio::post(context_, [&packaged] { packaged(); });
    return await(std::move(done), "a task on a loop");
  }

  /// Waits until `check`, run on the loop, holds; false if it does not within kWait.
  template <class Check>
  bool waitUntil(Check check) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!run(check)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(context_);
  std::thread::id id_;  // written before any task runs
  std::jthread thread_;
};

// The store on its loop, as the server's thread 0 keeps it, and a link to it from each
// of three other loops.
struct Threads {
  std::atomic<bool> storeUp{true};
  explicit Threads(HubLimits limits)
      : budget(limits.maxMemory), store(home.executor(), limits, budget), relay(store) {
    for (auto& loop : loops) {
      links.push_back(
          std::make_unique<RemoteStore>(store, relay, home.executor(), loop.executor(), budget,
                                        storeUp));
    }
  }
  // The loops stop before anything they use goes.
  ~Threads() {
    for (auto& loop : loops) loop.stop();
    home.stop();
  }

  RemoteStore& link(std::size_t i) { return *links[i]; }

  Loop home;
  std::array<Loop, 3> loops;
  MemoryBudget budget;
  MemoryStore store;                                // used on `home` only
  FollowRelay relay;                                // used on `home` only
  std::vector<std::unique_ptr<RemoteStore>> links;  // links[i] used on loops[i] only
};

HubLimits limitsWith(std::uint64_t history, std::uint64_t maxMemory) {
  HubLimits limits;
  limits.stream.history = history;
  limits.stream.viewerQueue = std::min<std::uint64_t>(1 << 20, history - (64 << 10));
  limits.maxMemory = maxMemory;
  return limits;
}

// Runs `call(done)` on `loop` and waits for its completion, which must come there.
template <class T, class Call>
StoreResult<T> ask(Loop& loop, Call call) {
  std::promise<StoreResult<T>> answer;
  auto answered = answer.get_future();
  asio::post(loop.executor(), [&loop, &answer, call = std::move(call)]() mutable {
    call(StreamStore::Done<T>([&loop, &answer](StoreResult<T> result) {
      EXPECT_TRUE(loop.here()) << "the completion came on another thread";
      answer.set_value(std::move(result));
    }));
  });
  return await(std::move(answered), "a store call");
}

StreamMeta newStream(const char* title) {
  StreamMeta meta;
  meta.title = title;
  return meta;
}

// `count` pieces of output of 1 to `most` bytes each, text with line ends here and there.
std::vector<std::string> outputPieces(std::size_t count, std::size_t most, unsigned seed) {
  std::mt19937 random(seed);
  const std::string alphabet = "abcdefghij \x1b[m\n";
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < count; ++i) {
    std::string piece(1 + random() % most, ' ');
    for (char& c : piece) c = alphabet[random() % alphabet.size()];
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string whole;
  for (const auto& piece : pieces) whole += piece;
  return whole;
}

// What a follow heard, on its loop. Its data must come in order and contiguously from
// where the follow took effect, and nothing may come after the end.
struct Heard {
  void hear(const LiveEvent& event) {
    if (ended) {
      ++afterEnd;
      return;
    }
    switch (event.kind) {
      case LiveEvent::Kind::data:
        if (event.start != bytes.size()) ++outOfOrder;
        bytes.append(event.bytes);
        break;
      case LiveEvent::Kind::end:
        ended = true;
        endAt = event.start;
        exit = event.exit;
        reason = event.reason;
        break;
      case LiveEvent::Kind::resumed:
        ++resumed;
        break;
      default:
        ++other;
        break;
    }
  }

  std::string bytes;
  int resumed = 0, other = 0, outOfOrder = 0, afterEnd = 0;
  bool ended = false;
  std::uint64_t endAt = 0;
  std::optional<std::int64_t> exit;
  std::string reason;
};

// A viewer of a stream as its loop shows it (a StreamMirror), taking its events as an
// event feed does and keeping the bytes they carry. Used on its loop only.
class MirrorViewer {
 public:
  static std::shared_ptr<MirrorViewer> watch(std::shared_ptr<StreamMirror> mirror,
                                             asio::any_io_executor executor) {
    auto watcher = std::make_shared<MirrorViewer>();
    watcher->mirror_ = std::move(mirror);
    std::weak_ptr<MirrorViewer> weak = watcher;
    watcher->viewer_ = watcher->mirror_->stream()->attach(0, [weak, executor] {
      // Taken later, as a session does: never inside the stream's own call.
      asio::post(executor, [weak] {
        if (auto watcher = weak.lock()) watcher->drain();
      });
    });
    return watcher;
  }

  struct Seen {
    std::string bytes;
    std::string endEvent;  // the end event's text, once taken
    int gaps = 0, outOfOrder = 0;
  };
  Seen seen;

 private:
  void drain() {
    Stream& stream = *mirror_->stream();
    for (;;) {
      ViewerBatch batch = stream.take(*viewer_);
      for (const auto& event : batch.events) read(*event);
      stream.written(*viewer_);
      if (batch.events.empty() || batch.last) return;
    }
  }
  // Data events read "id: <end>\ndata: {"b":"<base64>"}\n\n".
  void read(const std::string& event) {
    if (event.starts_with("event: gap")) {
      ++seen.gaps;
      return;
    }
    if (event.starts_with("event: end")) {
      seen.endEvent = event;
      return;
    }
    std::uint64_t end = std::stoull(event.substr(4, event.find('\n') - 4));
    std::size_t at = event.find("{\"b\":\"") + 6;
    auto decoded = base64Decode(std::string_view(event).substr(at, event.find('"', at) - at));
    if (!decoded) {
      ++seen.outOfOrder;
      return;
    }
    seen.bytes += *decoded;
    if (end != seen.bytes.size()) ++seen.outOfOrder;
  }

  std::shared_ptr<StreamMirror> mirror_;
  std::shared_ptr<Viewer> viewer_;
};

// An upload from one loop: a follow through the relay on each of two others and on the
// store's own loop, and a viewer of each of their mirrors, all get every byte in order
// and the end; the upload hears of the end.
TEST(ServerThreadsTest, AnUploadOnOneThreadReachesEveryOtherThreadWhole) {
  HubLimits limits = limitsWith(16 << 20, 256 << 20);
  Threads threads(limits);
  Loop& uploader = threads.loops[0];
  RemoteStore& upload = threads.link(0);
  auto meta = ask<StreamMeta>(
      uploader, [&](auto done) { upload.create(newStream("build"), std::chrono::hours(1), done); });
  ASSERT_TRUE(meta) << meta.error().message;
  auto lease = ask<Lease>(uploader, [&](auto done) { upload.claimLease(meta->id, done); });
  ASSERT_TRUE(lease) << lease.error().message;
  int lost = 0;  // on the uploader's loop
  uploader.run([&] {
    upload.watchLease(*lease, [&] {
      EXPECT_TRUE(uploader.here());
      ++lost;
    });
  });

  // Watched on the store's own loop (its mirror is the store's stream) and on two more.
  struct Watch {  // used on its loop only
    Watch(Loop& l, StreamStore& s) : loop(&l), store(&s) {}
    Loop* loop;
    StreamStore* store;
    std::unique_ptr<MirrorSet> mirrors;
    std::shared_ptr<MirrorViewer> viewer;
    Heard heard;
    std::unique_ptr<Subscription> follow;
  };
  std::array<Watch, 3> watches{Watch(threads.home, threads.store),
                               Watch(threads.loops[1], threads.link(1)),
                               Watch(threads.loops[2], threads.link(2))};
  for (Watch& watch : watches) {
    bool holdsAll = watch.loop->run([&] {
      watch.mirrors = std::make_unique<MirrorSet>(*watch.store, MirrorSet::limitsFor(limits.stream),
                                                  threads.budget);
      auto mirror = watch.mirrors->acquire(*meta);
      if (!mirror) return false;
      watch.viewer = MirrorViewer::watch(mirror, watch.loop->executor());
      // Asked for after the mirror's: once this follow has taken effect, so has the
      // mirror's, as the relay takes them in order.
      watch.follow = watch.store->follow(
          meta->id, [&watch](const LiveEvent& event) { watch.heard.hear(event); });
      return mirror->holdsAll();
    });
    ASSERT_TRUE(watch.viewer) << "no mirror";
    EXPECT_EQ(holdsAll, watch.loop == &threads.home) << "only the store's thread holds all";
    ASSERT_TRUE(watch.loop->waitUntil([&] { return watch.heard.resumed > 0; }));
  }

  auto pieces = outputPieces(400, 6000, 7);
  const std::string whole = joined(pieces);
  // Within what the mirrors hold (64 KiB): these viewers never read from the store.
  constexpr std::uint64_t kAhead = 32 << 10;
  std::uint64_t sent = 0;
  for (auto& piece : pieces) {
    sent += piece.size();
    auto head = ask<std::uint64_t>(
        uploader, [&](auto done) { upload.appendOwned(meta->id, std::move(piece), done); });
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(*head, sent);
    // The upload runs ahead of the viewers by at most kAhead, however slowly this
    // machine runs them.
    for (Watch& watch : watches) {
      ASSERT_TRUE(
          watch.loop->waitUntil([&] { return watch.viewer->seen.bytes.size() + kAhead >= sent; }));
    }
  }
  auto ended = ask<bool>(uploader, [&](auto done) { upload.end(meta->id, 0, "eof", done); });
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(uploader.waitUntil([&] { return lost > 0; })) << "the upload hears of the end";
  auto released = ask<void>(uploader, [&](auto done) { upload.releaseLease(*lease, done); });
  EXPECT_TRUE(released);

  std::string endEvent = "event: end\nid: " + std::to_string(whole.size()) + "\n";
  for (Watch& watch : watches) {
    SCOPED_TRACE(watch.loop == &threads.home ? "the store's thread" : "another thread");
    ASSERT_TRUE(watch.loop->waitUntil(
        [&] { return watch.heard.ended && !watch.viewer->seen.endEvent.empty(); }));
    auto [heard, viewer] =
        watch.loop->run([&] { return std::pair(watch.heard, watch.viewer->seen); });
    EXPECT_EQ(heard.bytes.size(), whole.size());
    EXPECT_TRUE(heard.bytes == whole);
    EXPECT_EQ(heard.outOfOrder, 0);
    EXPECT_EQ(heard.other, 0);
    EXPECT_EQ(heard.endAt, whole.size());
    EXPECT_EQ(heard.exit, 0);
    EXPECT_EQ(heard.reason, "eof");
    EXPECT_EQ(viewer.bytes.size(), whole.size());
    EXPECT_TRUE(viewer.bytes == whole);
    EXPECT_EQ(viewer.gaps, 0);
    EXPECT_EQ(viewer.outOfOrder, 0);
    EXPECT_TRUE(viewer.endEvent.starts_with(endEvent)) << viewer.endEvent;
    EXPECT_NE(viewer.endEvent.find("\"exit\":0,\"reason\":\"eof\""), std::string::npos)
        << viewer.endEvent;
  }
  // Nothing more comes: no second end, no second word of the lost lease.
  for (Watch& watch : watches) {
    int afterEnd = watch.loop->run([&] { return watch.heard.afterEnd; });
    EXPECT_EQ(afterEnd, 0);
    watch.loop->run([&] {
      watch.follow.reset();
      watch.viewer.reset();
      watch.mirrors.reset();
    });
  }
  EXPECT_EQ(uploader.run([&] { return lost; }), 1);
}

// An upload that issues each append as the one before is done, from one loop.
class Appender {
 public:
  Appender(RemoteStore& store, std::string id, std::vector<std::string> pieces)
      : store_(store), id_(std::move(id)), pieces_(std::move(pieces)) {}

  /// Starts on the store's loop; done once the stream has ended.
  void start() { step(); }
  std::future<void> done() { return done_.get_future(); }

 private:
  void step() {
    if (next_ == pieces_.size()) {
      store_.end(id_, std::nullopt, "eof", [this](StoreResult<bool> ended) {
        EXPECT_TRUE(ended && *ended);
        done_.set_value();
      });
      return;
    }
    store_.append(id_, pieces_[next_++], [this](StoreResult<std::uint64_t> head) {
      EXPECT_TRUE(head) << head.error().message;
      step();
    });
  }

  RemoteStore& store_;
  std::string id_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::promise<void> done_;
};

// Reads the stream's history again and again from one loop while it grows, until it
// has read everything after the end; checks each read against the whole output.
class Reader {
 public:
  /// Reads from 0 each time with `step` 0; else on from where the last read ended,
  /// `step` bytes at a time.
  Reader(RemoteStore& store, std::string id, const std::string& whole, std::uint64_t history,
         std::uint64_t step)
      : store_(store), id_(std::move(id)), whole_(whole), history_(history), step_(step) {}

  struct Seen {
    int reads = 0;
    int trimmed = 0;   // reads that started later than asked, the bytes having gone
    std::string tail;  // of a reader that reads on: what it read after its last gap
  };
  void start() { read(); }
  std::future<Seen> done() { return done_.get_future(); }

 private:
  void read() {
    std::uint64_t maxBytes = step_ == 0 ? 4 * history_ : step_;
    store_.read(id_, from_, maxBytes, [this, maxBytes](StoreResult<HistoryRange> range) {
      ++seen_.reads;
      EXPECT_TRUE(range) << range.error().message;
      if (!range) return done_.set_value(seen_);
      EXPECT_GE(range->head, lastHead_);
      EXPECT_LE(range->head, whole_.size());
      lastHead_ = range->head;
      // The history holds the newest bytes, exactly: older ones read as trimmed.
      std::uint64_t held = range->head > history_ ? range->head - history_ : 0;
      EXPECT_EQ(range->start, std::max(from_, held));
      EXPECT_EQ(range->bytes.size(), std::min(maxBytes, range->head - range->start));
      EXPECT_TRUE(range->bytes == whole_.substr(range->start, range->bytes.size()))
          << "at " << range->start;
      if (range->start > from_) {
        ++seen_.trimmed;
        seen_.tail.clear();
      }
      std::uint64_t end = range->start + range->bytes.size();
      if (step_ != 0) {
        seen_.tail += range->bytes;
        from_ = end;
      }
      if (range->ended && end == range->head) {
        EXPECT_EQ(range->head, whole_.size());
        return done_.set_value(seen_);
      }
      read();
    });
  }

  RemoteStore& store_;
  std::string id_;
  const std::string& whole_;
  std::uint64_t history_;
  std::uint64_t step_;
  std::uint64_t from_ = 0;
  std::uint64_t lastHead_ = 0;
  Seen seen_;
  std::promise<Seen> done_;
};

// Reads from other loops while one appends see the history as it is at each moment:
// the newest bytes, those trimmed from it showing as a later start.
TEST(ServerThreadsTest, ReadsWhileAppendsRunSeeTheNewestHistoryAndTrimmedBytesAsALaterStart) {
  constexpr std::uint64_t kHistory = 128 << 10;
  Threads threads(limitsWith(kHistory, 256 << 20));
  auto pieces = outputPieces(600, 4000, 11);  // about nine histories
  const std::string whole = joined(pieces);
  auto meta = ask<StreamMeta>(threads.loops[0], [&](auto done) {
    threads.link(0).create(newStream("reads"), std::chrono::hours(1), done);
  });
  ASSERT_TRUE(meta);

  Appender appender(threads.link(0), meta->id, pieces);
  Reader whole1(threads.link(1), meta->id, whole, kHistory, 0);
  Reader onward(threads.link(2), meta->id, whole, kHistory, 3000);
  auto appended = appender.done();
  auto read1 = whole1.done();
  auto read2 = onward.done();
  asio::post(threads.loops[1].executor(), [&] { whole1.start(); });
  asio::post(threads.loops[2].executor(), [&] { onward.start(); });
  asio::post(threads.loops[0].executor(), [&] { appender.start(); });
  await(std::move(appended), "the upload");
  Reader::Seen first = await(std::move(read1), "the reads from 0");
  Reader::Seen second = await(std::move(read2), "the reads on");
  // The last read of each comes after the end, when the history holds the newest bytes
  // only.
  EXPECT_GT(first.trimmed, 0);
  EXPECT_GT(first.reads, 1);
  EXPECT_TRUE(whole.ends_with(second.tail));
  EXPECT_GE(second.tail.size(), kHistory);
}

constexpr std::uint64_t kUnit = 4096;

// Reserves a unit after another from one loop, holding each, until the budget refuses.
struct Fill {
  void step() {
    store->reserve(kUnit, [this](StoreResult<std::shared_ptr<MemoryBudget::Reservation>> held) {
      EXPECT_TRUE(loop->here());
      EXPECT_LE(budget->used(), budget->limit());
      if (!held) return refused.set_value(held.error());
      EXPECT_EQ((*held)->bytes(), kUnit);
      reservations.push_back(std::move(*held));
      step();
    });
  }

  Loop* loop;
  StreamStore* store;
  MemoryBudget* budget;
  std::vector<std::shared_ptr<MemoryBudget::Reservation>> reservations;  // on `loop`
  std::promise<StoreError> refused;
};

// Reserves and gives back, from one loop, memory of random sizes; some of it is given
// back by the next loop.
struct Churn {
  void step() {
    if (left-- == 0) {
      held.clear();
      return done.set_value();
    }
    std::uint64_t bytes = (1 + random() % 8) * kUnit;
    store->reserve(bytes, [this, bytes](auto reserved) {
      EXPECT_LE(budget->used(), budget->limit());
      if (reserved) {
        EXPECT_EQ((*reserved)->bytes(), bytes);
        held.push_back(std::move(*reserved));
      } else {
        EXPECT_EQ(reserved.error().code, StoreErrc::noRoom);
      }
      if (held.size() > 3) {
        auto oldest = std::move(held.front());
        held.erase(held.begin());
        if (random() % 2) {
          asio::post(next->executor(), [oldest = std::move(oldest)]() mutable { oldest.reset(); });
        }
      }
      step();
    });
  }

  Loop* next;
  StreamStore* store;
  MemoryBudget* budget;
  std::mt19937 random;
  int left = 300;
  std::vector<std::shared_ptr<MemoryBudget::Reservation>> held;  // on its loop
  std::promise<void> done;
};

// Every thread reserves from the one budget: the total never passes it, each thread is
// refused with noRoom once it is full, and a reservation taken on one thread may be
// given back on another.
TEST(ServerThreadsTest, MemoryReservedOnEveryThreadNeverPassesTheBudget) {
  constexpr std::uint64_t kUnits = 64;
  Threads threads(limitsWith(128 << 10, kUnits * kUnit));
  std::array<Loop*, 4> loops{&threads.home, &threads.loops[0], &threads.loops[1],
                             &threads.loops[2]};
  std::array<StreamStore*, 4> stores{&threads.store, &threads.link(0), &threads.link(1),
                                     &threads.link(2)};

  std::array<Fill, 4> fills;
  std::vector<std::future<StoreError>> refusals;
  for (std::size_t i = 0; i < fills.size(); ++i) {
    fills[i].loop = loops[i];
    fills[i].store = stores[i];
    fills[i].budget = &threads.budget;
    refusals.push_back(fills[i].refused.get_future());
  }
  for (auto& fill : fills) asio::post(fill.loop->executor(), [&fill] { fill.step(); });
  std::size_t held = 0;
  std::size_t holder = 0;  // a loop that holds some
  for (std::size_t i = 0; i < fills.size(); ++i) {
    StoreError refusal = await(std::move(refusals[i]), "a refusal");
    EXPECT_EQ(refusal.code, StoreErrc::noRoom);
    EXPECT_EQ(refusal.message, "server memory is full; try again later");
    std::size_t count = loops[i]->run([&] { return fills[i].reservations.size(); });
    if (count > 0) holder = i;
    held += count;
  }
  EXPECT_EQ(held, kUnits);
  EXPECT_EQ(threads.budget.used(), kUnits * kUnit);

  // Taken on one thread, given back on another: the room is there for a third, and
  // then for no one.
  Loop& releaser = *loops[(holder + 1) % loops.size()];
  std::size_t third = (holder + 2) % loops.size();
  std::size_t fourth = (holder + 3) % loops.size();
  auto taken = loops[holder]->run([&] {
    auto reservation = std::move(fills[holder].reservations.back());
    fills[holder].reservations.pop_back();
    return reservation;
  });
  releaser.run([&] { taken.reset(); });
  EXPECT_EQ(threads.budget.used(), (kUnits - 1) * kUnit);
  auto again = ask<std::shared_ptr<MemoryBudget::Reservation>>(
      *loops[third], [&](auto done) { stores[third]->reserve(kUnit, done); });
  ASSERT_TRUE(again);
  auto refused = ask<std::shared_ptr<MemoryBudget::Reservation>>(
      *loops[fourth], [&](auto done) { stores[fourth]->reserve(kUnit, done); });
  EXPECT_FALSE(refused);
  loops[third]->run([&] { again->reset(); });
  for (std::size_t i = 0; i < fills.size(); ++i) {
    loops[i]->run([&] { fills[i].reservations.clear(); });
  }
  EXPECT_EQ(threads.budget.used(), 0u);

  // Reserving and giving back on every thread at once.
  std::array<Churn, 4> churns;
  std::vector<std::future<void>> churned;
  for (std::size_t i = 0; i < churns.size(); ++i) {
    churns[i].next = loops[(i + 1) % loops.size()];
    churns[i].store = stores[i];
    churns[i].budget = &threads.budget;
    churns[i].random.seed(static_cast<unsigned>(i + 1));
    churned.push_back(churns[i].done.get_future());
  }
  for (std::size_t i = 0; i < churns.size(); ++i) {
    asio::post(loops[i]->executor(), [&churn = churns[i]] { churn.step(); });
  }
  for (auto& done : churned) await(std::move(done), "the churn");
  // What other loops give back comes a moment later.
  EXPECT_TRUE(threads.home.waitUntil([&] { return threads.budget.used() == 0; }))
      << threads.budget.used();
}

// Appends from one loop, each as the one before is done, until told to stop; then ends
// the stream.
class Streamer {
 public:
  Streamer(RemoteStore& store, std::string id) : store_(store), id_(std::move(id)) {}
  void start() { step(); }
  /// Read on any thread.
  std::atomic<bool> stop{false};
  std::future<void> done() { return done_.get_future(); }

 private:
  void step() {
    if (stop) {
      store_.end(id_, std::nullopt, "eof", [this](StoreResult<bool>) { done_.set_value(); });
      return;
    }
    std::string piece(1 + random_() % 2000, 'x');
    piece.back() = '\n';
    store_.appendOwned(id_, std::move(piece), [this](StoreResult<std::uint64_t> head) {
      EXPECT_TRUE(head);
      step();
    });
  }

  RemoteStore& store_;
  std::string id_;
  std::mt19937 random_{3};
  std::promise<void> done_;
};

// Follows one stream from one loop, one follow after another, each let go after a few
// of its events: from inside its own handler, in a later task, or at once. Counts the
// events that reach a follow already let go.
class FollowChurn {
 public:
  FollowChurn(StreamStore& store, Loop& loop, std::string id, int rounds)
      : store_(store), loop_(loop), id_(std::move(id)), rounds_(rounds) {}
  ~FollowChurn() {
    for (auto& [serial, follow] : live_) delete follow;
  }

  void start() { begin(); }
  std::future<void> done() { return done_.get_future(); }
  int late = 0;    // on the loop
  int events = 0;  // on the loop

 private:
  struct Follow {  // owned by the churn, through `live_`
    std::unique_ptr<Subscription> handle;
    int events = 0;
    int quota = 0;
    bool letGo = false;
  };
  enum class Drop { inHandler, later, atOnce };

  void begin() {
    if (round_ == rounds_) return done_.set_value();
    int serial = round_++;
    auto* follow = new Follow;
    follow->quota = 1 + serial % 4;
    live_[serial] = follow;
    Drop drop = static_cast<Drop>(serial % 3);
    follow->handle = store_.follow(id_, [this, serial, drop](const LiveEvent& event) {
      auto found = live_.find(serial);
      if (found == live_.end()) {
        ++late;
        return;
      }
      Follow* follow = found->second;
      if (event.kind != LiveEvent::Kind::data || follow->letGo) return;
      ++events;
      if (++follow->events < follow->quota) return;
      follow->letGo = true;
      if (drop == Drop::inHandler) {
        letGo(serial);
        begin();
      } else {
        asio::post(loop_.executor(), [this, serial] {
          letGo(serial);
          begin();
        });
      }
    });
    if (drop == Drop::atOnce) {
      letGo(serial);
      asio::post(loop_.executor(), [this] { begin(); });
    }
  }
  // Destroys the follow's handle, and the follow with it.
  void letGo(int serial) {
    auto found = live_.find(serial);
    delete found->second;
    live_.erase(found);
  }

  StreamStore& store_;
  Loop& loop_;
  std::string id_;
  int rounds_;
  int round_ = 0;
  std::map<int, Follow*> live_;  // the follows not let go, by serial; on the loop
  std::promise<void> done_;
};

// Mirrors of one stream made and dropped one after another on one loop, each with a
// viewer, while output comes.
class MirrorChurn {
 public:
  MirrorChurn(StreamStore& store, MemoryBudget& budget, Loop& loop, StreamMeta meta, int rounds)
      : mirrors_(store, MirrorSet::limitsFor(StreamLimits{}), budget),
        loop_(loop),
        meta_(std::move(meta)),
        rounds_(rounds) {}
  void start() { begin(); }
  std::future<void> done() { return done_.get_future(); }
  void stop() {
    viewer_.reset();
    mirror_.reset();
  }

 private:
  void begin() {
    stop();
    if (round_++ == rounds_) return done_.set_value();
    mirror_ = mirrors_.acquire(meta_);
    EXPECT_TRUE(mirror_) << "no room for a mirror";
    if (!mirror_) return done_.set_value();
    auto wakes = std::make_shared<int>(0);
    viewer_ = mirror_->stream()->attach(mirror_->stream()->head(), [this, wakes, round = round_] {
      if (++*wakes != 3) return;
      asio::post(loop_.executor(), [this, round] {
        if (round == round_) begin();
      });
    });
  }

  MirrorSet mirrors_;
  Loop& loop_;
  StreamMeta meta_;
  int rounds_;
  int round_ = 0;
  std::shared_ptr<StreamMirror> mirror_;
  std::shared_ptr<Viewer> viewer_;
  std::promise<void> done_;
};

// Follows and mirrors let go while their events are on their way: no event reaches a
// follow after its handle is gone (and nothing is used after it is freed, which the
// sanitizers would report).
TEST(ServerThreadsTest, AFollowLetGoWhileEventsAreInFlightHearsNothingMore) {
  Threads threads(limitsWith(1 << 20, 256 << 20));
  auto meta = ask<StreamMeta>(threads.loops[0], [&](auto done) {
    threads.link(0).create(newStream("churn"), std::chrono::hours(1), done);
  });
  ASSERT_TRUE(meta);
  Streamer streamer(threads.link(0), meta->id);
  auto streamed = streamer.done();
  asio::post(threads.loops[0].executor(), [&] { streamer.start(); });

  constexpr int kRounds = 150;
  std::array<Loop*, 3> loops{&threads.home, &threads.loops[1], &threads.loops[2]};
  std::vector<std::unique_ptr<FollowChurn>> follows;
  follows.push_back(std::make_unique<FollowChurn>(threads.store, threads.home, meta->id, kRounds));
  follows.push_back(
      std::make_unique<FollowChurn>(threads.link(1), threads.loops[1], meta->id, kRounds));
  follows.push_back(
      std::make_unique<FollowChurn>(threads.link(2), threads.loops[2], meta->id, kRounds));
  MirrorChurn mirrors(threads.link(1), threads.budget, threads.loops[1], *meta, 40);
  std::vector<std::future<void>> churned;
  for (std::size_t i = 0; i < follows.size(); ++i) {
    churned.push_back(follows[i]->done());
    asio::post(loops[i]->executor(), [&churn = *follows[i]] { churn.start(); });
  }
  churned.push_back(mirrors.done());
  asio::post(threads.loops[1].executor(), [&] { mirrors.start(); });
  for (auto& done : churned) await(std::move(done), "the follows to churn");
  streamer.stop = true;
  await(std::move(streamed), "the upload");

  for (std::size_t i = 0; i < follows.size(); ++i) {
    // Whatever was still on its way has come by now: what the loop runs next was
    // posted after it.
    auto [late, events] =
        loops[i]->run([&] { return std::pair(follows[i]->late, follows[i]->events); });
    EXPECT_EQ(late, 0) << "loop " << i;
    EXPECT_GT(events, 0) << "loop " << i;
    loops[i]->run([&] { follows[i].reset(); });
  }
  threads.loops[1].run([&] { mirrors.stop(); });
}

// An upload's watch on its lease hears, on the upload's own loop, of an end that came
// from another loop; and the lease is then of no more use.
TEST(ServerThreadsTest, AnEndFromAnotherThreadReachesTheUploadsLeaseWatch) {
  Threads threads(limitsWith(1 << 20, 256 << 20));
  Loop& uploader = threads.loops[0];
  auto meta = ask<StreamMeta>(uploader, [&](auto done) {
    threads.link(0).create(newStream("lease"), std::chrono::hours(1), done);
  });
  ASSERT_TRUE(meta);
  auto lease = ask<Lease>(uploader, [&](auto done) { threads.link(0).claimLease(meta->id, done); });
  ASSERT_TRUE(lease);
  int lost = 0;  // on the uploader's loop
  auto watch = [&] {
    threads.link(0).watchLease(*lease, [&] {
      EXPECT_TRUE(uploader.here());
      ++lost;
    });
  };
  uploader.run(watch);

  auto second =
      ask<Lease>(threads.loops[1], [&](auto done) { threads.link(1).claimLease(meta->id, done); });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, StoreErrc::conflict);
  auto ended = ask<bool>(threads.loops[2],
                         [&](auto done) { threads.link(2).end(meta->id, 3, "eof", done); });
  ASSERT_TRUE(ended && *ended);
  ASSERT_TRUE(uploader.waitUntil([&] { return lost > 0; }));

  auto appended = ask<std::uint64_t>(
      uploader, [&](auto done) { threads.link(0).append(meta->id, "late\n", done); });
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, StoreErrc::ended);
  auto endedAgain = ask<bool>(threads.loops[1],
                              [&](auto done) { threads.link(1).end(meta->id, 0, "eof", done); });
  ASSERT_TRUE(endedAgain);
  EXPECT_FALSE(*endedAgain) << "the first end wins";
  auto claimed =
      ask<Lease>(threads.loops[1], [&](auto done) { threads.link(1).claimLease(meta->id, done); });
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, StoreErrc::ended);
  auto loaded =
      ask<StreamMeta>(threads.loops[2], [&](auto done) { threads.link(2).load(meta->id, done); });
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->ended);
  EXPECT_EQ(loaded->exit, 3);
  EXPECT_EQ(uploader.run([&] { return lost; }), 1) << "told once";

  // A watch that begins after the end hears of it at once.
  uploader.run(watch);
  EXPECT_TRUE(uploader.waitUntil([&] { return lost == 2; }));
}

}  // namespace
}  // namespace ruxo::server
