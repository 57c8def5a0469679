#pragma once

// The operator's listener: the metrics, the health checks and the operator's calls, on an
// address of their own (loopback by default), apart from the public one.

#include <boost/asio/ip/tcp.hpp>
#include <vector>

#include "error.h"
#include "server/server_state.h"

namespace ruxo::server {

/// Binds `endpoint` for the admin listener, on `executor` (the store's thread's).
Result<boost::asio::ip::tcp::acceptor> bindAdminListener(
    const boost::asio::ip::tcp::endpoint& endpoint, const boost::asio::any_io_executor& executor);

/// Serves the admin calls on `acceptor` (bound by bindAdminListener), on the loop of
/// `threads.front()` (the store's thread), until that loop stops:
/// - GET /metrics: every thread's counts, the store's and the process's, in
///   Prometheus's text format;
/// - GET /livez and /readyz: as on the public listener;
/// - anything else: 404 (405 for a known path asked with another method).
/// It never serves streams, pages or files. Its connections are plain HTTP, at most a
/// few at once (more are turned away at once), each with short time-outs, and count
/// against none of the public listener's limits.
void serveAdmin(boost::asio::ip::tcp::acceptor acceptor, const std::vector<ServerState*>& threads);

}  // namespace ruxo::server
