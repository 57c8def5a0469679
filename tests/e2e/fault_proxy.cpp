/*
 * Relays TCP connections from a loopback port to a target port on the same host and injects faults
 * into the byte streams on the way. An accept thread pairs each client with a new service socket
 * and starts a session thread, which queues what it reads per direction, writes the queues on and
 * fires armed faults as their byte or time thresholds are reached. Sessions report copies of their
 * state to the proxy under one mutex, and the query methods read those copies. Shutdown is one
 * write to an eventfd that the accept loop and the sessions poll.
 */
#include "fault_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read ahead in one direction before the proxy stops reading that side, so
// that a stalled direction pushes back on its sender.
constexpr std::size_t kReadAhead = 256 * 1024;
// Read-ahead is checked before a read, not after, so a queue can pass it by almost one read:
// 262143 queued bytes still allow 65536 more.
constexpr std::size_t kReadSize = 64 * 1024;
constexpr std::size_t kHeadKept = 512;

// Leaves -1 behind, so closing the same variable twice does nothing the second time.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes with RST instead of FIN.
void resetFd(int& fd) {
  if (fd < 0) return;
  // Lingering switched on with a zero timeout makes close() discard unsent data and send RST.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  closeFd(fd);
}

// One thread serves both directions, so a blocking send on one side would hold up the other.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Returns -1 on failure. The connect itself blocks; the session makes the socket non-blocking
// later.
int connectLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeFd(fd);
  }
  return fd;
}

// Rounds up, so that poll does not return just short of `wake`: 0.4 ms left becomes 1 ms, not 0. A
// moment already past gives 0.
int timeoutMs(Clock::time_point now, Clock::time_point wake) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000));
}

}  // namespace

// One proxied connection, served by a thread of its own: a poll loop over the client
// socket, the service socket and the proxy's stop signal.
class FaultProxy::Session {
 public:
  Session(FaultProxy& proxy, std::size_t index, int client, int service)
      : proxy_(proxy), index_(index), considered_(proxy.faults_.size(), false) {
    // Each socket is the source of one leg and the target of the other, so closing both `from`
    // descriptors closes everything exactly once.
    legs_[0].from = legs_[1].to = client;
    legs_[1].from = legs_[0].to = service;
    legs_[0].direction = Direction::kUpstream;
    legs_[1].direction = Direction::kDownstream;
    setNonBlocking(client);
    setNonBlocking(service);
  }

  void run() {
    // Arms the faults with an empty match before any byte arrives, so their time counts from the
    // start of the session.
    armMatches("");
    while (!finished_) {
      const auto now = Clock::now();
      // Comes before the flush, so that a fault already due takes effect before more queued bytes
      // leave.
      fireDue(now);
      if (finished_) break;
      if (!draining_) {
        for (Leg& leg : legs_) {
          flush(leg, now);
          if (finished_ || draining_) break;
        }
      }
      if (finished_) break;
      if (!draining_) forwardEnds();
      if (finished_) break;
      waitAndRead();
    }
    // After a reset both descriptors are already -1 and this does nothing. The closed state is
    // published afterwards, so whoever sees it finds the sockets closed.
    for (Leg& leg : legs_) closeFd(leg.from);
    publish(false, true);
  }

 private:
  struct Segment {
    std::string data;
    std::size_t offset = 0;  // bytes of `data` already written
    // Earliest time the segment may be written; later than its arrival only under a delay fault.
    Clock::time_point releaseAt;
  };

  struct Leg {
    int from = -1;  // closed by the session's end; `to` is the other leg's `from`
    int to = -1;
    Direction direction = Direction::kUpstream;
    std::deque<Segment> pending;
    // Bytes in `pending` not yet written, leaving out the part of the front segment before its
    // offset.
    std::size_t pendingBytes = 0;
    std::size_t read = 0;     // bytes read from `from`
    std::size_t written = 0;  // bytes written to `to`
    bool sourceEnded = false;
    bool endForwarded = false;
    bool wantsWrite = false;  // `to` refused bytes for now
    // Effects of fired faults.
    bool stalledForever = false;
    std::optional<Clock::time_point> stalledUntil;
    std::optional<std::chrono::milliseconds> delay;
    // Most bytes per write, and the pause after each write.
    std::optional<std::pair<std::size_t, std::chrono::milliseconds>> trickle;
    Clock::time_point nextTrickle{};
  };

  // A fault this connection has taken on. Its byte and time thresholds count from the point of
  // arming, not from the start of the connection.
  struct Armed {
    Fault fault;
    std::size_t startOffset;  // in the fault's direction
    Clock::time_point armedAt;
    bool fired = false;
  };

  Leg& legOf(Direction direction) { return legs_[direction == Direction::kUpstream ? 0 : 1]; }

  // Arms the faults whose match now shows in the client's bytes; `fresh` was just read
  // and is not yet in `window_`.
  void armMatches(std::string_view fresh) {
    if (std::all_of(considered_.begin(), considered_.end(), [](bool seen) { return seen; })) {
      return;
    }
    // `read` already includes `fresh`. With 100 bytes read, 20 of them fresh, and a window of 10,
    // the text starts at stream offset 70, and a match found at 5 lies at offset 75.
    const std::size_t freshStart = legs_[0].read - fresh.size();
    std::string text = window_ + std::string(fresh);
    const std::size_t textStart = freshStart - window_.size();
    for (std::size_t i = 0; i < considered_.size(); ++i) {
      if (considered_[i]) continue;
      const Fault& fault = proxy_.faults_[i];
      std::size_t found = fault.match.empty() ? 0 : text.find(fault.match);
      if (found == std::string::npos) continue;
      // Set even if the claim below fails, so a connection looks at each fault's first match only.
      considered_[i] = true;
      if (!proxy_.claim(i)) continue;
      Leg& leg = legOf(fault.direction);
      // Upstream counts from the first byte of the match, so a match at offset 120 with
      // `afterBytes` 10 fires once 130 bytes are written. Downstream counts from what the client
      // has been sent so far.
      std::size_t start = fault.direction == Direction::kUpstream ? textStart + found : leg.written;
      armed_.push_back(Armed{fault, start, Clock::now()});
    }
    // Keeping as many bytes as the longest match lets a match split over two reads still be found.
    std::size_t keep = 0;
    for (const Fault& fault : proxy_.faults_) keep = std::max(keep, fault.match.size());
    window_ = text.substr(text.size() - std::min(text.size(), keep));
  }

  // The byte at which an armed fault fires, if it counts bytes.
  static std::optional<std::size_t> firingOffset(const Armed& armed) {
    if (!armed.fault.afterBytes) return std::nullopt;
    return armed.startOffset + *armed.fault.afterBytes;
  }

  // A fault with neither threshold is due at once; with both, whichever is reached first fires it.
  bool due(const Armed& armed, Clock::time_point now) {
    const Fault& fault = armed.fault;
    if (!fault.afterBytes && !fault.afterTime) return true;
    if (auto at = firingOffset(armed); at && legOf(fault.direction).written >= *at) return true;
    return fault.afterTime && now >= armed.armedAt + *fault.afterTime;
  }

  void fireDue(Clock::time_point now) {
    for (Armed& armed : armed_) {
      if (armed.fired || !due(armed, now)) continue;
      armed.fired = true;
      // Counted before it acts, so that whoever sees its effect finds it counted.
      publish(true, false);
      fire(armed.fault, now);
      // A drop or reset ends normal forwarding, so the remaining armed faults stay unfired and
      // uncounted.
      if (finished_ || draining_) return;
    }
  }

  void fire(const Fault& fault, Clock::time_point now) {
    Leg& leg = legOf(fault.direction);
    switch (fault.kind) {
      case FaultKind::kDrop:
        // FIN both ways; anything that still arrives is read and discarded, so that
        // closing never turns into a reset.
        draining_ = true;
        for (Leg& each : legs_) {
          ::shutdown(each.from, SHUT_WR);
          each.pending.clear();
          each.pendingBytes = 0;
        }
        return;
      case FaultKind::kReset:
        for (Leg& each : legs_) resetFd(each.from);
        finished_ = true;
        return;
      case FaultKind::kStall:
        // Only writing stops; the side is still read until its queue reaches the read-ahead limit.
        if (fault.lasting) {
          leg.stalledUntil = now + *fault.lasting;
        } else {
          leg.stalledForever = true;
        }
        return;
      case FaultKind::kDelay:
        leg.delay = fault.lasting.value_or(0ms);
        for (Segment& segment : leg.pending) {
          // Bytes already queued are held back too, and a later release time they already had is
          // kept.
          segment.releaseAt = std::max(segment.releaseAt, now + *leg.delay);
        }
        return;
      case FaultKind::kTrickle:
        // At least one byte, because a zero limit would keep the loop in `flush` from ever making
        // progress.
        leg.trickle = {std::max<std::size_t>(1, fault.trickleBytes), fault.trickleEvery};
        leg.nextTrickle = now;
        return;
    }
  }

  bool stalled(const Leg& leg, Clock::time_point now) const {
    return leg.stalledForever || (leg.stalledUntil && now < *leg.stalledUntil);
  }

  // How many bytes `leg` may write before a fault that counts bytes must fire.
  std::size_t byteLimit(const Leg& leg) const {
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    for (const Armed& armed : armed_) {
      if (armed.fired || armed.fault.direction != leg.direction) continue;
      // The inner min avoids unsigned wrap-around: a threshold of 100 with 96 written leaves 4,
      // and one of 75 with 80 written leaves 0. The latter happens when part of a match was
      // forwarded before the rest arrived.
      if (auto at = firingOffset(armed)) limit = std::min(limit, *at - std::min(*at, leg.written));
    }
    return limit;
  }

  void flush(Leg& leg, Clock::time_point now) {
    leg.wantsWrite = false;
    while (!leg.pending.empty() && !stalled(leg, now)) {
      Segment& segment = leg.pending.front();
      // Only the front segment's time counts, so bytes stay in order even if a later segment has
      // an earlier release time.
      if (segment.releaseAt > now) return;
      if (leg.trickle && now < leg.nextTrickle) return;
      std::size_t n = std::min(segment.data.size() - segment.offset, byteLimit(leg));
      if (leg.trickle) n = std::min(n, leg.trickle->first);
      // Segments are never empty, so zero means a byte threshold has been reached. Firing that
      // fault lifts its limit, and the loop then checks again under the new state, such as a
      // stall.
      if (n == 0) {
        fireDue(now);
        if (finished_ || draining_) return;
        continue;
      }
      ssize_t sent = ::send(leg.to, segment.data.data() + segment.offset, n, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Makes `waitAndRead` poll this socket for room to write.
          leg.wantsWrite = true;
          return;
        }
        breakDown();
        return;
      }
      const auto count = static_cast<std::size_t>(sent);
      segment.offset += count;
      leg.written += count;
      leg.pendingBytes -= count;
      if (segment.offset == segment.data.size()) leg.pending.pop_front();
      if (leg.trickle) leg.nextTrickle = now + leg.trickle->second;
      publish(false, false);
      // `byteLimit` ended the write at the nearest threshold at the latest, so checking here fires
      // the fault before any byte beyond it is sent.
      fireDue(now);
      if (finished_ || draining_) return;
    }
  }

  // A side that ended sends its FIN on once everything before it has been written.
  void forwardEnds() {
    for (Leg& leg : legs_) {
      if (leg.sourceEnded && leg.pending.empty() && !leg.endForwarded) {
        ::shutdown(leg.to, SHUT_WR);
        leg.endForwarded = true;
      }
    }
    // One ended side only half-closes the connection; the other direction keeps flowing until it
    // ends as well.
    if (legs_[0].endForwarded && legs_[1].endForwarded) finished_ = true;
  }

  // A socket error on either side is passed on as a reset of the other.
  void breakDown() {
    for (Leg& leg : legs_) resetFd(leg.from);
    finished_ = true;
  }

  Clock::time_point nextWake(Clock::time_point now) const {
    Clock::time_point wake = now + 1s;
    for (const Leg& leg : legs_) {
      if (!leg.pending.empty()) wake = std::min(wake, leg.pending.front().releaseAt);
      if (leg.stalledUntil && !leg.stalledForever) wake = std::min(wake, *leg.stalledUntil);
      if (leg.trickle && !leg.pending.empty()) wake = std::min(wake, leg.nextTrickle);
    }
    for (const Armed& armed : armed_) {
      if (!armed.fired && armed.fault.afterTime) {
        wake = std::min(wake, armed.armedAt + *armed.fault.afterTime);
      }
    }
    return std::max(wake, now);
  }

  void waitAndRead() {
    const auto now = Clock::now();
    // Room for two readers, two writers and the stop signal. One socket can appear twice, as
    // source of one leg and target of the other.
    pollfd fds[5];
    int count = 0;
    int readerOf[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      Leg& leg = legs_[i];
      if (leg.from >= 0 && !leg.sourceEnded && (draining_ || leg.pendingBytes < kReadAhead)) {
        readerOf[i] = count;
        fds[count++] = {leg.from, POLLIN, 0};
      }
      if (!draining_ && leg.wantsWrite) fds[count++] = {leg.to, POLLOUT, 0};
    }
    const int stopIndex = count;
    fds[count++] = {proxy_.stopFd_, POLLIN, 0};
    // After a drop the session lives on until both sides have ended.
    if (draining_ && readerOf[0] < 0 && readerOf[1] < 0) {
      finished_ = true;
      return;
    }
    if (::poll(fds, static_cast<nfds_t>(count), timeoutMs(now, nextWake(now))) < 0) return;
    if (fds[stopIndex].revents != 0) {
      finished_ = true;
      return;
    }
    for (int i = 0; i < 2 && !finished_; ++i) {
      // Errors and hang-ups count as well as data, since recv() then reports which it was. The
      // loop stops after a breakdown, which has closed both sockets.
      if (readerOf[i] >= 0 && fds[readerOf[i]].revents != 0) readFrom(legs_[i]);
    }
  }

  void readFrom(Leg& leg) {
    char buffer[kReadSize];
    ssize_t n = ::recv(leg.from, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
      // The FINs are already out, so an error here just counts as the end of that side.
      if (draining_) {
        leg.sourceEnded = true;
        return;
      }
      breakDown();
      return;
    }
    if (n == 0) {
      leg.sourceEnded = true;
      return;
    }
    if (draining_) return;
    const auto count = static_cast<std::size_t>(n);
    const auto now = Clock::now();
    // Must come before `armMatches`, which works out stream offsets from this count.
    leg.read += count;
    leg.pendingBytes += count;
    leg.pending.push_back(
        Segment{std::string(buffer, count), 0, leg.delay ? now + *leg.delay : now});
    std::string& kept = leg.direction == Direction::kUpstream ? head_ : reply_;
    if (kept.size() < kHeadKept) {
      kept.append(buffer, std::min(count, kHeadKept - kept.size()));
      publish(false, false);
    }
    // The chunk is queued but not yet written, so a fault armed here can still act before the
    // matched bytes in it are forwarded.
    if (leg.direction == Direction::kUpstream) armMatches(std::string_view(buffer, count));
  }

  void publish(bool fired, bool closed) {
    ProxiedConnection state{head_, reply_, legs_[0].written, legs_[1].written, faulted_ || fired,
                            closed};
    // Sticky: once a fault has fired, every later state carries the mark.
    faulted_ = state.faulted;
    proxy_.update(index_, state, fired);
  }

  FaultProxy& proxy_;
  const std::size_t index_;
  Leg legs_[2];
  std::vector<bool> considered_;  // faults looked at by this connection, by index
  std::vector<Armed> armed_;
  std::string window_;  // the newest client bytes, as long as the longest match
  // The first bytes read from the client, and in `reply_` from the service, up to `kHeadKept`
  // each. They may include bytes that were never forwarded.
  std::string head_;
  std::string reply_;
  // Set by a drop; from then on the session only reads and discards.
  bool draining_ = false;
  bool finished_ = false;
  bool faulted_ = false;
};

FaultProxy::FaultProxy(unsigned short targetPort, std::vector<Fault> faults)
    : targetPort_(targetPort), faults_(std::move(faults)), taken_(faults_.size(), false) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at zero, so the system picks a free one, and getsockname() reads it back.
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 512) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "fault proxy cannot listen: " << std::strerror(errno);
  }
  port_ = ntohs(address.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the loop uses both descriptors at once.
  acceptThread_ = std::jthread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  std::uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and this one write stops every thread that
  // polls it.
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  // The accept thread is the one that appends to `sessions_`, so it must end before the list is
  // walked.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& session : sessions_) {
    if (session.joinable()) session.join();
  }
  closeFd(listenFd_);
  closeFd(stopFd_);
}

std::string FaultProxy::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultProxy::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Without Nagle's algorithm, small writes such as trickled bytes are not held back to be
    // merged.
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int service = connectLoopback(targetPort_);
    if (service < 0) {
      // An unreachable target shows up at the client as a reset, and the attempt gets no entry in
      // `connections_`.
      resetFd(client);
      continue;
    }
    ::setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = connections_.size();
      // The entry must exist before the session thread starts, since the session writes its state
      // to this index.
      connections_.emplace_back();
      changed_.notify_all();
    }
    sessions_.emplace_back([this, index, client, service] {
      Session session(*this, index, client, service);
      session.run();
    });
  }
}

// Test and mark happen under one lock, so two connections matching at the same time cannot both
// take a `once` fault. Other faults can be claimed by every connection.
bool FaultProxy::claim(std::size_t rule) {
  std::lock_guard lock(mutex_);
  if (taken_[rule] && faults_[rule].once) return false;
  taken_[rule] = true;
  return true;
}

void FaultProxy::update(std::size_t index, const ProxiedConnection& state, bool fired) {
  std::lock_guard lock(mutex_);
  connections_[index] = state;
  // State and count change under the same lock, so a waiter woken by the count also finds the
  // connection marked as faulted.
  if (fired) ++fired_;
  changed_.notify_all();
}

std::vector<ProxiedConnection> FaultProxy::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// Counts faults over all connections since construction, so it returns at once if enough have
// fired already, and false if the timeout passes first.
bool FaultProxy::waitForFaults(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return fired_ >= count; });
}

std::size_t FaultProxy::faultsFired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

// Gives at most one key per connection, in the order they were accepted, without removing
// duplicates. Only the kept start of a reply is searched, and a key without its closing quote
// there is skipped. In {"key":"ab"} the member is found at 1, the value starts at 8 and ends
// before 10, giving ab.
std::vector<std::string> streamKeysSeen(const FaultProxy& proxy) {
  std::vector<std::string> keys;
  constexpr std::string_view kMember = "\"key\":\"";
  for (const ProxiedConnection& connection : proxy.connections()) {
    std::size_t at = connection.reply.find(kMember);
    if (at == std::string::npos) continue;
    at += kMember.size();
    std::size_t end = connection.reply.find('"', at);
    if (end != std::string::npos) keys.push_back(connection.reply.substr(at, end - at));
  }
  return keys;
}

}  // namespace ruxo::e2e
