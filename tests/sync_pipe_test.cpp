#include "sync_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace ruxo {
namespace {

using namespace std::chrono_literals;

std::string readAll(SyncPipe& pipe, SyncPipe::ReadState* last = nullptr) {
  std::string out;
  char buffer[7];
  for (;;) {
    auto r = pipe.read(buffer);
    out.append(buffer, r.n);
    if (r.state != SyncPipe::ReadState::data) {
      if (last) *last = r.state;
      return out;
    }
  }
}

// A write returns only once the reader has taken every byte, in as many reads as
// the reader's buffer needs.
TEST(SyncPipeTest, WriteWaitsUntilReaderTookEverything) {
  SyncPipe pipe;
  std::string text = "hello, synchronous world";
  auto writer = std::async(std::launch::async, [&] {
    EXPECT_TRUE(pipe.write(text));
    pipe.closeWrite();
  });
  SyncPipe::ReadState last{};
  EXPECT_EQ(readAll(pipe, &last), text);
  EXPECT_EQ(last, SyncPipe::ReadState::end);
  writer.get();
}

TEST(SyncPipeTest, WriteBlocksWhileNobodyReads) {
  SyncPipe pipe;
  auto writer = std::async(std::launch::async, [&] { return pipe.write(std::string("abc")); });
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  char buffer[8];
  auto r = pipe.tryRead(buffer);
  EXPECT_EQ(r.n, 3u);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(pipe.tryRead(buffer).state, SyncPipe::ReadState::empty);
}

// A holding read keeps the writer waiting after its last byte is taken, until the
// reader lets it go: by releasing it, by reading again, or by closing its side (the
// bytes were taken, so the write succeeds all the same). Bytes taken in part never
// hold anything.
TEST(SyncPipeTest, HoldingReadReleasesTheWriterOnlyWhenTold) {
  struct Case {
    const char* name;
    void (*release)(SyncPipe&);
  };
  const Case cases[] = {
      {"release", [](SyncPipe& pipe) { pipe.releaseWriter(); }},
      {"next holding read",
       [](SyncPipe& pipe) {
         char buffer[8];
         EXPECT_EQ(pipe.tryReadHolding(buffer).state, SyncPipe::ReadState::empty);
       }},
      {"next plain read",
       [](SyncPipe& pipe) {
         char buffer[8];
         EXPECT_EQ(pipe.tryRead(buffer).state, SyncPipe::ReadState::empty);
       }},
      {"closed read side", [](SyncPipe& pipe) { pipe.closeRead(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPipe pipe;
    auto writer = std::async(std::launch::async, [&] { return pipe.write(std::string("abcde")); });
    auto start = std::chrono::steady_clock::now();
    while (!pipe.readable() && std::chrono::steady_clock::now() - start < 5s) {
      std::this_thread::sleep_for(1ms);
    }
    char buffer[3];
    auto first = pipe.tryReadHolding(buffer);
    EXPECT_EQ(std::string(buffer, first.n), "abc");
    auto second = pipe.tryReadHolding(buffer);
    EXPECT_EQ(std::string(buffer, second.n), "de");
    EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
    c.release(pipe);
    ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(writer.get());
  }
}

// Closing the read side fails a blocked write and every later one.
TEST(SyncPipeTest, ClosedReadSideFailsWrites) {
  SyncPipe pipe;
  auto writer = std::async(std::launch::async, [&] { return pipe.write(std::string("abc")); });
  std::this_thread::sleep_for(20ms);
  pipe.closeRead(Error("context canceled"));
  auto blocked = writer.get();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "context canceled");
  auto later = pipe.write(std::string("x"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "context canceled");

  SyncPipe plain;
  plain.closeRead();
  EXPECT_EQ(plain.write(std::string("x")).error().message(), closedPipeError().message());
}

// A supplier's bytes come after the pending write and never after the write side has
// closed; a polling reader is told to come for them by `poke`.
TEST(SyncPipeTest, SupplierFeedsPollingReader) {
  struct Supply {
    std::string bytes = "supplied";
    static std::size_t take(void* context, std::span<char> buffer) {
      auto& self = *static_cast<Supply*>(context);
      std::size_t n = std::min(buffer.size(), self.bytes.size());
      std::copy_n(self.bytes.begin(), n, buffer.begin());
      self.bytes.erase(0, n);
      return n;
    }
  } supply;
  int notified = 0;
  SyncPipe pipe;
  EXPECT_FALSE(pipe.readerPolls());
  pipe.setReadNotify([](void* n) { ++*static_cast<int*>(n); }, &notified);
  EXPECT_TRUE(pipe.readerPolls());
  pipe.poke();
  EXPECT_EQ(notified, 1);

  auto writer = std::async(std::launch::async, [&] { EXPECT_TRUE(pipe.write(std::string("w"))); });
  char buffer[4];
  auto start = std::chrono::steady_clock::now();
  while (!pipe.readable() && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  pipe.setSupplier(Supply::take, &supply);
  auto r = pipe.tryRead(buffer);
  ASSERT_EQ(r.state, SyncPipe::ReadState::data);
  EXPECT_EQ(std::string(buffer, r.n), "w");  // the pending write first
  writer.get();
  std::string got;
  while ((r = pipe.tryRead(buffer)).state == SyncPipe::ReadState::data) got.append(buffer, r.n);
  EXPECT_EQ(got, "supplied");
  EXPECT_EQ(r.state, SyncPipe::ReadState::empty);

  supply.bytes = "never";
  pipe.closeWrite();
  EXPECT_EQ(pipe.tryRead(buffer).state, SyncPipe::ReadState::end);
  pipe.setReadNotify(nullptr, nullptr);
  EXPECT_FALSE(pipe.readerPolls());
}

TEST(SyncPipeTest, CloseWithErrorReachesReader) {
  SyncPipe pipe;
  pipe.closeWrite(Error("boom"));
  char buffer[4];
  auto r = pipe.read(buffer);
  EXPECT_EQ(r.state, SyncPipe::ReadState::failed);
  EXPECT_EQ(r.error.message(), "boom");
  EXPECT_FALSE(pipe.write(std::string("x")));
}

TEST(SyncPipeTest, NotifyCalledOnWriteAndClose) {
  SyncPipe pipe;
  int calls = 0;
  pipe.setReadNotify([](void* count) { ++*static_cast<int*>(count); }, &calls);
  auto writer = std::async(std::launch::async, [&] {
    (void)pipe.write(std::string("ab"));
    pipe.closeWrite();
  });
  EXPECT_EQ(readAll(pipe), "ab");
  writer.get();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ruxo
