#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "server/redis_client.h"
#include "server/stream_store.h"

namespace ruxo::server {

struct RedisStoreOptions {
  RedisOptions redis;
  /// The URL as given (for `describe`, with its password redacted).
  std::string url;
  /// Largest write of output in one command. Appends made while a write is in flight
  /// are gathered into the next one, up to this size. A little under 64 KiB, so that an
  /// entry with Redis's own framing fits its allocator's 64 KiB class: at 64 KiB exactly
  /// it rounds up to 80 KiB, a quarter more memory per byte of history.
  std::size_t writeBytes = (64 << 10) - 512;
  /// Output up to this size travels inside the live message, so that other instances
  /// deliver it without reading it back. Larger writes are announced by their offsets
  /// alone.
  std::size_t publishBytes = 64 << 10;
  /// A write up to this size is one script. A larger one, once the head is known (under
  /// an upload's lease), goes in as a plain XADD between two scripts, and its live
  /// message as a plain PUBLISH: its bytes never enter Lua, which hashes every string
  /// it is given.
  std::size_t stageBytes = 8 << 10;
  /// Largest read of history in one command.
  std::size_t readBytes = 1 << 20;
  std::chrono::milliseconds leaseTime{15000};
  /// How long an upload waits for the store to come back (a restart, a new master)
  /// before it fails. Meanwhile its output gathers here, up to the upload's window.
  std::chrono::milliseconds outageTime{30000};
  /// Output an upload keeps after writing it: a new master that took over from one that
  /// died may lack the newest writes, which are then written again from here. A new
  /// master lacking more than this fails the upload.
  std::size_t retainBytes = 512 << 10;
  std::chrono::milliseconds tombstoneTime{std::chrono::hours(24 * 7)};
};

/// The stream store in Redis. Keys of one stream share the hash tag `{id}`:
///
///   ruxo:{id}:meta   hash: title, keyhash, state (live|ended), exit, reason, created,
///                    expires, ended (Unix ms), total and limit (bytes), and leased
///                    (1 from an upload's claim until its release: set with no lease
///                    left, the uploading instance died)
///   ruxo:{id}:hist   stream: one entry per write, its ID `<end offset>-0`, field `b`
///                    the bytes, field `t` the Unix ms when the write's first append
///                    came (every byte of the entry takes that time); trimmed to the entries that
///                    reach into the newest `limit` bytes (the oldest entry may hold a few older
///                    bytes, which reads leave out)
///   ruxo:{id}:staged the history under another name, only ever inside the transaction
///                    of a large write (see `redis_scripts::stage`)
///   ruxo:{id}:lease  string: the upload's holder, with a PX expiry
///   ruxo:{id}:gone   string: the tombstone, outliving the rest by `tombstoneTime`
///   ruxo:{id}:live   pub/sub channel: "d<start>,<end>,<ms>\n<bytes>" (bytes left out
///                    when large; <ms> as in `t`), "e<head>,<exit>,<ended ms>\n<reason>",
///                    "x" (removed; "x\nremoved" when taken down), and for a staged write
///                    "D<start>,<end>,<ms>\n<bytes>", which counts only once
///                    "c<start>,<end>,<ms>" follows it at once (the write took place)
///   ruxo:removed     pub/sub channel: the ID of each stream taken down, which an instance
///                    listens to while it runs uploads, to cut theirs at once
///
/// The tombstone holds "removed" for a stream taken down, else its expiry time.
/// Each change is one Lua script, or one transaction around scripts, so that a write,
/// its trim and its publication happen together. A read is one transaction of plain commands: the
/// metadata, and the entries that hold the range, which Redis copies straight into its reply. All
/// keys but the tombstone expire with the stream's ttl, by Redis's clock. One connection carries
/// commands, a second the reads of history, and a third the subscriptions (one per followed stream,
/// whatever the number of followers here).
class RedisStore : public StreamStore {
 public:
  /// Readers and uploads reserve their memory from `budget`.
  RedisStore(boost::asio::any_io_executor executor, RedisStoreOptions options,
             MemoryBudget budget = MemoryBudget(~std::uint64_t{0}));
  ~RedisStore() override;

  /// Connects (and keeps reconnecting). Calls made before the link is up fail as
  /// `unavailable`.
  void start();
  /// Closes both links after the outstanding replies.
  void shutdown();
  /// True while the command link is up.
  bool up() const override;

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
  void renewLease(const Lease& lease, DoneStatus done) override;
  void releaseLease(const Lease& lease, DoneStatus done) override;
  void abandonLease(const Lease& lease, DoneStatus done) override;
  void expire(const std::string& id, DoneStatus done) override;
  void remove(const std::string& id, DoneStatus done) override;
  /// Calls `lost` as soon as the stream is taken down (by any instance). Other ways to
  /// lose the lease are found when renewing it.
  void watchLease(const Lease& lease, std::function<void()> lost) override;
  void reserve(std::uint64_t bytes,
               Done<std::shared_ptr<MemoryBudget::Reservation>> done) override;

  std::chrono::milliseconds leaseTime() const override { return options_.leaseTime; }
  std::string describe() const override;
  bool shared() const override { return true; }
  void countInto(MetricsSnapshot& snapshot) const override;
  /// Its read buffers, the window of output not yet acknowledged together with the
  /// output kept to be written again after a failover, and its bookkeeping.
  std::uint64_t uploadMemory() const override { return 3 * 64 * 1024 + kUploadWindow + 4 * 1024; }
  /// The upload's window less what is kept for a failover.
  std::uint64_t uploadWindow() const override {
    return kUploadWindow - std::min<std::uint64_t>(options_.retainBytes, kUploadWindow / 2);
  }

 private:
  struct Writer;
  struct Batch;
  struct Feed;
  struct Follower;
  class FollowerHandle;

  void sendBatch(const std::string& id, Writer& writer);
  void send(const std::string& id, Writer& writer, std::shared_ptr<Batch> batch);
  void suspend(const std::string& id, Writer& writer);
  void armOutage(const std::string& id, Writer& writer, std::chrono::steady_clock::duration delay);
  void resume(const std::string& id);
  void rewriteFrom(const std::string& id, Writer& writer, std::uint64_t head);
  void confirm(Writer& writer, std::uint64_t head);
  void onCommandLink(bool up);
  void batchDone(const std::string& id, const std::shared_ptr<Batch>& batch,
                 Result<RedisReply> reply);
  void failWriter(const std::string& id, Writer& writer, const StoreError& error);
  // The completion of a lease's release or abandonment: this upload's writer goes.
  std::function<void(Result<RedisReply>)> leaseDropped(const std::string& id, DoneStatus done);

  void onMessage(std::string_view channel, std::string_view payload);
  void onSubscribed(std::string_view channel);
  void onLiveLink(bool up);
  void resync(const std::shared_ptr<Feed>& feed);
  void catchUp(const std::shared_ptr<Feed>& feed);
  void readOn(RedisClient& link, const std::string& id,
              std::uint64_t from, std::uint64_t maxBytes, Done<HistoryRange> done);
  void drain(const std::shared_ptr<Feed>& feed);
  void watchExpiry(const std::shared_ptr<Feed>& feed);
  void unfollow(const std::string& id, Follower* follower);
  // The watches of leases: the stream `id` was taken down, or the lease let go.
  void leaseCut(const std::string& id);
  void forgetWatch(const Lease& lease);

  template <class T>
  void postDone(std::function<void(StoreResult<T>)> done, StoreResult<T> result);

  boost::asio::any_io_executor executor_;
  RedisStoreOptions options_;
  MemoryBudget budget_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // weakly held by posted work
  std::map<std::string, Writer> writers_;                  // streams this instance writes
  std::map<std::string, std::shared_ptr<Feed>> feeds_;     // streams followed here
  // The uploads here that hear at once when their stream is taken down: by stream, then
  // by lease token. The removal channel is listened to while there are any.
  std::map<std::string, std::map<std::string, std::function<void()>>> leaseWatches_;
  // Declared last, so destroyed first: no reply arrives once the maps are gone.
  RedisClient commands_;
  // Reads of history, which may be large and many, on a link of their own: writes,
  // and with them live output, never wait behind them.
  RedisClient reads_;
  RedisClient live_;
  std::string createScript_, loadScript_, appendScript_, endScript_;
  std::string claimScript_, renewScript_, releaseScript_, abandonScript_, expireScript_;
  std::string removeScript_;
  std::string stageScript_, commitScript_;
};

/// The keys of stream `id`.
std::string redisMetaKey(const std::string& id);
std::string redisHistoryKey(const std::string& id);
std::string redisLeaseKey(const std::string& id);
std::string redisStagedKey(const std::string& id);
std::string redisGoneKey(const std::string& id);
std::string redisLiveChannel(const std::string& id);
/// The channel that names each stream taken down.
inline constexpr std::string_view kRedisRemovalChannel = "ruxo:removed";

}  // namespace ruxo::server
