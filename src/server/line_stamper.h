#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/time_index.h"

namespace ruxo::server {

/// `unixMs` as RFC 3339 in UTC with milliseconds: "2027-01-02T00:51:56.919Z".
std::string rfc3339Millis(std::int64_t unixMs);

/// Prefixes each line of a download with the time its first byte arrived and a space,
/// as `docker logs -t` does: "2027-01-02T00:51:56.919Z line". The first byte handed
/// over starts a line, whether or not a line end came before it in the stream.
class LineStamper {
 public:
  /// Bytes whose times are unknown (kept before times were) take `unixMs`, or the last
  /// time known before them.
  explicit LineStamper(std::int64_t unixMs) : lastMs_(unixMs) {}

  /// Appends `bytes`, which start at offset `start` and arrived at `times` (as in
  /// HistoryRange::times), to `out` with their lines' prefixes, until `out` holds
  /// `maxOut` bytes or more. Returns how many of `bytes` it took: the rest goes in a
  /// later call, from `start` plus that many.
  std::size_t stamp(std::uint64_t start, std::string_view bytes, std::span<const ByteTime> times,
                    std::string& out, std::size_t maxOut);

 private:
  bool lineStart_ = true;
  std::int64_t lastMs_;
};

}  // namespace ruxo::server
