// The fake service is the yardstick of every end-to-end test, so its recording and
// scripting are checked here with a hand-written HTTP client whose every byte and
// pause is under the test's control.

#include "fake_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

/// A TCP connection to the fake service that sends and receives raw bytes.
class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~RawClient() { ::close(fd_); }

  void send(std::string_view bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  /// Reads until the received text holds `needle`, the peer closes, or 5 s pass.
  std::string receiveUntil(std::string_view needle) {
    const auto deadline = Clock::now() + 5s;
    while (received_.find(needle) == std::string::npos && receiveMore(deadline)) {
    }
    return received_;
  }

  /// The next whole answer after those already taken: its head and, by its
  /// Content-Length, its body; what has arrived of it when the peer closes or 5 s pass.
  std::string receiveAnswer() {
    std::size_t headEnd = std::string::npos;
    while ((headEnd = received_.find("\r\n\r\n", taken_)) == std::string::npos) {
      if (!receiveMore()) return received_.substr(taken_);
    }
    std::size_t end = headEnd + 4;
    std::string head = received_.substr(taken_, end - taken_);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      end += std::stoul(head.substr(at + 17));
    }
    while (received_.size() < end) {
      if (!receiveMore()) return received_.substr(taken_);
    }
    std::string answer = received_.substr(taken_, end - taken_);
    taken_ = end;
    return answer;
  }

  /// Whether the peer has closed the connection, waiting at most 5 s.
  bool closedByPeer() {
    receiveUntil(std::string(1, '\0') + "never sent");
    return closed_;
  }

 private:
  // Waits for more bytes until `deadline`; false once the peer has closed or time is up.
  bool receiveMore(Clock::time_point deadline = Clock::now() + 5s) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd = {fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  std::size_t taken_ = 0;  // the bytes of `received_` that answers already taken hold
  bool closed_ = false;
};

constexpr std::string_view kUploadHead =
    "PUT /s/s1 HTTP/1.1\r\nHost: x\r\nX-Ruxo-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each chunk is recorded once complete, however it was split across writes.
TEST(FakeService, records_each_chunk_of_an_upload) {
  FakeService service;
  RawClient client(service.port());
  client.send(kUploadHead);
  client.send("5\r\nhel");
  client.send("lo\r\n");
  ASSERT_TRUE(service.waitForUploadChunks(1));
  client.send("3\r\nab\n\r\n0\r\n\r\n");
  EXPECT_NE(client.receiveUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);

  auto upload = service.waitForFinished(Call::kUpload);
  ASSERT_TRUE(upload);
  EXPECT_TRUE(upload->complete);
  EXPECT_TRUE(upload->chunked);
  EXPECT_EQ(upload->header("x-ruxo-key"), "k");
  EXPECT_EQ(upload->body, "helloab\n");
  ASSERT_EQ(upload->chunks.size(), 2u);
  EXPECT_EQ(upload->chunks[0].data, "hello");
  EXPECT_EQ(upload->chunks[1].data, "ab\n");
  EXPECT_LE(upload->chunks[0].arrivedAt, upload->chunks[1].arrivedAt);
}

// A create call sent to a proxy carries an absolute target; the path is still found.
TEST(FakeService, answers_create_and_end_on_one_connection) {
  FakeService service;
  RawClient client(service.port());
  client.send(
      "POST http://ruxo.test:1/api/streams HTTP/1.1\r\nHost: ruxo.test:1\r\n"
      "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  std::string answer = client.receiveAnswer();
  EXPECT_NE(answer.find("HTTP/1.1 201 Created"), std::string::npos) << answer;
  EXPECT_NE(answer.find(R"("url":")" + service.streamUrl() + "\""), std::string::npos) << answer;
  client.send("POST /s/s1/end HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  answer = client.receiveAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 No Content\r\n")) << answer;

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].call, Call::kCreate);
  EXPECT_EQ(requests[0].target, "http://ruxo.test:1/api/streams");
  EXPECT_EQ(requests[0].path, "/api/streams");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].call, Call::kEnd);
}

TEST(FakeService, answers_an_upload_early) {
  FakeService service;
  service.scriptUpload({.answer = {404, "gone", "text/plain"}, .answerEarlyAfter = 3});
  RawClient client(service.port());
  client.send(kUploadHead);
  client.send("2\r\nab\r\n");
  client.send("2\r\ncd\r\n");
  EXPECT_NE(client.receiveUntil("gone").find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_TRUE(client.closedByPeer());
  auto upload = service.waitForFinished(Call::kUpload);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->complete);
}

TEST(FakeService, drops_an_upload_when_told) {
  FakeService service;
  RawClient client(service.port());
  client.send(kUploadHead);
  client.send("2\r\nab\r\n");
  ASSERT_TRUE(service.waitForUploadChunks(1));
  service.dropUploads();
  EXPECT_TRUE(client.closedByPeer());
  auto upload = service.waitForFinished(Call::kUpload);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->complete);
  EXPECT_EQ(client.receiveUntil("HTTP"), "");
}

// The feed replays what arrived before it opened, then follows the upload.
TEST(FakeService, echoes_the_upload_into_the_events_feed) {
  FakeService service;
  service.scriptEvents({.closeAfterUpload = true});
  RawClient upload(service.port());
  upload.send(kUploadHead);
  upload.send("2\r\na\n\r\n");
  ASSERT_TRUE(service.waitForUploadChunks(1));
  RawClient feed(service.port());
  feed.send("GET /s/s1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(feed.receiveUntil(sseData("a\n")).find(sseData("a\n")), std::string::npos);
  upload.send("3\r\nbc\n\r\n0\r\n\r\n");
  std::string text = feed.receiveUntil("0\r\n\r\n");
  EXPECT_NE(text.find("text/event-stream"), std::string::npos) << text;
  EXPECT_NE(text.find(sseData("bc\n")), std::string::npos) << text;
  EXPECT_EQ(sseData("bc\n"), "data: {\"b\":\"YmMK\"}\n\n");
}

// A stalled upload leaves later bytes unread until the test releases it.
TEST(FakeService, stalls_an_upload_until_released) {
  FakeService service;
  service.scriptUpload({.stallAfter = 2});
  RawClient client(service.port());
  client.send(kUploadHead);
  client.send("2\r\nab\r\n");
  ASSERT_TRUE(service.waitForUploadChunks(1));
  client.send("2\r\ncd\r\n0\r\n\r\n");
  EXPECT_FALSE(service.waitForUploadChunks(2, 200ms));
  service.releaseStall();
  EXPECT_TRUE(service.waitForUploadChunks(2));
  EXPECT_NE(client.receiveUntil("\r\n\r\n").find("HTTP/1.1 200 OK"), std::string::npos);
}

TEST(FakeService, drops_an_upload_after_a_delay) {
  FakeService service;
  service.scriptUpload({.dropAfterDelay = 50ms, .resetOnDrop = true});
  RawClient client(service.port());
  client.send(kUploadHead);
  EXPECT_TRUE(client.closedByPeer());
  auto upload = service.waitForFinished(Call::kUpload);
  ASSERT_TRUE(upload);
  EXPECT_FALSE(upload->complete);
}

// The feed's text per piece is the test's to shape, and the feed can refuse to open.
TEST(FakeService, shapes_the_events_feed) {
  struct Case {
    const char* name;
    EventsScript script;
    std::string expected;  // the feed's text must hold this
  };
  const std::vector<Case> cases = {
      {"split and repeated",
       {.shape =
            [](std::string_view piece) {
              return sseData(piece.substr(0, 1)) + sseData(piece.substr(1)) + sseData(piece);
            }},
       sseData("a") + sseData("b\n") + sseData("ab\n")},
      {"delayed", {.delay = 20ms}, sseData("ab\n")},
      {"refused", {.status = 503}, "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.scriptEvents(c.script);
    RawClient upload(service.port());
    upload.send(kUploadHead);
    upload.send("3\r\nab\n\r\n");
    ASSERT_TRUE(service.waitForUploadChunks(1));
    RawClient feed(service.port());
    feed.send("GET /s/s1/events HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string text = feed.receiveUntil(c.expected);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
  }
  FakeService service;
  service.scriptEvents({.status = 0});
  RawClient feed(service.port());
  feed.send("GET /s/s1/events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(feed.closedByPeer());
}

}  // namespace
}  // namespace ruxo::e2e
