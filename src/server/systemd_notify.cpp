/*
 * Turns the environment a service manager sets into a socket address and a ping interval, then
 * sends state datagrams to that address. fromEnvironment hands the parsed values to the
 * constructor, which opens the socket; from then on socket_ alone decides whether notify tries to
 * send. Values that do not parse yield nothing, not an error.
 */
#include "server/systemd_notify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ruxo::server {
namespace {

// The whole text must be the number: from_chars stops at the first other character, so "15s" gives
// nothing, as do empty text, zero, negatives and overflow.
std::optional<long long> positiveNumber(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

std::optional<NotifyAddress> parseNotifyAddress(std::string_view text) {
  bool abstract = text.starts_with('@');
  if (!abstract && !text.starts_with('/')) return std::nullopt;
  NotifyAddress notify;
  // A path needs room for its terminating zero; an abstract name has none.
  std::size_t room = sizeof(notify.address.sun_path) - (abstract ? 0 : 1);
  if (text.size() > room || (abstract && text.size() < 2)) return std::nullopt;
  notify.address.sun_family = AF_UNIX;
  std::memcpy(notify.address.sun_path, text.data(), text.size());
  // The abstract namespace: the name begins with a zero byte, and its length is all
  // there is to where it ends.
  if (abstract) notify.address.sun_path[0] = '\0';
  // A path counts its terminating zero ("/run/systemd/notify" is 19 characters, so 20 bytes), an
  // abstract name only its own bytes: a further zero would become part of the name.
  notify.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
  return notify;
}

std::optional<std::chrono::microseconds> watchdogInterval(const char* usec, const char* pid,
                                                          pid_t self) {
  if (usec == nullptr) return std::nullopt;
  auto microseconds = positiveNumber(usec);
  if (!microseconds) return std::nullopt;
  // The variables may be inherited from a parent that the manager watches instead.
  if (pid != nullptr && positiveNumber(pid) != static_cast<long long>(self)) return std::nullopt;
  // 30000000 gives 15 s; the floor keeps "1" from halving to zero.
  return std::chrono::microseconds(std::max(*microseconds / 2, 1LL));
}

SystemdNotifier SystemdNotifier::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr) return SystemdNotifier(std::nullopt, std::nullopt);
  return SystemdNotifier(
      parseNotifyAddress(socket),
      watchdogInterval(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), getpid()));
}

SystemdNotifier::SystemdNotifier(std::optional<NotifyAddress> address,
                                 std::optional<std::chrono::microseconds> watchdog) {
  if (!address) return;
  address_ = *address;
  watchdog_ = watchdog;
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket no ping could go out, so no interval is offered.
  if (socket_ < 0) watchdog_.reset();
}

// Leaving -1 behind keeps the two destructors from closing one descriptor twice.
SystemdNotifier::SystemdNotifier(SystemdNotifier&& other) noexcept
    : address_(other.address_),
      watchdog_(other.watchdog_),
      socket_(std::exchange(other.socket_, -1)) {}

SystemdNotifier::~SystemdNotifier() {
  if (socket_ >= 0) ::close(socket_);
}

bool SystemdNotifier::notify(std::string_view state) const {
  if (socket_ < 0) return false;
  const auto* to = reinterpret_cast<const sockaddr*>(&address_.address);
  ssize_t sent;
  do {
    // The socket is never connected, so each datagram carries the address.
    sent = ::sendto(socket_, state.data(), state.size(), MSG_NOSIGNAL, to, address_.length);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace ruxo::server
