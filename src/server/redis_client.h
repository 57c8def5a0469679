#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "server/metrics.h"

struct redisAsyncContext;

namespace ruxo::server {

/// A host and port, as written in a store URL.
struct RedisEndpoint {
  std::string host;
  std::uint16_t port = 0;
};

/// Where the Redis server is and how to talk to it.
struct RedisOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6379;
  /// Non-empty: `host` and `port` are not given but asked of these sentinels, in turn,
  /// for the master they call `masterName`, on every (re)connect.
  std::vector<RedisEndpoint> sentinels;
  std::string masterName;
  std::chrono::milliseconds sentinelTimeout{300};  // per sentinel asked, connect included
  std::string user;      // empty: AUTH with the password alone (the default user)
  std::string password;  // empty: no AUTH; never logged or shown
  int db = 0;
  std::chrono::milliseconds connectTimeout{2000};  // TCP connect plus AUTH and SELECT
  std::chrono::milliseconds commandTimeout{5000};  // a reply later than this breaks the link
  std::chrono::milliseconds backoffMin{50};        // first reconnect delay, doubled per failure
  std::chrono::milliseconds backoffMax{2000};
};

/// Parses `redis://[user:password@]host:port[/db]`, or
/// `redis+sentinel://[user:password@]host:port[,host:port...]/master[/db]` (the sentinels to
/// ask for the master's address), percent escapes allowed in the user information. The
/// user and password authenticate to Redis itself; sentinels are asked without them. The
/// error message never repeats the password.
Result<RedisOptions> parseRedisUrl(std::string_view url);

/// The URL with its password replaced by "xxxxx", for logs and pages.
std::string redactRedisUrl(std::string_view url);

/// One reply of Redis, copied out of hiredis's reader.
struct RedisReply {
  enum class Type { nil, integer, string, status, error, array };
  Type type = Type::nil;
  long long integer = 0;
  std::string text;  // string, status and error replies
  std::vector<RedisReply> elements;

  bool isError() const { return type == Type::error; }
};

/// A connection to Redis driven by hiredis's asynchronous API on an Asio executor that runs
/// on one thread. Nothing here blocks that thread: the host name is resolved by Asio, the
/// socket is watched through a `posix::stream_descriptor`, and every wait has a time-out.
///
/// The client connects on `start` and reconnects after any failure with an exponential
/// back-off. Commands are sent only while the link is up; otherwise, and when the link
/// breaks with replies outstanding, their handlers get an error. Handlers run on the
/// executor, never inside the call that issued the command, and never after the
/// destructor has begun. A client used for pub/sub is its own connection: after the first
/// `subscribe` it sends nothing but (un)subscriptions, and it subscribes again to every
/// channel after a reconnect.
///
/// With sentinels, every connect first asks them for the master's address (each in turn,
/// the one that answered moving to the front), then confirms with ROLE that the node is a
/// master. A subscription on one sentinel to `+switch-master` moves the link to a new
/// master at once, and a node that answers READONLY has become a replica: the link drops
/// (its outstanding commands failing as on any lost link) and discovery begins again.
class RedisClient {
 public:
  using ReplyHandler = std::function<void(Result<RedisReply>)>;
  /// Called with true once the link is up (and resubscribed), false when it goes down.
  using StateHandler = std::function<void(bool up)>;
  using MessageHandler = std::function<void(std::string_view channel, std::string_view payload)>;
  /// Called when Redis confirms a subscription (after every reconnect too).
  using SubscribedHandler = std::function<void(std::string_view channel)>;

  /// `name` tells this client's errors apart ("redis", "redis pub/sub").
  RedisClient(boost::asio::any_io_executor executor, RedisOptions options, std::string name);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  void onState(StateHandler handler);
  void onMessage(MessageHandler handler);
  void onSubscribed(SubscribedHandler handler);

  /// Registers a Lua script, loaded on every connection before the link counts as up,
  /// and returns its SHA-1 for `evalScript`. Register scripts before `start`.
  std::string addScript(std::string body);
  /// EVALSHA of a registered script. A NOSCRIPT answer (Redis lost its scripts) fails
  /// the command and reconnects, which loads them again.
  void evalScript(const std::string& sha, std::initializer_list<std::string_view> keys,
                  std::initializer_list<std::string_view> args, ReplyHandler handler);

  /// Starts connecting. Commands issued before the link is up fail at once.
  void start();
  /// Stops reconnecting and closes the link once outstanding replies have arrived (or at
  /// the command time-out).
  void shutdown();

  bool up() const;
  /// What the client's commands came to, for the metrics.
  struct Counts {
    std::uint64_t ok = 0;          // answered
    std::uint64_t error = 0;       // answered with an error
    std::uint64_t failed = 0;      // not answered: not connected, or the link broke
    std::uint64_t reconnects = 0;  // links brought up after the first
    SecondsHistogram seconds;      // from a command's sending to its reply
  };
  /// Read on the client's thread.
  const Counts& counts() const;
  /// The address the link is (or was last) connected to, as "host:port".
  std::string address() const;
  /// Number of commands whose replies have not arrived yet.
  std::size_t outstanding() const;

  /// Sends one command (its arguments are binary-safe).
  void command(std::span<const std::string_view> args, ReplyHandler handler);
  void command(std::initializer_list<std::string_view> args, ReplyHandler handler) {
    command(std::span<const std::string_view>(args.begin(), args.size()), std::move(handler));
  }

  /// Sends `commands` between MULTI and EXEC, so that Redis runs them together with
  /// nothing in between; `handler` gets EXEC's reply, an array of their replies in order.
  void transaction(std::span<const std::vector<std::string_view>> commands, ReplyHandler handler);

  /// Subscribes to `channel` (now if the link is up, else once it is) and keeps the
  /// subscription across reconnects until `unsubscribe`.
  void subscribe(const std::string& channel);
  void unsubscribe(const std::string& channel);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruxo::server
