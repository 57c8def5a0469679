#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "server/stream.h"

namespace ruxo::server {

/// Limits over all streams.
struct HubLimits {
  StreamLimits stream;
  std::size_t maxStreams = 100;  // streams held at once, live or ended, until their ttl
  // How long a stream whose upload broke off waits for the uploader to end it or upload
  // again before it is ended as interrupted.
  std::chrono::seconds orphanGrace{10};
};

/// All streams of the server, by ID. Not thread-safe: used from the server's one thread.
class StreamHub {
 public:
  explicit StreamHub(HubLimits limits) : limits_(limits) {}

  /// Makes a stream with a fresh random ID and key that lives until `now + ttl`.
  /// Null when `maxStreams` streams are already held.
  std::shared_ptr<Stream> create(std::string title, Clock::duration ttl, Clock::time_point now);

  enum class Found { live, unknown, expired };
  /// The stream with `id`, or null with whether it never existed or has expired.
  std::shared_ptr<Stream> find(const std::string& id, Found* found = nullptr) const;

  /// Ends the streams whose orphan grace ran out (as interrupted) and removes those whose
  /// ttl ran out (ending them as expired first). Called about once a second.
  void sweep(Clock::time_point now);
  /// Ends every stream that has not ended, with reason `reason`.
  void endAll(const std::string& reason);

  std::size_t size() const { return streams_.size(); }
  const HubLimits& limits() const { return limits_; }

 private:
  void rememberExpired(const std::string& id);

  HubLimits limits_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  // IDs of removed streams, so that they answer "gone" rather than "unknown"; bounded.
  std::unordered_set<std::string> expired_;
  std::deque<std::string> expiredOrder_;
};

}  // namespace ruxo::server
