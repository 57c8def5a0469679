#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/stream_store.h"

namespace ruxo::server {

/// The follows of the store's streams that the server's other threads ask for, on the
/// store's thread: one follow of the store per stream however many threads watch it,
/// and each event copied once into a buffer that every one of those threads shares.
class FollowRelay {
 public:
  /// One thread's follow of a stream: its handler runs on that thread, while `active`.
  struct Target {
    Target(boost::asio::any_io_executor e, StreamStore::Follow h)
        : executor(std::move(e)), handler(std::move(h)) {}
    boost::asio::any_io_executor executor;
    StreamStore::Follow handler;  // called on `executor` only
    bool active = true;           // touched on `executor` only
  };

  /// Lives on the thread of `store`, and is used there only.
  explicit FollowRelay(StreamStore& store) : store_(store) {}

  void add(const std::string& id, std::shared_ptr<Target> target);
  void remove(const std::string& id, const Target* target);

 private:
  struct Feed {
    std::unique_ptr<Subscription> subscription;
    std::vector<std::shared_ptr<Target>> targets;
    // What the follow last said of its link: nothing yet, resumed (it has taken effect),
    // or stalled. A thread that comes later is told it at once.
    std::optional<LiveEvent::Kind> link;
  };
  void onEvent(const std::string& id, const LiveEvent& event);

  StreamStore& store_;
  std::map<std::string, Feed> feeds_;
};

/// The store as one of the server's other threads reaches it: each call runs on the
/// store's thread, and its completion comes back to this one. Follows go through the
/// relay. Used on its own thread only.
class RemoteStore : public StreamStore {
 public:
  /// `home` and `relay` live on the thread of `homeExecutor`; completions run on `here`.
  /// Reservations that fit are taken from `budget` at once, here.
  /// `homeUp` is what the store's thread last saw of `home.up()`.
  RemoteStore(StreamStore& home, FollowRelay& relay, boost::asio::any_io_executor homeExecutor,
              boost::asio::any_io_executor here, MemoryBudget budget,
              const std::atomic<bool>& homeUp);
  ~RemoteStore() override;

  void create(const StreamMeta& meta, std::chrono::milliseconds ttl,
              Done<StreamMeta> done) override;
  void load(const std::string& id, Done<StreamMeta> done) override;
  void append(const std::string& id, std::string_view bytes, Done<std::uint64_t> done) override;
  void appendOwned(const std::string& id, std::string bytes, Done<std::uint64_t> done) override;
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

  // Fixed when the store is made: read from any thread.
  std::chrono::milliseconds leaseTime() const override { return home_.leaseTime(); }
  std::string describe() const override { return home_.describe(); }
  bool shared() const override { return home_.shared(); }
  bool keepsTime() const override { return home_.keepsTime(); }
  bool up() const override { return homeUp_.load(std::memory_order_relaxed); }
  /// As the home store's. When that holds streams in this process, each append is
  /// acknowledged before the upload reads on: its output in flight is what its read
  /// buffers held, which its stream's reservation counts.
  std::uint64_t uploadMemory() const override { return home_.uploadMemory(); }
  std::uint64_t uploadWindow() const override {
    return home_.shared() ? home_.uploadWindow() : 0;
  }

 private:
  class Handle;
  // Runs `call(done)` on the store's thread with a completion that brings its result
  // back here.
  template <class T, class Call>
  void forward(Done<T> done, Call call);
  template <class Call>
  void forwardStatus(DoneStatus done, Call call);

  StreamStore& home_;
  FollowRelay& relay_;
  boost::asio::any_io_executor homeExecutor_;
  boost::asio::any_io_executor here_;
  MemoryBudget budget_;
  const std::atomic<bool>& homeUp_;
  // The completions of calls on their way: owned here, on this thread, so that nothing
  // of this thread (its coroutines among them) is ever held by the store's thread, even
  // when the loops stop with calls unanswered. The store's thread hands back only the
  // number and the result.
  std::uint64_t nextCall_ = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> pending_;
  // The watch of each lease held through this link, by its token: let go with the lease.
  std::unordered_map<std::string, std::uint64_t> watches_;
  void forgetWatch(const Lease& lease);
  // Weakly held by completions on their way back: none runs once the link is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ruxo::server
