#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "server/systemd_notify.h"

namespace ruxo::server {
namespace {

// The two forms systemd hands out, and what is refused.
TEST(SystemdNotifyTest, ParsesPathsAndAbstractNames) {
  struct Case {
    std::string text;
    bool valid;
    std::string
        path;  // sun_path's bytes up to `length`, the leading zero of an abstract name included
  };
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'p');
  const Case cases[] = {
      {"/run/systemd/notify", true, std::string("/run/systemd/notify\0", 20)},
      {"@/org/freedesktop/systemd1/notify", true,
       std::string("\0/org/freedesktop/systemd1/notify", 33)},
      {"@x", true, std::string("\0x", 2)},
      {"/" + longest.substr(1), true, "/" + longest.substr(1) + std::string(1, '\0')},
      {"@" + longest, true, std::string(1, '\0') + longest},
      {"/" + longest, false, ""},        // no room for the terminating zero
      {"@" + longest + "p", false, ""},  // longer than sun_path
      {"", false, ""},
      {"@", false, ""},
      {"run/systemd/notify", false, ""},
      {"vsock:2:1234", false, ""},
  };
  for (const auto& c : cases) {
    auto address = parseNotifyAddress(c.text);
    ASSERT_EQ(address.has_value(), c.valid) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->address.sun_family, AF_UNIX) << c.text;
    ASSERT_EQ(address->length, offsetof(sockaddr_un, sun_path) + c.path.size()) << c.text;
    EXPECT_EQ(std::string(address->address.sun_path, c.path.size()), c.path) << c.text;
  }
}

// Half of WATCHDOG_USEC, for this process only.
TEST(SystemdNotifyTest, WatchdogIntervalIsHalfTheTimeoutForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> interval;
  };
  const Case cases[] = {
      {"30000000", nullptr, std::chrono::seconds(15)},
      {"200000", "4242", std::chrono::milliseconds(100)},
      {"200000", "4243", std::nullopt},  // meant for another process
      {"200000", "", std::nullopt},
      {"1", nullptr, std::chrono::microseconds(1)},
      {nullptr, nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"20s", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdogInterval(c.usec, c.pid, 4242), c.interval)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

// A datagram socket bound at `address`, as the manager listens.
class Listener {
 public:
  explicit Listener(const NotifyAddress& address) {
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bound_ =
        ::bind(socket_, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
  }
  ~Listener() { ::close(socket_); }
  bool bound() const { return bound_; }
  // The next datagram, or "(none)" after 10 seconds.
  std::string receive() {
    pollfd ready{socket_, POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return "(none)";
    char buffer[256];
    ssize_t n = ::recv(socket_, buffer, sizeof buffer, 0);
    return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  int socket_ = -1;
  bool bound_ = false;
};

// Each notification is one datagram to the address, a path or an abstract name.
TEST(SystemdNotifyTest, SendsEachStateAsOneDatagram) {
  auto folder =
      std::filesystem::temp_directory_path() / ("ruxo-notify-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string names[] = {(folder / "notify").string(),
                               "@ruxo-notify-test-" + std::to_string(getpid())};
  for (const auto& name : names) {
    auto address = parseNotifyAddress(name);
    ASSERT_TRUE(address) << name;
    Listener manager(*address);
    ASSERT_TRUE(manager.bound()) << name;
    SystemdNotifier notifier(address, std::nullopt);
    ASSERT_TRUE(notifier.active());
    EXPECT_TRUE(notifier.notify("READY=1"));
    EXPECT_TRUE(notifier.notify("STOPPING=1"));
    EXPECT_EQ(manager.receive(), "READY=1") << name;
    EXPECT_EQ(manager.receive(), "STOPPING=1") << name;
  }
  std::filesystem::remove_all(folder);
}

// Without a manager nothing is sent, and nothing fails loudly.
TEST(SystemdNotifyTest, InactiveWithoutAnAddress) {
  SystemdNotifier notifier(std::nullopt, std::chrono::seconds(1));
  EXPECT_FALSE(notifier.active());
  EXPECT_EQ(notifier.watchdog(), std::nullopt);
  EXPECT_FALSE(notifier.notify("READY=1"));
}

}  // namespace
}  // namespace ruxo::server
