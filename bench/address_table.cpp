// The per-address table under the loads it meets: one busy client, and a flood of new
// addresses past the table's size. Prints nanoseconds per operation and the memory the
// full table holds, against the budget it is sized by.
//
// Usage: bench_address_table [addresses=2000000]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "server/limits.h"

namespace {

using ruxo::server::AddressTable;
using ruxo::server::IpAddress;
using ruxo::server::LimitClock;

long maxRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

IpAddress v4(std::uint32_t n) {
  IpAddress address;
  address.bytes[10] = address.bytes[11] = 0xff;
  for (int i = 0; i < 4; ++i) address.bytes[12 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return address;
}

double nanosecondsSince(std::chrono::steady_clock::time_point start, long operations) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         static_cast<double>(operations);
}

}  // namespace

int main(int argc, char** argv) {
  long flood = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  constexpr std::size_t kBudget = 8u << 20;
  const std::size_t entries = kBudget / AddressTable::kEntryBytes;
  long before = maxRssKib();
  AddressTable table({}, entries);
  auto now = LimitClock::now();

  // One client opening and closing connections.
  constexpr long kHot = 2'000'000;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < kHot; ++i) {
    table.acquire(v4(1), AddressTable::Slot::connection, now);
    table.release(v4(1), AddressTable::Slot::connection, now);
  }
  double hot = nanosecondsSince(start, kHot);

  // A flood of creates from new addresses: the table fills, then evicts.
  start = std::chrono::steady_clock::now();
  for (long i = 0; i < flood; ++i) table.takeCreate(v4(0x0a000000u + i), now);
  double fresh = nanosecondsSince(start, flood);
  long grown = maxRssKib() - before;

  std::printf("| measure | value |\n|---|---|\n");
  std::printf("| acquire + release, one address | %.0f ns |\n", hot);
  std::printf("| create from a new address, %ld addresses, table of %zu | %.0f ns |\n", flood,
              entries, fresh);
  std::printf("| entries held after the flood | %zu |\n", table.size());
  std::printf("| memory grown by the full table | %.1f MiB (budget %.1f MiB, ratio %.2f) |\n",
              grown / 1024.0, kBudget / 1048576.0, grown * 1024.0 / kBudget);
  return 0;
}
