#pragma once

// The cases every stream store passes (stream_store_test.cpp), run against each kind of
// store: a test binary instantiates them with the kinds it can make.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "server/memory_budget.h"
#include "server/stream_store.h"
#include "store_calls.h"

namespace ruxo::test {

/// What every store under test may reserve of the server's memory.
inline constexpr std::uint64_t kStoreBudget = std::uint64_t{256} << 20;

/// A store made for one test, with whatever it needs kept beside it (a redis-server).
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual StreamStore& store() = 0;
  /// The number of writes the store keeps for stream `id`, for a store that keeps them
  /// apart (Redis: one entry each); nothing for one that does not.
  virtual std::optional<std::size_t> historyEntries(const std::string& id) {
    (void)id;
    return std::nullopt;
  }
};

/// A kind of store: its name in the test's name, and how to make one on a test's loop,
/// with `kStoreBudget` of memory.
struct StoreKind {
  std::string name;
  std::function<std::unique_ptr<StoreUnderTest>(Loop& loop)> make;
};

inline void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

inline std::string storeKindName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param.name;
}

/// A stream ID shaped as the server makes them (24 hex digits), one for each name.
inline std::string streamId(std::string_view name) { return server::hashKey(name).substr(0, 24); }

class StreamStoreTest : public ::testing::TestWithParam<StoreKind>, public StoreCalls {
 protected:
  void SetUp() override { made_ = GetParam().make(loop); }
  StreamStore& store() { return made_->store(); }
  std::optional<std::size_t> historyEntries(const std::string& id) {
    return made_->historyEntries(id);
  }

 private:
  // Declared after the loop (in StoreCalls), so destroyed before it.
  std::unique_ptr<StoreUnderTest> made_;
};

}  // namespace ruxo::test
