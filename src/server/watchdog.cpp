/*
 * Pings the service manager from a coroutine on the caller's executor, so a ping goes out only
 * when that executor gets to run it.
 */
#include "server/watchdog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ruxo::server {

boost::asio::awaitable<void> watchdogLoop(const SystemdNotifier& notifier) {
  namespace asio = boost::asio;
  auto interval = notifier.watchdog();
  if (!interval) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    notifier.notify("WATCHDOG=1");
    // Counted from now, not from the previous deadline: a late wake-up delays later pings instead
    // of causing a burst.
    timer.expires_after(*interval);
    // as_tuple returns a cancelled wait as an error value instead of throwing, so the loop ends
    // quietly.
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
  }
}

}  // namespace ruxo::server
