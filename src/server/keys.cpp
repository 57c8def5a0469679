#include "server/keys.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace ruxo::server {

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = getrandom(buffer.data() + filled, bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the kernel's randomness no key could be trusted: stop rather than guess.
    if (n < 0) std::abort();
    filled += static_cast<std::size_t>(n);
  }
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buffer) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace ruxo::server
