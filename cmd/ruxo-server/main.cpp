// ruxo-server: the service that ruxo streams to, and the page that viewers watch.

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "flags.h"
#include "server/listener.h"
#include "server/log.h"
#include "server/redis_client.h"
#include "server/stream.h"

namespace {

using ruxo::server::ServerConfig;

// The type is 64 bits wide, so products such as 1024 * kMiB (1073741824) are computed in 64 bits,
// and flags and limits can go past 2 GiB without overflow.
constexpr std::int64_t kMiB = 1 << 20;
// checkLimits keeps at least this much of the history outside a viewer's queue. Its messages spell
// the number out as 65536, so change them together with this.
constexpr std::int64_t kMaxPiece = 64 * 1024;
// The message for -threads in main spells this number out, so the two must change together.
constexpr std::int64_t kMaxThreads = 1024;

// The server's buffers come and go by the tens of kilobytes to a megabyte (request
// bodies, store commands and replies, encoded events). With glibc's defaults, each one
// past 128 KiB is mapped and unmapped on its own, and freed room at the top of the heap
// is handed back to the kernel as soon as it passes 128 KiB, so the next buffer faults
// its pages in afresh: with the Redis store that was most of the instances' CPU time.
// Buffers up to 4 MiB come from the heap instead, and up to 8 MiB of free room stays
// there.
void tuneAllocator() {
  // Setting either threshold also turns off glibc's own adjustment of them at run time, so both
  // values stay as given here.
  mallopt(M_MMAP_THRESHOLD, 4 * kMiB);
  mallopt(M_TRIM_THRESHOLD, 8 * kMiB);
}

// The CPUs this process may run on (its affinity mask, which taskset, cgroups' cpusets
// and systemd's CPUAffinity= narrow), at least 1.
std::int64_t usableCpus() {
  // A cpu_set_t has room for 1024 CPUs. The call fails if the kernel's mask is larger than that,
  // and the count then falls back to 1. Pid 0 asks about the calling thread, which in main is the
  // only one so far.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return std::max(CPU_COUNT(&cpus), 1);
}

// Checks the limits against each other; prints the reason and returns false if wrong.
bool checkLimits(std::int64_t history, std::int64_t viewerQueue, std::int64_t maxStreams,
                 std::int64_t maxMemory, const ServerConfig& config) {
  // What one live stream reserves at least: a smaller budget could hold no stream.
  const std::uint64_t oneStream = ruxo::server::Stream::floorFor(
      {static_cast<std::uint64_t>(history), static_cast<std::uint64_t>(viewerQueue)});
  // The tests run from the first to the last and stop at the first that fails, so later ones may
  // rely on earlier ones. A negative -history has already wrapped to a huge number inside
  // oneStream, but oneStream is not looked at until both sizes have passed.
  std::string problem;
  // Passing this test also keeps history - kMaxPiece in the next one from going negative. With the
  // default history of 16777216 bytes, the largest queue allowed is 16777216 - 65536 = 16711680.
  if (history < kMaxPiece) {
    problem = "-history must be at least 65536 bytes";
  } else if (viewerQueue <= 0 || viewerQueue > history - kMaxPiece) {
    // A viewer within its queue limit must always find its next bytes in history.
    problem = "-viewer-queue must be positive and at most -history minus 65536 bytes";
  } else if (maxStreams <= 0) {
    problem = "-max-streams must be positive";
  } else if (maxMemory <= 0 || static_cast<std::uint64_t>(maxMemory) < oneStream) {
    // The sign is tested before the cast: as an unsigned number, -1 would be larger than any
    // stream needs and would pass. The message gives the computed minimum because it depends on
    // the two sizes chosen above.
    problem = "-max-memory must hold at least one stream (" + std::to_string(oneStream) + " bytes)";
  } else if (config.defaultTtl <= ruxo::Duration::zero() || config.maxTtl < config.defaultTtl) {
    problem = "-ttl must be positive and at most -max-ttl";
  } else if (config.limits.unstartedTimeout <= ruxo::Duration::zero() ||
             config.limits.idleTimeout <= ruxo::Duration::zero()) {
    problem = "-unstarted-timeout and -idle-timeout must be positive";
  } else if (config.drainTimeout < ruxo::Duration::zero()) {
    // Zero passes here, unlike for the other durations, because it means to stop at once.
    problem = "-drain-timeout must not be negative";
  }
  if (!problem.empty()) std::fprintf(stderr, "ruxo-server: %s\n", problem.c_str());
  return problem.empty();
}

// Checks the access limits and sets them in `config`; prints the reason and returns
// false if one is out of range.
bool setAccessLimits(std::int64_t createRate, std::int64_t connsPerAddr, std::int64_t feedsPerAddr,
                     std::int64_t maxConns, std::int64_t streamsPerAddr, std::int64_t streamsPerNet,
                     ServerConfig& config) {
  // The bound is far below what 32 bits hold, so the casts to uint32_t at the end lose nothing.
  constexpr std::int64_t kMaxCount = 1'000'000;
  const char* problem = nullptr;
  if (createRate < 0 || createRate > kMaxCount) {
    problem = "-create-rate must be 0 (no limit) to 1000000";
  } else if (connsPerAddr < 0 || connsPerAddr > kMaxCount) {
    problem = "-conns-per-addr must be 0 (no limit) to 1000000";
  } else if (feedsPerAddr < 0 || feedsPerAddr > kMaxCount) {
    problem = "-feeds-per-addr must be 0 (no limit) to 1000000";
  } else if (maxConns <= 0 || maxConns > kMaxCount) {
    // Zero is refused here, while for the other five limits it stands for no limit.
    problem = "-max-conns must be 1 to 1000000";
  } else if (streamsPerAddr < 0 || streamsPerAddr > kMaxCount) {
    problem = "-streams-per-addr must be 0 (no limit) to 1000000";
  } else if (streamsPerNet < 0 || streamsPerNet > kMaxCount) {
    problem = "-streams-per-net must be 0 (no limit) to 1000000";
  }
  // Nothing is written to config until all six values have passed, so a refused set leaves it as
  // it was.
  if (problem) {
    std::fprintf(stderr, "ruxo-server: %s\n", problem);
    return false;
  }
  config.addressLimits.createsPerMinute = static_cast<std::uint32_t>(createRate);
  config.addressLimits.connectionsPerAddress = static_cast<std::uint32_t>(connsPerAddr);
  config.addressLimits.feedsPerAddress = static_cast<std::uint32_t>(feedsPerAddr);
  config.maxConnections = static_cast<std::size_t>(maxConns);
  config.limits.streamsPerAddress = static_cast<std::size_t>(streamsPerAddr);
  config.limits.streamsPerNetwork = static_cast<std::size_t>(streamsPerNet);
  return true;
}

}  // namespace

// Turns the command line into a ServerConfig and hands it to runServer. The exit status is 0 after
// a request for help, 2 for a bad flag or value, 1 for a token file that cannot be loaded, and
// otherwise what runServer returns.
int main(int argc, char** argv) {
  // Comes first so that the settings hold before the buffers they are meant for are allocated.
  tuneAllocator();
  ServerConfig config;
  // These are signed and 64 bits wide, unlike the config fields they end up in, so that a negative
  // or oversized value can still be recognised and refused before it is cast. The zeros are not
  // the defaults, which stand in the flag calls below.
  std::int64_t history = 0, viewerQueue = 0, maxStreams = 0, maxMemory = 0;
  std::int64_t createRate = 0, connsPerAddr = 0, feedsPerAddr = 0, maxConns = 0;
  std::int64_t streamsPerAddr = 0, streamsPerNet = 0, threads = 0;
  std::string createTokenFile, adminTokenFile, trustProxy, logFormat;

  ruxo::FlagSet flags("ruxo-server");
  flags.stringVar(&config.listen, "listen", "127.0.0.1:8737",
                  "address to listen on, host:port (port 0 picks a free one)");
  flags.stringVar(&config.adminListen, "admin-listen", "",
                  "address of the admin listener (metrics, health checks), host:port; "
                  "empty: none");
  flags.stringVar(&config.publicUrl, "public-url", "",
                  "base of the stream URLs handed out (default: from the listen address)");
  flags.intVar(&history, "history", 16 * kMiB, "bytes of output kept per stream");
  flags.intVar(&viewerQueue, "viewer-queue", kMiB,
               "bytes a viewer may fall behind before it is dropped");
  flags.intVar(&maxStreams, "max-streams", 400, "live streams at once (ended ones do not count)");
  flags.intVar(&streamsPerAddr, "streams-per-addr", 20,
               "live streams at once per client address (IPv6: per /64)");
  flags.intVar(&streamsPerNet, "streams-per-net", 50, "live streams at once per IPv6 /48");
  flags.durationVar(&config.limits.unstartedTimeout, "unstarted-timeout", std::chrono::minutes(2),
                    "a stream whose upload has not begun this long after its creation ends "
                    "as abandoned");
  flags.durationVar(&config.limits.idleTimeout, "idle-timeout", std::chrono::minutes(30),
                    "a stream with no upload running this long ends as abandoned");
  // This budget is separate from -max-streams: 400 streams with full histories of 16 MiB would
  // take 6400 MiB, over six times the default of 1 GiB. The check at start asks only for room for
  // one stream.
  flags.intVar(&maxMemory, "max-memory", 1024 * kMiB,
               "bytes of memory for all histories, viewers and downloads together");
  flags.durationVar(&config.defaultTtl, "ttl", std::chrono::hours(24),
                    "lifetime of a stream created without a ttl");
  flags.durationVar(&config.maxTtl, "max-ttl", std::chrono::hours(24 * 7),
                    "longest lifetime a stream may ask for");
  flags.stringVar(&config.tlsCert, "tls-cert", "", "TLS certificate chain file (PEM)");
  flags.stringVar(&config.tlsKey, "tls-key", "", "TLS private key file (PEM)");
  flags.stringVar(&createTokenFile, "create-token", "",
                  "file of tokens, one a line; creating a stream then needs one as the "
                  "password of Basic authentication");
  flags.stringVar(&adminTokenFile, "admin-token", "",
                  "file holding the operator's token, which the operator's calls carry "
                  "as a Bearer token (read once at start)");
  flags.intVar(&createRate, "create-rate", 30, "streams one client address may create a minute");
  flags.intVar(&connsPerAddr, "conns-per-addr", 64, "connections open at once per client address");
  flags.intVar(&feedsPerAddr, "feeds-per-addr", 32, "event feeds open at once per client address");
  flags.intVar(&maxConns, "max-conns", 4096,
               "connections open at once in all (at most the open-file limit, less a reserve)");
  // The count lies between 1 and 1024, the most a cpu_set_t can hold, so the default always passes
  // the range check on -threads below.
  const std::int64_t cpus = usableCpus();
  flags.intVar(&threads, "threads", cpus, "threads that serve connections");
  flags.showDefaultAs("threads", std::to_string(cpus) + ", the CPUs the process may use");
  flags.stringVar(&config.store, "store", "memory",
                  "where streams live: memory, redis://[user:password@]host:port[/db] or "
                  "redis+sentinel://[user:password@]host:port[,host:port...]/master[/db], "
                  "shared by instances");
  flags.durationVar(&config.storeOutage, "store-outage", std::chrono::seconds(30),
                    "how long an upload waits for a shared store that stopped answering");
  flags.stringVar(&trustProxy, "trust-proxy", "",
                  "networks of proxies whose X-Forwarded-For names the client, CIDR,...");
  flags.durationVar(&config.drainTimeout, "drain-timeout", std::chrono::seconds(60),
                    "after SIGTERM, how long running uploads may go on before they are cut "
                    "(0: stop at once)");
  flags.stringVar(&logFormat, "log-format", "text",
                  "lines on standard error: text, or json (one object a line)");

  std::vector<std::string> args(argv + 1, argv + argc);
  // A request for help comes back as an error too, and isHelp tells it apart so that it exits with
  // 0. Unlike the checks below, this branch prints nothing itself.
  if (auto parsed = flags.parse(args); !parsed) return parsed.error().isHelp ? 0 : 2;
  if (!flags.args().empty()) {
    std::fprintf(stderr, "ruxo-server: unexpected argument %s\n", flags.args().front().c_str());
    return 2;
  }
  auto format = ruxo::server::parseLogFormat(logFormat);
  if (!format) {
    std::fprintf(stderr, "ruxo-server: -log-format must be text or json\n");
    return 2;
  }
  // Before the server starts a thread: every line from here on is in this format.
  ruxo::server::setLogFormat(*format);
  // The durations it checks are already in config, since their flags point straight at its fields.
  // The sizes are still in locals and are passed beside it.
  if (!checkLimits(history, viewerQueue, maxStreams, maxMemory, config)) return 2;
  // The casts are sound only after checkLimits, which has refused negative values.
  config.limits.stream.history = static_cast<std::uint64_t>(history);
  config.limits.stream.viewerQueue = static_cast<std::uint64_t>(viewerQueue);
  config.limits.maxStreams = static_cast<std::size_t>(maxStreams);
  if (!setAccessLimits(createRate, connsPerAddr, feedsPerAddr, maxConns, streamsPerAddr,
                       streamsPerNet, config)) {
    return 2;
  }
  // Tested while still signed: cast first, -1 would become a huge count.
  if (threads < 1 || threads > kMaxThreads) {
    std::fprintf(stderr, "ruxo-server: -threads must be 1 to 1024\n");
    return 2;
  }
  config.threads = static_cast<std::size_t>(threads);
  auto trusted = ruxo::server::TrustedProxies::parse(trustProxy);
  if (!trusted) {
    std::fprintf(stderr, "ruxo-server: -trust-proxy: %s\n", trusted.error().message().c_str());
    return 2;
  }
  config.trustedProxies = std::move(*trusted);
  // Tells the kinds of store apart by exact, case-sensitive text. The rest of a Redis URL is
  // examined further down.
  if (config.store != "memory" && !config.store.starts_with("redis://") &&
      !config.store.starts_with("redis+sentinel://")) {
    std::fprintf(stderr,
                 "ruxo-server: -store: unknown store \"%s\" (want memory, "
                 "redis://[user:password@]host:port[/db] or "
                 "redis+sentinel://[user:password@]host:port[,host:port...]/master[/db])\n",
                 ruxo::server::redactRedisUrl(config.store).c_str());
    return 2;
  }
  if (config.storeOutage <= std::chrono::nanoseconds::zero()) {
    std::fprintf(stderr, "ruxo-server: -store-outage must be positive\n");
    return 2;
  }
  if (config.store != "memory") {
    // Parsed here only to report a malformed URL before the server starts. The result is dropped,
    // and config keeps the URL as text.
    if (auto redis = ruxo::server::parseRedisUrl(config.store); !redis) {
      std::fprintf(stderr, "ruxo-server: -store: %s\n", redis.error().message().c_str());
      return 2;
    }
  }
  // Without the flag the file step is skipped and config.createTokens keeps its initial value. A
  // file that fails to load ends the start with 1, not 2, because the command line itself was well
  // formed.
  if (!createTokenFile.empty()) {
    auto tokens = ruxo::server::CreateTokens::load(createTokenFile);
    if (!tokens) {
      std::fprintf(stderr, "ruxo-server: %s\n", tokens.error().message().c_str());
      return 1;
    }
    config.createTokens = std::move(*tokens);
  }
  if (!adminTokenFile.empty()) {
    auto token = ruxo::server::AdminToken::load(adminTokenFile);
    if (!token) {
      std::fprintf(stderr, "ruxo-server: -admin-token: %s\n", token.error().message().c_str());
      return 1;
    }
    config.adminToken = std::move(*token);
  }
  // Checked in checkLimits to be positive and enough for one stream, so the cast keeps its value.
  config.limits.maxMemory = static_cast<std::uint64_t>(maxMemory);

  // The config is moved from here, so nothing in main may read it after this call.
  return ruxo::server::runServer(std::move(config));
}
