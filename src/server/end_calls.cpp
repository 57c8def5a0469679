#include "server/end_calls.h"

namespace ruxo::server {

void EndCalls::expect(const std::string& id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forgetBefore(now - kWait);
  // The order holds an entry for each expectation within the wait, the ones that came
  // too: it is what the bound counts.
  if (order_.size() >= kMaxStreams) return;
  waiting_[id] = now;
  order_.emplace_back(now, id);
}

void EndCalls::arrived(const std::string& id) {
  std::lock_guard lock(mutex_);
  waiting_.erase(id);
}

bool EndCalls::awaited(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  forgetBefore(now - kWait);
  return !waiting_.empty();
}

void EndCalls::forgetBefore(Clock::time_point cutoff) {
  while (!order_.empty() && order_.front().first <= cutoff) {
    auto found = waiting_.find(order_.front().second);
    // Expected again since: that later entry forgets it.
    if (found != waiting_.end() && found->second == order_.front().first) waiting_.erase(found);
    order_.pop_front();
  }
}

}  // namespace ruxo::server
