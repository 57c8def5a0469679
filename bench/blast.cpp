// bench_blast: streams a chunked PUT straight from a socket, as fast as it can, to
// show how much the sink takes: the upper bound of any client on this machine.
//
//   bench_blast --port P [--bytes 1G] [--chunk 32768] [--pattern zeros|text]
//
// Prints one JSON object: bytes sent, wall time, MB/s and its own CPU time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

// Sends every part in order, resuming after a short `writev`. It tracks progress by editing the
// caller's array in place, so the entries are used up afterwards and must be rebuilt before
// another call. False on any error but EINTR.
bool writeAll(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    auto left = static_cast<std::size_t>(n);
    // Steps over the parts sent whole, then trims the one cut short: with parts of 6, 32768 and 2
    // bytes and 1000 written, the first is dropped and the second moves on by 994, leaving 31774.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  int port = static_cast<int>(options.number("port", 0));
  std::int64_t total = options.number("bytes", 1LL << 30);
  auto chunk = static_cast<std::size_t>(options.number("chunk", 32768));
  std::string pattern = options.text("pattern", "zeros");

  std::vector<char> data(chunk, '\0');
  if (pattern == "text") {
    for (std::size_t i = 0; i < chunk; ++i) data[i] = (i % 60 == 59) ? '\n' : 'a' + i % 26;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bench_blast: connect");
    return 1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // Taken after the connect, so the wall time leaves out connection setup.
  std::int64_t start = bench::nowNs();
  std::string head =
      "PUT /s/blast HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  iovec headPart{head.data(), head.size()};
  if (!writeAll(fd, &headPart, 1)) return 1;
  std::int64_t sent = 0;
  char sizeLine[32];
  char crlf[] = "\r\n";
  while (sent < total) {
    // The last chunk is cut to what remains: 100000 bytes go out as three chunks of 32768 and one
    // of 1696, whose size line reads 6a0.
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(chunk, total - sent));
    int len = std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
    // Built anew each round because `writeAll` alters it; gathering the framing and the data in
    // one call avoids copying the data.
    iovec parts[3] = {{sizeLine, static_cast<std::size_t>(len)}, {data.data(), n}, {crlf, 2}};
    if (!writeAll(fd, parts, 3)) {
      std::perror("bench_blast: write");
      return 1;
    }
    sent += static_cast<std::int64_t>(n);
  }
  // A zero-size chunk and an empty trailer end the body; the length of 5 leaves out the array's
  // terminating null.
  char last[] = "0\r\n\r\n";
  iovec lastPart{last, 5};
  if (!writeAll(fd, &lastPart, 1)) return 1;
  char answer[512];
  // Waiting for the answer keeps the clock running past the last write, which may only have filled
  // socket buffers. One received byte is enough to count as answered; the status is not examined.
  ssize_t got = ::recv(fd, answer, sizeof answer, 0);
  std::int64_t wall = bench::nowNs() - start;
  ::close(fd);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // `bytes` and `mb_s` count the data without its chunk framing, in units of 10^6: 1 GiB in 0.5 s
  // gives 2147.5.
  std::printf(
      "{\"bytes\":%lld,\"chunk\":%zu,\"wall_s\":%.4f,\"mb_s\":%.1f,\"cpu_s\":%.3f,"
      "\"answered\":%s,\"max_rss_kb\":%ld}\n",
      static_cast<long long>(sent), chunk, static_cast<double>(wall) / 1e9,
      static_cast<double>(sent) / (static_cast<double>(wall) / 1e9) / 1e6, cpu,
      got > 0 ? "true" : "false", usage.ru_maxrss);
  return got > 0 ? 0 : 1;
}
