#include "sync_pipe.h"

#include <gtest/gtest.h>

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

// An offer is either taken whole (even across several reads, once the reader has
// begun), or withdrawn untouched when nobody reads in time; a closed read side fails it.
TEST(SyncPipeTest, OfferIsTakenOrWithdrawn) {
  {
    SyncPipe pipe;
    std::string text = "taken across reads";
    auto reader = std::async(std::launch::async, [&] { return readAll(pipe); });
    auto offered = pipe.offer(text, 5s);
    ASSERT_TRUE(offered);
    EXPECT_TRUE(*offered);
    pipe.closeWrite();
    EXPECT_EQ(reader.get(), text);
  }
  {
    SyncPipe pipe;
    auto offered = pipe.offer(std::string("nobody reads"), 10ms);
    ASSERT_TRUE(offered);
    EXPECT_FALSE(*offered);
    char buffer[16];
    EXPECT_EQ(pipe.tryRead(buffer).state, SyncPipe::ReadState::empty);
    // The pipe goes on as if the offer had never been made.
    auto writer = std::async(std::launch::async, [&] {
      EXPECT_TRUE(pipe.write(std::string("next")));
      pipe.closeWrite();
    });
    EXPECT_EQ(readAll(pipe), "next");
    writer.get();
  }
  {
    SyncPipe pipe;
    pipe.closeRead(Error("gone"));
    auto offered = pipe.offer(std::string("late"), 5s);
    ASSERT_FALSE(offered);
    EXPECT_EQ(offered.error().message(), "gone");
  }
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
