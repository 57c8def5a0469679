#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>

namespace ruxo::server {

/// The kernel send buffer of a connection that streams to a client (an event feed, a
/// download): what a client that stops reading can make the host hold, besides what the
/// session itself holds. The kernel doubles it for its bookkeeping.
inline constexpr int kStreamingSendBuffer = 64 * 1024;

/// Caps the kernel send buffer of `fd` at kStreamingSendBuffer.
inline void capSendBuffer(int fd) {
  int size = kStreamingSendBuffer;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

/// Makes the kernel give up the connection when what was sent stays unacknowledged, or
/// cannot be sent for a zero window, for longer than `limit`: the peer vanished or
/// stopped reading. Pending operations then fail.
inline void abortWhenUnacknowledged(int fd, std::chrono::milliseconds limit) {
  unsigned int ms = static_cast<unsigned int>(limit.count());
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
}

}  // namespace ruxo::server
