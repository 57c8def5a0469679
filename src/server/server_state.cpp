#include "server/server_state.h"

#include <algorithm>

namespace ruxo::server {

std::string ServerState::publicBase(std::string_view host) const {
  if (!config.publicUrl.empty()) {
    std::string base = config.publicUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  std::string scheme = tls ? "https://" : "http://";
  bool everyAddress = listenAddress.starts_with("0.0.0.0:") || listenAddress.starts_with("[::]:");
  // A Host header is only trusted for its shape: no characters that would break out of
  // a URL or a page.
  bool hostUsable = !host.empty() && host.find_first_of("/\\\"'<> @?#") == std::string_view::npos;
  if (everyAddress && hostUsable) return scheme + std::string(host);
  return scheme + listenAddress;
}

std::size_t ServerShared::addressTableEntries(const ServerConfig& config) {
  constexpr std::size_t kTableBytes = 8u << 20;
  return std::max(kTableBytes / AddressTable::kEntryBytes, config.maxConnections + 1);
}

}  // namespace ruxo::server
