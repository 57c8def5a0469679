#pragma once

#include <cstddef>
#include <functional>

namespace ruxo::server {

/// Gives the room the heap holds free back to the system after a burst of frees. The
/// allocator gives back on its own only free room at the heap's top, so once a burst of
/// connections is over, what they held stays resident whenever anything allocated
/// after them lies above it: 1 GiB after a few thousand connections with large heads.
///
/// check() is called about once a second on the thread that owns it. It trims when the
/// heap holds `slack` more free bytes than it did at the last trim, or at the lowest it
/// has been since: the room that the heap's usual coming and going reuses stays
/// resident, so that its pages are not faulted in again and again.
class HeapRelease {
 public:
  /// `freeBytes` tells the free bytes the heap holds, resident or not; `trim` gives
  /// the free pages back.
  HeapRelease(std::size_t slack, std::function<std::size_t()> freeBytes,
              std::function<void()> trim);

  /// This process's heap, with the allocator's own count and trim.
  static HeapRelease forProcess(std::size_t slack);

  /// Trims if enough was freed since the last trim; true if it did.
  bool check();

 private:
  std::size_t slack_;
  std::function<std::size_t()> freeBytes_;
  std::function<void()> trim_;
  std::size_t floor_ = 0;  // the fewest free bytes since the last trim, or just after it
};

}  // namespace ruxo::server
