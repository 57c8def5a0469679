/*
 * Checks how the server counts and how it shows the counts. The first tests sort requests into
 * routes and status slots, fill a histogram and add two threads' counters into one
 * MetricsSnapshot. The exposition tests set a snapshot's fields by hand, pass it through a
 * collector and search the resulting Prometheus text for whole lines, so they need no running
 * server. The last tests cover the process's numbers, first parsed from a made-up stat line and
 * then read from the test process itself.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "server/metrics.h"
#include "server/process_metrics.h"

namespace ruxo::server {
namespace {

// Requests are counted by a fixed set of routes, whatever their paths hold.
TEST(MetricsTest, ClassifiesRoutes) {
  struct Case {
    std::string_view method, path;
    Route route;
  };
  // Method and path decide together: /s/abc is an upload, a removal or a page depending on the
  // method, and other when the method is unknown. An empty id, as in "/s/" or "/s//raw", matches
  // no stream route.
  const Case cases[] = {
      {"POST", "/api/streams", Route::create},
      {"GET", "/api/streams", Route::other},
      {"PUT", "/s/abc", Route::upload},
      {"DELETE", "/s/abc", Route::remove},
      {"POST", "/s/abc/end", Route::end},
      {"GET", "/s/abc/end", Route::other},
      {"GET", "/s/abc/events", Route::events},
      {"HEAD", "/s/abc/events", Route::events},
      {"GET", "/s/abc/raw", Route::raw},
      {"GET", "/s/abc", Route::page},
      {"GET", "/", Route::page},
      {"GET", "/static/app.js", Route::staticFile},
      {"GET", "/s/", Route::other},
      {"GET", "/s//raw", Route::other},
      {"GET", "/s/abc/nothing", Route::other},
      {"GET", "/metrics", Route::other},
      {"BREW", "/s/abc", Route::other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyRoute(c.method, c.path), c.route) << c.method << " " << c.path;
  }
}

// An answer of an unusual status still counts, in a slot of its own.
TEST(MetricsTest, StatusesOutsideTheSetShareOneSlot) {
  EXPECT_EQ(kCountedStatuses[statusIndex(404)], 404u);
  // Status 0 has a listed slot of its own; the exposition shows it as code "none".
  EXPECT_EQ(statusIndex(0), 0u);
  // Unlisted statuses get the index just past the table, so an array indexed by statusIndex()
  // needs kCountedStatuses.size() + 1 slots.
  EXPECT_EQ(statusIndex(418), kCountedStatuses.size());
  EXPECT_EQ(statusIndex(999), kCountedStatuses.size());
}

// A duration falls in the first bucket whose bound it does not pass; the sum is kept in
// seconds.
TEST(MetricsTest, HistogramBucketsByUpperBound) {
  SecondsHistogram histogram;
  using std::chrono::microseconds;
  histogram.observe(microseconds(50));       // <= 0.0001
  histogram.observe(microseconds(100));      // <= 0.0001: bounds are inclusive
  histogram.observe(microseconds(3000));     // <= 0.005
  histogram.observe(std::chrono::hours(1));  // past the last bound
  SecondsHistogram::Totals totals;
  totals.add(histogram);
  EXPECT_EQ(totals.count, 4u);
  // Each slot holds only its own observations, not a running sum: slot 5 reads 1 although two
  // shorter durations were counted before it.
  EXPECT_EQ(totals.buckets[0], 2u);
  EXPECT_EQ(totals.buckets[5], 1u);
  EXPECT_EQ(totals.buckets[SecondsHistogram::kSlots - 1], 1u);
  // 50 + 100 + 3000 microseconds are 0.00315 s, on top of the hour's 3600 s. The sum is a
  // floating-point number, hence the tolerance.
  EXPECT_NEAR(totals.sumSeconds, 3600.00315, 1e-9);
}

// A scrape adds up the threads' counts.
TEST(MetricsTest, SnapshotAddsThreads) {
  auto first = std::make_unique<ThreadMetrics>();
  auto second = std::make_unique<ThreadMetrics>();
  first->countRequest(Route::create, 201);
  second->countRequest(Route::create, 201);
  second->countRequest(Route::events, 200);
  ThreadMetrics::bump(first->uploadBytes, 10);
  ThreadMetrics::bump(second->uploadBytes, 5);
  // The number of viewers is a level that is set, not bumped, yet a snapshot adds it up like the
  // counters: 3 + 2 gives 5.
  first->viewers = 3;
  second->viewers = 2;
  second->refuse(Refusal::token);
  first->drop(Drop::behind);
  second->delivery.observe(std::chrono::milliseconds(2));
  MetricsSnapshot snapshot;
  snapshot.add(*first);
  snapshot.add(*second);
  // Both threads counted this route and status, so their cells must meet in one; the events cell
  // below was touched by the second thread alone.
  EXPECT_EQ(snapshot.requests[static_cast<std::size_t>(Route::create)][statusIndex(201)], 2u);
  EXPECT_EQ(snapshot.requests[static_cast<std::size_t>(Route::events)][statusIndex(200)], 1u);
  EXPECT_EQ(snapshot.uploadBytes, 15u);
  EXPECT_EQ(snapshot.viewers, 5);
  EXPECT_EQ(snapshot.refusals[static_cast<std::size_t>(Refusal::token)], 1u);
  EXPECT_EQ(snapshot.drops[static_cast<std::size_t>(Drop::behind)], 1u);
  EXPECT_EQ(snapshot.delivery.count, 1u);
}

// Lets a fixed snapshot stand in for a live source: Collect() turns the same stored values into
// families whenever it is called, so the text depends only on what a test has set.
class SnapshotCollector : public prometheus::Collectable {
 public:
  explicit SnapshotCollector(MetricsSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  std::vector<prometheus::MetricFamily> Collect() const override {
    return metricFamilies(snapshot_);
  }

 private:
  MetricsSnapshot snapshot_;
};

// Renders a snapshot as text. The collector is passed by address, so it has to live until
// exposeMetrics() is done, which a local variable does.
std::string expose(MetricsSnapshot snapshot) {
  SnapshotCollector collector(std::move(snapshot));
  return exposeMetrics({&collector});
}

// The exposition names every family by Prometheus's rules and labels requests by route
// and code; families the store does not have are left out.
TEST(MetricsTest, ExposesTheSnapshot) {
  MetricsSnapshot snapshot;
  snapshot.version = "1.2.3";
  snapshot.store = "memory";
  snapshot.requests[static_cast<std::size_t>(Route::upload)][statusIndex(200)] = 4;
  // Lands in the slot that is printed as code="none", next to the 200s of the same route.
  snapshot.requests[static_cast<std::size_t>(Route::upload)][statusIndex(0)] = 1;
  snapshot.uploadBytes = 1234;
  snapshot.streamsLive = 2;
  snapshot.streamsEnded = 1;
  snapshot.streamsEvicted = 0;
  snapshot.memoryBudget = 1 << 20;
  std::string text = expose(snapshot);
  // Counts that were never touched, such as the refusals by rate, must still be printed as 0.
  // Labels are matched in the order they are written, code before route.
  for (std::string_view line : {
           "# TYPE ruxo_build_info gauge",
           "ruxo_build_info{store=\"memory\",version=\"1.2.3\"} 1",
           "# TYPE ruxo_http_requests_total counter",
           "ruxo_http_requests_total{code=\"200\",route=\"upload\"} 4",
           "ruxo_http_requests_total{code=\"none\",route=\"upload\"} 1",
           "ruxo_upload_bytes_total 1234",
           "ruxo_streams_live 2",
           "ruxo_streams_ended 1",
           "ruxo_streams_evicted_total 0",
           "ruxo_refusals_total{reason=\"rate\"} 0",
           "ruxo_viewers_dropped_total{reason=\"fell_behind\"} 0",
           "ruxo_delivery_seconds_bucket{le=\"+Inf\"} 0",
           "ruxo_delivery_seconds_count 0",
           "ruxo_memory_budget_bytes 1048576",
       }) {
    // The added line end makes the value match to its last digit: "ruxo_streams_live 2" is not
    // satisfied by a line that ends in 20.
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  // Neither the shared store nor the process was set in this snapshot, so their families must be
  // missing altogether, not shown as 0.
  EXPECT_EQ(text.find("ruxo_store_up"), std::string::npos);
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

TEST(MetricsTest, ExposesTheSharedStoreAndProcess) {
  MetricsSnapshot snapshot;
  snapshot.store = "redis";
  // emplace() creates the store's numbers inside the snapshot and returns a reference to them, so
  // the assignments below change the snapshot itself and must come before expose().
  StoreMetrics& store = snapshot.sharedStore.emplace();
  store.up = true;
  store.commandsOk = 7;
  store.reconnects = 2;
  // The values are given by position: CPU seconds, resident bytes, open descriptors, their limit
  // and the start time. The expected lines below follow the same order.
  snapshot.process = ProcessMetrics{1.5, 4096, 12, 1024, 1700000000};
  std::string text = expose(snapshot);
  for (std::string_view line : {
           "ruxo_store_up 1",
           "ruxo_store_commands_total{result=\"ok\"} 7",
           "ruxo_store_commands_total{result=\"failed\"} 0",
           "ruxo_store_reconnects_total 2",
           "ruxo_store_command_seconds_count 0",
           "process_cpu_seconds_total 1.5",
           "process_resident_memory_bytes 4096",
           "process_open_fds 12",
           "process_max_fds 1024",
           "process_start_time_seconds 1700000000",
       }) {
    EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
  }
  // Without the memory store, its stream counts are not shown.
  EXPECT_EQ(text.find("ruxo_streams_live"), std::string::npos);
}

// /proc/self/stat's fields are counted after the command's name, which may hold spaces
// and parentheses.
TEST(ProcessMetricsTest, ParsesStat) {
  // pid (comm) state ppid ... utime=14 stime=15 ... starttime=22 vsize=23 rss=24
  std::string fields;
  // Numbering starts at 3 because the pid and the name are fields 1 and 2. Fields that do not
  // matter hold their own number, so a parser that is off by one gets a wrong result: field 23
  // would give 23 pages instead of 300.
  for (int i = 3; i <= 30; ++i) {
    std::string value = i == 3    ? "S"
                        : i == 14 ? "250"
                        : i == 15 ? "50"
                        : i == 22 ? "1000"
                        : i == 24 ? "300"
                                  : std::to_string(i);
    fields += " " + value;
  }
  // The name itself holds ") ", so the fields start after the last closing parenthesis, not the
  // first. The numbers passed are 100 clock ticks a second, pages of 4096 bytes and the boot time.
  auto metrics = parseProcessStat("42 (ruxo (x) server)" + fields, 100, 4096, 1'600'000'000);
  ASSERT_TRUE(metrics);
  // User and system time together: (250 + 50) ticks / 100 = 3 s.
  EXPECT_DOUBLE_EQ(metrics->cpuSeconds, 3.0);
  EXPECT_DOUBLE_EQ(metrics->residentBytes, 300.0 * 4096);
  // The process started 1000 ticks, or 10 s, after boot.
  EXPECT_DOUBLE_EQ(metrics->startTimeSeconds, 1'600'000'010.0);

  // Refused in turn: a line with too few fields, one without a name in parentheses, and a tick
  // rate of 0, by which the times would be divided.
  EXPECT_FALSE(parseProcessStat("42 (ruxo) S 1 2", 100, 4096, 0));
  EXPECT_FALSE(parseProcessStat("no name here", 100, 4096, 0));
  EXPECT_FALSE(parseProcessStat("42 (ruxo)" + fields, 0, 4096, 0));
}

// The process's own numbers are there to read on Linux.
TEST(ProcessMetricsTest, ReadsItself) {
  auto metrics = readProcessMetrics();
  ASSERT_TRUE(metrics);
  EXPECT_GT(metrics->residentBytes, 0);
  EXPECT_GT(metrics->openFds, 0);
  EXPECT_GE(metrics->maxFds, metrics->openFds);
  // It started within the last hour, by the wall clock.
  double now = static_cast<double>(std::time(nullptr));
  // time() drops the fraction of a second, so a process that has just started may seem to lie
  // slightly ahead of now.
  EXPECT_LE(metrics->startTimeSeconds, now + 1);
  EXPECT_GT(metrics->startTimeSeconds, now - 3600);
}

}  // namespace
}  // namespace ruxo::server
