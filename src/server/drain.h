#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <vector>

#include "server/server_state.h"
#include "server/systemd_notify.h"

namespace ruxo::server {

/// How the server stops, and the one place that closes its public listener.
///
/// SIGTERM begins a drain: the server takes no new work (creates, uploads and event
/// feeds get 503 with Retry-After, every answer closes its connection, /readyz says 503),
/// and the running uploads go on until they end by themselves, each followed by its
/// uploader's end call, within -drain-timeout. With a shared store the listener closes
/// at once, connections idle between requests are closed and the viewers are let go,
/// to come back through another instance, which also takes the end calls. With the
/// memory store nothing else could take them: the listener and the open connections
/// stay (for what finishes the running streams; new work is refused) and the viewers
/// watch on.
///
/// Then the cut, which SIGINT, a second signal or a drain time of 0 bring at once: the
/// listener closes, this process's streams end as "shutdown", what still uploads is
/// broken off, and the loops stop once the connections are done, a few seconds at most.
/// Other listeners stay open until the loops stop.
///
/// Lives on the store's thread; its calls are made there.
class Drain {
 public:
  /// `stopLoops` stops every thread's loop, once the connections are done.
  Drain(ServerShared& shared, std::vector<ServerState*> threads,
        boost::asio::ip::tcp::acceptor& acceptor, const SystemdNotifier& notifier,
        std::function<void()> stopLoops);

  /// Signal `number` came: SIGTERM drains, the first time; any other signal, or one
  /// during a drain, cuts.
  void signal(int number);

 private:
  void begin();
  void cut();
  void closeListener();
  // Whether anything is left for the drain to wait for.
  bool workLeft();
  boost::asio::awaitable<void> awaitDrained();
  boost::asio::awaitable<void> awaitQuiet();

  ServerShared& shared_;
  const std::vector<ServerState*> threads_;  // thread 0 first
  boost::asio::ip::tcp::acceptor& acceptor_;
  const SystemdNotifier& notifier_;
  std::function<void()> stopLoops_;
};

}  // namespace ruxo::server
