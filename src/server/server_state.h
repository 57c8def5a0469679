#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "server/admin_token.h"
#include "server/client_address.h"
#include "server/create_tokens.h"
#include "server/end_calls.h"
#include "server/limits.h"
#include "server/metrics.h"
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
  // Set: the operator's calls (taking a stream down) are served to Bearer this token.
  std::optional<AdminToken> adminToken;
  AddressLimits addressLimits;
  // Connections open at once, server-wide; lowered at start to fit the descriptor limit.
  std::size_t maxConnections = 4096;
  // Threads that serve connections; 0 = default: as many as the CPUs the process may
  // run on.
  std::size_t threads = 0;
  // Peers whose X-Forwarded-For names the client.
  TrustedProxies trustedProxies;
  // Where streams live: "memory" (this process), or a redis:// or redis+sentinel:// URL
  // shared by instances.
  std::string store = "memory";
  // After SIGTERM: how long running uploads may go on before they are cut; 0 cuts at
  // once.
  std::chrono::nanoseconds drainTimeout = std::chrono::seconds(60);
  // Where the admin listener (metrics, health, the operator's calls) is bound; empty:
  // none.
  std::string adminListen;
  // How long an upload waits for a shared store that stopped answering before it fails.
  std::chrono::nanoseconds storeOutage = std::chrono::seconds(30);
};

/// What every thread of the server shares: the settings, the memory budget, the
/// address table and the counts. Each member is safe to use from any thread.
struct ServerShared {
  explicit ServerShared(ServerConfig c)
      : config(std::move(c)),
        budget(config.limits.maxMemory),
        addresses(config.addressLimits, addressTableEntries(config)) {}

  // Set before the threads start; read-only after.
  ServerConfig config;
  bool tls = false;
  std::string listenAddress;  // the bound address, "127.0.0.1:8737"
  std::string storeDescription = "memory";

  // What histories, event feeds, downloads and uploads hold, together.
  MemoryBudget budget;
  // Per client address: open connections and feeds, and the create rate.
  AddressTable addresses;
  // Set by SIGTERM (or the cut): no new work is taken, and connections close after
  // their answer.
  std::atomic<bool> stopping{false};
  // Set by the cut, after the drain: what still runs is broken off and the loops stop.
  std::atomic<bool> halting{false};
  // Uploads under way on any thread, counted from their request's routing on, so that a
  // drain waits for them.
  std::atomic<std::size_t> runningUploads{0};
  // Streams whose uploader's end call may still come.
  EndCalls endCalls;
  // Whether the store could take calls when its thread last looked (every second).
  std::atomic<bool> storeUp{true};
  // Connections serving requests (once past the TLS handshake, if any).
  std::atomic<std::size_t> openConnections{0};
  // Every accepted connection not yet closed, the ones being refused included: what
  // -max-conns caps.
  std::atomic<std::size_t> acceptedConnections{0};
  // Connections being told, at once, that they are over a limit.
  std::atomic<std::size_t> refusingConnections{0};
  // Connections, and coroutines of their own, ended by an exception (which ends only
  // them): for the metrics.
  std::atomic<std::uint64_t> failures{0};

  /// The size of the address table: 8 MiB of entries, and never fewer than the
  /// connections that may be open (each open one pins its address's entry).
  static std::size_t addressTableEntries(const ServerConfig& config);
};

/// The state of one of the server's threads, which its connections share: the store as
/// this thread reaches it, its mirrors, its uploads and waits, and (by reference) what
/// every thread shares. Lives on its thread; only `shared` is used from others.
struct ServerState {
  ServerState(ServerShared& s, std::size_t thread, boost::asio::any_io_executor executor)
      : shared(s),
        config(s.config),
        budget(s.budget),
        addresses(s.addresses),
        stopping(s.stopping),
        openConnections(s.openConnections),
        acceptedConnections(s.acceptedConnections),
        refusingConnections(s.refusingConnections),
        failures(s.failures),
        tls(s.tls),
        listenAddress(s.listenAddress),
        storeDescription(s.storeDescription),
        thread(thread),
        executor(std::move(executor)) {}

  ServerShared& shared;
  const ServerConfig& config;
  MemoryBudget& budget;
  AddressTable& addresses;
  std::atomic<bool>& stopping;
  std::atomic<std::size_t>& openConnections;
  std::atomic<std::size_t>& acceptedConnections;
  std::atomic<std::size_t>& refusingConnections;
  std::atomic<std::uint64_t>& failures;
  const bool& tls;
  const std::string& listenAddress;
  const std::string& storeDescription;
  // The thread's number: 0 is the store's own.
  const std::size_t thread;
  // Runs the thread's loop.
  const boost::asio::any_io_executor executor;
  // The store's thread, where uploads are served.
  ServerState* home = nullptr;

  // Where streams live, as this thread reaches them: the store itself on its own
  // thread, and elsewhere a link to it.
  std::shared_ptr<StreamStore> store;
  // The streams as this thread's viewers watch them.
  std::unique_ptr<MirrorSet> mirrors;
  // Cancellers of the running uploads, which a stop breaks off.
  std::map<std::uint64_t, std::function<void()>> uploads;
  // Streams whose upload broke off (here, or in an instance that died), each waiting
  // here to be ended as interrupted unless its uploader comes back.
  std::set<std::string> orphanChecks;
  // With a shared store: the streams created here, in order, each to be looked at once
  // its unstarted time-out has passed (bounded: past the bound, no more are queued).
  std::deque<std::pair<Clock::time_point, std::string>> unstartedChecks;
  // Closers of the connections that wait for their next request, which a drain closes,
  // and of those that wait for their first, which only its cut does.
  std::map<std::uint64_t, std::function<void()>> idleConnections;
  std::map<std::uint64_t, std::function<void()>> newConnections;
  std::uint64_t nextConnection = 0;
  // What this thread's connections did, for the metrics.
  ThreadMetrics metrics;

  /// The base of public URLs: -public-url, or else the scheme and the bound address, or
  /// the request's Host when bound to every address.
  std::string publicBase(std::string_view host) const;
};

}  // namespace ruxo::server
