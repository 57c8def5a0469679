/*
 * Keeps one link to a Redis server alive, with hiredis speaking the protocol and Asio watching its
 * socket and running its timers. An attempt goes from connect(), through the sentinels if there
 * are some, to connectTo(), handshake() and becomeUp(); from then on commands leave through
 * sendRaw() and their replies return in onReply(). Failures of an attempt or a link end in lost(),
 * which plans the next attempt unless the client is stopping. The phase, the hiredis context and
 * the attempt number tell callbacks whether they still matter. There are no locks, so calls on a
 * client and the work on its executor must not run at the same time.
 */
#include "server/redis_client.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>

namespace ruxo::server {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Returns -1 for a character that is not a hex digit, which percentDecode() takes as a bad escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "p%40ss" into "p@ss". A plus sign stays a plus sign, and a malformed escape fails the
// whole text rather than passing through.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text. In "a%40" the percent sign is at 1 and 1 + 2 is below
    // the size 4; in "a%4" it is not, and the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Accepts the text only if the number takes up all of it, so "63x" fails, as does an empty text.
// After a failure `value` may hold the part that did parse, so use it only when this returns true.
template <class Number>
bool parseNumber(std::string_view text, Number& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// hiredis frees its reply once the callback returns, so handlers get a deep copy that they may
// keep. Arrays are copied by recursion, nested ones included.
RedisReply copyReply(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      out.integer = reply->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::string;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::status;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::error;
      out.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      out.elements.reserve(reply->elements);
      for (std::size_t i = 0; i < reply->elements; ++i) {
        out.elements.push_back(copyReply(reply->element[i]));
      }
      break;
    // Nil and the other reply types carry nothing over: the result stays as default-constructed.
    default:
      break;
  }
  return out;
}

}  // namespace

namespace {

/// Reads `[user[:password]]` into `options`.
Status parseUserInfo(std::string_view userInfo, RedisOptions& options) {
  std::string_view user = userInfo, password;
  // Splits at the first colon, so a password may contain more of them: "u:a:b" is user "u" with
  // password "a:b".
  if (auto colon = userInfo.find(':'); colon != std::string_view::npos) {
    user = userInfo.substr(0, colon);
    password = userInfo.substr(colon + 1);
  }
  // Decoding comes after the split, so that an escaped colon (%3A) inside the user name does not
  // act as the separator.
  auto decodedUser = percentDecode(user);
  auto decodedPassword = percentDecode(password);
  if (!decodedUser || !decodedPassword) {
    return fail("bad percent escape in the Redis URL's user information");
  }
  options.user = std::move(*decodedUser);
  options.password = std::move(*decodedPassword);
  // The raw text is searched for the colon again because "user:" and "user" both leave the
  // password empty; the first one names a user without a password and stays as it is.
  if (options.password.empty() && !options.user.empty() &&
      userInfo.find(':') == std::string_view::npos) {
    // redis://secret@host: a lone user part is the password, as redis-cli reads it.
    options.password = std::move(options.user);
    // A moved-from string has no guaranteed content, and handshake() picks the form of AUTH by
    // whether the user is empty.
    options.user.clear();
  }
  return {};
}

/// Reads `host[:port]` or `[v6]:port`; the port is `defaultPort` when left out.
Result<RedisEndpoint> parseEndpoint(std::string_view hostPort, std::uint16_t defaultPort) {
  RedisEndpoint endpoint{"", defaultPort};
  std::string_view portText;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return fail("unclosed [ in the Redis URL's host");
    // For "[::1]:6380" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // what follows is ":6380".
    endpoint.host = std::string(hostPort.substr(1, close - 1));
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return fail("bad Redis URL after the host");
    if (!after.empty()) portText = after.substr(1);
  } else if (auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    // The last colon starts the port, which is why an IPv6 address has to stand in brackets.
    endpoint.host = std::string(hostPort.substr(0, colon));
    portText = hostPort.substr(colon + 1);
  } else {
    endpoint.host = std::string(hostPort);
  }
  if (endpoint.host.empty()) return fail("the Redis URL has no host");
  // The second test catches "host:", where the port text is empty but a port was announced: it is
  // an error, not the default port.
  if (!portText.empty() || hostPort.ends_with(':')) {
    unsigned port = 0;
    // Parsed as unsigned and checked against 65535 before the cast, which would otherwise wrap a
    // larger number into a wrong but valid-looking port.
    if (!parseNumber(portText, port) || port == 0 || port > 65535) {
      return fail("bad port in the Redis URL: \"" + std::string(portText) + "\"");
    }
    endpoint.port = static_cast<std::uint16_t>(port);
  }
  return endpoint;
}

}  // namespace

Result<RedisOptions> parseRedisUrl(std::string_view url) {
  constexpr std::string_view plainScheme = "redis://";
  constexpr std::string_view sentinelScheme = "redis+sentinel://";
  bool sentinel = url.starts_with(sentinelScheme);
  if (!sentinel && !url.starts_with(plainScheme)) {
    return fail("a Redis store URL starts with redis:// or redis+sentinel://");
  }
  std::string_view rest = url.substr(sentinel ? sentinelScheme.size() : plainScheme.size());
  RedisOptions options;
  // The last @ ends the user information, so an unescaped @ in a password stays part of the
  // password.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    if (auto parsed = parseUserInfo(rest.substr(0, at), options); !parsed) {
      return std::unexpected(parsed.error());
    }
    rest = rest.substr(at + 1);
  }
  std::string_view hosts = rest, path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    hosts = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  }
  std::string_view dbText = path;
  if (sentinel) {
    auto slash = path.find('/');
    // Without a second slash the length is npos and the whole path is the master's name; the
    // database then keeps its default.
    options.masterName = std::string(path.substr(0, slash));
    dbText = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (options.masterName.empty()) {
      return fail("the Redis Sentinel URL names no master (redis+sentinel://host:port/master)");
    }
    while (true) {
      auto comma = hosts.find(',');
      // An empty entry, as in "a,,b", has no host and fails the whole URL.
      auto endpoint = parseEndpoint(hosts.substr(0, comma), 26379);
      if (!endpoint) return std::unexpected(endpoint.error());
      options.sentinels.push_back(std::move(*endpoint));
      if (comma == std::string_view::npos) break;
      hosts.remove_prefix(comma + 1);
    }
    // With sentinels the address is unknown until discovered() fills it in.
    options.host.clear();
    options.port = 0;
  } else {
    auto endpoint = parseEndpoint(hosts, 6379);
    if (!endpoint) return std::unexpected(endpoint.error());
    options.host = std::move(endpoint->host);
    options.port = endpoint->port;
  }
  // The sign is checked separately because the number is parsed as signed and "-1" would pass. An
  // empty text leaves the default database.
  if (!dbText.empty() && (!parseNumber(dbText, options.db) || options.db < 0)) {
    return fail("bad database number in the Redis URL: \"" + std::string(dbText) + "\"");
  }
  return options;
}

std::string redactRedisUrl(std::string_view url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  std::size_t authority = schemeEnd + 3;
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  auto slash = url.find('/', authority);
  if (slash != std::string_view::npos && slash < at) return std::string(url);
  std::string_view userInfo = url.substr(authority, at - authority);
  auto colon = userInfo.find(':');
  std::string user(colon == std::string_view::npos ? std::string_view()
                                                   : userInfo.substr(0, colon));
  return std::string(url.substr(0, authority)) + user + ":xxxxx" + std::string(url.substr(at));
}

// ---------------------------------------------------------------------------

namespace {

/// The socket of one hiredis connection as Asio sees it. hiredis owns the descriptor and
/// closes it; `close` (its cleanup hook) releases it from Asio first. Pending waits keep
/// this object alive and do nothing once it is closed.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(asio::any_io_executor executor, int fd, redisAsyncContext* context)
      : descriptor(executor, fd), context(context) {}

  // At most one read wait is pending at a time: hiredis may ask for reads repeatedly, and
  // `readArmed` turns the repeats into no-ops.
  void armRead() {
    if (readArmed || !context) return;
    readArmed = true;
    descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                            // Cleared before hiredis runs, so that an addRead() from inside the
                            // call below can arm the next wait. The armRead() after it then finds
                            // the wait pending and returns.
                            self->readArmed = false;
                            if (error || !self->context || !self->wantRead) return;
                            redisAsyncHandleRead(self->context);
                            // Handling the read may end the connection and call close(). That sets
                            // wantRead to false, so a context that is gone is not waited for
                            // again.
                            if (self->wantRead) self->armRead();
                          });
  }
  void armWrite() {
    if (writeArmed || !context) return;
    writeArmed = true;
    descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                            self->writeArmed = false;
                            if (error || !self->context || !self->wantWrite) return;
                            redisAsyncHandleWrite(self->context);
                            if (self->wantWrite) self->armWrite();
                          });
  }
  // The context is cleared first, so that a wait completing later returns without touching it.
  // release() takes the descriptor away from Asio without closing it; otherwise both Asio and
  // hiredis would close it, perhaps hitting a descriptor reused in between.
  void close() {
    context = nullptr;
    wantRead = wantWrite = false;
    boost::system::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.release();
  }

  static void addRead(void* data) {
    auto* watch = static_cast<Watch*>(data);
    watch->wantRead = true;
    watch->armRead();
  }
  // Leaves the pending wait in place; when that completes, it sees the flag down and does nothing.
  static void delRead(void* data) { static_cast<Watch*>(data)->wantRead = false; }
  static void addWrite(void* data) {
    auto* watch = static_cast<Watch*>(data);
    watch->wantWrite = true;
    watch->armWrite();
  }
  static void delWrite(void* data) { static_cast<Watch*>(data)->wantWrite = false; }
  static void cleanup(void* data) { static_cast<Watch*>(data)->close(); }

  asio::posix::stream_descriptor descriptor;
  redisAsyncContext* context;
  // What hiredis wants at the moment, as opposed to the armed flags below, which say whether Asio
  // has a wait pending. The two can differ, since delRead() and delWrite() cancel nothing.
  bool wantRead = false, wantWrite = false;
  bool readArmed = false, writeArmed = false;
};

}  // namespace

struct RedisClient::Impl : std::enable_shared_from_this<Impl> {
  // Idle is before the start or between two attempts; connecting covers asking the sentinels,
  // resolving the name and the TCP connect; only up accepts commands from the owner; stopped
  // follows a shutdown.
  enum class Phase { idle, connecting, handshaking, up, stopped };

  /// One command in flight: hiredis hands it back with the reply.
  struct Pending {
    // Allocated in sendRaw() and carried by hiredis as a bare pointer; onReply() takes ownership
    // back and frees it.
    ReplyHandler handler;
  };

  // The backoff is read through this->options because the parameter of the same name has been
  // moved from by then. It relies on `options` being declared before `backoff`.
  Impl(asio::any_io_executor executor, RedisOptions options, std::string name)
      : executor(executor),
        options(std::move(options)),
        name(std::move(name)),
        resolver(executor),
        connectTimer(executor),
        retryTimer(executor),
        watchdog(executor),
        backoff(this->options.backoffMin) {}

  void connect();
  void resolveAndConnect(std::uint64_t thisAttempt);
  void connectTo(const std::string& address);
  void discover(std::uint64_t thisAttempt, std::size_t index, std::string failures);
  void discovered(std::uint64_t thisAttempt, std::size_t index, const RedisReply& reply,
                  std::string failures);
  void watchSentinel(std::size_t index);
  void onSwitch(std::string_view payload);
  RedisOptions sentinelOptions(std::size_t index) const;
  void handshake();
  void becomeUp();
  void drop(const std::string& why);
  void lost(const std::string& why);
  void scheduleRetry();
  void armWatchdog();
  void notifyState(bool up);
  // `internal` marks the handshake's own commands, whose failure to be sent is not reported to
  // their handler.
  void sendRaw(std::span<const std::string_view> args, ReplyHandler handler, bool internal);
  void sendSubscribe(const std::string& channel, bool subscribe);
  void failLater(ReplyHandler handler, std::string message);
  std::string notConnected() const;

  static void onConnect(const redisAsyncContext* context, int status);
  static void onDisconnect(const redisAsyncContext* context, int status);
  static void onReply(redisAsyncContext* context, void* reply, void* data);
  static void onSubscription(redisAsyncContext* context, void* reply, void* data);

  asio::any_io_executor executor;
  RedisOptions options;
  std::string name;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer connectTimer;
  asio::steady_timer retryTimer;
  asio::steady_timer watchdog;
  std::chrono::milliseconds backoff;
  std::minstd_rand jitter{std::random_device{}()};
  // With sentinels: the one asked for the master's address now, and the one whose
  // +switch-master announcements this link follows.
  std::unique_ptr<RedisClient> probe;
  asio::steady_timer probeTimer{executor};
  std::unique_ptr<RedisClient> watcher;
  asio::steady_timer watcherTimer{executor};
  std::size_t watched = 0;  // counts the sentinels watched, to take the next in turn
  // The host:port of the sentinel being followed, so that discovered() can leave the watcher alone
  // when the same sentinel answers again.
  std::string watchedAddress;

  Phase phase = Phase::idle;
  bool stopping = false;   // shutdown asked: no reconnect
  bool destroyed = false;  // the owner is gone: no handler runs any more
  // Null while there is no link, and set to null before this client frees a context itself, which
  // is how the callbacks tell an outdated context from the current one.
  redisAsyncContext* context = nullptr;
  std::shared_ptr<Watch> watch;
  std::uint64_t attempt = 0;                 // counts connection attempts, for stale timers
  // hiredis delivers replies in the order the commands were sent, so the front entry belongs to
  // the next reply and is also the oldest.
  std::deque<SteadyClock::time_point> sent;  // send times of commands awaiting replies
  std::set<std::string> channels;            // subscriptions to keep
  // Channels whose UNSUBSCRIBE awaits Redis's confirmation on this link. hiredis drops
  // a channel's handler when that confirmation arrives, even one that a SUBSCRIBE sent
  // meanwhile put there: such a channel is subscribed again only after it.
  std::set<std::string> leaving;
  std::vector<std::string> scripts;  // loaded on every connection
  std::string lastError;             // why the last link or attempt failed
  std::string refused;               // why the handshake found the wrong node
  bool everUp = false;               // a link came up once: the next is a reconnect
  Counts counts;
  // The node answered READONLY: it has become a replica, and this link is dropped.
  // Until then every reply on it counts as lost.
  bool demoted = false;
  StateHandler stateHandler;
  MessageHandler messageHandler;
  SubscribedHandler subscribedHandler;
};

void RedisClient::Impl::connect() {
  if (stopping || destroyed) return;
  phase = Phase::connecting;
  // A new number makes the callbacks of earlier attempts return without effect, as they compare it
  // with the one they captured.
  std::uint64_t thisAttempt = ++attempt;
  if (!options.sentinels.empty()) {
    discover(thisAttempt, 0, "");
    return;
  }
  resolveAndConnect(thisAttempt);
}

void RedisClient::Impl::resolveAndConnect(std::uint64_t thisAttempt) {
  // This one timer bounds resolving, connecting and the handshake together; becomeUp() or lost()
  // cancels it.
  connectTimer.expires_after(options.connectTimeout);
  connectTimer.async_wait([weak = weak_from_this(), thisAttempt](boost::system::error_code error) {
    auto self = weak.lock();
    if (error || !self || self->attempt != thisAttempt) return;
    if (self->phase == Phase::connecting || self->phase == Phase::handshaking) {
      self->resolver.cancel();
      self->drop("connect timed out");
    }
  });
  boost::system::error_code parseError;
  auto address = asio::ip::make_address(options.host, parseError);
  // A literal address needs no lookup and goes straight to the connect.
  if (!parseError) {
    connectTo(address.to_string());
    return;
  }
  // A host name: resolve it without blocking the thread (hiredis would call
  // getaddrinfo itself, which blocks).
  resolver.async_resolve(
      options.host, std::to_string(options.port),
      [weak = weak_from_this(), thisAttempt](const boost::system::error_code& error,
                                             asio::ip::tcp::resolver::results_type results) {
        auto self = weak.lock();
        // After a time-out the phase has left connecting, so an answer that comes late does not
        // open a connection beside the retry.
        if (!self || self->attempt != thisAttempt || self->phase != Phase::connecting) return;
        if (error || results.empty()) {
          self->lost("cannot resolve " + self->options.host + ": " +
                     (error ? error.message() : "no address"));
          return;
        }
        self->connectTo(results.begin()->endpoint().address().to_string());
      });
}

// The result has no sentinels of its own, so a client made from it connects directly instead of
// starting another discovery. The main link's user and password are not passed on.
RedisOptions RedisClient::Impl::sentinelOptions(std::size_t index) const {
  RedisOptions sentinel;
  sentinel.host = options.sentinels[index].host;
  sentinel.port = options.sentinels[index].port;
  sentinel.connectTimeout = options.sentinelTimeout;
  sentinel.commandTimeout = options.sentinelTimeout;
  sentinel.backoffMin = options.sentinelTimeout;
  sentinel.backoffMax = options.backoffMax;
  return sentinel;
}

// Asks sentinel `index` where the master is; one that does not answer within the
// sentinel time-out, or answers without an address, passes the question to the next.
void RedisClient::Impl::discover(std::uint64_t thisAttempt, std::size_t index,
                                 std::string failures) {
  // Past the last sentinel the round has failed. lost() plans a retry, and that starts again at
  // index 0 with an empty list of failures.
  if (index >= options.sentinels.size()) {
    if (probe) asio::post(executor, [gone = std::shared_ptr<RedisClient>(std::move(probe))] {});
    lost("no sentinel gave the address of master " + options.masterName + " (" + failures + ")");
    return;
  }
  const RedisEndpoint& sentinel = options.sentinels[index];
  std::string where = sentinel.host + ":" + std::to_string(sentinel.port);
  // The one asked before may be running this call from its own handler: it goes later.
  if (probe) asio::post(executor, [gone = std::shared_ptr<RedisClient>(std::move(probe))] {});
  probe = std::make_unique<RedisClient>(executor, sentinelOptions(index), "sentinel " + where);
  probe->onState([weak = weak_from_this(), thisAttempt, index, failures](bool up) {
    auto self = weak.lock();
    // Only coming up matters here. A sentinel that cannot be reached, or goes away, is left to the
    // probe timer or to the failed command.
    if (!up || !self || self->attempt != thisAttempt || !self->probe) return;
    self->probe->command(
        {"SENTINEL", "get-master-addr-by-name", self->options.masterName},
        [weak, thisAttempt, index, failures](Result<RedisReply> reply) {
          auto self = weak.lock();
          if (!self || self->attempt != thisAttempt || self->phase != Phase::connecting) return;
          if (!reply) {
            self->discover(thisAttempt, index + 1, failures + reply.error().message() + "; ");
            return;
          }
          self->discovered(thisAttempt, index, *reply, failures);
        });
  });
  probe->start();
  // Setting the expiry cancels the wait begun for the sentinel before, so each one asked gets the
  // full time-out.
  probeTimer.expires_after(options.sentinelTimeout);
  probeTimer.async_wait(
      [weak = weak_from_this(), thisAttempt, index, failures, where](boost::system::error_code e) {
        auto self = weak.lock();
        if (e || !self || self->attempt != thisAttempt || self->phase != Phase::connecting) return;
        self->discover(thisAttempt, index + 1, failures + where + ": no answer; ");
      });
}

void RedisClient::Impl::discovered(std::uint64_t thisAttempt, std::size_t index,
                                   const RedisReply& reply, std::string failures) {
  const RedisEndpoint& sentinel = options.sentinels[index];
  // Built before the rotation below: `sentinel` refers to a slot of the vector, which holds
  // another entry afterwards.
  std::string where = sentinel.host + ":" + std::to_string(sentinel.port);
  unsigned port = 0;
  // A usable answer is an array of host and port. For a name it does not know a sentinel answers
  // nil, which ends up here as "no such master".
  if (reply.type != RedisReply::Type::array || reply.elements.size() != 2 ||
      reply.elements[0].text.empty() || !parseNumber(reply.elements[1].text, port) || port == 0 ||
      port > 65535) {
    std::string said = reply.isError() ? reply.text : "no such master";
    discover(thisAttempt, index + 1, failures + where + ": " + said + "; ");
    return;
  }
  // The phase stays connecting while the master's address is tried, so a timer left running would
  // move on to the next sentinel in the middle of the connect.
  probeTimer.cancel();
  // Destroyed later: this runs inside the probe's own reply handler.
  asio::post(executor, [gone = std::shared_ptr<RedisClient>(std::move(probe))] {});
  // The sentinel that answered is asked first next time, and announces the moves.
  std::rotate(options.sentinels.begin(), options.sentinels.begin() + index,
              options.sentinels.begin() + index + 1);
  // After the rotation index 0 is the sentinel that answered.
  if (watchedAddress != where) watchSentinel(0);
  options.host = reply.elements[0].text;
  options.port = static_cast<std::uint16_t>(port);
  resolveAndConnect(thisAttempt);
}

// Follows the master's moves as a sentinel announces them. A sentinel that goes away, or
// does not come up, hands the watch to the next one.
void RedisClient::Impl::watchSentinel(std::size_t index) {
  if (stopping || destroyed || options.sentinels.empty()) return;
  // Wraps round, so the watch goes on through the list without end; with a single sentinel the
  // same one is tried again.
  index %= options.sentinels.size();
  const RedisEndpoint& sentinel = options.sentinels[index];
  std::string where = sentinel.host + ":" + std::to_string(sentinel.port);
  if (watcher) asio::post(executor, [gone = std::shared_ptr<RedisClient>(std::move(watcher))] {});
  watcher = std::make_unique<RedisClient>(executor, sentinelOptions(index),
                                          "sentinel " + where + " pub/sub");
  // The handlers and the timer below capture this number, so those of a replaced watcher no longer
  // hand the watch on.
  std::uint64_t thisWatch = ++watched;
  watchedAddress = where;
  watcher->onMessage([weak = weak_from_this()](std::string_view channel, std::string_view text) {
    auto self = weak.lock();
    if (self && !self->destroyed && channel == "+switch-master") self->onSwitch(text);
  });
  watcher->onState([weak = weak_from_this(), thisWatch, index](bool up) {
    auto self = weak.lock();
    if (!up && self && self->watched == thisWatch) self->watchSentinel(index + 1);
  });
  // Subscribing before the start just records the channel; becomeUp() sends it on this connection
  // and on later ones.
  watcher->subscribe("+switch-master");
  watcher->start();
  // Needed because a watcher that never comes up reports no state change: lost() notifies only
  // after a link had been up.
  watcherTimer.expires_after(options.sentinelTimeout * 2);
  watcherTimer.async_wait([weak = weak_from_this(), thisWatch, index](boost::system::error_code e) {
    auto self = weak.lock();
    if (e || !self || self->watched != thisWatch || !self->watcher) return;
    if (!self->watcher->up()) self->watchSentinel(index + 1);
  });
}

// "<master> <old host> <old port> <new host> <new port>"
void RedisClient::Impl::onSwitch(std::string_view payload) {
  std::vector<std::string_view> words;
  while (!payload.empty()) {
    auto space = payload.find(' ');
    words.push_back(payload.substr(0, space));
    if (space == std::string_view::npos) break;
    payload.remove_prefix(space + 1);
  }
  unsigned port = 0;
  if (words.size() != 5 || words[0] != options.masterName || !parseNumber(words[4], port)) return;
  bool same = words[3] == options.host && port == options.port;
  // The master is known to be available again, so the next attempt should not sit out a delay that
  // grew during the failover.
  backoff = options.backoffMin;
  // A link to the old master is dropped, and the retry asks the sentinels again; the announced
  // address itself serves for the comparison and the message. If the client was waiting for a
  // retry, it connects at once.
  if (phase == Phase::up || phase == Phase::handshaking) {
    if (!same) drop("the master moved to " + std::string(words[3]) + ":" + std::string(words[4]));
  } else if (phase == Phase::idle) {
    retryTimer.cancel();
    connect();
  }
}

void RedisClient::Impl::connectTo(const std::string& address) {
  redisAsyncContext* fresh = redisAsyncConnect(address.c_str(), options.port);
  if (!fresh) {
    lost("out of memory");
    return;
  }
  // hiredis returns a context even when the connect fails at once, and it has to be freed here.
  // The callbacks are not installed yet, so onDisconnect() does not run.
  if (fresh->err) {
    std::string why = fresh->errstr;
    redisAsyncFree(fresh);
    lost(why);
    return;
  }
  context = fresh;
  context->data = this;
  // TCP keep-alive notices a vanished Redis on an idle link (the subscriber's).
  redisEnableKeepAlive(&context->c);
  watch = std::make_shared<Watch>(executor, context->c.fd, context);
  // hiredis keeps the bare pointer; `watch` and the pending waits own the object. The hooks below
  // receive this pointer as their `data`.
  context->ev.data = watch.get();
  context->ev.addRead = &Watch::addRead;
  context->ev.delRead = &Watch::delRead;
  context->ev.addWrite = &Watch::addWrite;
  context->ev.delWrite = &Watch::delWrite;
  context->ev.cleanup = &Watch::cleanup;
  redisAsyncSetDisconnectCallback(context, &Impl::onDisconnect);
  // Also asks for the first write event, which tells that the connect finished.
  redisAsyncSetConnectCallback(context, &Impl::onConnect);
}

void RedisClient::Impl::onConnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<Impl*>(context->data);
  // An outdated context was given up by drop() or the destructor, which have done the rest
  // already.
  if (self->context != context) return;
  if (status != REDIS_OK) {
    // hiredis frees the context after this returns.
    std::string why = context->errstr ? context->errstr : "connect failed";
    self->context = nullptr;
    self->lost(why);
    return;
  }
  self->handshake();
}

// Sends all its commands without waiting in between; Redis answers them in order. The link counts
// as up once the final PING is answered, so the owner's commands cannot overtake AUTH, SELECT or
// the script loads.
void RedisClient::Impl::handshake() {
  phase = Phase::handshaking;
  refused.clear();
  demoted = false;
  auto step = [weak = weak_from_this()](Result<RedisReply> reply) {
    auto self = weak.lock();
    if (!self || self->phase != Phase::handshaking) return;
    if (!reply || reply->isError()) {
      std::string why = !reply ? reply.error().message() : reply->text;
      // Posted, because this runs inside a hiredis callback and the drop would free the context
      // that hiredis is working on.
      asio::post(self->executor, [weak = self->weak_from_this(), why] {
        if (auto self = weak.lock()) self->drop(why);
      });
    }
  };
  if (!options.password.empty()) {
    // The form with one argument logs in as the default user; a named user needs the form with
    // two.
    if (options.user.empty()) {
      std::string_view args[] = {"AUTH", options.password};
      sendRaw(args, step, true);
    } else {
      std::string_view args[] = {"AUTH", options.user, options.password};
      sendRaw(args, step, true);
    }
  }
  // The string outlives the array that points to it. That is enough, since hiredis copies the
  // arguments into its output buffer before sendRaw() returns.
  std::string db = std::to_string(options.db);
  // A new connection starts in database 0, so that one needs no SELECT.
  if (options.db != 0) {
    std::string_view args[] = {"SELECT", db};
    sendRaw(args, step, true);
  }
  if (!options.sentinels.empty()) {
    // What a sentinel said may be stale: the node itself must say that it is the master.
    std::string_view role[] = {"ROLE"};
    sendRaw(
        role,
        [weak = weak_from_this()](Result<RedisReply> reply) {
          auto self = weak.lock();
          if (!self || self->phase != Phase::handshaking || !reply) return;
          if (reply->type == RedisReply::Type::array && !reply->elements.empty() &&
              reply->elements[0].text == "master") {
            return;
          }
          // The verdict is just noted here; the PING handler finds it and drops the link, by which
          // time the rest of the handshake has been answered.
          self->refused =
              self->options.host + ":" + std::to_string(self->options.port) + " is not the master";
          // The sentinel that named it is behind: the others are asked first next time.
          auto& sentinels = self->options.sentinels;
          // Puts the first sentinel last: [a, b, c] becomes [b, c, a].
          std::rotate(sentinels.begin(), sentinels.begin() + 1, sentinels.end());
        },
        true);
  }
  for (const auto& script : scripts) {
    std::string_view args[] = {"SCRIPT", "LOAD", script};
    sendRaw(args, step, true);
  }
  // PING last: its answer says that everything before it went through.
  std::string_view ping[] = {"PING"};
  sendRaw(
      ping,
      [weak = weak_from_this()](Result<RedisReply> reply) {
        auto self = weak.lock();
        if (!self || self->phase != Phase::handshaking) return;
        if (!self->refused.empty()) {
          asio::post(self->executor, [weak = self->weak_from_this()] {
            if (auto self = weak.lock(); self && self->phase == Phase::handshaking) {
              self->drop(std::exchange(self->refused, {}));
            }
          });
          return;
        }
        if (reply && !reply->isError()) self->becomeUp();
      },
      true);
}

void RedisClient::Impl::becomeUp() {
  phase = Phase::up;
  // exchange() returns the old value, so the first link is not counted and later ones are.
  if (std::exchange(everUp, true)) ++counts.reconnects;
  connectTimer.cancel();
  backoff = options.backoffMin;
  // Confirmations still owed by the old link will not arrive on this one; a channel left in the
  // set would block its next subscription.
  leaving.clear();
  for (const auto& channel : channels) sendSubscribe(channel, true);
  armWatchdog();
  notifyState(true);
}

void RedisClient::Impl::drop(const std::string& why) {
  if (context) {
    redisAsyncContext* closing = context;
    context = nullptr;  // so that onDisconnect knows the drop was ours
    // hiredis calls the pending reply callbacks with a null reply, so their handlers learn of the
    // loss. Called from within a hiredis callback, it puts this off until that callback returns.
    redisAsyncFree(closing);
  }
  lost(why);
}

void RedisClient::Impl::onDisconnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<Impl*>(context->data);
  if (self->context != context) return;
  self->context = nullptr;
  self->lost(status == REDIS_OK ? "closed" : (context->errstr ? context->errstr : "link lost"));
}

void RedisClient::Impl::lost(const std::string& why) {
  lastError = why;
  // Read before the phase changes below. Only a link that was up is reported as down, so the owner
  // does not hear of attempts that failed.
  bool wasUp = phase == Phase::up;
  // These times belong to the lost link; left in place, they would be matched with the replies of
  // the next one.
  sent.clear();
  watchdog.cancel();
  connectTimer.cancel();
  if (stopping || destroyed) {
    phase = Phase::stopped;
  } else {
    phase = Phase::idle;
    scheduleRetry();
  }
  if (wasUp) notifyState(false);
}

void RedisClient::Impl::scheduleRetry() {
  // Full jitter over the upper half keeps instances that lost Redis together from
  // reconnecting in lockstep.
  auto delay = backoff / 2 + std::chrono::milliseconds(std::uniform_int_distribution<long>(
                                 0, backoff.count() / 2)(jitter));
  // Doubled after the delay was drawn. With a backoff of 200 ms the wait lies between 100 and 200
  // ms and the next backoff is 400 ms, up to the maximum; becomeUp() resets it.
  backoff = std::min(backoff * 2, options.backoffMax);
  retryTimer.expires_after(delay);
  retryTimer.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    auto self = weak.lock();
    if (!error && self && self->phase == Phase::idle) self->connect();
  });
}

void RedisClient::Impl::armWatchdog() {
  // A quarter of the time-out keeps the overrun small: with 2000 ms it looks every 500 ms, so a
  // missing reply is noticed about 2500 ms after the send at the latest. The floor of 20 ms
  // prevents a busy loop with tiny time-outs.
  auto period = std::max(options.commandTimeout / 4, std::chrono::milliseconds(20));
  watchdog.expires_after(period);
  watchdog.async_wait([weak = weak_from_this()](boost::system::error_code error) {
    auto self = weak.lock();
    if (error || !self || self->phase != Phase::up) return;
    // The front is the oldest command, so checking it covers the rest. Subscriptions are not
    // recorded in `sent`, so a quiet subscriber link does not time out.
    if (!self->sent.empty() &&
        SteadyClock::now() - self->sent.front() > self->options.commandTimeout) {
      self->drop("no reply within the command time-out");
      return;
    }
    self->armWatchdog();
  });
}

void RedisClient::Impl::notifyState(bool up) {
  // Posted, so that the owner's handler runs outside hiredis and after the state change is
  // complete; it may then issue commands or destroy the client.
  asio::post(executor, [weak = weak_from_this(), up] {
    auto self = weak.lock();
    if (self && !self->destroyed && self->stateHandler) self->stateHandler(up);
  });
}

void RedisClient::Impl::failLater(ReplyHandler handler, std::string message) {
  // The handler runs from the executor and not inside the caller's command(), so callers need not
  // expect it before their call returns. If the client is destroyed first, the handler is dropped
  // without being called.
  asio::post(executor,
             [weak = weak_from_this(), handler = std::move(handler), message = std::move(message)] {
               auto self = weak.lock();
               if (!self || self->destroyed) return;
               ++self->counts.failed;
               handler(fail(message));
             });
}

std::string RedisClient::Impl::notConnected() const {
  std::string why = name + ": not connected";
  if (!lastError.empty()) why += " (" + lastError + ")";
  return why;
}

// The caller makes sure that `context` is not null. Arguments travel with their lengths, so they
// may contain zero bytes and need no terminator.
void RedisClient::Impl::sendRaw(std::span<const std::string_view> args, ReplyHandler handler,
                                bool internal) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (auto arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  auto* pending = new Pending{std::move(handler)};
  int status = redisAsyncCommandArgv(context, &Impl::onReply, pending,
                                     static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (status != REDIS_OK) {
    // On failure hiredis has not taken the pointer, so it is freed here. A handshake command's
    // handler is just dropped; the connect timer then ends the attempt.
    ReplyHandler failed = std::move(pending->handler);
    delete pending;
    if (!internal) failLater(std::move(failed), name + ": cannot send the command");
    return;
  }
  // Recorded only after a successful send, so that there is one entry for each reply to come.
  sent.push_back(SteadyClock::now());
}

void RedisClient::Impl::onReply(redisAsyncContext* context, void* reply, void* data) {
  // Owned from here on, so the early returns below free it too.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  auto* raw = static_cast<Impl*>(context->data);
  // The queue can be empty: when a drop happens inside a hiredis callback, lost() clears it before
  // hiredis gets to fail the remaining commands.
  if (!raw->sent.empty()) {
    if (reply) raw->counts.seconds.observe(SteadyClock::now() - raw->sent.front());
    raw->sent.pop_front();
  }
  if (raw->destroyed) return;
  // Keeps this object alive if the handler destroys the client.
  auto self = raw->shared_from_this();
  if (!reply) {
    ++self->counts.failed;
    pending->handler(fail(self->name + ": connection lost"));
    return;
  }
  auto* r = static_cast<redisReply*>(reply);
  // An error reply is an answer all the same: the handler receives it as a RedisReply of type
  // error, whereas a failed Result means that no usable reply came.
  ++(r->type == REDIS_REPLY_ERROR ? self->counts.error : self->counts.ok);
  // A script may also run inside a transaction: look into EXEC's replies too.
  auto isNoScript = [](const redisReply* e) {
    return e->type == REDIS_REPLY_ERROR && std::string_view(e->str, e->len).starts_with("NOSCRIPT");
  };
  bool noScript = isNoScript(r);
  if (r->type == REDIS_REPLY_ARRAY) {
    for (std::size_t i = 0; i < r->elements; ++i) noScript = noScript || isNoScript(r->element[i]);
  }
  // A master that became a replica refuses writes: the master has moved. What it
  // answered counts as a lost link's, and the link goes, to find the master again.
  bool readOnly =
      r->type == REDIS_REPLY_ERROR && std::string_view(r->str, r->len).starts_with("READONLY");
  if (readOnly && !self->demoted) {
    self->demoted = true;
    asio::post(self->executor, [weak = self->weak_from_this()] {
      // handshake() resets `demoted`, so if the link has been replaced by the time this runs, the
      // new one is left alone.
      if (auto self = weak.lock(); self && self->demoted && self->context) {
        self->drop("the node became a replica");
      }
    });
  }
  if (self->demoted) {
    pending->handler(fail(self->name + ": the node became a replica"));
    return;
  }
  pending->handler(copyReply(r));
  // The server no longer has the scripts, for example after a restart or a flush. The handler has
  // got the error already; dropping the link makes the next handshake load them again.
  if (noScript && !self->destroyed) {
    asio::post(self->executor, [weak = self->weak_from_this()] {
      if (auto self = weak.lock(); self && self->phase == Phase::up) self->drop("scripts lost");
    });
  }
}

// Carries no Pending and makes no entry in `sent`: the callback stays registered for the channel
// and is called for each message, not once for a reply.
void RedisClient::Impl::sendSubscribe(const std::string& channel, bool subscribe) {
  if (!subscribe) leaving.insert(channel);
  const char* argv[] = {subscribe ? "SUBSCRIBE" : "UNSUBSCRIBE", channel.data()};
  std::size_t lengths[] = {std::strlen(argv[0]), channel.size()};
  redisAsyncCommandArgv(context, &Impl::onSubscription, nullptr, 2, argv, lengths);
}

void RedisClient::Impl::onSubscription(redisAsyncContext* context, void* reply, void*) {
  auto* raw = static_cast<Impl*>(context->data);
  // Without a message handler confirmations are passed over as well, so onMessage() has to be set
  // before subscribing.
  if (!reply || raw->destroyed || !raw->messageHandler) return;
  auto* r = static_cast<redisReply*>(reply);
  // Messages and confirmations share one shape: kind, channel, and a third element that is the
  // text of a message or, in a confirmation, the number of subscriptions.
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  const redisReply* kind = r->element[0];
  const redisReply* channel = r->element[1];
  const redisReply* payload = r->element[2];
  if (kind->type != REDIS_REPLY_STRING || channel->type != REDIS_REPLY_STRING) return;
  std::string_view kindText(kind->str, kind->len);
  auto self = raw->shared_from_this();
  if (kindText == "unsubscribe") {
    std::string left(channel->str, channel->len);
    self->leaving.erase(left);
    // The owner subscribed again while the channel was leaving. subscribe() held the command back
    // then, and this is where it is sent.
    if (self->channels.contains(left) && self->phase == Phase::up && self->context) {
      self->sendSubscribe(left, true);
    }
    return;
  }
  if (kindText == "subscribe") {
    // A channel given up before its confirmation arrived is not reported.
    if (self->subscribedHandler &&
        self->channels.contains(std::string(channel->str, channel->len))) {
      self->subscribedHandler(std::string_view(channel->str, channel->len));
    }
    return;
  }
  if (kindText != "message" || payload->type != REDIS_REPLY_STRING) return;
  self->messageHandler(std::string_view(channel->str, channel->len),
                       std::string_view(payload->str, payload->len));
}

// ---------------------------------------------------------------------------

RedisClient::RedisClient(asio::any_io_executor executor, RedisOptions options, std::string name)
    : impl_(std::make_shared<Impl>(executor, std::move(options), std::move(name))) {}

RedisClient::~RedisClient() {
  // Set first, because freeing the context below makes hiredis call back for the pending commands,
  // and their handlers must not reach an owner that is being torn down.
  impl_->destroyed = true;
  impl_->stopping = true;
  impl_->resolver.cancel();
  impl_->connectTimer.cancel();
  impl_->retryTimer.cancel();
  impl_->watchdog.cancel();
  impl_->probeTimer.cancel();
  impl_->watcherTimer.cancel();
  impl_->probe.reset();
  impl_->watcher.reset();
  if (impl_->context) {
    redisAsyncContext* closing = impl_->context;
    impl_->context = nullptr;
    redisAsyncFree(closing);
  }
  // Destroyed from inside a reply handler, hiredis frees the context only once that
  // handler returns, calling back into this object: it lives until the loop runs again.
  asio::post(impl_->executor, [keep = impl_] {});
}

void RedisClient::onState(StateHandler handler) { impl_->stateHandler = std::move(handler); }
void RedisClient::onMessage(MessageHandler handler) { impl_->messageHandler = std::move(handler); }

// The handler runs for each confirmed SUBSCRIBE, including those that becomeUp() sends after a
// reconnect, so it can be called several times for one channel.
void RedisClient::onSubscribed(SubscribedHandler handler) {
  impl_->subscribedHandler = std::move(handler);
}

// Redis names a script by the SHA-1 of its body in hex, so the name can be worked out here without
// a connection. The body itself is sent by handshake(), so scripts should be added before start();
// one added to a live link is loaded at the next connect.
std::string RedisClient::addScript(std::string body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string sha;
  for (unsigned i = 0; i < length; ++i) {
    // Two digits for each byte, high half first: 0xa9 gives "a9". The 20 bytes of SHA-1 make 40
    // characters.
    sha += hex[digest[i] >> 4];
    sha += hex[digest[i] & 15];
  }
  impl_->scripts.push_back(std::move(body));
  return sha;
}

// Builds EVALSHA, the script's name, the number of keys, the keys, then the arguments; Redis uses
// the number to tell keys from arguments. The views need to last just until command() returns.
void RedisClient::evalScript(const std::string& sha, std::initializer_list<std::string_view> keys,
                             std::initializer_list<std::string_view> args, ReplyHandler handler) {
  std::string keyCount = std::to_string(keys.size());
  std::vector<std::string_view> argv;
  argv.reserve(3 + keys.size() + args.size());
  argv.push_back("EVALSHA");
  argv.push_back(sha);
  argv.push_back(keyCount);
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  command(std::span<const std::string_view>(argv), std::move(handler));
}

// Also restarts a client that was shut down, and cuts short the wait for a retry. In the other
// phases it only withdraws the stop request, so that a link lost later is opened again.
void RedisClient::start() {
  impl_->stopping = false;
  if (impl_->phase == Impl::Phase::idle || impl_->phase == Impl::Phase::stopped) {
    impl_->retryTimer.cancel();
    impl_->connect();
  }
}

void RedisClient::shutdown() {
  impl_->stopping = true;
  impl_->retryTimer.cancel();
  impl_->probeTimer.cancel();
  impl_->watcherTimer.cancel();
  impl_->probe.reset();
  impl_->watcher.reset();
  impl_->resolver.cancel();
  // Nothing is open yet, perhaps with a lookup or a sentinel query under way; the phase change
  // makes their late callbacks return.
  if (!impl_->context) {
    impl_->phase = Impl::Phase::stopped;
    return;
  }
  // A link still in its handshake has no owner's commands to finish, and one with subscriptions
  // has no last reply to wait for, so both are closed at once.
  if (impl_->phase != Impl::Phase::up || !impl_->channels.empty()) {
    impl_->drop("shut down");
    return;
  }
  // Lets outstanding replies arrive; the watchdog still bounds the wait.
  redisAsyncDisconnect(impl_->context);
}

bool RedisClient::up() const { return impl_->phase == Impl::Phase::up; }
const RedisClient::Counts& RedisClient::counts() const { return impl_->counts; }

// With sentinels this is the master found last; before the first discovery the host is empty and
// the port 0.
std::string RedisClient::address() const {
  return impl_->options.host + ":" + std::to_string(impl_->options.port);
}
// Counts the handshake's commands as well, but not subscriptions.
std::size_t RedisClient::outstanding() const { return impl_->sent.size(); }

void RedisClient::command(std::span<const std::string_view> args, ReplyHandler handler) {
  // Both are checked because drop() clears the context while the phase is still up, and handlers
  // that hiredis fails at that moment may send new commands.
  if (impl_->phase != Impl::Phase::up || !impl_->context) {
    return impl_->failLater(std::move(handler), impl_->notConnected());
  }
  impl_->sendRaw(args, std::move(handler), false);
}

// The handler gets the reply to EXEC: an array with one element for each command, or an error if
// the transaction was aborted. An element can itself be an error although the others took effect,
// so look into them.
void RedisClient::transaction(std::span<const std::vector<std::string_view>> commands,
                              ReplyHandler handler) {
  if (impl_->phase != Impl::Phase::up || !impl_->context) {
    return impl_->failLater(std::move(handler), impl_->notConnected());
  }
  // Sent in one go: nothing else on this link comes between MULTI and EXEC. Only EXEC's
  // reply says anything; a queued command that Redis refused aborts the whole.
  auto ignore = [](Result<RedisReply>) {};
  std::string_view multi[] = {"MULTI"};
  impl_->sendRaw(multi, ignore, false);
  for (const auto& args : commands) impl_->sendRaw(args, ignore, false);
  std::string_view exec[] = {"EXEC"};
  impl_->sendRaw(exec, std::move(handler), false);
}

void RedisClient::subscribe(const std::string& channel) {
  // The set is the lasting record: a channel already in it is not sent twice, and one added while
  // the link is down is sent by becomeUp().
  if (!impl_->channels.insert(channel).second) return;
  if (impl_->phase == Impl::Phase::up && impl_->context && !impl_->leaving.contains(channel)) {
    impl_->sendSubscribe(channel, true);
  }
}

void RedisClient::unsubscribe(const std::string& channel) {
  // Removed from the record whether or not there is a link, so that the next connection does not
  // subscribe to it again.
  if (impl_->channels.erase(channel) == 0) return;
  // Already leaving: taken up again and left before Redis confirmed, nothing to send.
  if (impl_->phase == Impl::Phase::up && impl_->context && !impl_->leaving.contains(channel)) {
    impl_->sendSubscribe(channel, false);
  }
}

}  // namespace ruxo::server
