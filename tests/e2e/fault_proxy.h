#pragma once

// A TCP proxy that sits between the client and a service on 127.0.0.1 and injects
// faults into chosen connections: it drops them (FIN), resets them (RST), stalls,
// delays or trickles one direction, once a chosen number of bytes has passed or a
// chosen time has gone by. Everything else it forwards unchanged, half-closes included.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ruxo::e2e {

using namespace std::chrono_literals;

/// Client to service, or service to client.
enum class Direction { kUpstream, kDownstream };

enum class FaultKind {
  kDrop,     // close both sides of the connection with FIN (what arrives later is discarded)
  kReset,    // close both sides with RST
  kStall,    // forward nothing more in `direction`, for `lasting` or for good
  kDelay,    // forward each piece in `direction` `lasting` after it arrived
  kTrickle,  // forward `trickleBytes` in `direction` every `trickleEvery`
};

/// One fault, and the connection it applies to.
///
/// A fault is armed on the first connection whose client bytes contain `match` (any
/// connection when `match` is empty), when the match arrives; with `once` set (the
/// default) no later connection arms it. It fires once `afterBytes` more bytes have
/// been forwarded in `direction` (upstream counted from the first byte of the match,
/// downstream from what had been forwarded when it armed), or `afterTime` after it
/// armed, whichever comes first; with neither, it fires when armed. Bytes up to the
/// firing point are forwarded exactly.
struct Fault {
  FaultKind kind = FaultKind::kDrop;
  Direction direction = Direction::kUpstream;
  std::string match;
  std::optional<std::size_t> afterBytes{};
  std::optional<std::chrono::milliseconds> afterTime{};
  /// kStall: how long (nothing: for good); kDelay: the delay of every piece.
  std::optional<std::chrono::milliseconds> lasting{};
  std::size_t trickleBytes = 1;
  std::chrono::milliseconds trickleEvery{10};
  bool once = true;
};

/// What the proxy saw of one connection.
struct ProxiedConnection {
  std::string head;                 // the first bytes the client sent (up to 512)
  std::string reply;                // the first bytes the service sent back (up to 512)
  std::size_t upstreamBytes = 0;    // forwarded to the service
  std::size_t downstreamBytes = 0;  // forwarded to the client
  bool faulted = false;             // a fault fired on it
  bool closed = false;              // both sides are closed
};

class FaultProxy {
 public:
  /// Listens at once on 127.0.0.1, at a port the kernel picks, and forwards every
  /// connection to 127.0.0.1:`targetPort`.
  FaultProxy(unsigned short targetPort, std::vector<Fault> faults = {});
  /// Closes every connection and joins every thread.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  unsigned short port() const { return port_; }
  /// "http://127.0.0.1:PORT".
  std::string baseUrl() const;

  /// The connections so far, in order of arrival.
  std::vector<ProxiedConnection> connections() const;
  /// Waits until `count` faults have fired.
  bool waitForFaults(std::size_t count = 1, std::chrono::milliseconds timeout = 10s) const;
  /// The number of faults fired so far.
  std::size_t faultsFired() const;

 private:
  class Session;
  friend class Session;

  void acceptLoop();
  /// Called by a session whose connection matches fault `rule`: true when the fault
  /// arms there (it is not a `once` fault that another connection took).
  bool claim(std::size_t rule);
  /// Called by a session: its connection's state now, and whether a fault just fired.
  void update(std::size_t index, const ProxiedConnection& state, bool fired);

  unsigned short targetPort_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once the proxy stops
  unsigned short port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  const std::vector<Fault> faults_;
  std::vector<bool> taken_;                     // guarded by mutex_
  std::vector<ProxiedConnection> connections_;  // guarded by mutex_
  std::size_t fired_ = 0;                       // guarded by mutex_

  std::vector<std::jthread> sessions_;  // touched by the accept thread, then the destructor
  std::jthread acceptThread_;
};

/// The stream keys of the create answers that passed through `proxy` (the "key"
/// member in the first bytes of each answer).
std::vector<std::string> streamKeysSeen(const FaultProxy& proxy);

}  // namespace ruxo::e2e
