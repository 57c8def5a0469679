// bench_viewers: N viewers of event feeds, as browsers would watch them.
//
//   bench_viewers --port P (--path /s/ID/events | --paths FILE) --n N --lines L
//                 [--format ruxo|text] [--threads T] [--per-source M] [--linger-s G]
//                 [--timeout-s 60] [--hash] [--resume]
//
// Opens N connections to 127.0.0.1:P, asks each for the server-sent events at PATH
// (with --paths, viewer i watches the file's line i modulo its lines), and prints
// {"event":"ready"} once every one has its answer head. It then decodes each event,
// finds the stamped lines in the bytes and records, for every line and viewer, the
// time from the line's send to its arrival. The format ruxo takes `data:
// {"b":"<base64>"}` events; text takes each event's data lines as one line of text,
// as an EventSource hands a message over. It stops when every viewer has seen L lines
// or an end event, G seconds after its standard input ends (with --linger-s), or at
// the time-out, and prints one JSON object with the delivery latencies and the lines
// missing (L less what each viewer got, summed). T threads share the viewers, each
// with its own epoll; with --per-source, every M viewers connect from the next
// 127.0.0.x address, as one address has ports for only about 28,000 connections to
// one server. With --hash it also prints the byte count and hash of what the first
// viewer received (as bench_producer --hash-only computes them), and the gap events
// seen; always the longest wait between two arrivals of data at the first viewer. With
// --resume a viewer whose feed closes before the end event comes back with
// Last-Event-ID, as the browser viewer does (asking again every 100 ms while the answer
// is 503); the reconnections are counted.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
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

// An event's data lines joined by line feeds, as an EventSource hands the message
// over, and one line feed to end it: the message is one line of the stream.
void textAppend(std::string_view event, std::string& out) {
  bool first = true;
  for (std::size_t from = 0; from <= event.size();) {
    std::size_t feed = event.find('\n', from);
    if (feed == std::string_view::npos) feed = event.size();
    std::string_view line = event.substr(from, feed - from);
    from = feed + 1;
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    if (line.starts_with(' ')) line.remove_prefix(1);
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  if (!first) out += '\n';
}

enum class Format { ruxo, text };

struct Viewer {
  int fd = -1;
  bool headSeen = false;
  bool done = false;
  std::string text;   // unparsed event-stream text
  std::string bytes;  // decoded stream bytes not yet ending in a line feed
  std::int64_t lines = 0;
  std::int64_t received = 0;  // decoded bytes in all
  std::int64_t lastData = 0;  // when its last data arrived (ns), and the longest wait
  std::int64_t longestWait = 0;  // between two arrivals of data, reconnections included
  std::string lastId;         // the last event id seen
  bool counted = false;       // its first answer head was counted
  bench::StreamHash hash;
};

// What one thread's viewers saw; the threads' totals are summed at the end.
struct Totals {
  std::vector<std::int64_t> latencies;
  std::int64_t unstamped = 0;
  std::int64_t endEvents = 0;
  std::int64_t gapEvents = 0;
  std::int64_t reconnects = 0;

  void add(const Totals& other) {
    latencies.insert(latencies.end(), other.latencies.begin(), other.latencies.end());
    unstamped += other.unstamped;
    endEvents += other.endEvents;
    gapEvents += other.gapEvents;
    reconnects += other.reconnects;
  }
};

// What every thread reads, fixed before they start.
struct Setup {
  Format format = Format::ruxo;
  std::int64_t want = 0;  // lines each viewer waits for; 0: until the end event
  bool hash = false;
  bool resume = false;
  std::vector<std::string> requests;  // one per watched path
  std::uint16_t port = 0;
  std::size_t perSource = 0;  // viewers per source address; 0: the kernel's choice
  std::size_t count = 0;
};

// What the threads share while they run: with --processes, in memory shared by the
// processes too, so every member is lock-free.
struct Progress {
  std::atomic<std::size_t> heads{0};
  std::atomic<std::int64_t> deadline{0};
  std::atomic<std::int64_t> readyAt{0};  // 0 until every viewer is ready
  std::atomic<std::size_t> running{0};   // threads not yet stopped, in all processes
  std::atomic<bool> failed{false};
};
static_assert(std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<std::int64_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// This process's CPU time when every viewer was ready, taken by the first of its
// threads to see it (within one wait of 100 ms at most, when it idles).
std::atomic<std::int64_t> cpuAtReady{0};

void noteReady(const Progress& progress) {
  if (progress.readyAt == 0 || cpuAtReady != 0) return;
  std::int64_t none = 0;
  cpuAtReady.compare_exchange_strong(none, bench::processCpuNs());
}

// Counts one viewer's first answer head (or its end before one); the last of them
// announces that every viewer is ready.
void countHead(Progress& progress, std::size_t count) {
  if (progress.heads.fetch_add(1) + 1 != count) return;
  progress.readyAt = bench::nowNs();
  noteReady(progress);
  std::printf("{\"event\":\"ready\"}\n");
  std::fflush(stdout);
}

// Uses every complete event in `v.text`; true once the viewer is done.
void parseEvents(Viewer& v, std::int64_t at, const Setup& setup, Totals& totals) {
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
    std::size_t data =
        setup.format == Format::ruxo ? event.find("data: {\"b\":\"") : event.find("data:");
    if (data == std::string_view::npos) continue;
    if (std::size_t id = event.find("id: "); id != std::string_view::npos) {
      std::size_t idEnd = event.find('\n', id);
      v.lastId = std::string(event.substr(
          id + 4, idEnd == std::string_view::npos ? std::string_view::npos : idEnd - id - 4));
    }
    std::size_t before = v.bytes.size();
    if (setup.format == Format::ruxo) {
      std::size_t begin = data + 12;
      std::size_t close = event.find('"', begin);
      base64Append(event.substr(begin, close - begin), v.bytes);
    } else {
      textAppend(event, v.bytes);
    }
    v.received += static_cast<std::int64_t>(v.bytes.size() - before);
    if (v.bytes.size() > before) {
      if (v.lastData > 0) v.longestWait = std::max(v.longestWait, at - v.lastData);
      v.lastData = at;
    }
    if (setup.hash) v.hash.update(v.bytes.data() + before, v.bytes.size() - before);
    if (setup.hash && setup.want == 0) {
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
  if (setup.want > 0 && v.lines >= setup.want) v.done = true;
}

// Opens viewer `index`'s connection (again, resuming after its last event, when it has
// one) and adds it to `epoll`. Blocking connect and request, then non-blocking reads.
bool openViewer(const Setup& setup, std::vector<Viewer>& viewers, std::size_t index, int epoll) {
  Viewer& v = viewers[index];
  std::string head = setup.requests[index % setup.requests.size()];
  if (!v.lastId.empty()) head.insert(head.size() - 2, "Last-Event-ID: " + v.lastId + "\r\n");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto fail = [&](const char* step) {
    std::fprintf(stderr, "bench_viewers: viewer %zu: %s: %s\n", index, step, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return false;
  };
  if (fd < 0) return fail("socket");
  if (setup.perSource > 0) {
    // The port is picked at connect, for the whole address pair, not at bind: a port
    // per source address and server would run out otherwise.
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr =
        htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(index / setup.perSource));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      return fail("bind");
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(setup.port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return fail("connect");
  }
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    return fail("send");
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  v.fd = fd;
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.u64 = index;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &interest);
  return true;
}

// Reads what viewer `index` has waiting, until the socket is drained or the viewer
// is done.
void readViewer(const Setup& setup, std::vector<Viewer>& viewers, std::size_t index, int epoll,
                Progress& progress, Totals& totals, std::vector<char>& buffer) {
  Viewer& v = viewers[index];
  for (;;) {
    ssize_t got = ::recv(v.fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // drained
    std::int64_t at = bench::nowNs();
    if (got <= 0) {
      if (!v.done && setup.resume && v.headSeen) {
        // Closed before the end: come back for what follows the last event.
        ::close(v.fd);
        v.fd = -1;
        v.text.clear();
        v.bytes.clear();
        v.headSeen = false;
        ++totals.reconnects;
        if (!openViewer(setup, viewers, index, epoll)) v.done = true;
        return;
      }
      v.done = true;
      return;
    }
    v.text.append(buffer.data(), static_cast<std::size_t>(got));
    if (!v.headSeen) {
      std::size_t end = v.text.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (setup.resume && v.counted && v.text.starts_with("HTTP/1.1 503")) {
        // The store is away (a failover): ask again shortly, as the browser viewer does.
        ::close(v.fd);
        v.fd = -1;
        v.text.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!openViewer(setup, viewers, index, epoll)) v.done = true;
        return;
      }
      if (!v.text.starts_with("HTTP/1.1 200")) {
        std::fprintf(stderr, "bench_viewers: answer %s\n",
                     v.text.substr(0, v.text.find("\r\n")).c_str());
        progress.failed = true;
        v.done = true;
      }
      v.text.erase(0, end + 4);
      v.headSeen = true;
      if (!v.counted) {
        v.counted = true;
        countHead(progress, setup.count);
      }
    }
    parseEvents(v, at, setup, totals);
    if (v.done) return;
  }
}

// One thread's share of the viewers, [first, last): connects them, then reads them
// until each is done or the deadline passes.
void watch(const Setup& setup, std::vector<Viewer>& viewers, std::size_t first, std::size_t last,
           Progress& progress, Totals& totals) {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::size_t finished = 0;
  for (std::size_t i = first; i < last; ++i) {
    if (!openViewer(setup, viewers, i, epoll)) {
      progress.failed = true;
      break;
    }
  }
  std::vector<char> buffer(1 << 16);
  std::vector<epoll_event> events(256);
  while (finished < last - first && !progress.failed) {
    std::int64_t left = progress.deadline - bench::nowNs();
    if (left <= 0) break;
    // At most 100 ms at a time, so that a deadline brought forward is seen.
    int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                         static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 100)));
    noteReady(progress);
    for (int e = 0; e < n; ++e) {
      auto index = static_cast<std::size_t>(events[e].data.u64);
      Viewer& v = viewers[index];
      if (v.fd < 0) continue;
      readViewer(setup, viewers, index, epoll, progress, totals, buffer);
      if (v.done) {
        // Done once: its socket closes here, or closed already when a resumption failed.
        if (v.fd >= 0) ::close(v.fd);
        v.fd = -1;
        ++finished;
        if (!v.counted) {
          v.counted = true;
          countHead(progress, setup.count);
        }
      }
    }
  }
  for (std::size_t i = first; i < last; ++i) {
    if (viewers[i].fd >= 0) ::close(viewers[i].fd);
  }
  ::close(epoll);
  --progress.running;
}

// The request head of a feed at `path`, one per path.
std::vector<std::string> requestsFor(const bench::Options& options) {
  std::vector<std::string> paths;
  if (options.has("paths")) {
    std::ifstream file(options.text("paths"));
    for (std::string line; std::getline(file, line);) {
      if (!line.empty()) paths.push_back(line);
    }
  } else {
    paths.push_back(options.text("path", "/"));
  }
  std::vector<std::string> requests;
  for (const std::string& path : paths) {
    requests.push_back("GET " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                       "Cache-Control: no-cache\r\n\r\n");
  }
  return requests;
}

// What one process's viewers came to, sent to the first process at the end when
// there are several.
struct Summary {
  std::int64_t complete = 0, missing = 0, finished = 0, unstamped = 0, endEvents = 0;
  std::int64_t gapEvents = 0, reconnects = 0, firstReceived = 0, cpuNs = 0;
  std::int64_t firstLongestWait = 0;
  std::uint64_t firstHash = 0;
  std::uint64_t latencies = 0;  // how many follow the summary
};

// Runs viewers [first, last) on `threads` threads until they stop; the first viewer's
// bytes and hash are kept when `first` is 0.
std::pair<Summary, std::vector<std::int64_t>> runShare(const Setup& setup, std::size_t first,
                                                       std::size_t last, std::size_t threads,
                                                       Progress& progress) {
  std::vector<Viewer> viewers(last);  // only [first, last) is used
  std::vector<Totals> totals(threads);
  {
    std::vector<std::jthread> workers;
    const std::size_t count = last - first;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back(watch, std::cref(setup), std::ref(viewers), first + count * t / threads,
                           first + count * (t + 1) / threads, std::ref(progress),
                           std::ref(totals[t]));
    }
  }
  for (std::size_t t = 1; t < threads; ++t) totals[0].add(totals[t]);
  Summary summary;
  for (std::size_t i = first; i < last; ++i) {
    const Viewer& v = viewers[i];
    summary.complete += (setup.want > 0 && v.lines >= setup.want) ? 1 : 0;
    summary.missing += setup.want > v.lines ? setup.want - v.lines : 0;
    summary.finished += v.done ? 1 : 0;
  }
  const Totals& all = totals[0];
  summary.unstamped = all.unstamped;
  summary.endEvents = all.endEvents;
  summary.gapEvents = all.gapEvents;
  summary.reconnects = all.reconnects;
  if (first == 0) {
    summary.firstReceived = viewers[0].received;
    summary.firstLongestWait = viewers[0].longestWait;
    summary.firstHash = viewers[0].hash.digest();
  }
  summary.cpuNs = bench::processCpuNs() - cpuAtReady;
  summary.latencies = all.latencies.size();
  return {summary, std::move(totals[0].latencies)};
}

void add(Summary& into, const Summary& from) {
  into.complete += from.complete;
  into.missing += from.missing;
  into.finished += from.finished;
  into.unstamped += from.unstamped;
  into.endEvents += from.endEvents;
  into.gapEvents += from.gapEvents;
  into.reconnects += from.reconnects;
  into.cpuNs += from.cpuNs;
}

bool writeAll(int fd, const void* data, std::size_t n) {
  const char* at = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, at, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t n) {
  char* at = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, at, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    at += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// With --linger-s, waits for the end of standard input and then gives the viewers
// that many seconds more; returns once every thread, in every process, has stopped.
void lingerAfterInput(const bench::Options& options, Progress& progress) {
  const bool linger = options.has("linger-s");
  const std::int64_t lingerNs = options.number("linger-s", 0) * 1'000'000'000;
  bool inputOpen = linger;
  // A viewer process that died never counts its threads out: its deadline still holds.
  while (progress.running > 0 && bench::nowNs() < progress.deadline + 5'000'000'000) {
    if (!inputOpen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 100) <= 0) continue;
    char scratch[256];
    if (::read(STDIN_FILENO, scratch, sizeof scratch) > 0) continue;
    inputOpen = false;
    std::int64_t until = bench::nowNs() + lingerNs;
    if (until < progress.deadline) progress.deadline = until;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  Setup setup;
  setup.port = static_cast<std::uint16_t>(options.number("port", 0));
  setup.requests = requestsFor(options);
  setup.count = static_cast<std::size_t>(options.number("n", 1));
  setup.want = options.number("lines", 0);
  setup.hash = options.has("hash");
  setup.resume = options.has("resume");
  setup.perSource = static_cast<std::size_t>(options.number("per-source", 0));
  std::string format = options.text("format", "ruxo");
  if (format != "ruxo" && format != "text") {
    std::fprintf(stderr, "bench_viewers: --format is ruxo or text, not %s\n", format.c_str());
    return 2;
  }
  setup.format = format == "ruxo" ? Format::ruxo : Format::text;
  if (setup.requests.empty() || setup.count == 0) {
    std::fprintf(stderr, "bench_viewers: no feed to watch\n");
    return 2;
  }
  const auto count = static_cast<std::int64_t>(setup.count);
  // Several processes when one may not hold every viewer's descriptor.
  auto processes =
      static_cast<std::size_t>(std::clamp<std::int64_t>(options.number("processes", 1), 1, count));
  auto threads =
      static_cast<std::size_t>(std::clamp<std::int64_t>(options.number("threads", 1), 1, count));
  threads = std::max(threads, processes);

  void* shared =
      ::mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    std::fprintf(stderr, "bench_viewers: mmap: %s\n", std::strerror(errno));
    return 1;
  }
  auto& progress = *new (shared) Progress;
  progress.deadline = bench::nowNs() + options.number("timeout-s", 60) * 1'000'000'000;
  progress.running = threads;
  const std::int64_t startedAt = bench::nowNs();

  // Process p runs viewers [count * p / processes, ...) on its share of the threads;
  // the first one runs in this process, which also watches standard input.
  std::fflush(stdout);
  std::vector<std::pair<pid_t, int>> children;  // pid, the read end of its summary
  const pid_t parent = ::getpid();
  for (std::size_t p = 1; p < processes; ++p) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "bench_viewers: pipe: %s\n", std::strerror(errno));
      return 1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      // A viewer process outlives no first process that was stopped.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) std::_Exit(1);
      ::close(ends[0]);
      auto [summary, latencies] =
          runShare(setup, setup.count * p / processes, setup.count * (p + 1) / processes,
                   threads * (p + 1) / processes - threads * p / processes, progress);
      bool sent = writeAll(ends[1], &summary, sizeof summary) &&
                  writeAll(ends[1], latencies.data(), latencies.size() * sizeof latencies[0]);
      std::_Exit(sent ? 0 : 1);
    }
    ::close(ends[1]);
    if (pid < 0) {
      std::fprintf(stderr, "bench_viewers: fork: %s\n", std::strerror(errno));
      progress.failed = true;
      break;
    }
    children.emplace_back(pid, ends[0]);
  }
  std::pair<Summary, std::vector<std::int64_t>> mine;
  {
    std::jthread share(
        [&] { mine = runShare(setup, 0, setup.count / processes, threads / processes, progress); });
    lingerAfterInput(options, progress);
  }
  auto& [all, latencies] = mine;
  for (auto [pid, from] : children) {
    Summary summary;
    bool got = readAll(from, &summary, sizeof summary);
    if (got) {
      std::size_t at = latencies.size();
      latencies.resize(at + summary.latencies);
      got = readAll(from, latencies.data() + at, summary.latencies * sizeof latencies[0]);
      add(all, summary);
    }
    ::close(from);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_viewers: a viewer process failed\n");
      progress.failed = true;
    }
  }

  const std::int64_t readyAt = progress.readyAt ? progress.readyAt.load() : startedAt;
  std::printf(
      "{\"event\":\"done\",\"viewers\":%zu,\"complete\":%lld,\"deliveries\":%zu,"
      "\"missing\":%lld,\"unstamped\":%lld,\"end_events\":%lld,\"timed_out\":%s,"
      "\"failed\":%s,\"cpu_s\":%.4f,\"wall_s\":%.4f,\"threads\":%zu,\"processes\":%zu,"
      "\"gaps\":%lld,\"reconnects\":%lld,\"bytes\":%lld,\"hash\":\"%s\","
      "\"longest_wait_ms\":%.1f,%s}\n",
      setup.count, static_cast<long long>(all.complete), latencies.size(),
      static_cast<long long>(all.missing), static_cast<long long>(all.unstamped),
      static_cast<long long>(all.endEvents), all.finished < count ? "true" : "false",
      progress.failed ? "true" : "false", static_cast<double>(all.cpuNs) / 1e9,
      static_cast<double>(bench::nowNs() - readyAt) / 1e9, threads, processes,
      static_cast<long long>(all.gapEvents), static_cast<long long>(all.reconnects),
      static_cast<long long>(all.firstReceived),
      setup.hash ? bench::hex64(all.firstHash).c_str() : "",
      static_cast<double>(all.firstLongestWait) / 1e6, bench::latencyJson(latencies).c_str());
  if (options.has("dump")) {
    for (std::int64_t ns : latencies) std::fprintf(stderr, "%lld\n", static_cast<long long>(ns));
  }
  return progress.failed ? 1 : 0;
}
