// ruxo-server: the service that ruxo streams to, and the page that viewers watch.

#include <cstdio>
#include <string>
#include <vector>

#include "flags.h"
#include "server/listener.h"
#include "server/stream.h"

namespace {

using ruxo::server::ServerConfig;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kMaxPiece = 64 * 1024;

// Checks the limits against each other; prints the reason and returns false if wrong.
bool checkLimits(std::int64_t history, std::int64_t viewerQueue, std::int64_t maxStreams,
                 std::int64_t maxMemory, const ServerConfig& config) {
  // What one live stream reserves: a smaller budget could hold no stream at all.
  const std::uint64_t oneStream = ruxo::server::Stream::reservationFor(
      {static_cast<std::uint64_t>(history), static_cast<std::uint64_t>(viewerQueue)});
  std::string problem;
  if (history < kMaxPiece) {
    problem = "-history must be at least 65536 bytes";
  } else if (viewerQueue <= 0 || viewerQueue > history - kMaxPiece) {
    // A viewer within its queue limit must always find its next bytes in history.
    problem = "-viewer-queue must be positive and at most -history minus 65536 bytes";
  } else if (maxStreams <= 0) {
    problem = "-max-streams must be positive";
  } else if (maxMemory <= 0 || static_cast<std::uint64_t>(maxMemory) < oneStream) {
    problem = "-max-memory must hold at least one stream (" + std::to_string(oneStream) + " bytes)";
  } else if (config.defaultTtl <= ruxo::Duration::zero() || config.maxTtl < config.defaultTtl) {
    problem = "-ttl must be positive and at most -max-ttl";
  }
  if (!problem.empty()) std::fprintf(stderr, "ruxo-server: %s\n", problem.c_str());
  return problem.empty();
}

}  // namespace

int main(int argc, char** argv) {
  ServerConfig config;
  std::int64_t history = 0, viewerQueue = 0, maxStreams = 0, maxMemory = 0;

  ruxo::FlagSet flags("ruxo-server");
  flags.stringVar(&config.listen, "listen", "127.0.0.1:8737",
                  "address to listen on, host:port (port 0 picks a free one)");
  flags.stringVar(&config.publicUrl, "public-url", "",
                  "base of the stream URLs handed out (default: from the listen address)");
  flags.intVar(&history, "history", 16 * kMiB, "bytes of output kept per stream");
  flags.intVar(&viewerQueue, "viewer-queue", kMiB,
               "bytes a viewer may fall behind before it is dropped");
  flags.intVar(&maxStreams, "max-streams", 100, "live streams at once (ended ones do not count)");
  flags.intVar(&maxMemory, "max-memory", 1024 * kMiB,
               "bytes of memory for all histories, viewers and downloads together");
  flags.durationVar(&config.defaultTtl, "ttl", std::chrono::hours(24),
                    "lifetime of a stream created without a ttl");
  flags.durationVar(&config.maxTtl, "max-ttl", std::chrono::hours(24 * 7),
                    "longest lifetime a stream may ask for");
  flags.stringVar(&config.tlsCert, "tls-cert", "", "TLS certificate chain file (PEM)");
  flags.stringVar(&config.tlsKey, "tls-key", "", "TLS private key file (PEM)");

  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto parsed = flags.parse(args); !parsed) return parsed.error().isHelp ? 0 : 2;
  if (!flags.args().empty()) {
    std::fprintf(stderr, "ruxo-server: unexpected argument %s\n", flags.args().front().c_str());
    return 2;
  }
  if (!checkLimits(history, viewerQueue, maxStreams, maxMemory, config)) return 2;
  config.limits.stream.history = static_cast<std::uint64_t>(history);
  config.limits.stream.viewerQueue = static_cast<std::uint64_t>(viewerQueue);
  config.limits.maxStreams = static_cast<std::size_t>(maxStreams);
  config.limits.maxMemory = static_cast<std::uint64_t>(maxMemory);

  return ruxo::server::runServer(std::move(config));
}
