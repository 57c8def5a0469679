// bench_producer: the program whose output is streamed in the benchmarks.
//
//   bench_producer --lines N --pace-us U [--size 64]
//       writes N stamped lines (send time in CLOCK_MONOTONIC inside each), one every
//       U microseconds on an absolute schedule, each line one write;
//   bench_producer --bytes N --pattern zeros|text [--write-size 65520]
//                  [--burst-bytes B --gap-us G]
//       writes N bytes as fast as the reader takes them (text: 60-byte lines, one
//       unbroken run of them whatever the write size), in writes of the given size;
//       with --burst-bytes, pauses G microseconds after every B bytes;
//   bench_producer --bytes N --pattern P --hash-only
//       prints the hash of that byte stream without writing it;
//   bench_producer --lines N --pace-us U --publish ruxo|nchan --port P --targets FILE
//                  [--connections 4] [--drain-s 30]
//       sends N stamped lines to each target of FILE, one every U microseconds, over
//       HTTP straight to the server on 127.0.0.1:P (see publisher.h), and prints a JSON
//       report of what the server answered.
//
// --go FIFO waits for one byte on FIFO before starting; --report FILE writes a JSON
// object there at the end: bytes, wall time and the longest a single write blocked,
// which shows a producer slowed down by back-pressure.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"
#include "publisher.h"

namespace {

constexpr std::string_view kTextLine =
    "ruxo bench 0123456789 the quick brown fox jumps over my dog\n";
static_assert(kTextLine.size() == 60);

// The pattern for `size` bytes from any offset: a text buffer holds one line more, so
// that a write can start where the previous one ended within its line.
std::vector<char> patternBuffer(const std::string& pattern, std::size_t size) {
  if (pattern == "text") size += kTextLine.size();
  std::vector<char> buffer(size, '\0');
  if (pattern == "text") {
    for (std::size_t i = 0; i < size; ++i) buffer[i] = kTextLine[i % kTextLine.size()];
  }
  return buffer;
}

bool writeAll(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void waitForGo(const std::string& fifo) {
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  char byte;
  if (fd >= 0) {
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }
}

void sleepUntil(std::int64_t ns) {
  timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The --publish mode: the lines go over HTTP to the server itself.
int publish(const bench::Options& options) {
  bench::PublishPlan plan;
  std::string kind = options.text("publish");
  if (kind != "ruxo" && kind != "nchan") {
    std::fprintf(stderr, "bench_producer: --publish is ruxo or nchan, not %s\n", kind.c_str());
    return 2;
  }
  plan.chunkedPut = kind == "ruxo";
  plan.port = static_cast<std::uint16_t>(options.number("port", 0));
  if (!bench::readTargets(options.text("targets"), plan)) {
    std::fprintf(stderr, "bench_producer: no targets in %s\n", options.text("targets").c_str());
    return 2;
  }
  plan.lines = options.number("lines", 0);
  plan.paceNs = options.number("pace-us", 50'000) * 1000;
  plan.size = static_cast<std::size_t>(
      std::max<std::int64_t>(options.number("size", 64), bench::kStampedMin + 1));
  plan.connections =
      static_cast<std::size_t>(std::max<std::int64_t>(options.number("connections", 4), 1));
  plan.drainNs = options.number("drain-s", 30) * 1'000'000'000;
  bench::Publisher publisher(std::move(plan));
  bool ok = publisher.run([&options] {
    if (options.has("go")) waitForGo(options.text("go"));
  });
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  std::string pattern = options.text("pattern", "zeros");
  std::int64_t total = options.number("bytes", 0);
  auto writeSize = static_cast<std::size_t>(options.number("write-size", 65520));

  const std::size_t period = pattern == "text" ? kTextLine.size() : 1;
  auto offset = [&](std::int64_t done) { return static_cast<std::size_t>(done) % period; };
  if (options.has("hash-only")) {
    std::vector<char> buffer = patternBuffer(pattern, writeSize);
    bench::StreamHash hash;
    for (std::int64_t done = 0; done < total;) {
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(writeSize, total - done));
      hash.update(buffer.data() + offset(done), n);
      done += static_cast<std::int64_t>(n);
    }
    std::printf("%s\n", bench::hex64(hash.digest()).c_str());
    return 0;
  }

  if (options.has("publish")) return publish(options);
  if (options.has("go")) waitForGo(options.text("go"));
  std::int64_t start = bench::nowNs();
  std::int64_t written = 0, writes = 0, longest = 0;
  bool ok = true;
  if (options.has("lines")) {
    std::int64_t lines = options.number("lines", 0);
    std::int64_t pace = options.number("pace-us", 50'000) * 1000;
    auto size = static_cast<std::size_t>(
        std::max<std::int64_t>(options.number("size", 64), bench::kStampedMin + 1));
    std::vector<char> line(size);
    for (std::int64_t i = 0; i < lines && ok; ++i) {
      sleepUntil(start + i * pace);
      std::int64_t sent = bench::nowNs();
      bench::formatStamped(line.data(), size, static_cast<std::uint64_t>(i), sent);
      ok = writeAll(line.data(), size);
      longest = std::max(longest, bench::nowNs() - sent);
      written += static_cast<std::int64_t>(size);
      ++writes;
    }
  } else {
    std::vector<char> buffer = patternBuffer(pattern, writeSize);
    const std::int64_t burst = options.number("burst-bytes", 0);
    const std::int64_t gap = options.number("gap-us", 0) * 1000;
    std::int64_t burstLeft = burst;
    while (written < total && ok) {
      if (burst > 0 && burstLeft <= 0) {
        sleepUntil(bench::nowNs() + gap);
        burstLeft = burst;
      }
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(writeSize, total - written));
      if (burst > 0) n = static_cast<std::size_t>(std::min<std::int64_t>(n, burstLeft));
      burstLeft -= static_cast<std::int64_t>(n);
      std::int64_t before = bench::nowNs();
      ok = writeAll(buffer.data() + offset(written), n);
      longest = std::max(longest, bench::nowNs() - before);
      written += static_cast<std::int64_t>(n);
      ++writes;
    }
  }
  std::int64_t wall = bench::nowNs() - start;
  if (options.has("report")) {
    if (FILE* report = std::fopen(options.text("report").c_str(), "w")) {
      std::fprintf(report,
                   "{\"bytes\":%lld,\"writes\":%lld,\"wall_s\":%.4f,\"longest_write_s\":%.4f,"
                   "\"ok\":%s}\n",
                   static_cast<long long>(written), static_cast<long long>(writes),
                   static_cast<double>(wall) / 1e9, static_cast<double>(longest) / 1e9,
                   ok ? "true" : "false");
      std::fclose(report);
    }
  }
  return ok ? 0 : 1;
}
