/*
 * Answers /livez without looking at the state, and /readyz through readyForWork(), where a null
 * store counts as ready unless the server is stopping.
 */
#include "server/health.h"

namespace ruxo::server {

std::optional<HealthAnswer> healthCheck(std::string_view path, const ServerState& state) {
  if (path == "/livez") return HealthAnswer{200, "ok"};
  if (path != "/readyz") return std::nullopt;
  return readyForWork(state) ? HealthAnswer{200, "ready"} : HealthAnswer{503, "not ready"};
}

bool readyForWork(const ServerState& state) {
  return !state.stopping && (!state.store || state.store->up());
}

}  // namespace ruxo::server
