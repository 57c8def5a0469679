#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/stream_hub.h"
#include "server/stream_store.h"

namespace ruxo::server {

/// The stream store of one process: the streams live in its hub, in memory, on the
/// thread that runs `executor` (the store's thread), and end with the process.
///
/// A lease is the stream's upload claim. It never lapses by itself: a renewal fails only
/// once the stream has ended, and the upload is told of the end at once (watchLease).
/// An upload given up (abandonLease) leaves the stream orphaned: the hub ends it as
/// interrupted after its grace time unless an upload comes back.
class MemoryStore : public StreamStore {
 public:
  /// Streams reserve their memory from `budget` (a copy shares the count).
  MemoryStore(boost::asio::any_io_executor executor, HubLimits limits, MemoryBudget budget);
  ~MemoryStore() override;

  void create(const StreamMeta& meta, std::chrono::milliseconds ttl,
              Done<StreamMeta> done) override;
  void load(const std::string& id, Done<StreamMeta> done) override;
  void append(const std::string& id, std::string_view bytes, Done<std::uint64_t> done) override;
  void end(const std::string& id, std::optional<std::int64_t> exit, std::string reason,
           Done<bool> done) override;
  void read(const std::string& id, std::uint64_t from, std::uint64_t maxBytes,
            Done<HistoryRange> done) override;
  std::unique_ptr<Subscription> follow(const std::string& id, Follow handler) override;
  void claimLease(const std::string& id, Done<Lease> done) override;
  void watchLease(const Lease& lease, std::function<void()> lost) override;
  void renewLease(const Lease& lease, DoneStatus done) override;
  void releaseLease(const Lease& lease, DoneStatus done) override;
  void abandonLease(const Lease& lease, DoneStatus done) override;
  void expire(const std::string& id, DoneStatus done) override;
  void remove(const std::string& id, DoneStatus done) override;
  void reserve(std::uint64_t bytes,
               Done<std::shared_ptr<MemoryBudget::Reservation>> done) override;

  std::chrono::milliseconds leaseTime() const override { return std::chrono::seconds(15); }
  std::string describe() const override { return "memory"; }
  bool shared() const override { return false; }
  /// The stream's own reservation holds its upload's buffers, and appends are taken at
  /// once: nothing more.
  std::uint64_t uploadMemory() const override { return 0; }
  std::shared_ptr<Stream> localStream(const std::string& id) override;
  void endAll(const std::string& reason) override { hub_.endAll(reason); }
  bool keepsTime() const override { return true; }
  void sweep() override;
  void countInto(MetricsSnapshot& snapshot) const override;

  StreamHub& hub() { return hub_; }

  /// The metadata of `stream` as the store answers a load.
  StreamMeta metaOf(const Stream& stream) const;

 private:
  struct Follower;
  struct Followers;
  class FollowerHandle;
  struct Held {
    std::string token;
    std::function<void()> lost;
  };

  // The stream with `id`, or the error that answers for it.
  StoreResult<std::shared_ptr<Stream>> lookUp(const std::string& id) const;
  // The stream under `lease`, while the lease is held.
  std::shared_ptr<Stream> leased(const Lease& lease) const;
  void onChange(const std::string& id, Stream::Change change, std::uint64_t start,
                std::string_view bytes);
  void unfollow(const std::string& id, Follower* follower);
  // Tells the followers of `id`, once the hub holds it no more, that it was removed.
  void tellRemoved(const std::string& id);

  template <class T>
  void post(std::function<void(StoreResult<T>)> done, StoreResult<T> result);

  boost::asio::any_io_executor executor_;
  StreamHub hub_;
  std::uint64_t nextLease_ = 0;
  std::map<std::string, Held> leases_;  // by stream: the upload's claim
  std::map<std::string, std::shared_ptr<Followers>> followers_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weakly held by posted work
};

}  // namespace ruxo::server
