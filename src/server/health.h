#pragma once

// The health checks that service managers, orchestrators and load balancers ask.

#include <optional>
#include <string_view>

#include "server/server_state.h"

namespace ruxo::server {

/// What a health check answers: a status and a one-word body, nothing else.
struct HealthAnswer {
  unsigned status;
  std::string_view body;
};

/// The answer to GET (or HEAD) of a health check's `path`, or nothing for any other
/// path:
/// - /livez: 200 "ok" (that the server's loop turns is shown by the answer itself);
/// - /readyz: 200 "ready" while the server takes new work, 503 "not ready" while it
///   stops or its shared store cannot be reached.
std::optional<HealthAnswer> healthCheck(std::string_view path, const ServerState& state);

/// Whether the server takes new work: it is not stopping, and its store, if shared,
/// is up.
bool readyForWork(const ServerState& state);

}  // namespace ruxo::server
