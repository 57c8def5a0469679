#include "server/listener.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "server/admin_listener.h"
#include "server/drain.h"
#include "server/heap_release.h"
#include "server/http_common.h"
#include "server/log.h"
#include "server/memory_store.h"
#include "server/redis_store.h"
#include "server/remote_store.h"
#include "server/systemd_notify.h"
#include "server/watchdog.h"

namespace ruxo::server {
namespace {

// "host:port", "[v6]:port" or ":port" (every address).
Result<asio::ip::tcp::endpoint> parseListen(const std::string& text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return fail("listen address " + text + " has no port");
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) return fail("listen address " + text + ": host must be an IP address");
  unsigned number = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (error != std::errc() || end != port.data() + port.size() || number > 65535) {
    return fail("listen address " + text + ": bad port");
  }
  return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// The completion of a coroutine the server starts: an exception it ended by is
// reported and counted, not lost.
auto reportTo(ServerState& state, std::string_view task) {
  return [&state, task](std::exception_ptr error) { reportFailure(state, task, error); };
}

// Descriptors kept free beyond -max-conns: the listener, the log, connections being
// refused, and the spare one below.
constexpr rlim_t kReservedDescriptors = 64;
// Connections refused with a proper goodbye at once; past this many, more are
// refused by a single write without waiting.
constexpr std::size_t kMaxRefusing = 32;
constexpr std::chrono::seconds kRefusalTimeout{3};

IpAddress ipAddress(const asio::ip::address& address) {
  IpAddress ip;
  if (address.is_v4()) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), ip.bytes.begin() + 12);
  } else {
    auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), ip.bytes.begin());
  }
  return ip;
}

// A complete answer that ends the connection, for a client turned away before its
// request is read.
std::string refusalText(http::status status, std::string_view reason) {
  std::string body = std::string(reason) + "\n";
  std::string text = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(status)) + " " +
                     std::string(http::obsolete_reason(status)) +
                     "\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n"
                     "Cache-Control: no-store\r\n"
                     "Connection: close\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n";
  return text + body;
}

// Refuses without waiting: what the client already sent is read and dropped (so that
// the close does not reset the connection and lose the answer), the answer goes into
// the send buffer, and the socket is closed.
void refuseNow(asio::ip::tcp::socket& socket, const std::string& answer) {
  beast::error_code ec;
  socket.non_blocking(true, ec);
  std::array<char, 4096> sink;
  for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
  socket.write_some(asio::buffer(answer), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

void logRefusal(const IpAddress& peer, http::status status, std::string_view note) {
  RequestLog log{peer.text(), "-", "-"};
  log.status = static_cast<unsigned>(status);
  log.note = std::string(note);
  log.print();
}

// Refuses a connection with `status` and a one-line reason, then closes it; over TLS
// after the handshake, so that the client can read the answer. The caller has counted
// it in refusingConnections.
asio::awaitable<void> refuse(asio::ip::tcp::socket tcp, asio::ssl::context* tls, ServerState& state,
                             IpAddress peer, http::status status, std::string reason) {
  std::string answer = refusalText(status, reason);
  TcpSocket stream(std::move(tcp));
  stream.expires_after(kRefusalTimeout);
  if (tls) {
    TlsSocket socket(std::move(stream), *tls);
    auto [ec] = co_await socket.async_handshake(asio::ssl::stream_base::server, kAwait);
    if (!ec) {
      beast::get_lowest_layer(socket).expires_after(kRefusalTimeout);
      co_await asio::async_write(socket, asio::buffer(answer), kAwait);
      co_await closeConnection(socket);
    }
  } else {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kAwait);
    if (!ec) co_await lingeringClose(stream);
  }
  logRefusal(peer, status, "refused: " + reason);
  --state.refusingConnections;
  --state.acceptedConnections;
}

// Serves one accepted connection, which holds `lease` (its address's connection
// slot, when counted per connection) until it closes.
asio::awaitable<void> serve(asio::ip::tcp::socket tcp, asio::ssl::context* tls, ServerState& state,
                            IpAddress peer, [[maybe_unused]] AddressLease lease) {
  struct Count {
    ServerState& state;
    ~Count() { --state.acceptedConnections; }
  } count{state};
  if (!tls) {
    co_await serveConnection(TcpSocket(std::move(tcp)), state, peer);
    co_return;
  }
  TlsSocket socket(TcpSocket(std::move(tcp)), *tls);
  beast::get_lowest_layer(socket).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await socket.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (ec) co_return;
  co_await serveConnection(std::move(socket), state, peer);
}

// Keeps one descriptor in hand, so that when the process runs out of them a waiting
// connection can still be accepted, told 503 and closed, instead of waiting unanswered
// while accept fails again and again.
class SpareDescriptor {
 public:
  SpareDescriptor() { open(); }
  ~SpareDescriptor() { release(); }
  bool held() const { return fd_ >= 0; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void open() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

 private:
  int fd_ = -1;
};

// Answers one connection taken with the spare descriptor, then takes the spare back
// at once, before any other connection can have the descriptor.
asio::awaitable<void> refuseOnSpare(asio::ip::tcp::socket socket, ServerState& state,
                                    IpAddress peer, std::shared_ptr<SpareDescriptor> spare) {
  co_await refuse(std::move(socket), nullptr, state, peer, http::status::service_unavailable,
                  "server is out of connections, try again later");
  spare->open();
}

// Out of descriptors: uses the spare one to answer the oldest waiting connection. The
// answer goes out like any refusal, with a lingering close so that a request still on
// its way does not reset the connection and lose the answer. True if one was answered;
// false to make the caller pause.
bool refuseWithSpare(asio::ip::tcp::acceptor& acceptor,
                     const std::shared_ptr<SpareDescriptor>& spare, ServerState& state) {
  if (!spare->held()) {
    spare->open();
    return false;
  }
  spare->release();
  asio::ip::tcp::socket socket(acceptor.get_executor());
  asio::ip::tcp::endpoint peer;
  beast::error_code ec;
  acceptor.accept(socket, peer, ec);  // the acceptor is non-blocking: never waits here
  if (ec) {
    spare->open();
    return false;
  }
  ++state.acceptedConnections;
  ++state.refusingConnections;
  state.metrics.refuse(Refusal::maxConnections);
  asio::co_spawn(acceptor.get_executor(),
                 refuseOnSpare(std::move(socket), state, ipAddress(peer.address()), spare),
                 reportTo(state, "refusal"));
  return true;
}

// Takes a new connection in, or turns it away at once: over -max-conns with 503, over
// its address's connection limit with 429. A connection from a trusted proxy is
// counted per request instead, against the client it names.
//
// `endpoint` is the address accept gave. A client may send its request and reset the
// connection while it waits to be accepted; asking the socket for its peer then fails,
// yet what the client sent is still there to be read, served and logged.
//
// `state` is the state of the thread the socket belongs to, which serves it.
void admit(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& endpoint,
           asio::ssl::context* tls, ServerState& state) {
  auto executor = socket.get_executor();
  beast::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  IpAddress peer = ipAddress(endpoint.address());
  ++state.acceptedConnections;

  std::optional<std::pair<http::status, std::string>> refusal;
  AddressLease lease;
  // Connections being refused hold a descriptor for a moment only, from the reserve:
  // they do not take a place of -max-conns.
  if (state.acceptedConnections - state.refusingConnections > state.config.maxConnections) {
    state.metrics.refuse(Refusal::maxConnections);
    refusal.emplace(http::status::service_unavailable,
                    "server is at its connection limit, try again later");
  } else if (!state.config.trustedProxies.trusts(peer)) {
    if (state.addresses.acquire(peer, AddressTable::Slot::connection, LimitClock::now())) {
      lease = AddressLease(state.addresses, peer, AddressTable::Slot::connection);
    } else {
      state.metrics.refuse(Refusal::addressConnections);
      refusal.emplace(http::status::too_many_requests,
                      "too many connections from " + peer.text() + " (at most " +
                          std::to_string(state.addresses.limits().connectionsPerAddress) + ")");
    }
  }
  if (!refusal) {
    asio::co_spawn(executor, serve(std::move(socket), tls, state, peer, std::move(lease)),
                   reportTo(state, "connection"));
  } else if (state.refusingConnections < kMaxRefusing) {
    ++state.refusingConnections;  // counted at once: the coroutine starts later
    asio::co_spawn(
        executor,
        refuse(std::move(socket), tls, state, peer, refusal->first, std::move(refusal->second)),
        reportTo(state, "refusal"));
  } else {
    // Already refusing many: no goodbye over TLS, a single write otherwise.
    if (!tls) refuseNow(socket, refusalText(refusal->first, refusal->second));
    --state.acceptedConnections;
  }
}

// Accepts connections on the store's thread and hands them round the threads, each
// socket made for the thread that serves it.
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor,
                                 const std::vector<ServerState*>& threads, asio::ssl::context* tls,
                                 std::shared_ptr<SpareDescriptor> spare) {
  auto executor = co_await asio::this_coro::executor;
  ServerState& home = *threads.front();
  const auto protocol = acceptor.local_endpoint().protocol();
  std::size_t next = 0;
  // Until the drain closes the acceptor: with the memory store it keeps accepting
  // during a drain, for what finishes the running streams.
  while (acceptor.is_open() && !home.shared.halting) {
    ServerState& state = *threads[next];
    asio::ip::tcp::endpoint peer;
    auto [ec, accepted] = co_await acceptor.async_accept(peer, kAwait);
    if (!ec) {
      // Accepted on this thread, the socket is handed over: no operation of this loop
      // ever holds a socket of another loop, even when the loops stop.
      next = (next + 1) % threads.size();
      beast::error_code ignored;
      int fd = accepted.release(ignored);
      if (fd < 0) continue;
      admit(asio::ip::tcp::socket(state.executor, protocol, fd), peer, tls, state);
      continue;
    }
    if (!acceptor.is_open() || home.shared.halting) break;
    bool outOfDescriptors = ec == asio::error::no_descriptors ||
                            ec == beast::error_code(ENFILE, beast::system_category());
    if (outOfDescriptors && refuseWithSpare(acceptor, spare, home)) continue;
    // Out of memory or descriptors with no spare: wait a moment rather than spin.
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(kAwait);
  }
}

// Raises the soft limit on open descriptors to the hard one, and keeps -max-conns
// within it, with room for the descriptors that are not connections.
void fitDescriptorLimit(ServerConfig& config) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors
                                                            : limit.rlim_cur / 2;
  usable = std::max<rlim_t>(usable, 1);
  if (config.maxConnections > usable) {
    logMessage("-max-conns lowered to " + std::to_string(usable) + " to fit the limit of " +
               std::to_string(limit.rlim_cur) + " open files");
    config.maxConnections = static_cast<std::size_t>(usable);
  }
}

// Free heap room past this is given back to the system: well above what the heap's
// usual coming and going reuses (buffers of up to a few MiB), well below a burst of
// connections' worth.
constexpr std::size_t kHeapSlack = 64 << 20;

// Once a second: looks at the streams created on this thread that have not started;
// on the store's thread also ends and forgets expired streams, lets go of idle address
// entries and gives back what a burst freed.
asio::awaitable<void> sweepLoop(ServerState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<HeapRelease> heap;
  if (state.thread == 0) heap.emplace(HeapRelease::forProcess(kHeapSlack));
  while (!state.shared.halting) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(kAwait);
    checkUnstarted(state, timer.get_executor(), Clock::now());
    if (!heap) continue;
    state.shared.storeUp = state.store->up();
    state.store->sweep();
    state.addresses.sweep(LimitClock::now());
    heap->check();
  }
}

// The CPUs this process may run on, at least one.
std::size_t usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

// Runs `context` until it is stopped. A handler that throws loses only what it served:
// the loop goes on.
void runLoop(asio::io_context& context, ServerState& state) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      reportFailure(state, "handler", std::current_exception());
    }
  }
}

Result<std::optional<asio::ssl::context>> makeTlsContext(const ServerConfig& config) {
  if (config.tlsCert.empty() && config.tlsKey.empty()) return std::nullopt;
  if (config.tlsCert.empty() || config.tlsKey.empty()) {
    return fail("-tls-cert and -tls-key go together");
  }
  std::optional<asio::ssl::context> tls(std::in_place, asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  beast::error_code ec;
  tls->use_certificate_chain_file(config.tlsCert, ec);
  if (ec) return fail("cannot load certificate " + config.tlsCert + ": " + ec.message());
  tls->use_private_key_file(config.tlsKey, asio::ssl::context::pem, ec);
  if (ec) return fail("cannot load key " + config.tlsKey + ": " + ec.message());
  return tls;
}

}  // namespace

int runServer(ServerConfig config) {
  // The service manager, if one started the server, hears of its start and stop.
  const SystemdNotifier notifier = SystemdNotifier::fromEnvironment();
  auto endpoint = parseListen(config.listen);
  if (!endpoint) {
    logMessage(endpoint.error().message());
    return 1;
  }
  auto tls = makeTlsContext(config);
  if (!tls) {
    logMessage(tls.error().message());
    return 1;
  }

  fitDescriptorLimit(config);
  // Taken first, so that its number is low: a process out of descriptors is refused the
  // numbers at or past its limit, and freeing this one must make room under it.
  auto spare = std::make_shared<SpareDescriptor>();
  std::size_t threadCount = config.threads > 0 ? config.threads : usableCpus();

  // The shared state and the threads' states outlive the loops: connections still open
  // when the loops stop are destroyed with them, and give their slots back.
  ServerShared shared(std::move(config));
  shared.tls = tls->has_value();
  std::vector<std::unique_ptr<ServerState>> states;
  // Thread 0 is the store's: it accepts, owns the store, and serves its share of the
  // connections as the others do.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < threadCount; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  asio::io_context& home = *contexts.front();
  // Destroyed in this order when the server returns: the other threads' loops first,
  // whose connections may still tell the store's thread that they are gone, then the
  // store's.
  struct DestroyLoops {
    std::vector<std::unique_ptr<asio::io_context>>& contexts;
    ~DestroyLoops() {
      while (!contexts.empty()) contexts.pop_back();
    }
  };

  asio::ip::tcp::acceptor acceptor(home);
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Accepting with the spare descriptor must never wait.
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) {
    logMessage("cannot listen on " + shared.config.listen + ": " + ec.message());
    return 1;
  }
  // The operator's listener, if asked for, is bound with the public one: before the
  // server says it listens.
  std::optional<asio::ip::tcp::acceptor> admin;
  std::string adminAddress;
  if (!shared.config.adminListen.empty()) {
    auto adminEndpoint = parseListen(shared.config.adminListen);
    if (!adminEndpoint) {
      logMessage("-admin-listen: " + adminEndpoint.error().message());
      return 1;
    }
    auto bound = bindAdminListener(*adminEndpoint, home.get_executor());
    if (!bound) {
      logMessage("cannot listen on " + shared.config.adminListen + ": " + bound.error().message());
      return 1;
    }
    adminAddress = endpointText(bound->local_endpoint());
    admin.emplace(std::move(*bound));
  }
  // Streams live in this process, or in a store that instances share.
  std::shared_ptr<StreamStore> store;
  std::shared_ptr<RedisStore> redis;
  if (shared.config.store == "memory") {
    store = std::make_shared<MemoryStore>(home.get_executor(), shared.config.limits, shared.budget);
  } else {
    auto options = parseRedisUrl(shared.config.store);
    if (!options) {
      logMessage("-store: " + options.error().message());
      return 1;
    }
    RedisStoreOptions storeOptions;
    storeOptions.redis = std::move(*options);
    storeOptions.url = shared.config.store;
    storeOptions.outageTime =
        std::max(std::chrono::milliseconds(1),
                 std::chrono::duration_cast<std::chrono::milliseconds>(shared.config.storeOutage));
    redis = std::make_shared<RedisStore>(home.get_executor(), std::move(storeOptions),
                                         shared.budget);
    redis->start();
    // Requests are served once Redis answers, or, if it does not within a few seconds,
    // at once: they get 503 until the link is up, which it keeps trying to bring up.
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!redis->up() && Clock::now() < deadline) {
      home.run_for(std::chrono::milliseconds(10));
      home.restart();
    }
    if (!redis->up()) {
      logMessage("store: " + redis->describe() + " does not answer yet; trying on");
    }
    store = redis;
  }
  FollowRelay relay(*store);
  shared.storeUp = store->up();
  shared.storeDescription = store->describe();
  shared.listenAddress = endpointText(acceptor.local_endpoint());

  std::vector<ServerState*> threads;
  for (std::size_t i = 0; i < threadCount; ++i) {
    auto executor = contexts[i]->get_executor();
    auto& state = *states.emplace_back(std::make_unique<ServerState>(shared, i, executor));
    if (i == 0) {
      state.store = store;
    } else {
      state.store = std::make_shared<RemoteStore>(*store, relay, home.get_executor(), executor,
                                                  shared.budget, shared.storeUp);
    }
    state.mirrors = std::make_unique<MirrorSet>(
        *state.store, MirrorSet::limitsFor(shared.config.limits.stream), shared.budget,
        [&state, executor](const StreamMeta& meta) { noticeOrphan(state, executor, meta); });
    state.home = states.front().get();
    threads.push_back(&state);
  }
  DestroyLoops destroyLoops{contexts};

  if (admin) {
    serveAdmin(std::move(*admin), threads);
    // Nothing of it is left here to outlive the loops.
    admin.reset();
  }

  logMessage(std::string("listening on ") + (shared.tls ? "https" : "http") + "://" +
             shared.listenAddress);
  logMessage("store: " + shared.storeDescription);
  if (threadCount > 1) logMessage("threads: " + std::to_string(threadCount));
  if (!adminAddress.empty()) logMessage("admin listener on http://" + adminAddress);

  Drain drain(shared, threads, acceptor, notifier, [&] {
    if (redis) redis->shutdown();
    for (auto& context : contexts) context->stop();
  });
  asio::signal_set signals(home, SIGINT, SIGTERM);
  // Every signal is heard: a second one during a drain cuts it short.
  std::function<void()> awaitSignal = [&] {
    signals.async_wait([&](const beast::error_code& error, int signal) {
      if (error) return;
      drain.signal(signal);
      awaitSignal();
    });
  };
  awaitSignal();

  asio::ssl::context* tlsContext = tls->has_value() ? &**tls : nullptr;
  ServerState& first = *threads.front();
  // The accepting and the sweeping go on after an exception, which only they saw.
  std::function<void()> accept = [&] {
    asio::co_spawn(home, acceptLoop(acceptor, threads, tlsContext, spare),
                   [&](std::exception_ptr error) {
                     reportFailure(first, "accepting", error);
                     if (error && acceptor.is_open()) accept();
                   });
  };
  accept();
  std::vector<std::function<void()>> sweeps(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    ServerState& state = *threads[i];
    sweeps[i] = [&state, &sweep = sweeps[i], &shared] {
      asio::co_spawn(state.executor, sweepLoop(state), [&](std::exception_ptr error) {
        reportFailure(state, "sweep", error);
        if (error && !shared.halting) sweep();
      });
    };
    sweeps[i]();
  }
  asio::co_spawn(home, watchdogLoop(notifier), reportTo(first, "watchdog"));
  notifier.notify("READY=1");
  // Every loop runs until the stop after a signal: after the drain, once every
  // connection is done or the grace time is over. Each loop turns until stopped,
  // whether or not it has work.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& context : contexts) busy.push_back(asio::make_work_guard(*context));
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < threadCount; ++i) {
    workers.emplace_back(
        [&context = *contexts[i], &state = *threads[i]] { runLoop(context, state); });
  }
  runLoop(home, first);
  for (auto& context : contexts) context->stop();
  for (auto& worker : workers) worker.join();
  busy.clear();
  // The store's connections belong to the loop: they go first. Viewers still open when
  // the loop stopped let go of their follows harmlessly after that.
  for (auto& state : states) {
    state->mirrors.reset();
    state->store.reset();
  }
  store.reset();
  redis.reset();
  logMessage("stopped");
  return 0;
}

}  // namespace ruxo::server
