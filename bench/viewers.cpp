// bench_viewers: N viewers of one stream's event feed, as a browser would watch it.
//
//   bench_viewers --port P --path /s/ID/events --n N --lines L [--timeout-s 60] [--hash]
//
// Opens N connections to 127.0.0.1:P, asks each for the server-sent events at PATH,
// and prints {"event":"ready"} once every one has its answer head. It then decodes
// each `data: {"b":"<base64>"}` event, finds the stamped lines in the bytes and
// records, for every line and viewer, the time from the line's send to its arrival.
// It stops when every viewer has seen L lines or an end event, or at the time-out,
// and prints one JSON object with the delivery latencies. With --hash it also prints
// the byte count and hash of what the first viewer received (as bench_producer
// --hash-only computes them), and the gap events seen. With --resume a viewer whose
// feed closes before the end event comes back with Last-Event-ID, as the browser
// viewer does; the reconnections are counted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

// Base64 digit values; -1 for anything else (padding included).
struct Base64Table {
  std::int8_t value[256];
  constexpr Base64Table() : value() {
    for (int c = 0; c < 256; ++c) value[c] = -1;
    for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<std::int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<std::int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<std::int8_t>(c - '0' + 52);
    value[static_cast<unsigned char>('+')] = 62;
    value[static_cast<unsigned char>('/')] = 63;
  }
};
constexpr Base64Table kBase64;

// Decodes `text` (one event's base64, padded) onto `out`: whole groups of four
// digits first, then the padded tail.
void base64Append(std::string_view text, std::string& out) {
  std::size_t whole = text.size() / 4 * 4;
  while (whole >= 4 && text[whole - 1] == '=') whole -= 4;
  std::size_t at = out.size();
  out.resize(at + whole / 4 * 3);
  char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint32_t bits = static_cast<std::uint32_t>(kBase64.value[in[i]]) << 18 |
                         static_cast<std::uint32_t>(kBase64.value[in[i + 1]]) << 12 |
                         static_cast<std::uint32_t>(kBase64.value[in[i + 2]]) << 6 |
                         static_cast<std::uint32_t>(kBase64.value[in[i + 3]]);
    *o++ = static_cast<char>(bits >> 16);
    *o++ = static_cast<char>(bits >> 8);
    *o++ = static_cast<char>(bits);
  }
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = whole; i < text.size(); ++i) {
    int v = kBase64.value[in[i]];
    if (v < 0) continue;  // padding
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
}

struct Viewer {
  int fd = -1;
  bool headSeen = false;
  bool done = false;
  std::string text;   // unparsed event-stream text
  std::string bytes;  // decoded stream bytes not yet ending in a line feed
  std::int64_t lines = 0;
  std::int64_t received = 0;  // decoded bytes in all
  std::string lastId;         // the last event id seen
  bool counted = false;       // its first answer head was counted
  bench::StreamHash hash;
};

struct Totals {
  std::vector<std::int64_t> latencies;
  std::int64_t unstamped = 0;
  std::int64_t endEvents = 0;
  std::int64_t gapEvents = 0;
  std::int64_t reconnects = 0;
  bool hash = false;
};

// Uses every complete event in `v.text`; true once the viewer is done.
void parseEvents(Viewer& v, std::int64_t at, std::int64_t want, Totals& totals) {
  std::size_t from = 0;
  for (;;) {
    std::size_t end = v.text.find("\n\n", from);
    if (end == std::string::npos) break;
    std::string_view event(v.text.data() + from, end - from);
    from = end + 2;
    if (event.find("event: end") != std::string_view::npos) {
      ++totals.endEvents;
      v.done = true;
      continue;
    }
    if (event.find("event: gap") != std::string_view::npos) {
      ++totals.gapEvents;
      continue;
    }
    std::size_t data = event.find("data: {\"b\":\"");
    if (data == std::string_view::npos) continue;
    if (std::size_t id = event.find("id: "); id != std::string_view::npos) {
      std::size_t idEnd = event.find('\n', id);
      v.lastId = std::string(event.substr(id + 4, idEnd == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : idEnd - id - 4));
    }
    std::size_t begin = data + 12;
    std::size_t close = event.find('"', begin);
    std::size_t before = v.bytes.size();
    base64Append(event.substr(begin, close - begin), v.bytes);
    v.received += static_cast<std::int64_t>(v.bytes.size() - before);
    if (totals.hash) v.hash.update(v.bytes.data() + before, v.bytes.size() - before);
    if (totals.hash && want == 0) {
      // Only the bytes count: no stamps to look for.
      v.bytes.clear();
      continue;
    }
    std::size_t start = 0;
    for (std::size_t feed; (feed = v.bytes.find('\n', start)) != std::string::npos;) {
      std::int64_t sent = bench::parseStamp(std::string_view(v.bytes).substr(start, feed - start));
      if (sent > 0) {
        totals.latencies.push_back(at - sent);
      } else {
        ++totals.unstamped;
      }
      ++v.lines;
      start = feed + 1;
    }
    v.bytes.erase(0, start);
  }
  v.text.erase(0, from);
  if (want > 0 && v.lines >= want) v.done = true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  int port = static_cast<int>(options.number("port", 0));
  std::string path = options.text("path", "/");
  auto count = static_cast<std::size_t>(options.number("n", 1));
  std::int64_t want = options.number("lines", 0);
  std::int64_t deadline = bench::nowNs() + options.number("timeout-s", 60) * 1'000'000'000;

  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Viewer> viewers(count);
  std::string request = "GET " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                        "Cache-Control: no-cache\r\n\r\n";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Opens viewer i's connection (again, resuming after its last event, when it has one).
  auto open = [&](std::size_t i) {
    std::string head = request;
    if (!viewers[i].lastId.empty()) {
      head.insert(head.size() - 2, "Last-Event-ID: " + viewers[i].lastId + "\r\n");
    }
    // Blocking connect and request, then non-blocking reads.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      std::fprintf(stderr, "bench_viewers: viewer %zu: %s\n", i, std::strerror(errno));
      return false;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    viewers[i].fd = fd;
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest);
    return true;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (!open(i)) return 1;
  }
  bool resume = options.has("resume");

  Totals totals;
  totals.hash = options.has("hash");
  std::size_t heads = 0, finished = 0;
  std::vector<char> buffer(1 << 16);
  std::vector<epoll_event> events(256);
  bool failed = false;
  std::int64_t cpuStart = bench::processCpuNs();  // from the moment every viewer is ready
  while (finished < count) {
    std::int64_t left = deadline - bench::nowNs();
    if (left <= 0) break;
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 1000)));
    for (int e = 0; e < n; ++e) {
      Viewer& v = viewers[events[e].data.u64];
      for (;;) {
        ssize_t got = ::recv(v.fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // drained
        std::int64_t at = bench::nowNs();
        if (got <= 0) {
          if (!v.done && resume && v.headSeen) {
            // Closed before the end: come back for what follows the last event.
            ::close(v.fd);
            v.text.clear();
            v.bytes.clear();
            v.headSeen = false;
            ++totals.reconnects;
            if (!open(static_cast<std::size_t>(&v - viewers.data()))) {
              v.fd = -1;
              v.done = true;
            }
            break;
          }
          if (!v.done) v.done = true;
          break;
        }
        v.text.append(buffer.data(), static_cast<std::size_t>(got));
        if (!v.headSeen) {
          std::size_t end = v.text.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (!v.text.starts_with("HTTP/1.1 200")) {
            std::fprintf(stderr, "bench_viewers: answer %s\n",
                         v.text.substr(0, v.text.find("\r\n")).c_str());
            failed = true;
            v.done = true;
          }
          v.text.erase(0, end + 4);
          v.headSeen = true;
          if (!v.counted && (v.counted = true) && ++heads == count) {
            std::printf("{\"event\":\"ready\"}\n");
            std::fflush(stdout);
            cpuStart = bench::processCpuNs();
          }
        }
        parseEvents(v, at, want, totals);
        if (v.done) break;
      }
      if (v.done && v.fd >= 0) {
        ::close(v.fd);
        v.fd = -1;
        ++finished;
        if (heads < count && !v.counted) ++heads;
      }
    }
  }
  std::int64_t complete = 0;
  for (const Viewer& v : viewers) complete += (want > 0 && v.lines >= want) ? 1 : 0;
  std::printf(
      "{\"event\":\"done\",\"viewers\":%zu,\"complete\":%lld,\"deliveries\":%zu,"
      "\"unstamped\":%lld,\"end_events\":%lld,\"timed_out\":%s,\"failed\":%s,"
      "\"cpu_s\":%.4f,\"gaps\":%lld,\"reconnects\":%lld,\"bytes\":%lld,\"hash\":\"%s\",%s}\n",
      count, static_cast<long long>(complete), totals.latencies.size(),
      static_cast<long long>(totals.unstamped), static_cast<long long>(totals.endEvents),
      finished < count ? "true" : "false", failed ? "true" : "false",
      static_cast<double>(bench::processCpuNs() - cpuStart) / 1e9,
      static_cast<long long>(totals.gapEvents), static_cast<long long>(totals.reconnects),
      static_cast<long long>(count ? viewers[0].received : 0),
      totals.hash && count ? bench::hex64(viewers[0].hash.digest()).c_str() : "",
      bench::latencyJson(totals.latencies).c_str());
  if (options.has("dump")) {
    for (std::int64_t ns : totals.latencies)
      std::fprintf(stderr, "%lld\n", static_cast<long long>(ns));
  }
  return failed ? 1 : 0;
}
