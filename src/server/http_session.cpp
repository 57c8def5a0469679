#include <unistd.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "duration.h"
#include "json_writer.h"
#include "server/health.h"
#include <boost/asio/detached.hpp>

#include "server/http_common.h"
#include "server/keys.h"
#include "server/log.h"
#include "server/pages.h"
#include "server/request_reader.h"
#include "server/web_assets.h"

namespace ruxo::server {
namespace {

// Bodies of the create and end calls.
constexpr std::size_t kMaxSmallBody = 64 * 1024;
// Counted in bytes, not characters. A longer title is cut, whereas a longer end reason is refused.
constexpr std::size_t kMaxTitle = 200;
constexpr std::size_t kMaxReason = 64;

// Both parts are views into the string that was split, so they must not outlive the request's
// target.
struct Target {
  std::string_view path;
  std::string_view query;
};

// "/s/ab?keepopen=1" gives the path "/s/ab" and the query "keepopen=1". Without a '?' the whole
// target is the path and the query is empty. Only the first '?' splits, so later ones stay in the
// query.
Target splitTarget(std::string_view target) {
  std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

// True when the query holds `name=1` or `name=true`.
bool queryFlag(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query moves past this pair before the name is compared, so that the continue below makes
    // progress and the loop ends.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.substr(0, pair.find('=')) != name) continue;
    std::string_view value = pair.find('=') == std::string_view::npos
                                 ? std::string_view{}
                                 : pair.substr(pair.find('=') + 1);
    // The first pair with this name decides. "keepopen=0&keepopen=1" is false, and so is a bare
    // "keepopen", whose value is empty. Nothing is percent-decoded.
    return value == "1" || value == "true";
  }
  return false;
}

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[limit] exists because the text is longer than the limit. If it is a continuation byte
  // (10xxxxxx), the cut would fall inside a character, so the end steps back to that character's
  // first byte. With a limit of 200 and a two-byte character at 199 and 200, the result has 199
  // bytes.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// What the router knows of a request once its head is read. Kept apart from the parser,
// which a body reader takes over.
struct Head {
  http::verb method;  // HEAD is routed as GET
  bool omitBody;      // a HEAD request: its answer goes without the body
  unsigned version;
  bool keepAlive;
  // True while the request has a body that is still unread. readSmallBody clears it on success; as
  // long as it is set, the connection can't be reused, since the next head would be parsed out of
  // body bytes.
  bool bodyPending;
  std::string host;
  std::string key;
  std::string lastEventId;
  IpAddress client;
};

Head readHead(const http::request_parser<http::empty_body>& parser, const IpAddress& client) {
  const auto& request = parser.get();
  bool bodyPending = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
  bool omitBody = request.method() == http::verb::head;
  return Head{omitBody ? http::verb::get : request.method(),
              omitBody,
              request.version(),
              request.keep_alive(),
              bodyPending,
              std::string(request[http::field::host]),
              std::string(request["X-Ruxo-Key"]),
              std::string(request["Last-Event-ID"]),
              client};
}

// Every X-Forwarded-For field of the request, in order, as one list.
std::string forwardedFor(const http::request_header<>& request) {
  std::string joined;
  auto [first, last] = request.equal_range("X-Forwarded-For");
  for (auto field = first; field != last; ++field) {
    // Proxies may append a field of their own rather than extend an existing one. Fields "a, b"
    // and "c" become "a, b,c", which reads as a single header would.
    if (!joined.empty()) joined += ',';
    joined += field->value();
  }
  return joined;
}

// Seconds for Retry-After, rounded up.
std::string retryAfterSeconds(std::chrono::nanoseconds wait) {
  // Rounding down would invite the client back too early: 1.2 s gives 2, and 0.3 s gives 1. The
  // floor of 1 covers a wait of zero or less.
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  return std::to_string(std::max<std::int64_t>(seconds, 1));
}

// Sends `response`; when the request's body was left unread the connection is then
// closed, softly.
template <class Socket>
asio::awaitable<Next> reply(Socket& socket, const Head& head,
                            http::response<http::string_body> response, RequestLog& log) {
  response.keep_alive(head.keepAlive && !head.bodyPending);
  bool sent = co_await sendResponse(socket, std::move(response), log, head.omitBody);
  if (!sent) co_return Next::close;
  if (head.bodyPending) co_return Next::linger;
  co_return head.keepAlive ? Next::keepAlive : Next::close;
}

// How soon a client refused during a drain may try again: by then a balancer has moved
// it to another instance, or this one has been restarted.
constexpr std::chrono::seconds kDrainRetryAfter{5};

// While the server drains, new work (a create, an upload, an event feed) is refused,
// to be tried again elsewhere or later; the connection closes.
template <class Socket>
asio::awaitable<Next> refuseWhileDraining(Socket& socket, const Head& head, RequestLog& log) {
  auto response = textResponse(http::status::service_unavailable, head.version,
                               "server is shutting down; try again shortly");
  response.set(http::field::retry_after, std::to_string(kDrainRetryAfter.count()));
  log.note = "refused: draining";
  co_return co_await reply(socket, head, std::move(response), log);
}

// Counts an upload as running, from its routing until it is over, so that a drain
// waits for it. Counted before the drain is looked at: a drain that begins meanwhile
// either sees the count or is seen.
struct RunningUpload {
  explicit RunningUpload(ServerShared& s) : shared(s) { ++shared.runningUploads; }
  ~RunningUpload() { --shared.runningUploads; }
  RunningUpload(const RunningUpload&) = delete;
  RunningUpload& operator=(const RunningUpload&) = delete;
  ServerShared& shared;
};

// Has three outcomes: ok with the text, not ok with an error status to send, or not ok with error
// still at http::status::ok. The last means that the exchange with the client broke off, so
// callers close without an answer.
struct SmallBody {
  bool ok = false;
  std::string text;
  http::status error = http::status::ok;  // when not ok: the answer to give, if any
  std::string reason;
};

// Reads a create or end body of at most kMaxSmallBody bytes.
template <class Socket>
asio::awaitable<SmallBody> readSmallBody(Socket& socket, beast::flat_buffer& buffer,
                                         http::request_parser<http::empty_body>& header, Head& head,
                                         RequestLog& log) {
  SmallBody body;
  std::string tooLarge = "request body larger than " + std::to_string(kMaxSmallBody) + " bytes";
  if (header.content_length() && *header.content_length() > kMaxSmallBody) {
    body.error = http::status::payload_too_large;
    body.reason = tooLarge;
    co_return body;
  }
  if (!co_await sendContinueIfExpected(socket, header)) co_return body;
  http::request_parser<http::string_body> parser(std::move(header));
  parser.body_limit(kMaxSmallBody);
  RequestReader reader(parser);
  beast::get_lowest_layer(socket).expires_after(kIoTimeout);
  beast::error_code ec = co_await readRequest(socket, buffer, reader, true);
  if (ec == http::error::body_limit) {
    body.error = http::status::payload_too_large;
    body.reason = tooLarge;
    co_return body;
  }
  if (auto reason = malformedReason(ec)) {
    body.error = http::status::bad_request;
    body.reason = std::move(*reason);
    co_return body;
  }
  if (ec) {
    log.note = "body read failed";
    co_return body;
  }
  head.bodyPending = false;
  body.ok = true;
  body.text = std::move(parser.get().body());
  log.bytesIn = body.text.size();
  co_return body;
}

struct CreateRequest {
  std::string title;
  std::chrono::nanoseconds ttl;
};

// Checks a create body: {"title": string, "ttl": duration text}, both optional.
Result<CreateRequest> parseCreate(const std::string& text, const ServerConfig& config) {
  // An empty body stands for an empty object, so a create call without a body gets all defaults.
  // The last argument turns exceptions off: bad JSON yields a discarded value, which is tested
  // next.
  nlohmann::json body =
      text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return fail("body must be a JSON object");
  CreateRequest request{"", config.defaultTtl};
  // A null member is treated like a missing one, here and for ttl.
  if (body.contains("title") && !body["title"].is_null()) {
    if (!body["title"].is_string()) return fail("title must be a string");
    request.title = cutUtf8(body["title"].get<std::string>(), kMaxTitle);
  }
  if (body.contains("ttl") && !body["ttl"].is_null()) {
    if (!body["ttl"].is_string()) return fail("ttl must be a duration text such as \"2h\"");
    std::string ttl = body["ttl"].get<std::string>();
    // An empty ttl text keeps the default. Other texts must parse to a duration above zero and no
    // longer than maxTtl; a longer one is refused, not shortened.
    if (!ttl.empty()) {
      auto parsed = parseDuration(ttl);
      if (!parsed) return fail("bad ttl: " + parsed.error().message());
      if (*parsed <= std::chrono::nanoseconds::zero()) return fail("ttl must be positive");
      if (*parsed > config.maxTtl) {
        return fail("ttl " + formatDuration(*parsed) + " is longer than the maximum " +
                    formatDuration(config.maxTtl));
      }
      request.ttl = *parsed;
    }
  }
  return request;
}

struct EndRequest {
  // Empty when the caller gave no exit or null, which stays distinct from an exit of 0.
  std::optional<std::int64_t> exit;
  std::string reason;
};

// Checks an end body: {"exit": integer or null, "reason": text}.
Result<EndRequest> parseEnd(const std::string& text) {
  nlohmann::json body =
      text.empty() ? nlohmann::json::object() : nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return fail("body must be a JSON object");
  // An end call without a body, or without a reason, is recorded with the reason "eof".
  EndRequest request{std::nullopt, "eof"};
  if (body.contains("exit") && !body["exit"].is_null()) {
    if (!body["exit"].is_number_integer()) return fail("exit must be an integer or null");
    request.exit = body["exit"].get<std::int64_t>();
  }
  if (body.contains("reason") && !body["reason"].is_null()) {
    if (!body["reason"].is_string()) return fail("reason must be a string");
    request.reason = body["reason"].get<std::string>();
    // An explicit empty reason is an error, unlike a missing or null one. The limit is refused
    // rather than cut to.
    if (request.reason.empty() || request.reason.size() > kMaxReason) {
      return fail("reason must be 1 to " + std::to_string(kMaxReason) + " bytes");
    }
  }
  return request;
}

// Creates a stream in the store, owned by the request's client.
template <class Socket>
asio::awaitable<Next> createStream(Socket& socket, const Head& head, CreateRequest request,
                                   ServerState& state, RequestLog& log) {
  std::string key = randomHex(16);
  StreamMeta meta;
  meta.title = std::move(request.title);
  meta.keyHash = hashKey(key);
  meta.historyLimit = state.config.limits.stream.history;
  meta.owner = head.client;
  auto ttl = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(request.ttl),
                      std::chrono::milliseconds(1));
  StoreResult<StreamMeta> created;
  // A fresh random ID is taken only by a rare clash (or a tombstone): try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    meta.id = randomHex(12);
    created = co_await awaitStore<StreamMeta>(
        [&](auto done) { state.store->create(meta, ttl, std::move(done)); });
    if (created || created.error().code != StoreErrc::exists) break;
  }
  if (!created) {
    // The store's caps refuse it: its own address's or network's, the server's, or the
    // memory budget.
    if (created.error().code == StoreErrc::tooMany) {
      state.metrics.refuse(Refusal::addressStreams);
    } else if (created.error().code == StoreErrc::noRoom) {
      bool streams = created.error().message.starts_with("too many streams");
      state.metrics.refuse(streams ? Refusal::maxStreams : Refusal::memory);
    }
    co_return co_await reply(socket, head,
                             textResponse(storeErrorStatus(created.error().code), head.version,
                                          storeErrorReason(created.error(), log)),
                             log);
  }
  // About 80 bytes each, 20 MB at most: two minutes of creates at 2,000 a second. A
  // store that keeps time here ends unstarted streams itself.
  // They wait in one queue, on the store's thread, so that they go out in the order the
  // streams were made, whichever threads made them.
  constexpr std::size_t kMaxUnstartedChecks = 1 << 18;
  if (!state.store->keepsTime()) {
    ServerState& home = state.home ? *state.home : state;
    asio::post(home.executor, [&home, made = Clock::now(), id = created->id]() mutable {
      if (home.unstartedChecks.size() < kMaxUnstartedChecks) {
        home.unstartedChecks.emplace_back(made, std::move(id));
      }
    });
  }
  json::ObjectWriter answer;
  answer.string("id", created->id)
      .string("key", key)
      .string("url", state.publicBase(head.host) + "/s/" + created->id);
  co_return co_await reply(
      socket, head,
      makeResponse(http::status::created, head.version, answer.text(), "application/json"), log);
}

template <class Socket>
asio::awaitable<Next> handleCreate(Socket& socket, beast::flat_buffer& buffer,
                                   http::request_parser<http::empty_body>& parser, Head& head,
                                   ServerState& state, RequestLog& log) {
  // The rate counts every attempt, refused tokens too, so that guessing is slow.
  auto wait = state.addresses.takeCreate(head.client, LimitClock::now());
  if (wait > std::chrono::nanoseconds::zero()) {
    state.metrics.refuse(Refusal::rate);
    auto response =
        textResponse(http::status::too_many_requests, head.version,
                     "too many streams created from " + head.client.text() + " (at most " +
                         std::to_string(state.addresses.limits().createsPerMinute) + " a minute)");
    response.set(http::field::retry_after, retryAfterSeconds(wait));
    co_return co_await reply(socket, head, std::move(response), log);
  }
  if (state.config.createTokens) {
    auto password = basicPassword(parser.get()[http::field::authorization]);
    if (!password || !state.config.createTokens->accepts(*password)) {
      state.metrics.refuse(Refusal::token);
      auto response = textResponse(
          http::status::unauthorized, head.version,
          password ? "create token not accepted" : "creating a stream needs a create token");
      response.set(http::field::www_authenticate, "Basic realm=\"ruxo\"");
      co_return co_await reply(socket, head, std::move(response), log);
    }
  }
  SmallBody body = co_await readSmallBody(socket, buffer, parser, head, log);
  if (!body.ok) {
    if (body.error == http::status::ok) co_return Next::close;
    co_return co_await reply(socket, head, textResponse(body.error, head.version, body.reason),
                             log);
  }
  auto request = parseCreate(body.text, state.config);
  if (!request) {
    co_return co_await reply(
        socket, head,
        textResponse(http::status::bad_request, head.version, request.error().message()), log);
  }
  co_return co_await createStream(socket, head, std::move(*request), state, log);
}

template <class Socket>
asio::awaitable<Next> handleEnd(Socket& socket, beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser, Head& head,
                                const std::string& id, ServerState& state, RequestLog& log) {
  SmallBody body = co_await readSmallBody(socket, buffer, parser, head, log);
  if (!body.ok) {
    if (body.error == http::status::ok) co_return Next::close;
    co_return co_await reply(socket, head, textResponse(body.error, head.version, body.reason),
                             log);
  }
  auto request = parseEnd(body.text);
  if (!request) {
    co_return co_await reply(
        socket, head,
        textResponse(http::status::bad_request, head.version, request.error().message()), log);
  }
  // The first end wins: ending an ended stream is no error.
  auto ended = co_await awaitStore<bool>([&](auto done) {
    state.store->end(id, request->exit, std::move(request->reason), std::move(done));
  });
  state.shared.endCalls.arrived(id);
  if (!ended) {
    auto code = ended.error().code;
    std::string reason = storeErrorReason(ended.error(), log);
    co_return co_await reply(socket, head,
                             textResponse(storeErrorStatus(code), head.version, reason), log);
  }
  http::response<http::string_body> response{http::status::no_content, head.version};
  co_return co_await reply(socket, head, std::move(response), log);
}

// Serves an upload on the store's thread, where its output goes: a connection served
// by another thread lends its socket to that thread for the upload's time, and takes it
// back after. Over TLS, whose state stays with its thread, the upload is served here.
template <class Socket>
asio::awaitable<Next> uploadOnStoreThread(Socket& socket, beast::flat_buffer& buffer,
                                          http::request_parser<http::empty_body>& parser,
                                          Lease lease, bool keepOpen, ServerState& state,
                                          RequestLog& log) {
  if constexpr (std::is_same_v<Socket, TcpSocket>) {
    if (state.thread != 0 && state.home) {
      ServerState& home = *state.home;
      auto& tcp = socket.socket();
      const auto protocol = tcp.local_endpoint().protocol();
      int fd = tcp.release();
      // This coroutine waits, holding the connection's places and counts, while the
      // store's thread serves the upload on the same descriptor. The wait is this
      // thread's own: the store's thread holds nothing of it but a weak reference.
      struct Lent {
        explicit Lent(const asio::any_io_executor& executor) : wake(executor) {}
        asio::steady_timer wake;
        bool done = false;
        Next next = Next::close;
        int fd = -1;
      };
      auto lent = std::make_shared<Lent>(co_await asio::this_coro::executor);
      auto served = [](ServerState& home, beast::flat_buffer& buffer,
                       http::request_parser<http::empty_body>& parser, RequestLog& log,
                       Lease lease, bool keepOpen, asio::ip::tcp protocol, int fd,
                       asio::any_io_executor back,
                       std::weak_ptr<Lent> waiting) -> asio::awaitable<void> {
        TcpSocket socket(asio::ip::tcp::socket(home.executor, protocol, fd));
        Next next = Next::close;
        try {
          next = co_await serveUpload(socket, buffer, parser, std::move(lease), keepOpen, home,
                                      log);
        } catch (...) {
          reportFailure(home, "upload", std::current_exception());
        }
        auto& raw = socket.socket();
        int backFd = -1;
        if (raw.is_open()) {
          beast::error_code ignored;
          backFd = raw.release(ignored);
        }
        asio::post(back, [waiting, next, backFd] {
          auto lent = waiting.lock();
          if (!lent) {
            if (backFd >= 0) ::close(backFd);
            return;
          }
          lent->next = next;
          lent->fd = backFd;
          lent->done = true;
          lent->wake.cancel();
        });
      };
      asio::co_spawn(home.executor,
                     served(home, buffer, parser, log, std::move(lease), keepOpen, protocol, fd,
                            lent->wake.get_executor(), lent),
                     asio::detached);
      while (!lent->done) {
        lent->wake.expires_at(asio::steady_timer::time_point::max());
        co_await lent->wake.async_wait(kAwait);
      }
      Next next = lent->next;
      int back = lent->fd;
      if (back < 0) co_return Next::close;
      tcp.assign(protocol, back);
      co_return next;
    }
  }
  co_return co_await serveUpload(socket, buffer, parser, std::move(lease), keepOpen, state, log);
}

template <class Socket>
asio::awaitable<Next> routeStream(Socket& socket, beast::flat_buffer& buffer,
                                  http::request_parser<http::empty_body>& parser, Head& head,
                                  std::string_view rest, std::string_view query, ServerState& state,
                                  RequestLog& log) {
  std::size_t slash = rest.find('/');
  std::string id(rest.substr(0, slash));
  std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  bool page = action.empty() && head.method == http::verb::get;
  bool upload = action.empty() && head.method == http::verb::put;
  std::optional<RunningUpload> running;
  if (upload) running.emplace(state.shared);
  if (state.stopping && (upload || (action == "events" && head.method == http::verb::get))) {
    co_return co_await refuseWhileDraining(socket, head, log);
  }
  auto loaded =
      co_await awaitStore<StreamMeta>([&](auto done) { state.store->load(id, std::move(done)); });
  if (!loaded) {
    auto code = loaded.error().code;
    std::string reason = storeErrorReason(loaded.error(), log);
    auto status = storeErrorStatus(code);
    auto response =
        page ? makeResponse(status, head.version, missingPage(reason), "text/html; charset=utf-8")
             : textResponse(status, head.version, reason);
    co_return co_await reply(socket, head, std::move(response), log);
  }
  const StreamMeta& meta = *loaded;
  noticeOrphan(state, co_await asio::this_coro::executor, meta);
  bool remove = action.empty() && head.method == http::verb::delete_;
  bool writes = (action.empty() && head.method == http::verb::put) ||
                (action == "end" && head.method == http::verb::post) || remove;
  if (writes && !keyMatchesHash(head.key, meta.keyHash)) {
    co_return co_await reply(socket, head,
                             textResponse(http::status::forbidden, head.version, "wrong key"), log);
  }
  if (action.empty() && head.method == http::verb::put) {
    if (meta.ended) {
      co_return co_await reply(
          socket, head, textResponse(http::status::conflict, head.version, "stream has ended"),
          log);
    }
    auto lease =
        co_await awaitStore<Lease>([&](auto done) { state.store->claimLease(id, std::move(done)); });
    if (!lease) {
      auto code = lease.error().code;
      std::string reason = storeErrorReason(lease.error(), log);
      co_return co_await reply(socket, head,
                               textResponse(storeErrorStatus(code), head.version, reason), log);
    }
    co_return co_await uploadOnStoreThread(socket, buffer, parser, std::move(*lease),
                                           queryFlag(query, "keepopen"), state, log);
  }
  if (remove) {
    // The owner takes the stream down (route `remove`).
    co_return co_await reply(socket, head, co_await removeStream(id, head.version, state, log),
                             log);
  }
  if (page) {
    std::string body = viewerPage(meta.id, meta.title, meta.createdUnixMs);
    co_return co_await reply(
        socket, head,
        makeResponse(http::status::ok, head.version, std::move(body), "text/html; charset=utf-8"),
        log);
  }
  if (action == "end" && head.method == http::verb::post) {
    co_return co_await handleEnd(socket, buffer, parser, head, id, state, log);
  }
  if (action == "events" && head.method == http::verb::get) {
    if (!state.addresses.acquire(head.client, AddressTable::Slot::feed, LimitClock::now())) {
      state.metrics.refuse(Refusal::addressFeeds);
      head.keepAlive = false;
      co_return co_await reply(
          socket, head,
          textResponse(http::status::too_many_requests, head.version,
                       "too many event feeds from " + head.client.text() + " (at most " +
                           std::to_string(state.addresses.limits().feedsPerAddress) + ")"),
          log);
    }
    AddressLease feed(state.addresses, head.client, AddressTable::Slot::feed);
    co_return co_await serveEvents(socket, parser.get(), meta, state, log);
  }
  if (action == "raw" && head.method == http::verb::get) {
    bool keepAlive = head.keepAlive && !head.bodyPending;
    RawRequest raw{head.version, keepAlive, head.omitBody,
                   std::string(parser.get()[http::field::range]), queryFlag(query, "timestamps")};
    Next next = co_await serveRaw(socket, raw, meta, state, log);
    if (head.bodyPending && log.note.empty()) co_return Next::linger;
    co_return next;
  }
  bool known = action.empty() || action == "end" || action == "events" || action == "raw";
  auto response =
      known ? textResponse(http::status::method_not_allowed, head.version, "method not allowed")
            : textResponse(http::status::not_found, head.version, "not found");
  if (known) {
    response.set(http::field::allow, action.empty()    ? "GET, HEAD, PUT, DELETE"
                                     : action == "end" ? "POST"
                                                       : "GET, HEAD");
  }
  co_return co_await reply(socket, head, std::move(response), log);
}

template <class Socket>
asio::awaitable<Next> route(Socket& socket, beast::flat_buffer& buffer,
                            http::request_parser<http::empty_body>& parser, ServerState& state,
                            const IpAddress& client, RequestLog& log) {
  Head head = readHead(parser, client);
  // A server that stops closes each connection after its answer.
  if (state.stopping) head.keepAlive = false;
  auto [path, query] = splitTarget(parser.get().target());
  if (path.starts_with("/s/") && path.size() > 3) {
    co_return co_await routeStream(socket, buffer, parser, head, path.substr(3), query, state, log);
  }
  if (path == "/api/streams") {
    if (head.method == http::verb::post && state.stopping) {
      co_return co_await refuseWhileDraining(socket, head, log);
    }
    if (head.method == http::verb::post) {
      co_return co_await handleCreate(socket, buffer, parser, head, state, log);
    }
    auto response =
        textResponse(http::status::method_not_allowed, head.version, "method not allowed");
    response.set(http::field::allow, "POST");
    co_return co_await reply(socket, head, std::move(response), log);
  }
  if (auto health = healthCheck(path, state); health && head.method == http::verb::get) {
    auto status = static_cast<http::status>(health->status);
    co_return co_await reply(socket, head, textResponse(status, head.version, health->body), log);
  }
  if (head.method == http::verb::get && path == "/") {
    co_return co_await reply(socket, head,
                             makeResponse(http::status::ok, head.version,
                                          landingPage(state.publicBase(head.host),
                                                      state.config.defaultTtl,
                                                      state.storeDescription),
                                          "text/html; charset=utf-8"),
                             log);
  }
  if (head.method == http::verb::get && path.starts_with("/static/")) {
    if (const WebAsset* asset = findWebAsset(path.substr(8))) {
      co_return co_await reply(socket, head,
                               makeResponse(http::status::ok, head.version,
                                            std::string(asset->body), asset->contentType, true),
                               log);
    }
  }
  co_return co_await reply(socket, head,
                           textResponse(http::status::not_found, head.version, "not found"), log);
}

// Routes a request that a trusted proxy forwarded. Its connection serves many clients
// in turn, so each request counts as a connection of its own client while it runs.
template <class Socket>
asio::awaitable<Next> routeForProxy(Socket& socket, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& parser,
                                    ServerState& state, const IpAddress& client, RequestLog& log) {
  if (!state.addresses.acquire(client, AddressTable::Slot::connection, LimitClock::now())) {
    state.metrics.refuse(Refusal::addressConnections);
    Head head = readHead(parser, client);
    head.keepAlive = false;
    co_return co_await reply(
        socket, head,
        textResponse(http::status::too_many_requests, head.version,
                     "too many connections from " + client.text() + " (at most " +
                         std::to_string(state.addresses.limits().connectionsPerAddress) + ")"),
        log);
  }
  AddressLease lease(state.addresses, client, AddressTable::Slot::connection);
  co_return co_await route(socket, buffer, parser, state, client, log);
}

}  // namespace

asio::awaitable<std::shared_ptr<MemoryBudget::Reservation>> reserveMemory(ServerState& state,
                                                                          std::uint64_t bytes) {
  auto held = co_await awaitStore<std::shared_ptr<MemoryBudget::Reservation>>(
      [&](auto done) { state.store->reserve(bytes, std::move(done)); });
  co_return held ? *held : nullptr;
}

http::status storeErrorStatus(StoreErrc code) {
  switch (code) {
    case StoreErrc::unknown:
      return http::status::not_found;
    case StoreErrc::gone:
    case StoreErrc::removed:
    case StoreErrc::takenDown:
      return http::status::gone;
    case StoreErrc::conflict:
    case StoreErrc::ended:
      return http::status::conflict;
    case StoreErrc::tooMany:
      return http::status::too_many_requests;
    case StoreErrc::unavailable:
    case StoreErrc::full:
    case StoreErrc::exists:
    case StoreErrc::lost:
    case StoreErrc::noRoom:
      break;
  }
  return http::status::service_unavailable;
}

std::string storeErrorReason(const StoreError& error, RequestLog& log) {
  switch (error.code) {
    case StoreErrc::unknown:
      return "no such stream";
    case StoreErrc::gone:
      return "stream has expired";
    case StoreErrc::conflict:
      return "another upload is in progress";
    case StoreErrc::ended:
      return "stream has ended";
    case StoreErrc::takenDown:
      return "stream was removed";
    case StoreErrc::removed:
    case StoreErrc::tooMany:
    case StoreErrc::noRoom:
      return error.message;
    case StoreErrc::full:
    case StoreErrc::unavailable:
    case StoreErrc::exists:
    case StoreErrc::lost:
      break;
  }
  log.note = "store: " + error.message;
  return error.code == StoreErrc::full ? "the store is full" : "stream store unavailable";
}

void RequestLog::print() const {
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  logRequest({remote, method, path, status, bytesIn, bytesOut, ms, note});
}

http::response<http::string_body> makeResponse(http::status status, unsigned version,
                                               std::string body, std::string_view type,
                                               bool cacheable) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, type);
  // no-store is the default because answers here can hold a stream's key or a state that soon
  // changes.
  response.set(http::field::cache_control, cacheable ? "public, max-age=300" : "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  // A prefix test, since the type also carries a charset. Pages get a policy on what they may
  // load, and send no referrer, which would otherwise reveal the stream's URL.
  if (type.starts_with("text/html")) {
    response.set("Content-Security-Policy", kContentSecurityPolicy);
    response.set("Referrer-Policy", "no-referrer");
  }
  response.body() = std::move(body);
  return response;
}

http::response<http::string_body> textResponse(http::status status, unsigned version,
                                               std::string_view reason) {
  auto response =
      makeResponse(status, version, std::string(reason) + "\n", "text/plain; charset=utf-8");
  // The store coming back (a restart, a failover to a new master) or memory freeing up
  // takes seconds.
  if (status == http::status::service_unavailable) {
    response.set(http::field::retry_after, std::to_string(kUnavailableRetrySeconds));
  }
  return response;
}

namespace {

// What a lingering close drains is thrown away unread: one sink serves every
// connection of a thread.
asio::mutable_buffer drainSink() {
  thread_local std::array<char, 16384> sink;
  return asio::buffer(sink);
}

}  // namespace

template <class Socket>
asio::awaitable<void> lingeringClose(Socket& socket) {
  auto& tcp = beast::get_lowest_layer(socket);
  beast::error_code ignored;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  tcp.expires_after(std::chrono::seconds(2));
  std::uint64_t drained = 0;
  while (drained < (4u << 20)) {
    auto [ec, n] = co_await tcp.async_read_some(drainSink(), kAwait);
    if (ec) break;
    drained += n;
  }
  tcp.close();
}

template <class Socket>
asio::awaitable<void> closeConnection(Socket& socket) {
  auto& tcp = beast::get_lowest_layer(socket);
  // lingeringClose may have closed the socket already, and then nothing is left to do.
  if (!tcp.socket().is_open()) co_return;
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    // The TLS shutdown waits for the peer's own closing message, which may never come, hence the
    // time limit.
    tcp.expires_after(std::chrono::seconds(5));
    co_await socket.async_shutdown(kAwait);
  } else {
    beast::error_code ignored;
    tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  tcp.close();
}

namespace {

// Reads one request's head and serves it; `first`: the connection's first request.
// `current` is its log while it is served.
template <class Socket>
asio::awaitable<Next> serveRequest(Socket& socket, beast::flat_buffer& buffer, ServerState& state,
                                   const IpAddress& peer, std::uint64_t connection, bool first,
                                   std::optional<RequestLog>& current) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxHead);
  // Each route sets its own body limit; the parser's default would refuse a large
  // upload by its length alone.
  parser.body_limit(boost::none);
  RequestReader reader(parser);
  beast::get_lowest_layer(socket).expires_after(kIoTimeout);
  // A drain closes the connections idle between requests; a new one may be about to
  // send what finishes a running stream (an end call), and only the cut closes it.
  auto& waiting = first ? state.newConnections : state.idleConnections;
  waiting[connection] = [&socket] { beast::get_lowest_layer(socket).cancel(); };
  beast::error_code ec = co_await readRequest(socket, buffer, reader, false);
  waiting.erase(connection);
  if (ec) {
    // A head too large or malformed gets an answer and is read no further; a closed or
    // timed-out connection gets none.
    auto reason = malformedReason(ec);
    if (!reason) co_return Next::close;
    auto status = headTooLarge(ec) ? http::status::request_header_fields_too_large
                                   : http::status::bad_request;
    auto response = textResponse(status, 11, *reason);
    response.keep_alive(false);
    RequestLog log{peer.text(), "-", "-"};
    bool sent = co_await sendResponse(socket, std::move(response), log);
    log.print();
    state.metrics.countRequest(Route::other, log.status);
    co_return sent ? Next::linger : Next::close;
  }
  // What the head took is given back: a request that lasts (an upload, an event feed)
  // holds only the room its own reading asks for.
  buffer.shrink_to_fit();
  IpAddress client = clientAddress(peer, forwardedFor(parser.get()), state.config.trustedProxies);
  RequestLog& log = current.emplace(client.text(), std::string(parser.get().method_string()),
                                    std::string(splitTarget(parser.get().target()).path));
  Next next = state.config.trustedProxies.trusts(peer)
                  ? co_await routeForProxy(socket, buffer, parser, state, client, log)
                  : co_await route(socket, buffer, parser, state, client, log);
  log.print();
  state.metrics.countRequest(classifyRoute(log.method, log.path), log.status);
  current.reset();
  co_return next;
}

// Serves requests on the connection until one closes it, or it closes. `current` is
// the log of the request being served, if any.
template <class Socket>
asio::awaitable<void> serveRequests(Socket& socket, ServerState& state, const IpAddress& peer,
                                    std::uint64_t connection, std::optional<RequestLog>& current) {
  beast::flat_buffer buffer;
  // A connection accepted during a drain is served its first request: it may finish a
  // running stream.
  for (bool first = true;; first = false) {
    // Between requests the buffer holds only what arrived of the next one, if anything:
    // an idle connection keeps no room for reads.
    buffer.shrink_to_fit();
    Next next = co_await serveRequest(socket, buffer, state, peer, connection, first, current);
    if (next == Next::keepAlive && !state.stopping) continue;
    if (next == Next::linger) {
      // The request and its buffers are gone before the drain, which may take seconds.
      buffer = beast::flat_buffer();
      co_await lingeringClose(socket);
    }
    break;
  }
}

}  // namespace

void reportFailure(ServerState& state, std::string_view task, std::exception_ptr error) {
  if (!error) return;
  ++state.failures;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logMessage(std::string(task) + " failed: " + what);
}

template <class Socket>
asio::awaitable<void> serveConnection(Socket socket, ServerState& state, IpAddress peer) {
  // Kept right however the connection ends: its coroutine may also be destroyed
  // unfinished, when the loop stops.
  struct Open {
    ServerState& state;
    std::uint64_t connection;
    ~Open() {
      state.idleConnections.erase(connection);
      state.newConnections.erase(connection);
      --state.openConnections;
    }
  } open{state, state.nextConnection++};
  ++state.openConnections;
  std::optional<RequestLog> current;
  std::string failure;
  // An exception from a request's parser or handler ends its connection, not the
  // server: the request is logged with the reason, and counted.
  try {
    co_await serveRequests(socket, state, peer, open.connection, current);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) {
    co_await closeConnection(socket);
    co_return;
  }
  ++state.failures;
  RequestLog& log = current ? *current : current.emplace(peer.text(), "-", "-");
  log.status = 0;
  log.note = "failed: " + failure;
  log.print();
  beast::get_lowest_layer(socket).close();
}

// The template bodies are in this source file, so other source files can link only against the
// socket types instantiated here.
template asio::awaitable<void> lingeringClose(TcpSocket&);
template asio::awaitable<void> lingeringClose(TlsSocket&);
template asio::awaitable<void> closeConnection(TcpSocket&);
template asio::awaitable<void> closeConnection(TlsSocket&);
template asio::awaitable<void> serveConnection(TcpSocket, ServerState&, IpAddress);
template asio::awaitable<void> serveConnection(TlsSocket, ServerState&, IpAddress);

}  // namespace ruxo::server
