#include "io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ruxo {

Error closedPipeError() { return Error("io: read/write on closed pipe"); }

std::string systemReason(int error) {
  std::string text = std::strerror(error);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

ByteSource::ReadResult FdSource::read(std::span<char> buffer, std::span<char> more) {
  iovec into[2] = {{buffer.data(), buffer.size()}, {more.data(), more.size()}};
  for (;;) {
    ssize_t n = ::readv(fd_, into, more.empty() ? 1 : 2);
    if (n > 0) return {static_cast<std::size_t>(n), State::ok, {}};
    if (n == 0) return {0, State::end, {}};
    if (errno == EINTR) continue;
    return {0, State::failed, Error("read " + name_ + ": " + systemReason(errno))};
  }
}

ByteSource::ReadResult FdSource::readNow(std::span<char> buffer, std::span<char> more) {
  if (!nowaitWorks_) return {};
  // RWF_NOWAIT leaves the descriptor's own flags alone: standard input may be shared
  // with other processes, and must stay blocking for them.
  iovec into[2] = {{buffer.data(), buffer.size()}, {more.data(), more.size()}};
  for (;;) {
    ssize_t n = ::preadv2(fd_, into, more.empty() ? 1 : 2, -1, RWF_NOWAIT);
    if (n > 0) return {static_cast<std::size_t>(n), State::ok, {}};
    if (n == 0) return {0, State::end, {}};
    if (errno == EINTR) continue;
    // A file that cannot be read without waiting (a terminal, a socket) says so every
    // time: stop asking. Otherwise nothing is there yet; the next ordinary read tells.
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ESPIPE) nowaitWorks_ = false;
    return {};
  }
}

Status FdWriter::write(std::span<const char> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write: " + systemReason(errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace ruxo
