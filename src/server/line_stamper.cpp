#include "server/line_stamper.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace ruxo::server {

std::string rfc3339Millis(std::int64_t unixMs) {
  std::int64_t seconds = unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000;
  int millis = static_cast<int>(unixMs - seconds * 1000);
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  char text[128];  // room for any int, as the compiler checks
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::size_t LineStamper::stamp(std::uint64_t start, std::string_view bytes,
                               std::span<const ByteTime> times, std::string& out,
                               std::size_t maxOut) {
  std::size_t next = 0;  // the first of `times` after the bytes taken so far
  std::size_t at = 0;
  while (at < bytes.size() && out.size() < maxOut) {
    if (lineStart_) {
      // The time of the byte at `at`: the newest of `times` at or before it.
      while (next < times.size() && times[next].offset <= start + at) {
        lastMs_ = times[next++].unixMs;
      }
      if (next == 0 && !times.empty()) lastMs_ = times.front().unixMs;
      out += rfc3339Millis(lastMs_);
      out += ' ';
      lineStart_ = false;
    }
    std::size_t end = bytes.find('\n', at);
    std::size_t stop = end == std::string_view::npos ? bytes.size() : end + 1;
    // A long line goes out in parts, so that `out` stays near `maxOut`.
    std::size_t room = out.size() < maxOut ? maxOut - out.size() : 1;
    stop = std::min(stop, at + room);
    out.append(bytes.substr(at, stop - at));
    lineStart_ = stop > 0 && bytes[stop - 1] == '\n';
    at = stop;
  }
  return at;
}

}  // namespace ruxo::server
