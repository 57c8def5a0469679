#include "server/admin_listener.h"

#include <array>
#include <memory>
#include <optional>

#include "server/health.h"
#include "server/http_common.h"
#include "server/log.h"
#include "server/process_metrics.h"

namespace ruxo::server {
namespace {

// Connections open at once: scrapers, health checks and an operator or two. Past this
// many a new one is turned away at once.
constexpr std::size_t kMaxAdminConnections = 16;
// Requests and their bodies are small: a request over these is refused.
constexpr std::uint32_t kMaxAdminHead = 8 * 1024;
constexpr std::uint64_t kMaxAdminBody = 64 * 1024;
// A request must arrive whole, and its answer be taken, within this; an idle
// connection is closed after it too.
constexpr std::chrono::seconds kAdminTimeout{10};
// Requests one connection may make before it is closed.
constexpr unsigned kMaxAdminRequests = 1000;

using AdminRequest = http::request<http::string_body>;
using AdminResponse = http::response<http::string_body>;

// What the admin listener's calls share; lives as long as the last of its connections.
struct AdminSite {
  AdminSite(asio::ip::tcp::acceptor a, std::vector<ServerState*> t)
      : acceptor(std::move(a)), threads(std::move(t)), home(*threads.front()) {}

  asio::ip::tcp::acceptor acceptor;
  std::vector<ServerState*> threads;
  // The store's thread, which runs every admin call: what it reads of the store and
  // the uploads is its own.
  ServerState& home;
  std::size_t connections = 0;
};

// Adds up what a scrape shows, on the store's thread.
class ServerCollector : public prometheus::Collectable {
 public:
  explicit ServerCollector(const AdminSite& site) : site_(site) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    const ServerState& home = site_.home;
    MetricsSnapshot snapshot;
    snapshot.version = RUXO_VERSION_TEXT;
    snapshot.store = home.store && home.store->shared() ? "redis" : "memory";
    for (const ServerState* thread : site_.threads) snapshot.add(thread->metrics);
    snapshot.uploadsActive = home.uploads.size();
    if (home.store) home.store->countInto(snapshot);
    snapshot.memoryReserved = home.budget.used();
    snapshot.memoryBudget = home.budget.limit();
    snapshot.process = readProcessMetrics();
    return metricFamilies(snapshot);
  }

 private:
  const AdminSite& site_;
};

AdminResponse plainAnswer(http::status status, unsigned version, std::string body,
                          std::string_view type) {
  AdminResponse response{status, version};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(body);
  return response;
}

AdminResponse textAnswer(http::status status, unsigned version, std::string_view text) {
  return plainAnswer(status, version, std::string(text) + "\n", "text/plain; charset=utf-8");
}

asio::awaitable<AdminResponse> serveMetrics(const AdminRequest& request, AdminSite& site,
                                            RequestLog&) {
  ServerCollector collector(site);
  co_return plainAnswer(http::status::ok, request.version(), exposeMetrics({&collector}),
                        kMetricsContentType);
}

asio::awaitable<AdminResponse> serveHealth(const AdminRequest& request, AdminSite& site,
                                           RequestLog&) {
  auto health = healthCheck(request.target(), site.home);
  co_return textAnswer(static_cast<http::status>(health->status), request.version(), health->body);
}

// The operator's DELETE /s/{id}: the stream is taken down, given the admin token.
asio::awaitable<AdminResponse> serveRemove(const AdminRequest& request, AdminSite& site,
                                           RequestLog& log) {
  std::string id(request.target().substr(3));
  co_return co_await serveOperatorRemove(request, std::move(id), site.home, log);
}

using AdminHandler = asio::awaitable<AdminResponse> (*)(const AdminRequest&, AdminSite&,
                                                        RequestLog&);

// One call of the admin listener: a method and a path (exact, or, when it ends in "/",
// every path one segment under it). GET routes answer HEAD too.
struct AdminRoute {
  http::verb method;
  std::string_view path;
  AdminHandler handler;
  // Whether a successful call goes unlogged: the scrapes and checks that come every few
  // seconds.
  bool quiet;

  bool matches(std::string_view requested) const {
    if (!path.ends_with('/')) return requested == path;
    return requested.starts_with(path) && requested.size() > path.size() &&
           requested.find('/', path.size()) == std::string_view::npos;
  }
};

// Every call the admin listener answers; anything else is 404. The operator's calls,
// which need its Bearer token, belong here too.
constexpr std::array kAdminRoutes = {
    AdminRoute{http::verb::get, "/metrics", serveMetrics, true},
    AdminRoute{http::verb::get, "/livez", serveHealth, true},
    AdminRoute{http::verb::get, "/readyz", serveHealth, true},
    AdminRoute{http::verb::delete_, "/s/", serveRemove, false},
};

std::string allowedMethods(std::string_view path) {
  std::string allowed;
  for (const AdminRoute& route : kAdminRoutes) {
    if (!route.matches(path)) continue;
    if (!allowed.empty()) allowed += ", ";
    allowed += std::string(http::to_string(route.method));
    if (route.method == http::verb::get) allowed += ", HEAD";
  }
  return allowed;
}

// The answer to `request`, and whether it is worth a log line.
asio::awaitable<std::pair<AdminResponse, bool>> answer(AdminRequest& request, AdminSite& site,
                                                        RequestLog& log) {
  std::string_view target = request.target();
  // A copy: the target is set to it below.
  std::string path(target.substr(0, target.find('?')));
  http::verb method = request.method() == http::verb::head ? http::verb::get : request.method();
  // Handlers see the path alone.
  request.target(path);
  for (const AdminRoute& route : kAdminRoutes) {
    if (route.method != method || !route.matches(path)) continue;
    AdminResponse response = co_await route.handler(request, site, log);
    bool worthLogging = !route.quiet || response.result() != http::status::ok;
    co_return std::pair{std::move(response), worthLogging};
  }
  std::string allowed = allowedMethods(path);
  if (allowed.empty()) {
    co_return std::pair{textAnswer(http::status::not_found, request.version(), "not found"), true};
  }
  AdminResponse response =
      textAnswer(http::status::method_not_allowed, request.version(), "method not allowed");
  response.set(http::field::allow, allowed);
  co_return std::pair{std::move(response), true};
}

std::string peerText(const TcpSocket& stream) {
  beast::error_code ec;
  auto peer = stream.socket().remote_endpoint(ec);
  return ec ? "-" : peer.address().to_string();
}

asio::awaitable<void> serveAdminConnection(TcpSocket stream, std::shared_ptr<AdminSite> site) {
  struct Count {
    AdminSite& site;
    ~Count() { --site.connections; }
  } count{*site};
  std::string peer = peerText(stream);
  beast::flat_buffer buffer(kMaxAdminHead + kMaxAdminBody);
  for (unsigned served = 0; served < kMaxAdminRequests; ++served) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxAdminHead);
    parser.body_limit(kMaxAdminBody);
    stream.expires_after(kAdminTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (ec) {
      // A request too large or malformed gets an answer; a closed or idle connection
      // none.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::connection_reset || ec == asio::error::eof) {
        break;
      }
      RequestLog log{peer, "-", "-"};
      AdminResponse refusal = textAnswer(http::status::bad_request, 11, "bad request");
      refusal.keep_alive(false);
      co_await sendResponse(stream, std::move(refusal), log);
      log.print();
      break;
    }
    AdminRequest request = parser.release();
    RequestLog log{peer, std::string(request.method_string()),
                   std::string(request.target().substr(0, request.target().find('?')))};
    bool keepAlive = request.keep_alive();
    bool omitBody = request.method() == http::verb::head;
    auto [response, worthLogging] = co_await answer(request, *site, log);
    response.keep_alive(keepAlive);
    bool sent = co_await sendResponse(stream, std::move(response), log, omitBody);
    if (worthLogging || !sent) log.print();
    if (!sent || !keepAlive) break;
  }
  co_await closeConnection(stream);
}

// Turns a connection away at once, with a 503 that goes into its send buffer.
void turnAway(asio::ip::tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n"
      "Content-Length: 27\r\n\r\n"
      "too many admin connections\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.write_some(asio::buffer(kBusy), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<void> acceptAdmin(std::shared_ptr<AdminSite> site) {
  while (site->acceptor.is_open()) {
    auto [ec, socket] = co_await site->acceptor.async_accept(kAwait);
    if (ec == asio::error::operation_aborted || !site->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors or memory: wait a moment rather than spin.
      asio::steady_timer pause(site->acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(kAwait);
      continue;
    }
    if (site->connections >= kMaxAdminConnections) {
      turnAway(socket);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    ++site->connections;
    asio::co_spawn(site->acceptor.get_executor(),
                   serveAdminConnection(TcpSocket(std::move(socket)), site),
                   [&home = site->home](std::exception_ptr error) {
                     reportFailure(home, "admin connection", error);
                   });
  }
}

}  // namespace

Result<asio::ip::tcp::acceptor> bindAdminListener(const asio::ip::tcp::endpoint& endpoint,
                                                  const asio::any_io_executor& executor) {
  asio::ip::tcp::acceptor acceptor(executor);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  return acceptor;
}

void serveAdmin(asio::ip::tcp::acceptor acceptor, const std::vector<ServerState*>& threads) {
  ServerState& home = *threads.front();
  auto site = std::make_shared<AdminSite>(std::move(acceptor), threads);
  asio::co_spawn(home.executor, acceptAdmin(site), [&home](std::exception_ptr error) {
    reportFailure(home, "admin accepting", error);
  });
}

}  // namespace ruxo::server
