#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace ruxo::server {

/// The streams whose upload ended here without ending them, each for a short while
/// after: their uploader's end call may still come (ruxo run sends it right after its
/// upload's answer, on a new connection), and a drain waits for it before it ends what
/// is left as "shutdown". Bounded: past `kMaxStreams` expected within the wait, more are
/// not kept. Safe to use from any thread.
class EndCalls {
 public:
  using Clock = std::chrono::steady_clock;

  /// How long an end call is waited for after its upload ended: the client gives its
  /// end call 10 seconds.
  static constexpr std::chrono::seconds kWait{10};
  static constexpr std::size_t kMaxStreams = 16384;

  /// The upload of stream `id` ended at `now` without ending the stream.
  void expect(const std::string& id, Clock::time_point now);
  /// The end call of stream `id` came (or the stream ended otherwise).
  void arrived(const std::string& id);
  /// Whether an end call is still awaited at `now`.
  bool awaited(Clock::time_point now);

 private:
  void forgetBefore(Clock::time_point cutoff);  // mutex_ held

  std::mutex mutex_;
  // By stream: when its upload ended. Guarded by mutex_.
  std::map<std::string, Clock::time_point> waiting_;
  // The same, in the order they came, for forgetting the old ones. Guarded by mutex_.
  std::deque<std::pair<Clock::time_point, std::string>> order_;
};

}  // namespace ruxo::server
