// The publishing side of bench_producer: stamped lines sent over HTTP straight to a
// fan-out server, on the same absolute schedule as the pipe mode's.
//
// Two servers' ways of taking lines:
//   ruxo   one chunked PUT per stream (`path key` lines in the targets file), each
//          line one chunk; the end of the body ends the stream.
//   nchan  one POST per line to the channel's publisher location (`path` lines), over a
//          few keep-alive connections shared by the channels. nchan answers a POST only
//          once it has handed the message out, so requests are pipelined: a line never
//          waits for the answer to the one before it.
// Every target gets `lines` lines, one every `paceNs`; the targets' lines are spread
// evenly over each period. Each line carries the time it was handed to the socket. A
// line that finds its connection's socket full waits in the connection's buffer (the
// server is slow to take it), and its delay counts in the viewers' latency.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

struct PublishPlan {
  bool chunkedPut = true;  // ruxo's upload; false: nchan's POST per line
  std::uint16_t port = 0;
  std::vector<std::string> paths;
  std::vector<std::string> keys;          // the upload key of each path (ruxo)
  std::int64_t lines = 0;                 // per target
  std::int64_t paceNs = 0;                // per target
  std::size_t size = 64;                  // bytes per line, its line feed included
  std::size_t connections = 4;            // nchan: keep-alive connections for all channels
  std::int64_t drainNs = 30'000'000'000;  // the longest wait for answers after the end
};

/// Reads the targets file: one `path` or `path key` a line.
inline bool readTargets(const std::string& file, PublishPlan& plan) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string path, key;
    if (!(words >> path)) continue;
    words >> key;
    plan.paths.push_back(path);
    plan.keys.push_back(key);
  }
  return !plan.paths.empty();
}

class Publisher {
 public:
  explicit Publisher(PublishPlan plan) : plan_(std::move(plan)) {}

  /// Connects (and opens the uploads), calls `ready`, then sends every line on its
  /// schedule and waits for the answers. Prints a JSON report on stdout; false when
  /// a connection could not be made.
  bool run(const std::function<void()>& ready) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    addInterest(timer_, kTimer, EPOLLIN);
    std::size_t count =
        plan_.chunkedPut ? plan_.paths.size() : std::max<std::size_t>(plan_.connections, 1);
    connections_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!connectOne(i)) return false;
    }
    ready();
    std::int64_t start = nowNs();
    const auto targets = static_cast<std::int64_t>(plan_.paths.size());
    const std::int64_t total = plan_.lines * targets;
    std::int64_t next = 0;
    std::int64_t drainEnd = 0;
    std::vector<char> line(plan_.size);
    std::vector<epoll_event> events(256);
    for (;;) {
      std::int64_t now = nowNs();
      for (; next < total && due(start, next) <= now; ++next) {
        behindMax_ = std::max(behindMax_, now - due(start, next));
        sendLine(next, line);
        now = nowNs();
      }
      if (next == total && drainEnd == 0) {
        if (plan_.chunkedPut) {
          for (Connection& c : connections_) queue(c, "0\r\n\r\n");
        }
        sentAll_ = nowNs();
        drainEnd = sentAll_ + plan_.drainNs;
      }
      if (next == total && (unanswered() == 0 || nowNs() >= drainEnd)) break;
      if (next < total) armTimer(due(start, next));
      int timeout = next < total ? -1 : static_cast<int>((drainEnd - nowNs()) / 1'000'000 + 1);
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      for (int e = 0; e < n; ++e) handle(events[e]);
    }
    report(start);
    for (Connection& c : connections_) closeConnection(c);
    ::close(timer_);
    ::close(epoll_);
    return true;
  }

 private:
  static constexpr std::uint64_t kTimer = ~std::uint64_t{0};

  struct Connection {
    int fd = -1;
    std::string out;            // what the socket has not taken yet
    std::size_t outAt = 0;      // where the untaken part of `out` begins
    bool writing = false;       // waiting for the socket to take more
    std::string in;             // answer bytes not yet parsed
    std::int64_t awaiting = 0;  // requests not answered yet
  };

  std::int64_t due(std::int64_t start, std::int64_t index) const {
    return start + index * plan_.paceNs / static_cast<std::int64_t>(plan_.paths.size());
  }

  void addInterest(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event interest{};
    interest.events = events;
    interest.data.u64 = tag;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &interest);
  }

  void armTimer(std::int64_t at) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  bool connectOne(std::size_t index) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(plan_.port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::fprintf(stderr, "bench_producer: connection %zu: %s\n", index, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return false;
    }
    // Each line goes out as it is written, as a streaming client sends it.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    connections_.emplace_back().fd = fd;
    addInterest(fd, index, EPOLLIN);
    if (plan_.chunkedPut) {
      Connection& c = connections_.back();
      queue(c, "PUT " + plan_.paths[index] +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ruxo-Key: " + plan_.keys[index] +
                   "\r\nContent-Type: application/octet-stream\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n");
      c.awaiting = 1;
    }
    return true;
  }

  // Line `index` of the schedule: target index % targets, its line index / targets.
  void sendLine(std::int64_t index, std::vector<char>& line) {
    const auto targets = static_cast<std::int64_t>(plan_.paths.size());
    const auto target = static_cast<std::size_t>(index % targets);
    Connection& c = plan_.chunkedPut
                        ? connections_[target]
                        : connections_[static_cast<std::size_t>(index) % connections_.size()];
    ++sent_;
    if (c.fd < 0) {
      ++lost_;  // its connection is gone: the line is never sent
      return;
    }
    formatStamped(line.data(), line.size(), static_cast<std::uint64_t>(index / targets), nowNs());
    std::string_view text(line.data(), line.size());
    char frame[96];
    if (plan_.chunkedPut) {
      std::snprintf(frame, sizeof frame, "%zx\r\n", text.size());
      c.out.append(frame).append(text).append("\r\n");
    } else {
      // The message is the line without its line feed: an EventSource hands each
      // message over as one line.
      text.remove_suffix(1);
      std::snprintf(frame, sizeof frame,
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %zu\r\n\r\n", text.size());
      c.out.append("POST ").append(plan_.paths[target]).append(frame).append(text);
      ++c.awaiting;
    }
    flush(c);
  }

  void queue(Connection& c, std::string_view text) {
    c.out.append(text);
    flush(c);
  }

  // Hands the socket what it takes now; waits for it to take the rest.
  void flush(Connection& c) {
    while (c.fd >= 0 && c.outAt < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        noteError(std::string("send: ") + std::strerror(errno));
        closeConnection(c);
        return;
      }
      c.outAt += static_cast<std::size_t>(n);
    }
    if (c.outAt == c.out.size()) {
      c.out.clear();
      c.outAt = 0;
    } else if (c.outAt > (1 << 20)) {
      c.out.erase(0, c.outAt);
      c.outAt = 0;
    }
    bool writing = c.fd >= 0 && !c.out.empty();
    if (writing != c.writing && c.fd >= 0) {
      epoll_event interest{};
      interest.events = EPOLLIN | (writing ? EPOLLOUT : 0u);
      interest.data.u64 = static_cast<std::uint64_t>(&c - connections_.data());
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &interest);
      c.writing = writing;
    }
  }

  void handle(const epoll_event& event) {
    if (event.data.u64 == kTimer) {
      std::uint64_t expirations;
      while (::read(timer_, &expirations, sizeof expirations) < 0 && errno == EINTR) {
      }
      return;
    }
    Connection& c = connections_[event.data.u64];
    if (c.fd < 0) return;
    if (event.events & EPOLLOUT) flush(c);
    if (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readAnswers(c);
  }

  void readAnswers(Connection& c) {
    char buffer[16384];
    while (c.fd >= 0) {
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        if (c.awaiting > 0) {
          noteError(n == 0 ? "the server closed a connection with requests unanswered"
                           : std::string("recv: ") + std::strerror(errno));
        }
        closeConnection(c);
        return;
      }
      c.in.append(buffer, static_cast<std::size_t>(n));
      parseAnswers(c);
    }
  }

  // Takes every whole answer from `c.in`: status line, head, Content-Length body.
  void parseAnswers(Connection& c) {
    for (;;) {
      std::size_t headEnd = c.in.find("\r\n\r\n");
      if (headEnd == std::string::npos) return;
      std::string head = c.in.substr(0, headEnd);
      for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
      }
      if (c.in.size() < headEnd + 4 + length) return;
      int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
      if (status >= 200 && status < 300) {
        ++answeredOk_;
      } else {
        ++answeredError_;
        noteError(c.in.substr(0, std::min(c.in.find("\r\n"), headEnd)) + ": " +
                  c.in.substr(headEnd + 4, std::min<std::size_t>(length, 200)));
      }
      if (c.awaiting > 0) --c.awaiting;
      c.in.erase(0, headEnd + 4 + length);
    }
  }

  void closeConnection(Connection& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    unansweredAtClose_ += c.awaiting;
    c.awaiting = 0;
  }

  std::int64_t unanswered() const {
    std::int64_t waiting = 0;
    for (const Connection& c : connections_) waiting += c.awaiting;
    return waiting;
  }

  void noteError(const std::string& text) {
    ++errors_;
    if (firstError_.empty()) firstError_ = text;
  }

  void report(std::int64_t start) {
    std::string error;
    for (char ch : firstError_) {
      if (ch == '"' || ch == '\\') error += '\\';
      error += (ch == '\r' || ch == '\n') ? ' ' : ch;
    }
    std::printf(
        "{\"event\":\"published\",\"lines\":%lld,\"lost\":%lld,\"answered_ok\":%lld,"
        "\"answered_error\":%lld,\"unanswered\":%lld,\"behind_max_ms\":%.3f,"
        "\"send_s\":%.4f,\"wall_s\":%.4f,\"errors\":%lld,\"error\":\"%s\"}\n",
        static_cast<long long>(sent_), static_cast<long long>(lost_),
        static_cast<long long>(answeredOk_), static_cast<long long>(answeredError_),
        static_cast<long long>(unanswered() + unansweredAtClose_),
        static_cast<double>(behindMax_) / 1e6, static_cast<double>(sentAll_ - start) / 1e9,
        static_cast<double>(nowNs() - start) / 1e9, static_cast<long long>(errors_), error.c_str());
    std::fflush(stdout);
  }

  PublishPlan plan_;
  int epoll_ = -1;
  int timer_ = -1;
  std::vector<Connection> connections_;  // ruxo: one per target, in its order
  std::int64_t sent_ = 0, lost_ = 0, answeredOk_ = 0, answeredError_ = 0;
  std::int64_t unansweredAtClose_ = 0, errors_ = 0;
  std::int64_t behindMax_ = 0;  // the latest a line was sent after its time
  std::int64_t sentAll_ = 0;
  std::string firstError_;
};

}  // namespace bench
