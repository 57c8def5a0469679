// The fault proxy itself: each fault does what it says, at the byte it says, to the
// connection it says, and everything else passes unchanged.

#include "fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

/// How one side of a connection saw it end.
enum class Ending { kNone, kFin, kReset };

/// What one side read: the bytes, when the first and last came, and how it ended.
struct Reading {
  std::string bytes;
  Clock::time_point first{};
  Clock::time_point last{};
  Ending ending = Ending::kNone;
};

// Reads `fd` until it ends or `timeout` passes.
Reading readAll(int fd, std::chrono::milliseconds timeout = 5s) {
  Reading reading;
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reading.ending = n == 0 ? Ending::kFin : Ending::kReset;
      break;
    }
    if (reading.bytes.empty()) reading.first = Clock::now();
    reading.last = Clock::now();
    reading.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return reading;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int connectTo(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect";
  }
  return fd;
}

/// A service that accepts connections and hands each to the test.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  unsigned short port() const { return port_; }
  /// The next connection, or -1 after a while.
  int accept() {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

struct Case {
  std::string name;
  Fault fault;
  std::size_t arrives;                // bytes that reach the far side
  Ending ending;                      // how the far side sees the end
  std::chrono::milliseconds held{0};  // the far side's last byte comes at least this late
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr std::size_t kSent = 100'000;

Fault fault(FaultKind kind, Direction direction, std::optional<std::size_t> afterBytes,
            std::optional<std::chrono::milliseconds> lasting = std::nullopt) {
  Fault f;
  f.kind = kind;
  f.direction = direction;
  f.afterBytes = afterBytes;
  f.lasting = lasting;
  return f;
}

Fault trickling(Direction direction) {
  Fault f = fault(FaultKind::kTrickle, direction, 90'000);
  f.trickleBytes = 1000;
  f.trickleEvery = 10ms;
  return f;
}

const std::vector<Case> kCases = {
    {"drop_upstream", fault(FaultKind::kDrop, Direction::kUpstream, 12'345), 12'345, Ending::kFin},
    {"reset_upstream", fault(FaultKind::kReset, Direction::kUpstream, 12'345), 12'345,
     Ending::kReset},
    {"drop_downstream", fault(FaultKind::kDrop, Direction::kDownstream, 777), 777, Ending::kFin},
    {"reset_downstream", fault(FaultKind::kReset, Direction::kDownstream, 0), 0, Ending::kReset},
    {"stall_upstream_for_a_while", fault(FaultKind::kStall, Direction::kUpstream, 1000, 400ms),
     kSent, Ending::kFin, 400ms},
    {"delay_downstream", fault(FaultKind::kDelay, Direction::kDownstream, 0, 300ms), kSent,
     Ending::kFin, 300ms},
    {"trickle_upstream", trickling(Direction::kUpstream), kSent, Ending::kFin, 90ms},
    {"trickle_downstream", trickling(Direction::kDownstream), kSent, Ending::kFin, 90ms},
};

class FaultProxyTest : public ::testing::TestWithParam<Case> {};

// The sender writes kSent bytes and closes its side; the far side reads what arrives.
TEST_P(FaultProxyTest, fault_acts_at_its_byte) {
  const Case& c = GetParam();
  Listener service;
  FaultProxy proxy(service.port(), {c.fault});
  int client = connectTo(proxy.port());
  int accepted = service.accept();
  ASSERT_GE(accepted, 0);
  const bool upstream = c.fault.direction == Direction::kUpstream;
  const int sender = upstream ? client : accepted;
  const int receiver = upstream ? accepted : client;

  const std::string bytes = randomBytes(kSent, 5);
  const auto started = Clock::now();
  std::jthread sending([&] {
    sendAll(sender, bytes);
    ::shutdown(sender, SHUT_WR);
  });
  Reading reading = readAll(receiver);
  sending.join();

  EXPECT_EQ(reading.bytes.size(), c.arrives);
  EXPECT_TRUE(bytes.starts_with(reading.bytes)) << "the bytes were changed";
  EXPECT_EQ(reading.ending, c.ending);
  if (c.held > 0ms) {
    EXPECT_GE(reading.last - started, c.held);
  }
  EXPECT_EQ(proxy.faultsFired(), 1u);
  ::close(client);
  ::close(accepted);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultProxyTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A fault with a match arms only on the connection whose client bytes hold it, counts
// from the match, and (once) leaves later connections alone; the others pass whole, a
// half-close included.
TEST(FaultProxyMatch, faults_only_the_matching_connection) {
  Listener service;
  Fault drop = fault(FaultKind::kDrop, Direction::kUpstream, 10);
  drop.match = "PUT /x";
  FaultProxy proxy(service.port(), {drop});

  for (std::string_view request :
       {"GET /a HTTP/1.1\r\n\r\n", "head PUT /x and then more bytes", "PUT /x again, untouched"}) {
    SCOPED_TRACE(request);
    int client = connectTo(proxy.port());
    int accepted = service.accept();
    ASSERT_GE(accepted, 0);
    sendAll(client, request);
    ::shutdown(client, SHUT_WR);
    Reading reading = readAll(accepted);
    const bool faulted = request.starts_with("head");
    EXPECT_EQ(reading.bytes, faulted ? "head PUT /x and" : std::string(request));
    EXPECT_EQ(reading.ending, Ending::kFin);
    ::close(client);
    ::close(accepted);
  }
  EXPECT_EQ(proxy.faultsFired(), 1u);
  auto connections = proxy.connections();
  ASSERT_EQ(connections.size(), 3u);
  EXPECT_FALSE(connections[0].faulted);
  EXPECT_TRUE(connections[1].faulted);
  EXPECT_FALSE(connections[2].faulted);
}

}  // namespace
}  // namespace ruxo::e2e
