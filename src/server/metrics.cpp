/*
 * Turns counts kept per thread into Prometheus text. Serving code picks its counter slots with
 * classifyRoute and statusIndex, which map whatever a request holds to a fixed set of indices, so
 * the arrays never grow. A scrape sums the threads with MetricsSnapshot::add, builds the families
 * from that sum in metricFamilies, and exposeMetrics collects and serializes them. The name tables
 * and the enums in the header are tied only by position, so they must change together.
 */
#include "server/metrics.h"

#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace ruxo::server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Indexed by the Route value, so the order must follow the enum: staticFile is 6 and finds
// "static". A name left out still compiles, and leaves the last route with an empty label.
constexpr std::array<std::string_view, kRouteCount> kRouteNames = {
    "create", "upload", "end", "events", "raw", "page", "static", "remove", "other"};
// In the order of Refusal, by the same rule: maxStreams is 5 and finds "max_streams".
constexpr std::array<std::string_view, kRefusalCount> kRefusalNames = {
    "rate",      "address_connections", "address_feeds", "address_streams",
    "max_conns", "max_streams",         "memory",        "token"};
constexpr std::array<std::string_view, kDropCount> kDropNames = {"fell_behind", "store_link",
                                                                 "removed"};

// Any type other than Counter is written to the gauge member, so this fits only counters and
// gauges; histogram() fills its own metric.
ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

// `type` must match the member the samples filled, because the serializer chooses which value to
// print by the family's type.
MetricFamily family(std::string name, std::string help, MetricType type,
                    std::vector<ClientMetric> samples) {
  return MetricFamily{std::move(name), std::move(help), type, std::move(samples)};
}

MetricFamily counter(std::string name, std::string help, double value) {
  return family(std::move(name), std::move(help), MetricType::Counter,
                {sample(value, MetricType::Counter)});
}

MetricFamily gauge(std::string name, std::string help, double value) {
  return family(std::move(name), std::move(help), MetricType::Gauge,
                {sample(value, MetricType::Gauge)});
}

// One counter per reason; every reason is shown, so that a rate over it starts at 0.
template <std::size_t N>
MetricFamily reasonCounter(std::string name, std::string help,
                           const std::array<std::uint64_t, N>& counts,
                           const std::array<std::string_view, N>& names) {
  // Both arrays take the same N, so a reason added to the counts but not to the size of the names
  // fails to compile. Drops of {2, 0, 1} give fell_behind 2, store_link 0 and removed 1.
  std::vector<ClientMetric> samples;
  for (std::size_t i = 0; i < N; ++i) {
    samples.push_back(sample(static_cast<double>(counts[i]), MetricType::Counter,
                             {{"reason", std::string(names[i])}}));
  }
  return family(std::move(name), std::move(help), MetricType::Counter, std::move(samples));
}

// Totals hold separate counts per bucket, while Prometheus wants each bucket to include those
// below it. Buckets of 3, 2, 0 come out as 3, 5, 5.
MetricFamily histogram(std::string name, std::string help, const SecondsHistogram::Totals& totals) {
  ClientMetric metric;
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < SecondsHistogram::kSlots; ++i) {
    cumulative += totals.buckets[i];
    // The last slot has no entry in kBounds; it becomes the +Inf bucket that the format requires.
    double bound = i < SecondsHistogram::kBounds.size() ? SecondsHistogram::kBounds[i]
                                                        : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back({cumulative, bound});
  }
  // Taken from the running sum and not from totals.count, so that it equals the +Inf bucket in any
  // case.
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = totals.sumSeconds;
  return family(std::move(name), std::move(help), MetricType::Histogram, {std::move(metric)});
}

// The reverse of statusIndex: 0 gives "none", 2 gives "201", and 22, one past the list, gives
// "other". The index check must come before the array is read.
std::string statusLabel(std::size_t index) {
  if (index >= kCountedStatuses.size()) return "other";
  return kCountedStatuses[index] == 0 ? "none" : std::to_string(kCountedStatuses[index]);
}

// Unlike the counters by reason, a pair has no series until its first request, and before any
// request the family has no samples at all.
MetricFamily requestCounter(const MetricsSnapshot& snapshot) {
  std::vector<ClientMetric> samples;
  for (std::size_t route = 0; route < kRouteCount; ++route) {
    for (std::size_t status = 0; status < kStatusSlots; ++status) {
      std::uint64_t count = snapshot.requests[route][status];
      // Only the pairs seen: most routes answer with few statuses.
      if (count == 0) continue;
      samples.push_back(
          sample(static_cast<double>(count), MetricType::Counter,
                 {{"code", statusLabel(status)}, {"route", std::string(kRouteNames[route])}}));
    }
  }
  return family("ruxo_http_requests_total",
                "Requests served on the public listener, by route and status (none: the "
                "connection ended before an answer).",
                MetricType::Counter, std::move(samples));
}

void addStoreFamilies(const StoreMetrics& store, std::vector<MetricFamily>& out) {
  out.push_back(gauge("ruxo_store_up", "Whether the shared store's link is up (1) or not (0).",
                      store.up ? 1 : 0));
  std::vector<ClientMetric> results;
  // The list's type is deduced from the first element, which is why only that one spells out
  // std::pair; the braces after it convert to the same type.
  for (auto [result, count] : {std::pair{"ok", store.commandsOk},
                               {"error", store.commandsError},
                               {"failed", store.commandsFailed}}) {
    results.push_back(
        sample(static_cast<double>(count), MetricType::Counter, {{"result", result}}));
  }
  out.push_back(family("ruxo_store_commands_total",
                       "Commands sent to the shared store, by result: ok, error (an error "
                       "reply), failed (no reply: not connected, or the link broke).",
                       MetricType::Counter, std::move(results)));
  out.push_back(histogram("ruxo_store_command_seconds",
                          "Time from a store command's sending to its reply.",
                          store.commandSeconds));
  out.push_back(counter("ruxo_store_reconnects_total",
                        "Times the link to the shared store came up again after it was lost.",
                        static_cast<double>(store.reconnects)));
}

void addProcessFamilies(const ProcessMetrics& process, std::vector<MetricFamily>& out) {
  out.push_back(counter("process_cpu_seconds_total",
                        "Total user and system CPU time spent in seconds.", process.cpuSeconds));
  out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                      process.residentBytes));
  out.push_back(gauge("process_open_fds", "Number of open file descriptors.", process.openFds));
  out.push_back(
      gauge("process_max_fds", "Maximum number of open file descriptors.", process.maxFds));
  out.push_back(gauge("process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.",
                      process.startTimeSeconds));
}

}  // namespace

// The cast is not checked against the table's size, here or in the two functions below, so the
// value must be one of the enum's named members.
std::string_view routeName(Route route) { return kRouteNames[static_cast<std::size_t>(route)]; }
std::string_view refusalName(Refusal refusal) {
  return kRefusalNames[static_cast<std::size_t>(refusal)];
}
std::string_view dropName(Drop drop) { return kDropNames[static_cast<std::size_t>(drop)]; }

// Paths match exactly and a method that doesn't fit gives `other`, so a PUT to "/" is not counted
// as a page. HEAD counts with GET. The route is found from the path's shape alone; whether the
// stream exists plays no part.
Route classifyRoute(std::string_view method, std::string_view path) {
  bool get = method == "GET" || method == "HEAD";
  if (path == "/api/streams") return method == "POST" ? Route::create : Route::other;
  if (path == "/") return get ? Route::page : Route::other;
  if (path.starts_with("/static/")) return get ? Route::staticFile : Route::other;
  // A size of 3 is the bare "/s/", with no id after it.
  if (!path.starts_with("/s/") || path.size() == 3) return Route::other;
  std::string_view rest = path.substr(3);
  std::size_t slash = rest.find('/');
  // An empty id, as in "/s//raw", is refused here, before the rest could be read as an action.
  if (slash == 0) return Route::other;
  if (slash == std::string_view::npos) {
    if (get) return Route::page;
    if (method == "PUT") return Route::upload;
    if (method == "DELETE") return Route::remove;
    return Route::other;
  }
  // Everything after the first slash is the action, so "/s/ab/raw" is raw, while "/s/ab/raw/x" and
  // "/s/ab/" fall through to `other`.
  std::string_view action = rest.substr(slash + 1);
  if (action == "end" && method == "POST") return Route::end;
  if (action == "events" && get) return Route::events;
  if (action == "raw" && get) return Route::raw;
  return Route::other;
}

// When nothing is found, the distance to end() is 22, the last of the kStatusSlots slots, so the
// result is a valid index for any status: 204 gives 3, 302 gives 22.
std::size_t statusIndex(unsigned status) {
  auto found = std::find(kCountedStatuses.begin(), kCountedStatuses.end(), status);
  return static_cast<std::size_t>(found - kCountedStatuses.begin());
}

void SecondsHistogram::observe(std::chrono::nanoseconds duration) {
  double seconds = std::chrono::duration<double>(duration).count();
  // A bound belongs to its own bucket, as Prometheus's "le" means. 2 ms passes the first four
  // bounds and lands in slot 4 (0.0025); 12 s passes all 15 and lands in the extra slot.
  std::size_t slot = 0;
  while (slot < kBounds.size() && seconds > kBounds[slot]) ++slot;
  buckets_[slot].fetch_add(1, std::memory_order_relaxed);
  // A negative duration still counts in the first bucket but adds 0 to the sum; cast to unsigned
  // as it is, it would add a huge number.
  auto nanoseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  sumNanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
}

void SecondsHistogram::Totals::add(const SecondsHistogram& histogram) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    // Loaded once and used twice, so the bucket and the count agree even while another thread
    // observes. The sum is loaded apart and may be an observation ahead or behind.
    std::uint64_t n = histogram.buckets_[i].load(std::memory_order_relaxed);
    buckets[i] += n;
    count += n;
  }
  sumSeconds +=
      static_cast<double>(histogram.sumNanoseconds_.load(std::memory_order_relaxed)) / 1e9;
}

// Adds to what is there, so a scrape needs a new snapshot and one call per thread; a second call
// for the same thread doubles its counts. The loads are relaxed: each number is whole, but
// together they are not one instant. Fields with no per-thread count, such as uploadsActive and
// memoryReserved, are left for the caller to set.
void MetricsSnapshot::add(const ThreadMetrics& thread) {
  auto read = [](const ThreadMetrics::Count& count) {
    return count.load(std::memory_order_relaxed);
  };
  for (std::size_t route = 0; route < kRouteCount; ++route) {
    for (std::size_t status = 0; status < kStatusSlots; ++status) {
      requests[route][status] += read(thread.requests[route][status]);
    }
  }
  uploadBytes += read(thread.uploadBytes);
  uploadChunks += read(thread.uploadChunks);
  // Loaded directly because this gauge is signed, and `read` takes only the unsigned Count.
  viewers += thread.viewers.load(std::memory_order_relaxed);
  eventBytes += read(thread.eventBytes);
  events += read(thread.events);
  for (std::size_t i = 0; i < kDropCount; ++i) drops[i] += read(thread.drops[i]);
  for (std::size_t i = 0; i < kRefusalCount; ++i) refusals[i] += read(thread.refusals[i]);
  delivery.add(thread.delivery);
}

std::vector<MetricFamily> metricFamilies(const MetricsSnapshot& snapshot) {
  std::vector<MetricFamily> out;
  // Prometheus values are doubles, which hold whole numbers exactly up to 2^53.
  auto number = [](auto value) { return static_cast<double>(value); };
  out.push_back(family(
      "ruxo_build_info", "The server's version and store kind; always 1.", MetricType::Gauge,
      {sample(1, MetricType::Gauge, {{"store", snapshot.store}, {"version", snapshot.version}})}));
  out.push_back(requestCounter(snapshot));
  out.push_back(gauge("ruxo_uploads_active", "Uploads running on this instance.",
                      number(snapshot.uploadsActive)));
  out.push_back(counter("ruxo_upload_bytes_total", "Output bytes received by uploads.",
                        number(snapshot.uploadBytes)));
  out.push_back(counter("ruxo_upload_chunks_total", "Chunks of chunked upload bodies received.",
                        number(snapshot.uploadChunks)));
  // An unset value leaves its family out, here and in the two blocks below, so that "not counted
  // here" can't be taken for zero.
  if (snapshot.streamsLive) {
    out.push_back(
        gauge("ruxo_streams_live", "Streams not yet ended.", number(*snapshot.streamsLive)));
  }
  if (snapshot.streamsEnded) {
    out.push_back(gauge("ruxo_streams_ended", "Ended streams still held for their viewers.",
                        number(*snapshot.streamsEnded)));
  }
  if (snapshot.streamsEvicted) {
    out.push_back(counter("ruxo_streams_evicted_total",
                          "Ended streams removed before their ttl to make room.",
                          number(*snapshot.streamsEvicted)));
  }
  out.push_back(gauge("ruxo_viewers", "Event feeds open.", number(snapshot.viewers)));
  out.push_back(reasonCounter("ruxo_viewers_dropped_total",
                              "Event feeds the server dropped, by reason.", snapshot.drops,
                              kDropNames));
  out.push_back(counter("ruxo_event_bytes_sent_total",
                        "Bytes of server-sent events written to viewers.",
                        number(snapshot.eventBytes)));
  out.push_back(counter("ruxo_events_sent_total", "Server-sent events written to viewers.",
                        number(snapshot.events)));
  out.push_back(histogram("ruxo_delivery_seconds",
                          "Time from a piece of output's arrival to its write to a viewer's "
                          "socket, for viewers that keep up.",
                          snapshot.delivery));
  out.push_back(gauge("ruxo_memory_reserved_bytes",
                      "Memory reserved for histories, feeds, downloads and uploads.",
                      number(snapshot.memoryReserved)));
  out.push_back(gauge("ruxo_memory_budget_bytes", "The memory budget (-max-memory).",
                      number(snapshot.memoryBudget)));
  out.push_back(reasonCounter("ruxo_refusals_total", "Clients turned away, by reason.",
                              snapshot.refusals, kRefusalNames));
  if (snapshot.sharedStore) addStoreFamilies(*snapshot.sharedStore, out);
  if (snapshot.process) addProcessFamilies(*snapshot.process, out);
  return out;
}

// The pointers must be non-null and stay valid for the call. Families keep the order of the
// collectables and are not merged by name, so two collectables giving the same family would print
// it twice, which the text format does not allow.
std::string exposeMetrics(const std::vector<const prometheus::Collectable*>& collectables) {
  std::vector<MetricFamily> families;
  for (const prometheus::Collectable* collectable : collectables) {
    auto collected = collectable->Collect();
    std::move(collected.begin(), collected.end(), std::back_inserter(families));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  // Called on an rvalue, str() can hand over the stream's buffer in C++20 instead of copying the
  // text.
  return std::move(out).str();
}

}  // namespace ruxo::server
