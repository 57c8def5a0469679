#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/client_address.h"
#include "server/create_tokens.h"
#include "server/limits.h"
#include "server/stream_hub.h"
#include "server/stream_mirror.h"
#include "server/stream_store.h"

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
  // Set: creating a stream needs one of these tokens as its Basic password.
  std::optional<CreateTokens> createTokens;
  AddressLimits addressLimits;
  // Connections open at once, server-wide; lowered at start to fit the descriptor limit.
  std::size_t maxConnections = 4096;
  // Threads that serve connections; 0 = default: as many as the CPUs the process may
  // run on.
  std::size_t threads = 0;
  // Peers whose X-Forwarded-For names the client.
  TrustedProxies trustedProxies;
  // Where streams live: "memory" (this process), or a redis:// URL shared by instances.
  std::string store = "memory";
};

/// The state every connection shares. Lives on the server's one thread.
struct ServerState {
  explicit ServerState(ServerConfig c)
      : config(std::move(c)),
        hub(config.limits),
        addresses(config.addressLimits, addressTableEntries(config)) {}

  ServerConfig config;
  // Streams of this process, when they live in memory; with a shared store, only its
  // memory budget is used.
  StreamHub hub;
  // Set when streams live in a store that instances share; `mirrors` then shows them
  // to this instance's viewers.
  std::shared_ptr<StreamStore> store;
  std::unique_ptr<MirrorSet> mirrors;
  std::string storeDescription = "memory";
  // Cancellers of the uploads into the shared store, which a stop breaks off.
  std::map<std::uint64_t, std::function<void()>> storeUploads;
  // Streams whose uploading instance died, each waiting here to be ended as interrupted
  // unless its uploader comes back.
  std::set<std::string> orphanChecks;
  // With a shared store: the streams created here, in order, each to be looked at once
  // its unstarted time-out has passed (bounded: past the bound, no more are queued).
  std::deque<std::pair<Clock::time_point, std::string>> unstartedChecks;
  // Per client address: open connections and feeds, and the create rate.
  AddressTable addresses;
  bool tls = false;
  std::string listenAddress;  // the bound address, "127.0.0.1:8737"
  bool stopping = false;
  // Closers of the connections that wait for their next request; shutdown closes them.
  std::map<std::uint64_t, std::function<void()>> idleConnections;
  std::uint64_t nextConnection = 0;
  // Connections serving requests (once past the TLS handshake, if any).
  std::size_t openConnections = 0;
  // Every accepted connection not yet closed, the ones being refused included: what
  // -max-conns caps.
  std::size_t acceptedConnections = 0;
  // Connections being told, at once, that they are over a limit.
  std::size_t refusingConnections = 0;
  // Connections, and coroutines of their own, ended by an exception (which ends only
  // them): for the metrics.
  std::uint64_t failures = 0;

  /// The base of public URLs: -public-url, or else the scheme and the bound address, or
  /// the request's Host when bound to every address.
  std::string publicBase(std::string_view host) const;

  /// The size of the address table: 8 MiB of entries, and never fewer than the
  /// connections that may be open (each open one pins its address's entry).
  static std::size_t addressTableEntries(const ServerConfig& config);
};

}  // namespace ruxo::server
