#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/systemd_notify.h"

namespace ruxo::server {

/// Tells the service manager, through `notifier`, that the server is alive: WATCHDOG=1
/// at once and then every `notifier.watchdog()`, from the loop that runs it. A loop
/// that is stuck stops the pings, and the manager restarts the service. Returns at once
/// when the manager wants no pings. `notifier` must outlive the loop.
boost::asio::awaitable<void> watchdogLoop(const SystemdNotifier& notifier);

}  // namespace ruxo::server
