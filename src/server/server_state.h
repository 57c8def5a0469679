#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "server/stream_hub.h"

namespace ruxo::server {

/// Everything the command line sets.
struct ServerConfig {
  std::string listen = "127.0.0.1:8737";
  std::string publicUrl;  // empty: derived from the listen address
  HubLimits limits;
  std::chrono::nanoseconds defaultTtl = std::chrono::hours(24);
  std::chrono::nanoseconds maxTtl = std::chrono::hours(24 * 7);
  std::string tlsCert;
  std::string tlsKey;
};

/// The state every connection shares. Lives on the server's one thread.
struct ServerState {
  explicit ServerState(ServerConfig c) : config(std::move(c)), hub(config.limits) {}

  ServerConfig config;
  StreamHub hub;
  bool tls = false;
  std::string listenAddress;  // the bound address, "127.0.0.1:8737"
  bool stopping = false;
  // Closers of the connections that wait for their next request; shutdown closes them.
  std::map<std::uint64_t, std::function<void()>> idleConnections;
  std::uint64_t nextConnection = 0;
  std::size_t openConnections = 0;

  /// The base of public URLs: -public-url, or else the scheme and the bound address, or
  /// the request's Host when bound to every address.
  std::string publicBase(std::string_view host) const;
};

}  // namespace ruxo::server
