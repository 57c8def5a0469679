#include "server/listener.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>

#include "server/http_common.h"

namespace ruxo::server {
namespace {

constexpr std::chrono::seconds kShutdownGrace{5};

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

// Reports a coroutine that ended by an exception instead of losing it.
void reportException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ruxo-server: connection failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "ruxo-server: connection failed\n");
  }
}

asio::awaitable<void> serveTls(TcpSocket tcp, asio::ssl::context& tls, ServerState& state,
                               std::string remote) {
  TlsSocket socket(std::move(tcp), tls);
  beast::get_lowest_layer(socket).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await socket.async_handshake(asio::ssl::stream_base::server, kAwait);
  if (ec) co_return;
  co_await serveConnection(std::move(socket), state, std::move(remote));
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, ServerState& state,
                                 asio::ssl::context* tls) {
  auto executor = co_await asio::this_coro::executor;
  while (!state.stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwait);
    if (ec) {
      if (state.stopping) break;
      // Out of descriptors and the like: wait a moment rather than spin.
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto peer = socket.remote_endpoint(ignored);
    std::string remote = ignored ? "-" : peer.address().to_string();
    if (tls) {
      asio::co_spawn(executor, serveTls(TcpSocket(std::move(socket)), *tls, state, remote),
                     reportException);
    } else {
      asio::co_spawn(executor, serveConnection(TcpSocket(std::move(socket)), state, remote),
                     reportException);
    }
  }
}

// Ends and forgets expired streams, once a second.
asio::awaitable<void> sweepLoop(ServerState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state.stopping) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(kAwait);
    state.hub.sweep(Clock::now());
  }
}

// After a signal: waits until every connection has finished, or the grace time is
// over, then stops the loop.
asio::awaitable<void> awaitQuiet(ServerState& state, asio::io_context& context) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + kShutdownGrace;
  asio::steady_timer timer(executor);
  while (state.openConnections > 0 && Clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(kAwait);
  }
  context.stop();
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
  auto endpoint = parseListen(config.listen);
  if (!endpoint) {
    std::fprintf(stderr, "ruxo-server: %s\n", endpoint.error().message().c_str());
    return 1;
  }
  auto tls = makeTlsContext(config);
  if (!tls) {
    std::fprintf(stderr, "ruxo-server: %s\n", tls.error().message().c_str());
    return 1;
  }

  asio::io_context context(1);
  ServerState state(std::move(config));
  state.tls = tls->has_value();
  asio::ip::tcp::acceptor acceptor(context);
  beast::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "ruxo-server: cannot listen on %s: %s\n", state.config.listen.c_str(),
                 ec.message().c_str());
    return 1;
  }
  state.listenAddress = endpointText(acceptor.local_endpoint());
  std::fprintf(stderr, "ruxo-server: listening on %s://%s\n", state.tls ? "https" : "http",
               state.listenAddress.c_str());

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code& error, int signal) {
    if (error) return;
    std::fprintf(stderr, "ruxo-server: signal %d: shutting down\n", signal);
    state.stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    state.hub.endAll("shutdown");
    auto idle = state.idleConnections;
    for (auto& [id, close] : idle) close();
    asio::co_spawn(context, awaitQuiet(state, context), reportException);
  });

  asio::ssl::context* tlsContext = tls->has_value() ? &**tls : nullptr;
  asio::co_spawn(context, acceptLoop(acceptor, state, tlsContext), reportException);
  asio::co_spawn(context, sweepLoop(state), reportException);
  // Runs until every connection is done after a signal, or the grace time is over.
  context.run();
  std::fprintf(stderr, "ruxo-server: stopped\n");
  return 0;
}

}  // namespace ruxo::server
