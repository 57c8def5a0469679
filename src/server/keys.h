#pragma once

#include <cstddef>
#include <string>

namespace ruxo::server {

/// `bytes` random bytes from the operating system (getrandom), as lower-case hex.
/// Used for stream keys (16 bytes: 128 bits) and stream IDs.
std::string randomHex(std::size_t bytes);

}  // namespace ruxo::server
