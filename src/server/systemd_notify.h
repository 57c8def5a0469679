#pragma once

// The service manager's notification protocol (sd_notify): datagrams of "NAME=value"
// lines to the unix socket named by $NOTIFY_SOCKET, without libsystemd.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>

namespace ruxo::server {

/// A unix socket address to send notifications to.
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;  // of `address`, as sendto takes it
};

/// $NOTIFY_SOCKET's value as an address: an absolute path ("/run/systemd/notify"), or
/// an abstract name after "@" ("@/org/freedesktop/systemd1/notify"). Nothing for any
/// other form (empty, relative, another family such as "vsock:"), or a name too long.
std::optional<NotifyAddress> parseNotifyAddress(std::string_view text);

/// How often to tell the manager that the service is alive: half of $WATCHDOG_USEC
/// (`usec`), when that is a positive number of microseconds and $WATCHDOG_PID (`pid`,
/// null when unset) is unset or `self`. Nothing otherwise.
std::optional<std::chrono::microseconds> watchdogInterval(const char* usec, const char* pid,
                                                          pid_t self);

/// The link to the service manager, or none when the server does not run under one.
/// Sending is best effort: a manager that is gone costs nothing but the try. Owned by
/// the thread that runs the server's loop.
class SystemdNotifier {
 public:
  /// From $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID. Inactive when
  /// $NOTIFY_SOCKET is unset or not an address of the forms above.
  static SystemdNotifier fromEnvironment();
  /// To `address`, with pings every `watchdog` if set.
  SystemdNotifier(std::optional<NotifyAddress> address,
                  std::optional<std::chrono::microseconds> watchdog);
  SystemdNotifier(SystemdNotifier&& other) noexcept;
  SystemdNotifier& operator=(SystemdNotifier&&) = delete;
  ~SystemdNotifier();

  bool active() const { return socket_ >= 0; }
  /// When set, the manager wants WATCHDOG=1 this often (it kills the service after
  /// twice this long without one).
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

  /// Sends `state`, such as "READY=1", in one datagram. False when it could not be
  /// sent (or there is no manager).
  bool notify(std::string_view state) const;

 private:
  NotifyAddress address_;
  std::optional<std::chrono::microseconds> watchdog_;
  int socket_ = -1;
};

}  // namespace ruxo::server
