// The server's memory budget alone: a reservation made and given back, and one grown
// and shrunk, on one thread and on several at once against the same budget (every
// thread then meets on its one count).
//
// Usage: bench_memory_budget [Google Benchmark flags, such as --benchmark_filter=resize]

#include "server/memory_budget.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

using ruxo::server::MemoryBudget;

constexpr std::uint64_t kPiece = 64 * 1024;

// Room for every thread's reservations: each one succeeds, so what is timed is the
// count itself, never a refusal.
MemoryBudget& sharedBudget() {
  static MemoryBudget budget(std::uint64_t{1} << 40);
  return budget;
}

// A raw download's block or an event in flight: reserved, then given back.
void reserveAndRelease(benchmark::State& state) {
  MemoryBudget& budget = sharedBudget();
  for (auto _ : state) {
    auto reservation = budget.reserve(kPiece);
    benchmark::DoNotOptimize(reservation);
  }
}
BENCHMARK(reserveAndRelease)->Threads(1)->Threads(4)->UseRealTime();

// A stream's history growing by a piece, and giving it back.
void resizeUpAndDown(benchmark::State& state) {
  auto reservation = sharedBudget().reserve(kPiece);
  for (auto _ : state) {
    benchmark::DoNotOptimize(reservation->resize(2 * kPiece));
    benchmark::DoNotOptimize(reservation->resize(kPiece));
  }
}
BENCHMARK(resizeUpAndDown)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
