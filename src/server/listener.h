#pragma once

#include "server/server_state.h"

namespace ruxo::server {

/// Runs the server until SIGINT or SIGTERM: binds `config.listen`, prints the address it
/// listens on, serves every connection on one thread, and on a signal stops accepting,
/// ends every stream and lets the open connections finish (at most a few seconds).
/// Returns the process exit status: 0 after a clean stop, 1 when it cannot start.
int runServer(ServerConfig config);

}  // namespace ruxo::server
