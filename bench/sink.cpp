// bench_sink: a fast stand-in for the streaming service, for benchmarks.
//
// Answers the create call, consumes chunked PUT bodies as fast as the socket gives
// them, and answers end calls; one thread per connection. For every upload it counts
// bytes and chunks, hashes the body when asked (--hash), and with --lat reads the send
// time inside each stamped line and records when the line arrived (CLOCK_MONOTONIC).
// With --stall-at BYTES it stops reading each upload for --stall-secs seconds once
// that much of it has arrived. Listens on 127.0.0.1 on a port the kernel picks.
//
// Stdout carries one JSON object per line: {"event":"listening","port":N} first, then
// one per create call, finished upload and end call. The sink exits when its standard
// input ends (its parent has gone) or after --max-seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using bench::nowNs;

struct Settings {
  bool hash = false;
  bool latency = false;
  std::int64_t stallAt = -1;
  std::int64_t stallNs = 0;
  int port = 0;
};

Settings settings;
std::mutex outputMutex;
std::atomic<int> nextStream{1};

void emit(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::int64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What one upload's body has shown so far.
struct Upload {
  std::uint64_t bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t largestChunk = 0;
  std::int64_t headNs = 0;       // when the request head had arrived
  std::int64_t firstNs = 0;      // first body byte
  std::int64_t lastNs = 0;       // last body byte
  std::int64_t firstLineNs = 0;  // first line feed
  std::int64_t stallNs = 0;      // when the stall began (0: none)
  bench::StreamHash hash;
  std::string lineCarry;  // the unfinished line, latency mode only
  std::vector<std::int64_t> latencies;
  std::uint64_t lines = 0;
  std::int64_t cpuNs = 0;  // this connection's CPU time while it read the body

  void take(const char* data, std::size_t n, std::int64_t at) {
    if (n == 0) return;
    if (!firstNs) firstNs = at;
    lastNs = at;
    bytes += n;
    if (settings.hash) hash.update(data, n);
    if (!firstLineNs || settings.latency) scanLines(data, n, at);
  }

  void scanLines(const char* data, std::size_t n, std::int64_t at) {
    const char* end = data + n;
    for (const char* p = data; p < end;) {
      const char* feed = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!feed) {
        if (settings.latency && lineCarry.size() < 4096) lineCarry.append(p, end);
        return;
      }
      if (!firstLineNs) firstLineNs = at;
      ++lines;
      if (!settings.latency) return;
      std::int64_t sent;
      if (lineCarry.empty()) {
        sent = bench::parseStamp(std::string_view(p, feed - p));
      } else {
        lineCarry.append(p, feed);
        sent = bench::parseStamp(lineCarry);
        lineCarry.clear();
      }
      if (sent > 0) latencies.push_back(at - sent);
      p = feed + 1;
    }
  }

  std::string report(std::string_view path, bool complete) const {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "{\"event\":\"put\",\"path\":\"%s\",\"complete\":%s,\"bytes\":%llu,"
                  "\"chunks\":%llu,\"largest_chunk\":%llu,\"head_ns\":%lld,\"first_ns\":%lld,"
                  "\"last_ns\":%lld,\"first_line_ns\":%lld,\"stall_ns\":%lld,\"lines\":%llu,"
                  "\"hash\":\"%s\",\"cpu_ns\":%lld,",
                  jsonEscape(path).c_str(), complete ? "true" : "false",
                  static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(chunks),
                  static_cast<unsigned long long>(largestChunk), static_cast<long long>(headNs),
                  static_cast<long long>(firstNs), static_cast<long long>(lastNs),
                  static_cast<long long>(firstLineNs), static_cast<long long>(stallNs),
                  static_cast<unsigned long long>(lines),
                  settings.hash ? bench::hex64(hash.digest()).c_str() : "",
                  static_cast<long long>(cpuNs));
    return std::string(text) + bench::latencyJson(latencies) + "}";
  }
};

// One connection: a buffer of what has arrived and not yet been used.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd), buffer_(1 << 20) {}
  ~Connection() { ::close(fd_); }

  void serve() {
    for (;;) {
      std::string head;
      if (!readHead(head)) return;
      if (!answer(head)) return;
    }
  }

 private:
  // Receives more bytes after the unused ones; false at end or error.
  bool fill() {
    if (receiving_) maybeStall(*receiving_);
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      arrivedNs_ = nowNs();
      end_ += static_cast<std::size_t>(n);
      return true;
    }
  }

  std::string_view unused() const { return {buffer_.data() + begin_, end_ - begin_}; }

  bool readHead(std::string& head) {
    for (;;) {
      std::size_t at = unused().find("\r\n\r\n");
      if (at != std::string_view::npos) {
        head.assign(unused().substr(0, at + 4));
        begin_ += at + 4;
        return true;
      }
      if (end_ - begin_ > 65536 || !fill()) return false;
    }
  }

  // Reads a body of known length into `body` (kept up to 64 KiB).
  bool readBody(std::size_t length, std::string& body) {
    while (length > 0) {
      if (begin_ == end_ && !fill()) return false;
      std::size_t n = std::min(length, end_ - begin_);
      if (body.size() < 65536) body.append(buffer_.data() + begin_, n);
      begin_ += n;
      length -= n;
    }
    return true;
  }

  static std::string header(std::string_view head, std::string_view name) {
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\r\n" + std::string(name) + ":";
    std::size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    std::size_t from = at + key.size();
    std::size_t to = head.find("\r\n", from);
    std::string value(head.substr(from, to - from));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }

  bool answer(const std::string& head) {
    std::int64_t headNs = arrivedNs_;
    std::size_t space = head.find(' ');
    std::size_t space2 = head.find(' ', space + 1);
    std::string method = head.substr(0, space);
    std::string path = head.substr(space + 1, space2 - space - 1);
    std::string encoding = header(head, "transfer-encoding");
    std::string lengthText = header(head, "content-length");
    bool chunked = encoding.find("chunked") != std::string::npos;
    std::size_t length = lengthText.empty() ? 0 : std::stoull(lengthText);
    if (header(head, "expect") == "100-continue") {
      if (!sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }

    if (method == "PUT") return upload(path, chunked, length, headNs);

    std::string body;
    if (chunked ? !readChunkedSmall(body) : !readBody(length, body)) return false;
    if (method == "POST" && path == "/api/streams") {
      std::string id = "s" + std::to_string(nextStream++);
      std::string json = "{\"id\":\"" + id +
                         "\",\"url\":\"http://127.0.0.1:" + std::to_string(settings.port) + "/s/" +
                         id + "\",\"key\":\"k-" + id + "\"}";
      emit("{\"event\":\"create\",\"id\":\"" + id + "\",\"at_ns\":" + std::to_string(headNs) + "}");
      return reply("201 Created", json);
    }
    if (method == "POST" && path.ends_with("/end")) {
      emit("{\"event\":\"end\",\"path\":\"" + jsonEscape(path) + "\",\"body\":\"" +
           jsonEscape(body) + "\",\"at_ns\":" + std::to_string(headNs) + "}");
      return reply("200 OK", "{}");
    }
    return reply("404 Not Found", "not found\n");
  }

  bool reply(std::string_view status, std::string_view body) {
    std::string text =
        "HTTP/1.1 " + std::string(status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + std::string(body);
    return sendAll(fd_, text);
  }

  bool readChunkedSmall(std::string& body) {
    Upload ignored;
    return readChunked(ignored, &body);
  }

  // Stops reading for the stall, once, when the upload has reached the mark.
  void maybeStall(Upload& up) {
    if (settings.stallAt < 0 || up.stallNs ||
        up.bytes < static_cast<std::uint64_t>(settings.stallAt)) {
      return;
    }
    up.stallNs = nowNs();
    timespec pause{static_cast<time_t>(settings.stallNs / 1'000'000'000),
                   static_cast<long>(settings.stallNs % 1'000'000'000)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }

  // Consumes a chunked body; each data piece goes to `up` (or `small`, when given).
  bool readChunked(Upload& up, std::string* small) {
    for (;;) {
      // Chunk size line.
      std::size_t lineEnd;
      while ((lineEnd = unused().find("\r\n")) == std::string_view::npos) {
        if (end_ - begin_ > 4096 || !fill()) return false;
      }
      std::uint64_t size = 0;
      std::string_view line = unused().substr(0, lineEnd);
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (ec != std::errc()) return false;
      begin_ += lineEnd + 2;
      if (size == 0) break;
      ++up.chunks;
      up.largestChunk = std::max(up.largestChunk, size);
      while (size > 0) {
        if (begin_ == end_ && !fill()) return false;
        std::size_t n = std::min<std::uint64_t>(size, end_ - begin_);
        if (small) {
          if (small->size() < 65536) small->append(buffer_.data() + begin_, n);
        } else {
          up.take(buffer_.data() + begin_, n, arrivedNs_);
        }
        begin_ += n;
        size -= n;
      }
      while (end_ - begin_ < 2) {
        if (!fill()) return false;
      }
      begin_ += 2;  // CRLF after the data
    }
    // Trailers, up to the empty line.
    for (;;) {
      std::size_t lineEnd;
      while ((lineEnd = unused().find("\r\n")) == std::string_view::npos) {
        if (end_ - begin_ > 65536 || !fill()) return false;
      }
      begin_ += lineEnd + 2;
      if (lineEnd == 0) return true;
    }
  }

  bool upload(const std::string& path, bool chunked, std::size_t length, std::int64_t headNs) {
    emit("{\"event\":\"put_open\",\"path\":\"" + jsonEscape(path) +
         "\",\"at_ns\":" + std::to_string(headNs) + "}");
    Upload up;
    up.headNs = headNs;
    std::int64_t cpuStart = threadCpuNs();
    receiving_ = &up;
    bool complete;
    if (chunked) {
      complete = readChunked(up, nullptr);
    } else {
      complete = true;
      while (length > 0) {
        if (begin_ == end_ && !fill()) {
          complete = false;
          break;
        }
        std::size_t n = std::min(length, end_ - begin_);
        up.take(buffer_.data() + begin_, n, arrivedNs_);
        begin_ += n;
        length -= n;
      }
    }
    receiving_ = nullptr;
    up.cpuNs = threadCpuNs() - cpuStart;
    emit(up.report(path, complete));
    return complete && reply("200 OK", "");
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unused bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  std::int64_t arrivedNs_ = 0;   // when the last receive returned
  Upload* receiving_ = nullptr;  // the upload whose body is being read, if any
};

int listenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1024) != 0) {
    std::perror("bench_sink: listen");
    std::exit(1);
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  settings.port = ntohs(address.sin_port);
  return fd;
}

// Ends the process when the parent closes our standard input or time runs out.
void watchParent(std::int64_t maxSeconds) {
  std::thread([] {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  std::thread([maxSeconds] {
    std::this_thread::sleep_for(std::chrono::seconds(maxSeconds));
    std::fprintf(stderr, "bench_sink: time limit reached\n");
    std::_Exit(1);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(argc, argv);
  settings.hash = options.has("hash");
  settings.latency = options.has("lat");
  settings.stallAt = options.number("stall-at", -1);
  settings.stallNs = options.number("stall-secs", 10) * 1'000'000'000LL;
  int listener = listenLoopback();
  watchParent(options.number("max-seconds", 3600));
  emit("{\"event\":\"listening\",\"port\":" + std::to_string(settings.port) + "}");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("bench_sink: accept");
      return 1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] { Connection(fd).serve(); }).detach();
  }
}
