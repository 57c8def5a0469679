// The operator's call that takes a stream down, as the admin listener serves it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "redis_loop.h"
#include "server/http_common.h"
#include "server/memory_store.h"
#include "store_calls.h"

namespace ruxo::server {
namespace {

using test::StoreCalls;

// Ends in 'f', which the near-miss case below relies on when it changes the last byte to 'e'.
constexpr std::string_view kToken = "operator-0123456789abcdef";

// A stream ID shaped as the server makes them, one for each name.
std::string streamIdOf(std::string_view name) { return hashKey(name).substr(0, 24); }

// A test calls start() first, prepares streams through store(), then sends a request with ask().
// The handler under test works on the same store object, so whatever either side does to a stream
// is seen by the other.
class OperatorRemoveTest : public ::testing::Test, public StoreCalls {
 protected:
  // A server with `adminToken` (none: no -admin-token), its store on the test's loop.
  void start(std::optional<std::string_view> adminToken) {
    ServerConfig config;
    // The parse result is dereferenced unchecked, so a token given here must be one that
    // AdminToken accepts. With none, the config keeps its default.
    if (adminToken) config.adminToken = *AdminToken::parse(*adminToken);
    shared_ = std::make_unique<ServerShared>(std::move(config));
    state_ = std::make_unique<ServerState>(*shared_, 0, loop.executor());
    store_ =
        std::make_shared<MemoryStore>(loop.executor(), shared_->config.limits, shared_->budget);
    state_->store = store_;
  }

  // The answer to a request with `authorization` (none: no such header).
  http::response<http::string_body> ask(const std::string& id,
                                        std::optional<std::string> authorization,
                                        http::verb method = http::verb::delete_) {
    http::request<http::empty_body> request{method, "/s/" + id, 11};
    if (authorization) request.set(http::field::authorization, *authorization);
    std::optional<http::response<http::string_body>> answer;
    log_.emplace("127.0.0.1", "DELETE", "/s/" + id);
    // The coroutine uses `request`, `id` and `answer` by reference, so the loop is run right here
    // until the answer is in.
    asio::co_spawn(
        loop.executor(),
        [&]() -> asio::awaitable<void> {
          answer = co_await serveOperatorRemove(request, id, *state_, *log_);
        },
        [](std::exception_ptr error) {
          // Rethrown so that an exception in the handler comes out of the running loop instead of
          // vanishing with the coroutine.
          if (error) std::rethrow_exception(error);
        });
    EXPECT_TRUE(loop.runUntil([&] { return answer.has_value(); }));
    // A default response has status 200, which no test here expects, so a missing answer cannot
    // pass for a right one.
    return answer ? std::move(*answer) : http::response<http::string_body>{};
  }

  MemoryStore& store() { return *store_; }

 private:
  // Members are destroyed in reverse order, so at teardown the state goes before the ServerShared
  // it was built on.
  std::unique_ptr<ServerShared> shared_;
  std::unique_ptr<ServerState> state_;
  std::shared_ptr<MemoryStore> store_;
  std::optional<RequestLog> log_;
};

// What the operator is told for each token and each stream: the stream goes only with
// the right token, and only then.
TEST_F(OperatorRemoveTest, AnswersByTokenAndStream) {
  const std::string bearer = "Bearer " + std::string(kToken);
  // The same length as the token and different only in its last byte, so a comparison that stops
  // short would accept it.
  std::string nearly(kToken);
  nearly.back() = 'e';
  struct Case {
    std::string name;
    std::optional<std::string_view> configured;  // the server's -admin-token
    std::optional<std::string> authorization;
    std::string stream;  // "live", "ended", "removed", "expired" or "unknown"
    unsigned status;
  };
  // The token is judged before the stream: 404 and 410 appear only with the right one. With a
  // token configured, missing or unusable credentials give 401 and a wrong token 403; with none
  // configured every request gets 403, even for an unknown stream.
  const Case cases[] = {
      {"right token, live stream", kToken, bearer, "live", 204},
      {"right token, ended stream", kToken, bearer, "ended", 204},
      {"scheme in lower case", kToken, "bearer " + std::string(kToken), "live", 204},
      {"right token, unknown stream", kToken, bearer, "unknown", 404},
      {"right token, stream removed before", kToken, bearer, "removed", 410},
      {"right token, expired stream", kToken, bearer, "expired", 410},
      {"no Authorization", kToken, std::nullopt, "live", 401},
      {"Basic instead of Bearer", kToken, "Basic b3BlcmF0b3I6c2VjcmV0", "live", 401},
      {"empty Bearer", kToken, "Bearer ", "live", 401},
      {"wrong token", kToken, "Bearer not-the-operator-token", "live", 403},
      {"token one byte off", kToken, "Bearer " + nearly, "live", 403},
      {"token with a byte more", kToken, bearer + "f", "live", 403},
      {"no -admin-token set", std::nullopt, bearer, "live", 403},
      {"no -admin-token set, no Authorization", std::nullopt, std::nullopt, "live", 403},
      {"no -admin-token set, unknown stream", std::nullopt, bearer, "unknown", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.configured);
    std::string id = streamIdOf(c.name);
    // An "unknown" stream has a well-formed ID that was never created.
    if (c.stream != "unknown") {
      ASSERT_TRUE(create(store(), id).has_value());
    }
    if (c.stream == "ended") {
      ASSERT_TRUE(end(store(), id, 0, "eof").has_value());
    }
    if (c.stream == "removed") {
      ASSERT_TRUE(remove(store(), id).has_value());
    }
    // Expiry is brought about by a direct call, so the case needs no waiting.
    if (c.stream == "expired") {
      ASSERT_TRUE(status([&](auto done) { store().expire(id, std::move(done)); }));
    }

    auto answer = ask(id, c.authorization);
    EXPECT_EQ(answer.result_int(), c.status) << answer.body();
    if (c.status == 401) {
      EXPECT_EQ(answer[http::field::www_authenticate], "Bearer realm=\"ruxo-admin\"");
    }
    // No answer, whether it accepts or refuses, may repeat the configured token.
    EXPECT_EQ(answer.body().find(kToken), std::string::npos);
    auto after = load(store(), id);
    // A stream removed earlier answers 410 yet must still load as taken down, just like one
    // removed by this call.
    if (c.status == 204 || c.stream == "removed") {
      EXPECT_EQ(code(after), StoreErrc::takenDown);
    } else if (c.stream == "live" || c.stream == "ended") {
      EXPECT_TRUE(after.has_value()) << "a refused call left the stream alone";
    }
  }
}

// Only DELETE takes a stream down.
TEST_F(OperatorRemoveTest, OtherMethodsAreRefused) {
  start(kToken);
  std::string id = streamIdOf("kept");
  ASSERT_TRUE(create(store(), id).has_value());
  // The token is right, so only the method can be the cause of the refusal.
  auto answer = ask(id, "Bearer " + std::string(kToken), http::verb::get);
  EXPECT_EQ(answer.result_int(), 405u);
  EXPECT_EQ(answer[http::field::allow], "DELETE");
  EXPECT_TRUE(load(store(), id).has_value());
}

}  // namespace
}  // namespace ruxo::server
