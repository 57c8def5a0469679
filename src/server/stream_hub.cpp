#include "server/stream_hub.h"

#include "server/keys.h"

namespace ruxo::server {
namespace {

constexpr std::size_t kExpiredRemembered = 100000;

}  // namespace

std::shared_ptr<Stream> StreamHub::create(std::string title, Clock::duration ttl,
                                          Clock::time_point now) {
  if (streams_.size() >= limits_.maxStreams) return nullptr;
  std::string id = randomHex(12);
  auto stream = std::make_shared<Stream>(id, randomHex(16), std::move(title), now + ttl,
                                         unixMsNow(), limits_.stream);
  streams_.emplace(std::move(id), stream);
  return stream;
}

std::shared_ptr<Stream> StreamHub::find(const std::string& id, Found* found) const {
  auto it = streams_.find(id);
  if (found) {
    *found = it != streams_.end()    ? Found::live
             : expired_.contains(id) ? Found::expired
                                     : Found::unknown;
  }
  return it == streams_.end() ? nullptr : it->second;
}

void StreamHub::sweep(Clock::time_point now) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& stream = *it->second;
    if (now >= stream.expiresAt()) {
      stream.end(std::nullopt, "expired", unixMsNow());
      rememberExpired(it->first);
      it = streams_.erase(it);
      continue;
    }
    auto orphaned = stream.orphanedSince();
    if (orphaned && now - *orphaned >= limits_.orphanGrace) {
      stream.end(std::nullopt, "interrupted", unixMsNow());
    }
    ++it;
  }
}

void StreamHub::endAll(const std::string& reason) {
  for (auto& [id, stream] : streams_) stream->end(std::nullopt, reason, unixMsNow());
}

void StreamHub::rememberExpired(const std::string& id) {
  if (expiredOrder_.size() >= kExpiredRemembered) {
    expired_.erase(expiredOrder_.front());
    expiredOrder_.pop_front();
  }
  expired_.insert(id);
  expiredOrder_.push_back(id);
}

}  // namespace ruxo::server
