#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "server/health.h"

namespace ruxo::server {
namespace {

// A shared store whose link the test brings up and down; it takes no calls.
class LinkStore : public StreamStore {
 public:
  // Read by up() alone, so flipping it changes what the store reports and nothing else.
  bool linked = true;

  bool up() const override { return linked; }
  std::unique_ptr<Subscription> follow(const std::string&, Follow) override { return nullptr; }
  // The callbacks of this and the other calls are dropped without being run, so a health answer
  // can't depend on a reply from the store.
  void create(const StreamMeta&, std::chrono::milliseconds, Done<StreamMeta>) override {}
  void load(const std::string&, Done<StreamMeta>) override {}
  void append(const std::string&, std::string_view, Done<std::uint64_t>) override {}
  void end(const std::string&, std::optional<std::int64_t>, std::string, Done<bool>) override {}
  void read(const std::string&, std::uint64_t, std::uint64_t, Done<HistoryRange>) override {}
  void claimLease(const std::string&, Done<Lease>) override {}
  void renewLease(const Lease&, DoneStatus) override {}
  void releaseLease(const Lease&, DoneStatus) override {}
  void abandonLease(const Lease&, DoneStatus) override {}
  void expire(const std::string&, DoneStatus) override {}
  void remove(const std::string&, DoneStatus) override {}
  std::chrono::milliseconds leaseTime() const override { return std::chrono::seconds(15); }
  std::string describe() const override { return "link"; }
  void reserve(std::uint64_t, Done<std::shared_ptr<MemoryBudget::Reservation>>) override {}
  bool shared() const override { return true; }
  std::uint64_t uploadMemory() const override { return 0; }
};

// Each route's answer in every state the server can be in: live whenever it answers,
// ready only while it takes new work.
TEST(HealthTest, AnswersByStateOfServerAndStore) {
  struct Case {
    std::string name;
    bool shared;  // a shared store, else streams in memory
    bool linked;
    bool stopping;
    unsigned readyStatus;
    std::string_view readyBody;
  };
  // Ready needs both conditions: not stopping, and a linked store where there is one. The last row
  // has its link up and still gets 503, because stopping alone is enough.
  const Case cases[] = {
      {"memory", false, true, false, 200, "ready"},
      {"memory, stopping", false, true, true, 503, "not ready"},
      {"shared store up", true, true, false, 200, "ready"},
      {"shared store down", true, false, false, 503, "not ready"},
      {"shared store up, stopping", true, true, true, 503, "not ready"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so a store or stopping flag from one row can't leak into the next.
    ServerShared shared{ServerConfig{}};
    ServerState state{shared, 0, {}};
    auto store = std::make_shared<LinkStore>();
    store->linked = c.linked;
    if (c.shared) state.store = store;
    state.stopping = c.stopping;

    // Expected to be the same in each row: a lost store or a shutdown under way changes readiness,
    // not liveness.
    auto live = healthCheck("/livez", state);
    ASSERT_TRUE(live) << c.name;
    EXPECT_EQ(live->status, 200u) << c.name;
    EXPECT_EQ(live->body, "ok") << c.name;
    auto ready = healthCheck("/readyz", state);
    ASSERT_TRUE(ready) << c.name;
    EXPECT_EQ(ready->status, c.readyStatus) << c.name;
    EXPECT_EQ(ready->body, c.readyBody) << c.name;
  }
}

TEST(HealthTest, OtherPathsAreNotHealthChecks) {
  ServerShared shared{ServerConfig{}};
  ServerState state{shared, 0, {}};
  // Paths are matched whole and by letter case, so a trailing slash or a further segment is no
  // match. The nullopt result sets "not a health route" apart from a 503 answer.
  for (std::string_view path : {"/", "/livez/", "/readyz/x", "/LIVEZ", "/healthz", ""}) {
    EXPECT_EQ(healthCheck(path, state), std::nullopt) << path;
  }
}

}  // namespace
}  // namespace ruxo::server
