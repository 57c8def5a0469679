// The Redis stream store under load: append throughput and Redis's memory per MiB of
// history. Starts its own redis-server on a free 127.0.0.1 port with a temporary
// directory, and stops it at the end.
//
//   bench_store [--mib N] [--streams N] [--history-mib N]
//
// Prints a markdown table. Throughput is the store's appends of 64 KiB chunks with a
// window of outstanding bytes, against plain pipelined XADDs of the same chunks over
// the same adapter (no script, no trim, no publication): the ratio is what the store's
// bookkeeping costs. A follower on a second store instance checks that every byte
// arrives in order (count and hash).

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/redis_store.h"

extern char** environ;

namespace {

using namespace ruxo::server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kChunk = 64 << 10;

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned short port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

/// redis-server as a child, killed and reaped on destruction.
struct Server {
  bool appendOnly = false;  // persist as a deployment would: append-only file, fsync each second
  pid_t pid = -1;
  unsigned short port = 0;
  std::filesystem::path dir;

  bool start() {
    char pattern[] = "/tmp/ruxo-bench-store-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir = pattern;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = freePort();
      std::string portText = std::to_string(port), dirText = dir.string();
      const char* appendOnlyText = appendOnly ? "yes" : "no";
      std::vector<const char*> argv = {
          "redis-server", "--port",        portText.c_str(), "--bind",    "127.0.0.1",
          "--dir",        dirText.c_str(), "--save",         "",          "--appendonly",
          appendOnlyText, "--appendfsync", "everysec",       "--logfile", "/dev/null",
          nullptr};
      if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, const_cast<char**>(argv.data()),
                       environ) != 0) {
        return false;
      }
      for (int i = 0; i < 250; ++i) {
        if (command("PING") == "PONG") return true;
        std::this_thread::sleep_for(20ms);
      }
      stop();
    }
    return false;
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
  }
  ~Server() {
    stop();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }

  std::string command(const char* text) const {
    timeval timeout{2, 0};
    redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeout);
    std::string out;
    if (context && !context->err) {
      redisSetTimeout(context, timeout);
      if (auto* reply = static_cast<redisReply*>(redisCommand(context, text))) {
        if (reply->str) out.assign(reply->str, reply->len);
        freeReplyObject(reply);
      }
    }
    if (context) redisFree(context);
    return out;
  }
  /// Redis's own CPU seconds (user + system) so far.
  double cpu() const {
    std::string info = command("INFO cpu");
    double total = 0;
    for (const char* field : {"used_cpu_sys:", "used_cpu_user:"}) {
      auto at = info.find(field);
      if (at != std::string::npos) total += std::atof(info.c_str() + at + std::strlen(field));
    }
    return total;
  }
  long long usedMemory() const {
    std::string info = command("INFO memory");
    auto at = info.find("used_memory:");
    return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + 12);
  }
};

/// CPU seconds (user + system) of this process so far.
double ownCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::uint64_t fnv(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

struct Bench {
  boost::asio::io_context io;
  Server& server;
  std::size_t writeBytes = RedisStoreOptions().writeBytes;
  std::size_t publishBytes = RedisStoreOptions().publishBytes;

  explicit Bench(Server& server) : server(server) {}

  RedisStoreOptions options() {
    RedisStoreOptions options;
    options.redis.port = server.port;
    options.writeBytes = writeBytes;
    options.publishBytes = publishBytes;
    return options;
  }
  bool runUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 120s) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }

  /// Appends `total` bytes in chunks of `chunkSize` to a new stream, keeping `window` bytes
  /// outstanding. Returns MB/s, or a negative number on failure.
  double storeThroughput(RedisStore& store, const std::string& id, std::size_t total,
                         std::size_t chunkSize, std::size_t window, std::uint64_t historyBytes,
                         std::uint64_t* hash, bool create = true) {
    StreamMeta meta;
    meta.id = id;
    meta.keyHash = hashKey("k");
    meta.historyLimit = historyBytes;
    bool created = !create, failed = false;
    if (create) {
      store.create(meta, 3600s, [&](StoreResult<StreamMeta> r) {
        created = r.has_value();
        failed = !r;
      });
    }
    if (!runUntil([&] { return created || failed; }) || failed) return -1;
    if (create) {
      // As an upload does: under a lease, so that the store knows the head it writes at.
      bool claimed = false;
      store.claimLease(id, [&](StoreResult<Lease> lease) {
        claimed = lease.has_value();
        failed = !lease;
      });
      if (!runUntil([&] { return claimed || failed; }) || failed) return -1;
    }
    std::string chunk(chunkSize, '\0');
    std::size_t sent = 0, acknowledged = 0;
    std::uint64_t h = 1469598103934665603ull;
    auto started = Clock::now();
    // Refilled from each completion, as an upload would be.
    std::function<void()> pump = [&] {
      while (sent < total && sent - acknowledged < window && !failed) {
        for (std::size_t i = 0; i < chunk.size(); i += 64) {
          chunk[i] = static_cast<char>(sent / 64 + i);
        }
        if (hash) h = fnv(h, chunk);  // only where a follower checks it
        sent += chunk.size();
        store.append(id, chunk, [&](StoreResult<std::uint64_t> head) {
          if (!head)
            failed = true;
          else
            acknowledged = std::max<std::size_t>(acknowledged, *head);
          pump();
        });
      }
    };
    pump();
    if (!runUntil([&] { return acknowledged >= total || failed; }) || failed) return -1;
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (hash) *hash = h;
    return total / seconds / 1e6;
  }

  /// The same chunks as plain pipelined XADDs through the adapter, trimmed by count.
  double rawThroughput(std::size_t total, std::size_t window) {
    RedisClient client(io.get_executor(), options().redis, "redis");
    client.start();
    if (!runUntil([&] { return client.up(); }, 10s)) return -1;
    std::string chunk(kChunk, 'x');
    std::size_t sent = 0, acknowledged = 0, offset = 0;
    bool failed = false;
    auto started = Clock::now();
    std::function<void()> pump = [&] {
      while (sent < total && sent - acknowledged < window && !failed) {
        offset += chunk.size();
        std::string id = std::to_string(offset) + "-0";
        sent += chunk.size();
        client.command({"XADD", "raw", id, "b", chunk}, [&](ruxo::Result<RedisReply> reply) {
          if (!reply || reply->isError()) failed = true;
          acknowledged += kChunk;
          pump();
        });
      }
    };
    pump();
    if (!runUntil([&] { return acknowledged >= total || failed; }) || failed) return -1;
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    server.command("DEL raw");
    return total / seconds / 1e6;
  }
};

std::size_t flag(int argc, char** argv, const char* name, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

bool hasFlag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = flag(argc, argv, "--mib", 256);
  std::size_t streams = flag(argc, argv, "--streams", 8);
  std::size_t historyMiB = flag(argc, argv, "--history-mib", 16);
  Server server;
  server.appendOnly = hasFlag(argc, argv, "--aof");
  if (!server.start()) {
    std::fprintf(stderr, "bench_store: cannot start redis-server\n");
    return 1;
  }
  Bench bench(server);
  // The store's sizes of one write and of the output carried in a live message.
  if (std::size_t kib = flag(argc, argv, "--write-kib", 0)) bench.writeBytes = kib << 10;
  bench.publishBytes = flag(argc, argv, "--publish-kib", bench.publishBytes >> 10) << 10;
  RedisStore writer(bench.io.get_executor(), bench.options());
  RedisStore reader(bench.io.get_executor(), bench.options());
  writer.start();
  reader.start();
  if (!bench.runUntil([&] { return writer.up() && reader.up(); }, 10s)) {
    std::fprintf(stderr, "bench_store: the store did not connect\n");
    return 1;
  }
  std::size_t total = mib * kMiB;
  std::printf("| measure | value |\n|---|---|\n");

  // Throughput, writer alone and against the raw baseline, by window size.
  for (std::size_t window : {kChunk, 1 * kMiB, 4 * kMiB}) {
    // Alternating, each twice, so that a warm-up or a burst of other load does not
    // land on one side only; the better of each pair counts.
    double raw = 0, store = 0;
    double storeCpu = 0, rawCpu = 0, storeRedisCpu = 0, rawRedisCpu = 0;  // s per GiB
    double gib = double(total) / double(1 << 30);
    for (int round = 0; round < 2; ++round) {
      double own = ownCpu(), redis = server.cpu();
      store = std::max(
          store,
          bench.storeThroughput(writer, "tp" + std::to_string(window) + "-" + std::to_string(round),
                                total, kChunk, window, historyMiB * kMiB, nullptr));
      storeCpu = (ownCpu() - own) / gib;
      storeRedisCpu = (server.cpu() - redis) / gib;
      own = ownCpu(), redis = server.cpu();
      raw = std::max(raw, bench.rawThroughput(total, window));
      rawCpu = (ownCpu() - own) / gib;
      rawRedisCpu = (server.cpu() - redis) / gib;
    }
    std::printf("| append 64 KiB chunks, %zu KiB window: store MB/s | %.0f |\n", window >> 10,
                store);
    std::printf("| same: plain XADD MB/s | %.0f |\n", raw);
    std::printf("| same: store / plain XADD | %.2f |\n", store / raw);
    std::printf("| same: CPU s/GiB, store instance / Redis | %.2f / %.2f |\n", storeCpu,
                storeRedisCpu);
    std::printf("| same: CPU s/GiB, plain XADD client / Redis | %.2f / %.2f |\n", rawCpu,
                rawRedisCpu);
    server.command("FLUSHALL");
  }

  // With a follower on another instance checking every byte.
  {
    std::uint64_t followed = 1469598103934665603ull, wrote = 0, heard = 0;
    bool gap = false;
    // The stream exists before it is followed, as when a viewer opens its page.
    bench.storeThroughput(writer, "fw", 0, kChunk, kChunk, historyMiB * kMiB, nullptr);
    auto subscription = reader.follow("fw", [&](const LiveEvent& event) {
      if (event.kind != LiveEvent::Kind::data) return;
      if (event.start != heard) gap = true;
      followed = fnv(followed, event.bytes);
      heard = event.start + event.bytes.size();
    });
    bench.io.restart();
    bench.io.run_for(200ms);
    double own = ownCpu(), redis = server.cpu();
    double store = bench.storeThroughput(writer, "fw", total, kChunk, 4 * kMiB, historyMiB * kMiB,
                                         &wrote, false);
    bool complete = bench.runUntil([&] { return heard >= total || gap; }, 60s);
    double gib = double(total) / double(1 << 30);
    std::printf("| append with a follower on another instance MB/s | %.0f |\n", store);
    std::printf("| same: CPU s/GiB, both instances (hashing included) / Redis | %.2f / %.2f |\n",
                (ownCpu() - own) / gib, (server.cpu() - redis) / gib);
    std::printf("| follower got every byte in order (count, hash) | %s |\n",
                complete && !gap && heard == total && followed == wrote ? "yes" : "NO");
    if (heard != total || gap) {
      std::fprintf(stderr, "follower: %llu of %zu bytes, %s\n", (unsigned long long)heard, total,
                   gap ? "with a gap (trimmed before it was read)" : "no gap");
    }
    server.command("FLUSHALL");
  }

  // Redis's memory per MiB of history: full histories (trimming active), 64 KiB writes
  // and small ones (one awaited 200-byte write per entry, the worst case of gathering).
  {
    long long before = server.usedMemory();
    for (std::size_t s = 0; s < streams; ++s) {
      bench.storeThroughput(writer, "m" + std::to_string(s), historyMiB * kMiB * 3 / 2, kChunk,
                            4 * kMiB, historyMiB * kMiB, nullptr);
    }
    long long after = server.usedMemory();
    double perMiB = double(after - before) / double(streams * historyMiB);
    std::printf("| Redis memory per MiB of history, 64 KiB writes (%zu x %zu MiB) | %.2f MiB |\n",
                streams, historyMiB, perMiB / kMiB);
    server.command("FLUSHALL");

    std::size_t smallHistory = 2 * kMiB;
    before = server.usedMemory();
    bench.storeThroughput(writer, "small", smallHistory, 200, 200, smallHistory, nullptr);
    after = server.usedMemory();
    std::printf("| Redis memory per MiB of history, 200-byte writes (%zu MiB) | %.2f MiB |\n",
                smallHistory / kMiB, double(after - before) / double(smallHistory));
  }
  writer.shutdown();
  reader.shutdown();
  bench.io.restart();
  bench.io.run_for(200ms);
  return 0;
}
