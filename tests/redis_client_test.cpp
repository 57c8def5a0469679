#include "server/redis_client.h"

#include <gtest/gtest.h>

#include "redis_loop.h"
#include "redis_server.h"

namespace ruxo::server {
namespace {

using namespace std::chrono_literals;
using test::Loop;
using test::RedisServer;

// Store URLs as operators write them, and the ones that must be refused.
TEST(RedisUrlTest, ParsesAndRefuses) {
  struct Case {
    const char* url;
    bool ok;
    const char* host = "";
    int port = 0;
    const char* user = "";
    const char* password = "";
    int db = 0;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6380", true, "127.0.0.1", 6380, "", "", 0},
      {"redis://localhost", true, "localhost", 6379, "", "", 0},
      {"redis://cache.internal:6379/3", true, "cache.internal", 6379, "", "", 3},
      {"redis://ruxo:s%40cret@10.0.0.5:7000/1", true, "10.0.0.5", 7000, "ruxo", "s@cret", 1},
      {"redis://:pw@[::1]:6379", true, "::1", 6379, "", "pw", 0},
      {"redis://justpassword@host:1", true, "host", 1, "", "justpassword", 0},
      {"redis://u:p:q@host:1", true, "host", 1, "u", "p:q", 0},
      {"http://host:6379", false},
      {"redis://", false},
      {"redis://host:0", false},
      {"redis://host:65536", false},
      {"redis://host:port", false},
      {"redis://host:", false},
      {"redis://host:6379/x", false},
      {"redis://host:6379/-1", false},
      {"redis://u:%zz@host:1", false},
      {"redis://[::1:6379", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto options = parseRedisUrl(c.url);
    ASSERT_EQ(options.has_value(), c.ok) << (options ? "" : options.error().message());
    if (!c.ok) {
      EXPECT_EQ(options.error().message().find("cret"), std::string::npos);
      continue;
    }
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
    EXPECT_EQ(options->user, c.user);
    EXPECT_EQ(options->password, c.password);
    EXPECT_EQ(options->db, c.db);
  }
}

// Sentinel URLs: the sentinels in order (26379 when no port is given), the master's
// name, then the database; and the ones that must be refused.
TEST(RedisUrlTest, ParsesSentinelUrls) {
  struct Case {
    const char* url;
    bool ok;
    std::vector<std::pair<std::string, int>> sentinels = {};
    const char* master = "";
    int db = 0;
    const char* password = "";
  };
  const Case cases[] = {
      {"redis+sentinel://10.0.0.1:26379,10.0.0.2:26380,10.0.0.3/ruxo",
       true,
       {{"10.0.0.1", 26379}, {"10.0.0.2", 26380}, {"10.0.0.3", 26379}},
       "ruxo"},
      {"redis+sentinel://u:s%40cret@[::1]:5000/main/2", true, {{"::1", 5000}}, "main", 2, "s@cret"},
      {"redis+sentinel://host:1", false},
      {"redis+sentinel://host:1/", false},
      {"redis+sentinel://host:1,/ruxo", false},
      {"redis+sentinel://,host:1/ruxo", false},
      {"redis+sentinel://host:0/ruxo", false},
      {"redis+sentinel://host:1/ruxo/x", false},
      {"redis+sentinel://:secret@host:x/ruxo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto options = parseRedisUrl(c.url);
    ASSERT_EQ(options.has_value(), c.ok) << (options ? "" : options.error().message());
    if (!c.ok) {
      EXPECT_EQ(options.error().message().find("secret"), std::string::npos);
      continue;
    }
    std::vector<std::pair<std::string, int>> sentinels;
    for (const auto& s : options->sentinels) sentinels.emplace_back(s.host, s.port);
    EXPECT_EQ(sentinels, c.sentinels);
    EXPECT_EQ(options->masterName, c.master);
    EXPECT_EQ(options->db, c.db);
    EXPECT_EQ(options->password, c.password);
  }
  EXPECT_EQ(redactRedisUrl("redis+sentinel://u:secret@a:1,b:2/ruxo"),
            "redis+sentinel://u:xxxxx@a:1,b:2/ruxo");
}

// A password never reaches a log line.
TEST(RedisUrlTest, RedactsThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"redis://ruxo:secret@host:6379/1", "redis://ruxo:xxxxx@host:6379/1"},
      {"redis://secret@host:6379", "redis://:xxxxx@host:6379"},
      {"redis://:secret@host", "redis://:xxxxx@host"},
      {"redis://host:6379", "redis://host:6379"},
  };
  for (const auto& [url, redacted] : cases) EXPECT_EQ(redactRedisUrl(url), redacted);
}

class RedisClientTest : public ::testing::Test {
 protected:
  RedisOptions optionsFor(const RedisServer& server) {
    RedisOptions options;
    options.port = server.port();
    options.commandTimeout = 1000ms;
    options.connectTimeout = 1000ms;
    options.backoffMin = 20ms;
    options.backoffMax = 200ms;
    return options;
  }

  /// A pub/sub client that keeps its messages as "channel=payload" and counts the
  /// confirmations of subscriptions to channel "c".
  struct Subscriber {
    RedisClient client;
    std::vector<std::string> messages;
    int confirmations = 0;

    Subscriber(Loop& loop, const RedisOptions& options)
        : client(loop.executor(), options, "redis pub/sub") {
      client.onMessage([this](std::string_view channel, std::string_view payload) {
        messages.push_back(std::string(channel) + "=" + std::string(payload));
      });
      client.onSubscribed([this](std::string_view channel) {
        if (channel == "c") ++confirmations;
      });
    }
  };

  Result<RedisReply> run(RedisClient& client, std::initializer_list<std::string_view> args) {
    auto reply = loop.await<Result<RedisReply>>(
        [&](auto handler) { client.command(args, std::move(handler)); });
    if (!reply) return fail("no reply in time");
    return *reply;
  }

  Loop loop;
};

// A node that answers READONLY has become a replica: the write fails as on a lost link,
// the link goes, and the client connects again (to what a sentinel would name).
TEST_F(RedisClientTest, ReadOnlyAnswerDropsTheLink) {
  RedisServer master;
  RedisServer replica({.extraArgs = {"--replicaof", "127.0.0.1", std::to_string(master.port())}});
  RedisClient client(loop.executor(), optionsFor(replica), "redis");
  int downs = 0;
  client.onState([&](bool up) { downs += up ? 0 : 1; });
  client.start();
  ASSERT_TRUE(loop.runUntil([&] { return client.up(); }));
  auto read = run(client, {"GET", "k"});
  ASSERT_TRUE(read.has_value());
  auto write = run(client, {"SET", "k", "v"});
  ASSERT_FALSE(write.has_value());
  EXPECT_NE(write.error().message().find("replica"), std::string::npos);
  ASSERT_TRUE(loop.runUntil([&] { return downs == 1 && client.up(); }));
}

// With sentinels that give no master's address (none listens, or the node is no
// sentinel), commands fail fast, saying why.
TEST_F(RedisClientTest, NoSentinelAnswers) {
  RedisServer plain;
  RedisOptions options = optionsFor(plain);
  options.sentinels = {{"127.0.0.1", plain.port()}};
  options.masterName = "ruxo";
  options.sentinelTimeout = 200ms;
  RedisClient client(loop.executor(), options, "redis");
  client.start();
  std::string why;
  EXPECT_TRUE(loop.runUntil([&] {
    auto reply = run(client, {"PING"});
    why = reply ? "an answer" : reply.error().message();
    return why.find("no sentinel gave the address of master ruxo") != std::string::npos;
  })) << why;
  EXPECT_FALSE(client.up());
}

// Binary-safe arguments and replies of every kind make the round trip.
TEST_F(RedisClientTest, CommandsRoundTrip) {
  RedisServer server;
  RedisClient client(loop.executor(), optionsFor(server), "redis");
  client.start();
  ASSERT_TRUE(loop.runUntil([&] { return client.up(); }));

  std::string binary("a\0b\r\n\xff", 6);
  auto set = run(client, {"SET", "k", binary});
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->type, RedisReply::Type::status);
  auto get = run(client, {"GET", "k"});
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->text, binary);
  auto missing = run(client, {"GET", "nothing"});
  EXPECT_EQ(missing->type, RedisReply::Type::nil);
  auto count = run(client, {"INCRBY", "n", "41"});
  EXPECT_EQ(count->integer, 41);
  auto bad = run(client, {"NOSUCHCOMMAND"});
  EXPECT_TRUE(bad->isError());
  auto list = run(client, {"MGET", "k", "nothing"});
  ASSERT_EQ(list->elements.size(), 2u);
  EXPECT_EQ(list->elements[0].text, binary);

  // A reply larger than hiredis reads at once (16 KiB) arrives whole.
  std::string big(1 << 20, 'x');
  run(client, {"SET", "big", big});
  EXPECT_EQ(run(client, {"GET", "big"})->text, big);
}

// While Redis is down, commands fail at once; the client comes back by itself.
TEST_F(RedisClientTest, FailsFastWhileDownAndReconnects) {
  RedisServer server;
  RedisClient client(loop.executor(), optionsFor(server), "redis");
  std::vector<bool> states;
  client.onState([&](bool up) { states.push_back(up); });
  client.start();
  ASSERT_TRUE(loop.runUntil([&] { return client.up(); }));

  server.stop();
  ASSERT_TRUE(loop.runUntil([&] { return !client.up(); }, 5s));
  auto started = std::chrono::steady_clock::now();
  auto reply = run(client, {"PING"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find("not connected"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(loop.runUntil([&] { return client.up(); }, 5s));
  EXPECT_EQ(run(client, {"PING"})->text, "PONG");
  EXPECT_EQ(states, (std::vector<bool>{true, false, true}));
}

// A Redis that stops answering breaks the link at the command time-out: the caller
// gets an error instead of waiting forever.
TEST_F(RedisClientTest, UnansweredCommandTimesOut) {
  RedisServer server;
  RedisClient client(loop.executor(), optionsFor(server), "redis");
  client.start();
  ASSERT_TRUE(loop.runUntil([&] { return client.up(); }));

  server.pause();
  auto started = std::chrono::steady_clock::now();
  auto reply = run(client, {"PING"});
  auto waited = std::chrono::steady_clock::now() - started;
  server.resume();
  ASSERT_FALSE(reply.has_value());
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(client.outstanding(), 0u);
  ASSERT_TRUE(loop.runUntil([&] { return client.up(); }, 5s));
  EXPECT_EQ(run(client, {"PING"})->text, "PONG");
}

// A shutdown lets the replies already asked for arrive, then closes for good.
TEST_F(RedisClientTest, ShutdownFinishesOutstandingReplies) {
  RedisServer server;
  RedisClient client(loop.executor(), optionsFor(server), "redis");
  client.start();
  ASSERT_TRUE(loop.runUntil([&] { return client.up(); }));
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    client.command({"INCR", "n"}, [&](Result<RedisReply> reply) {
      EXPECT_TRUE(reply.has_value());
      ++answered;
    });
  }
  client.shutdown();
  ASSERT_TRUE(loop.runUntil([&] { return answered == 100 && !client.up(); }));
  EXPECT_EQ(server.command({"GET", "n"}), "100");
  loop.runFor(200ms);
  EXPECT_FALSE(client.up());                         // no reconnect
  EXPECT_EQ(server.info("connected_clients"), "1");  // the fixture's own
}

// Nothing listening: connecting keeps failing quietly, and commands fail at once.
TEST_F(RedisClientTest, NothingListening) {
  e2e::RefusingPort refusing;
  RedisOptions options;
  options.port = refusing.port();
  options.backoffMin = 10ms;
  options.backoffMax = 50ms;
  RedisClient client(loop.executor(), options, "redis");
  client.start();
  loop.runFor(200ms);
  EXPECT_FALSE(client.up());
  auto reply = run(client, {"PING"});
  ASSERT_FALSE(reply.has_value());
  EXPECT_NE(reply.error().message().find("refused"), std::string::npos) << reply.error().message();
}

// A password is sent with AUTH; a wrong one keeps the link down.
TEST_F(RedisClientTest, Authenticates) {
  RedisServer server({.extraArgs = {"--requirepass", "hunter2"}});
  RedisOptions options = optionsFor(server);
  options.password = "wrong";
  RedisClient refused(loop.executor(), options, "redis");
  refused.start();
  loop.runFor(300ms);
  EXPECT_FALSE(refused.up());

  options.password = "hunter2";
  options.db = 2;
  RedisClient accepted(loop.executor(), options, "redis");
  accepted.start();
  ASSERT_TRUE(loop.runUntil([&] { return accepted.up(); }));
  run(accepted, {"SET", "where", "db2"});
  EXPECT_EQ(server.command({"GET", "where"}), "ERR NOAUTH Authentication required.");
}

// Messages on subscribed channels arrive; the subscription is renewed after a restart.
TEST_F(RedisClientTest, SubscribesAgainAfterReconnect) {
  RedisServer server;
  Subscriber listener(loop, optionsFor(server));
  auto& subscriber = listener.client;
  auto& messages = listener.messages;
  auto& confirmations = listener.confirmations;
  subscriber.subscribe("c");
  subscriber.start();
  ASSERT_TRUE(loop.runUntil([&] { return confirmations == 1; }));
  server.command({"PUBLISH", "c", "one"});
  ASSERT_TRUE(loop.runUntil([&] { return messages.size() == 1; }));

  ASSERT_TRUE(server.restart());
  ASSERT_TRUE(loop.runUntil([&] { return confirmations == 2; }, 5s));
  server.command({"PUBLISH", "c", "two"});
  ASSERT_TRUE(loop.runUntil([&] { return messages.size() == 2; }));
  EXPECT_EQ(messages, (std::vector<std::string>{"c=one", "c=two"}));

  subscriber.unsubscribe("c");
  loop.runFor(100ms);
  EXPECT_EQ(server.command({"PUBSUB", "NUMSUB", "c"}), "c\n0");
}

// A channel left and taken up again before Redis confirmed the leaving (a stream's last
// viewer goes and a new one comes) is subscribed afresh: its confirmation and its
// messages arrive, with one other channel or none held meanwhile.
TEST_F(RedisClientTest, ResubscribesAChannelJustLeft) {
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "another channel held" : "no other channel");
    RedisServer server;
    Subscriber listener(loop, optionsFor(server));
    auto& subscriber = listener.client;
    auto& messages = listener.messages;
    auto& confirmations = listener.confirmations;
    if (other) subscriber.subscribe("o");
    subscriber.subscribe("c");
    subscriber.start();
    ASSERT_TRUE(loop.runUntil([&] { return confirmations == 1; }));
    for (int round = 0; round < 3; ++round) {
      subscriber.unsubscribe("c");
      subscriber.subscribe("c");
    }
    ASSERT_TRUE(loop.runUntil([&] { return confirmations == 2; }, 5s));
    server.command({"PUBLISH", "c", "after"});
    ASSERT_TRUE(loop.runUntil([&] { return messages.size() == 1; }));
    EXPECT_EQ(messages, std::vector<std::string>{"c=after"});
    EXPECT_EQ(server.command({"PUBSUB", "NUMSUB", "c"}), "c\n1");
    // Left for good: nothing more arrives.
    subscriber.unsubscribe("c");
    ASSERT_TRUE(loop.runUntil([&] { return server.command({"PUBSUB", "NUMSUB", "c"}) == "c\n0"; }));
  }
}

}  // namespace
}  // namespace ruxo::server
