#include "http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ruxo {
namespace {

using namespace std::chrono_literals;

// A loopback service that answers every request "200 ok" as a keep-alive answer and
// then drops the connection, so that the client keeps a connection that is already
// dead. Listens on a port the kernel picks; stops when destroyed.
class DroppingService {
 public:
  DroppingService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/streams";
    thread_ = std::thread([this] { serve(); });
  }
  ~DroppingService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  const std::string& url() const { return url_; }
  int answered() const { return answered_; }

 private:
  // Waits up to 100 ms for `fd` to become readable.
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!readable(listener_)) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      answer(connection);
      ::close(connection);
    }
  }

  // Reads one request (head and a body of the declared length) and answers it.
  void answer(int connection) {
    std::string request;
    char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      const std::size_t headEnd = request.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::size_t length = request.find("Content-Length: ");
        const std::size_t body =
            length == std::string::npos ? 0 : std::stoul(request.substr(length + 16));
        if (request.size() >= headEnd + 4 + body) break;
      }
      if (!readable(connection)) continue;
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (::write(connection, kAnswer.data(), kAnswer.size()) == ssize_t(kAnswer.size())) {
      ++answered_;
    }
  }

  int listener_ = -1;
  std::string url_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// A control call leaves its connection in the thread's cache, where libcurl closes it
// later: in the next call, which finds it dropped, or when the thread ends. Closing it
// must not touch the state of the call that opened it, which has ended by then. Built
// with AddressSanitizer (and ASAN_OPTIONS=detect_stack_use_after_return=1), this
// fails on any such access.
TEST(HttpTest, KeptConnectionIsClosedAfterItsCallEnded) {
  DroppingService service;
  ASSERT_FALSE(service.url().empty());
  http::ControlRequest request{.method = "POST",
                               .url = service.url(),
                               .headers = {{"Content-Type", "application/json"}},
                               .body = "{}",
                               .timeout = 10s,
                               .keepBody = 1024};
  std::vector<Result<http::Response>> answers;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) answers.push_back(http::call(request));
  }).join();
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "ok");
  }
  // The service counts an answer once its write has returned, which may be after the
  // client has read it.
  for (auto until = std::chrono::steady_clock::now() + 5s;
       service.answered() < 3 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(service.answered(), 3);
}

}  // namespace
}  // namespace ruxo
