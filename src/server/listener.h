#pragma once

#include "server/server_state.h"

namespace ruxo::server {

/// Runs the server until SIGINT or SIGTERM: binds `config.listen`, prints the address it
/// listens on, serves the connections on `config.threads` threads (the first of which
/// owns the store and accepts), and stops as Drain says: on SIGTERM after the running
/// uploads have ended (within `config.drainTimeout`), on SIGINT at once; then it ends
/// every stream of this process and lets the open connections finish (at most a few
/// seconds).
/// Returns the process exit status: 0 after a clean stop, 1 when it cannot start.
int runServer(ServerConfig config);

}  // namespace ruxo::server
