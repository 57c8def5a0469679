#pragma once

// What the server counts for its operator, and how the counts become Prometheus's text
// exposition.
//
// Counts that the serving paths bump live in each thread's ThreadMetrics, on cache
// lines of that thread's own, so that threads delivering events at once never contend
// on one line; a scrape adds up every thread's counts into one MetricsSnapshot, which
// metricFamilies() turns into prometheus-cpp's families for its text serializer.

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruxo::server {

/// The routes requests are counted by: a fixed set, never anything taken from a request.
enum class Route { create, upload, end, events, raw, page, staticFile, remove, other };
inline constexpr std::size_t kRouteCount = 9;
/// The route's label value ("create", "static", ...).
std::string_view routeName(Route route);
/// The route of a request by its method and path (without the query).
Route classifyRoute(std::string_view method, std::string_view path);

/// The statuses requests are counted by: every one the server answers with, and 0 for a
/// request that ended without an answer (its connection went first), labelled "none".
inline constexpr std::array<unsigned, 22> kCountedStatuses = {
    0,   200, 201, 204, 206, 304, 400, 401, 403, 404, 405,
    408, 409, 410, 411, 413, 416, 429, 431, 500, 501, 503};
/// The index of `status` in kCountedStatuses; past the end (one slot for all) when it is
/// none of them.
std::size_t statusIndex(unsigned status);
inline constexpr std::size_t kStatusSlots = kCountedStatuses.size() + 1;

/// Why a client was turned away.
enum class Refusal {
  rate,                // it created streams too fast
  addressConnections,  // its address had its connections' cap
  addressFeeds,        // its address had its event feeds' cap
  addressStreams,      // its address or network had its live streams' cap
  maxConnections,      // the server had -max-conns open
  maxStreams,          // the server had -max-streams live
  memory,              // the memory budget had no room
  token,               // creating needs a create token, and it gave none that is accepted
};
inline constexpr std::size_t kRefusalCount = 8;
std::string_view refusalName(Refusal refusal);

/// Why the server dropped an event feed (not a viewer that left by itself).
enum class Drop {
  behind,     // it fell more than -viewer-queue behind
  storeLink,  // the shared store's live link was lost
  removed,    // its stream was removed
};
inline constexpr std::size_t kDropCount = 3;
std::string_view dropName(Drop drop);

/// A histogram of durations, in seconds. Safe to observe from any thread; the counts are
/// relaxed atomics, meant to be bumped by one thread mostly.
class SecondsHistogram {
 public:
  /// Upper bounds of the buckets, in seconds: from 100 microseconds to 10 seconds.
  static constexpr std::array<double, 15> kBounds = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
  static constexpr std::size_t kSlots = kBounds.size() + 1;  // and one past the last bound

  void observe(std::chrono::nanoseconds duration);

  /// Counts added up over histograms.
  struct Totals {
    std::array<std::uint64_t, kSlots> buckets{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    double sumSeconds = 0;
    void add(const SecondsHistogram& histogram);
  };

 private:
  std::array<std::atomic<std::uint64_t>, kSlots> buckets_{};
  std::atomic<std::uint64_t> sumNanoseconds_{0};
};

/// The counts one serving thread keeps. Bumped by the thread that owns them (and, for
/// refusals made for another thread, by the accepting one); read by a scrape from any
/// thread. Aligned to its own cache lines.
struct alignas(64) ThreadMetrics {
  using Count = std::atomic<std::uint64_t>;

  std::array<std::array<Count, kStatusSlots>, kRouteCount> requests{};
  Count uploadBytes{0};
  Count uploadChunks{0};
  // Event feeds open on this thread: a gauge, raised and lowered by the thread.
  std::atomic<std::int64_t> viewers{0};
  Count eventBytes{0};
  Count events{0};
  std::array<Count, kDropCount> drops{};
  std::array<Count, kRefusalCount> refusals{};
  // From a piece's arrival to its write to a viewer's socket.
  SecondsHistogram delivery;

  void countRequest(Route route, unsigned status) {
    bump(requests[static_cast<std::size_t>(route)][statusIndex(status)]);
  }
  void refuse(Refusal refusal) { bump(refusals[static_cast<std::size_t>(refusal)]); }
  void drop(Drop drop) { bump(drops[static_cast<std::size_t>(drop)]); }
  static void bump(Count& count, std::uint64_t by = 1) {
    count.fetch_add(by, std::memory_order_relaxed);
  }
};

/// The counts of a shared store's commands.
struct StoreMetrics {
  bool up = false;
  std::uint64_t commandsOk = 0;      // answered
  std::uint64_t commandsError = 0;   // answered with an error
  std::uint64_t commandsFailed = 0;  // not answered: not connected, or the link broke
  std::uint64_t reconnects = 0;      // links brought up again after one was lost
  SecondsHistogram::Totals commandSeconds;
};

/// What the process itself uses, as the standard process_* metrics tell it.
struct ProcessMetrics {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

/// Everything one scrape shows, added up over the threads.
struct MetricsSnapshot {
  std::string version;
  std::string store;  // "memory" or "redis"
  std::array<std::array<std::uint64_t, kStatusSlots>, kRouteCount> requests{};
  std::uint64_t uploadsActive = 0;
  std::uint64_t uploadBytes = 0;
  std::uint64_t uploadChunks = 0;
  // Streams this process holds (the memory store): live, ended and held, and removed to
  // make room. Unset with a shared store, whose streams are the store's to count.
  std::optional<std::uint64_t> streamsLive;
  std::optional<std::uint64_t> streamsEnded;
  std::optional<std::uint64_t> streamsEvicted;
  std::int64_t viewers = 0;
  std::array<std::uint64_t, kDropCount> drops{};
  std::uint64_t eventBytes = 0;
  std::uint64_t events = 0;
  SecondsHistogram::Totals delivery;
  std::uint64_t memoryReserved = 0;
  std::uint64_t memoryBudget = 0;
  std::array<std::uint64_t, kRefusalCount> refusals{};
  std::optional<StoreMetrics> sharedStore;
  std::optional<ProcessMetrics> process;

  /// Adds one thread's counts.
  void add(const ThreadMetrics& thread);
};

/// The families of `snapshot`, named by Prometheus's rules: base units, counters ending
/// in _total, no stream in any label.
std::vector<prometheus::MetricFamily> metricFamilies(const MetricsSnapshot& snapshot);

/// The text exposition (format 0.0.4) of what `collectables` collect.
std::string exposeMetrics(const std::vector<const prometheus::Collectable*>& collectables);

/// The Content-Type of the text exposition.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace ruxo::server
