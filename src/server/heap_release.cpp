#include "server/heap_release.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace ruxo::server {

HeapRelease::HeapRelease(std::size_t slack, std::function<std::size_t()> freeBytes,
                         std::function<void()> trim)
    : slack_(slack), freeBytes_(std::move(freeBytes)), trim_(std::move(trim)) {
  floor_ = freeBytes_();
}

HeapRelease HeapRelease::forProcess(std::size_t slack) {
  return HeapRelease(
      slack, [] { return static_cast<std::size_t>(mallinfo2().fordblks); }, [] { malloc_trim(0); });
}

bool HeapRelease::check() {
  std::size_t free = freeBytes_();
  floor_ = std::min(floor_, free);
  if (free - floor_ < slack_) return false;
  trim_();
  // Pages given back still count as free room: the count goes on from here.
  floor_ = freeBytes_();
  return true;
}

}  // namespace ruxo::server
