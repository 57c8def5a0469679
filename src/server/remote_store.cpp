/*
 * Gives code on one thread the use of a stream store that runs on another. A call is posted to the
 * home executor with a copy of its arguments, while its callback waits here in `pending_` under a
 * number; the result is posted back with that number, which finds the callback and runs it here.
 * Live events take another path: the relay, on the store's thread, holds one subscription per
 * followed stream and posts each event to every target of that stream. The home store and the
 * relay must outlive the work posted to them.
 */
#include "server/remote_store.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace ruxo::server {

namespace asio = boost::asio;

namespace {

// An event as the relay hands it to the threads: its bytes and times copied once, and
// shared.
struct SharedEvent {
  explicit SharedEvent(const LiveEvent& event)
      : kind(event.kind),
        start(event.start),
        bytes(event.bytes),
        times(event.times.begin(), event.times.end()),
        exit(event.exit),
        reason(event.reason),
        arrived(event.arrived) {}

  // Rebuilt for each delivery. The posted work holds the shared event while the handler runs, so
  // whatever the result refers to in it stays valid.
  LiveEvent view() const {
    LiveEvent event;
    event.kind = kind;
    event.start = start;
    event.bytes = bytes;
    event.times = times;
    event.exit = exit;
    event.reason = reason;
    event.arrived = arrived;
    return event;
  }

  LiveEvent::Kind kind;
  std::uint64_t start;
  std::string bytes;
  ByteTimes times;
  std::optional<std::int64_t> exit;
  std::string reason;
  std::optional<std::chrono::steady_clock::time_point> arrived;
};

// Delivers `event` to `target` on its thread.
void deliver(const std::shared_ptr<FollowRelay::Target>& target,
             std::shared_ptr<const SharedEvent> event) {
  // The flag is tested when the work runs, not when it is posted, so an event still queued when
  // the follower leaves is dropped.
  asio::post(target->executor, [target, event = std::move(event)] {
    if (target->active) target->handler(event->view());
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// The relay, on the store's thread.

void FollowRelay::add(const std::string& id, std::shared_ptr<Target> target) {
  // The first follower of a stream opens the store's subscription and later ones join it. The
  // target goes in before `follow` is called, so an event raised during that call would already
  // find it.
  auto [feed, made] = feeds_.try_emplace(id);
  feed->second.targets.push_back(target);
  if (made) {
    feed->second.subscription =
        store_.follow(id, [this, id](const LiveEvent& event) { onEvent(id, event); });
  } else if (feed->second.link) {
    // The last stalled or resumed event came before this target joined, so it is replayed to this
    // target alone. With none seen yet there is nothing to replay, and the target hears the first
    // one along with the others.
    LiveEvent link;
    link.kind = *feed->second.link;
    deliver(target, std::make_shared<const SharedEvent>(link));
  }
}

void FollowRelay::remove(const std::string& id, const Target* target) {
  auto feed = feeds_.find(id);
  if (feed == feeds_.end()) return;
  std::erase_if(feed->second.targets,
                [target](const std::shared_ptr<Target>& t) { return t.get() == target; });
  // Erasing the feed destroys its subscription too, so the store's side ends with the last
  // follower. The next `add` for this stream opens a new one.
  if (feed->second.targets.empty()) feeds_.erase(feed);
}

void FollowRelay::onEvent(const std::string& id, const LiveEvent& event) {
  auto feed = feeds_.find(id);
  if (feed == feeds_.end()) return;
  if (event.kind == LiveEvent::Kind::resumed || event.kind == LiveEvent::Kind::stalled) {
    // Kept for followers that join later, see `add`.
    feed->second.link = event.kind;
  }
  // One copy serves every follower: with three targets, the bytes are copied once and posted three
  // times.
  auto shared = std::make_shared<const SharedEvent>(event);
  for (const auto& target : feed->second.targets) deliver(target, shared);
}

// ---------------------------------------------------------------------------
// The link, on another thread.

class RemoteStore::Handle : public Subscription {
 public:
  Handle(RemoteStore& store, std::string id, std::shared_ptr<FollowRelay::Target> target)
      : relay_(store.relay_),
        homeExecutor_(store.homeExecutor_),
        id_(std::move(id)),
        target_(std::move(target)) {}
  ~Handle() override {
    // Cleared before the removal is posted: the relay may go on posting events until `remove` runs
    // on its thread, and `deliver` drops them by this flag.
    target_->active = false;
    // `keep` holds the target until the removal has run. `remove` compares addresses, and a freed
    // target's address could by then belong to a new one.
    asio::post(homeExecutor_, [relay = &relay_, id = std::move(id_), target = target_.get(),
                               keep = target_] { relay->remove(id, target); });
  }

 private:
  FollowRelay& relay_;
  asio::any_io_executor homeExecutor_;
  std::string id_;
  std::shared_ptr<FollowRelay::Target> target_;
};

RemoteStore::RemoteStore(StreamStore& home, FollowRelay& relay,
                         asio::any_io_executor homeExecutor, asio::any_io_executor here,
                         MemoryBudget budget, const std::atomic<bool>& homeUp)
    : home_(home),
      relay_(relay),
      homeExecutor_(std::move(homeExecutor)),
      here_(std::move(here)),
      budget_(std::move(budget)),
      homeUp_(homeUp) {}

// Callbacks still waiting are dropped uncalled: results that arrive later find `alive_` expired.
RemoteStore::~RemoteStore() = default;

// Runs `call` on the store's thread and `done` on this one. Only the number crosses over, so the
// callback and what it holds stay on this side.
template <class T, class Call>
void RemoteStore::forward(Done<T> done, Call call) {
  const std::uint64_t number = ++nextCall_;
  pending_.emplace(number, std::make_shared<Done<T>>(std::move(done)));
  // `here` is copied because this runs on the store's thread, where `this` may already be gone and
  // must not be touched.
  auto back = [this, here = here_, alive = std::weak_ptr<int>(alive_), number](
                  StoreResult<T> result) {
    asio::post(here, [this, alive, number, result = std::move(result)]() mutable {
      // Must come before any use of `this`, which is valid only while `alive_` is.
      if (alive.expired()) return;
      auto found = pending_.find(number);
      if (found == pending_.end()) return;
      // `pending_` holds callbacks without their type. The cast is right because this number was
      // given out above for a `Done<T>`.
      auto done = std::static_pointer_cast<Done<T>>(std::move(found->second));
      // Erased before the call, since the callback may start new calls that change `pending_`, or
      // destroy this store. The local `done` keeps the callback itself alive.
      pending_.erase(found);
      if (*done) (*done)(std::move(result));
    });
  };
  asio::post(homeExecutor_, [call = std::move(call), back = std::move(back)]() mutable {
    call(Done<T>(std::move(back)));
  });
}

// The same round trip as `forward`, for calls that answer with a bare status.
template <class Call>
void RemoteStore::forwardStatus(DoneStatus done, Call call) {
  const std::uint64_t number = ++nextCall_;
  pending_.emplace(number, std::make_shared<DoneStatus>(std::move(done)));
  auto back = [this, here = here_, alive = std::weak_ptr<int>(alive_), number](
                  StoreStatus status) {
    asio::post(here, [this, alive, number, status = std::move(status)]() mutable {
      if (alive.expired()) return;
      auto found = pending_.find(number);
      if (found == pending_.end()) return;
      auto done = std::static_pointer_cast<DoneStatus>(std::move(found->second));
      pending_.erase(found);
      if (*done) (*done)(std::move(status));
    });
  };
  asio::post(homeExecutor_, [call = std::move(call), back = std::move(back)]() mutable {
    call(DoneStatus(std::move(back)));
  });
}

void RemoteStore::create(const StreamMeta& meta, std::chrono::milliseconds ttl,
                         Done<StreamMeta> done) {
  // The posted work holds the home store's address rather than `this`, so a call already queued
  // still takes place if this object goes first.
  forward<StreamMeta>(std::move(done), [home = &home_, meta, ttl](Done<StreamMeta> back) {
    home->create(meta, ttl, std::move(back));
  });
}

void RemoteStore::load(const std::string& id, Done<StreamMeta> done) {
  forward<StreamMeta>(std::move(done), [home = &home_, id](Done<StreamMeta> back) {
    home->load(id, std::move(back));
  });
}

void RemoteStore::append(const std::string& id, std::string_view bytes,
                         Done<std::uint64_t> done) {
  // The bytes are copied because the caller's view may end before the store's thread gets to them.
  forward<std::uint64_t>(std::move(done), [home = &home_, id, bytes = std::string(bytes)](
                                              Done<std::uint64_t> back) {
    home->append(id, bytes, std::move(back));
  });
}

void RemoteStore::appendOwned(const std::string& id, std::string bytes,
                              Done<std::uint64_t> done) {
  // Here the buffer itself moves through to the home store, which saves the copy that `append`
  // makes.
  forward<std::uint64_t>(std::move(done), [home = &home_, id, bytes = std::move(bytes)](
                                              Done<std::uint64_t> back) mutable {
    home->appendOwned(id, std::move(bytes), std::move(back));
  });
}

void RemoteStore::end(const std::string& id, std::optional<std::int64_t> exit, std::string reason,
                      Done<bool> done) {
  forward<bool>(std::move(done), [home = &home_, id, exit, reason = std::move(reason)](
                                     Done<bool> back) mutable {
    home->end(id, exit, std::move(reason), std::move(back));
  });
}

void RemoteStore::read(const std::string& id, std::uint64_t from, std::uint64_t maxBytes,
                       Done<HistoryRange> done) {
  forward<HistoryRange>(std::move(done),
                        [home = &home_, id, from, maxBytes](Done<HistoryRange> back) {
                          home->read(id, from, maxBytes, std::move(back));
                        });
}

std::unique_ptr<Subscription> RemoteStore::follow(const std::string& id, Follow handler) {
  auto target = std::make_shared<FollowRelay::Target>(here_, std::move(handler));
  // Posted before the handle exists, so that the handle's own removal queues behind it. `follow`
  // returns before the relay has added the target.
  asio::post(homeExecutor_, [relay = &relay_, id, target] { relay->add(id, target); });
  return std::make_unique<Handle>(*this, id, std::move(target));
}

void RemoteStore::claimLease(const std::string& id, Done<Lease> done) {
  forward<Lease>(std::move(done), [home = &home_, id](Done<Lease> back) {
    home->claimLease(id, std::move(back));
  });
}

void RemoteStore::forgetWatch(const Lease& lease) {
  auto watch = watches_.find(lease.token);
  if (watch == watches_.end()) return;
  // Drops the callback on this side alone. Should the home store still report the loss, its number
  // finds nothing and the report is ignored.
  pending_.erase(watch->second);
  watches_.erase(watch);
}

// Keeps one watch per lease token, a new one replacing the old. If a token's watch 7 is replaced
// by watch 9, a late report for 7 finds nothing in `pending_`, and 9 stays in place.
void RemoteStore::watchLease(const Lease& lease, std::function<void()> lost) {
  forgetWatch(lease);
  const std::uint64_t number = ++nextCall_;
  pending_.emplace(number, std::make_shared<std::function<void()>>(std::move(lost)));
  watches_[lease.token] = number;
  auto back = [this, here = here_, alive = std::weak_ptr<int>(alive_), number] {
    asio::post(here, [this, alive, number] {
      if (alive.expired()) return;
      auto found = pending_.find(number);
      if (found == pending_.end()) return;
      auto lost = std::static_pointer_cast<std::function<void()>>(std::move(found->second));
      pending_.erase(found);
      // The report carries the number and not the token, so the entry is looked up by its value.
      std::erase_if(watches_, [number](const auto& watch) { return watch.second == number; });
      if (*lost) (*lost)();
    });
  };
  asio::post(homeExecutor_, [home = &home_, lease, back = std::move(back)]() mutable {
    home->watchLease(lease, std::move(back));
  });
}

void RemoteStore::renewLease(const Lease& lease, DoneStatus done) {
  forwardStatus(std::move(done), [home = &home_, lease](DoneStatus back) {
    home->renewLease(lease, std::move(back));
  });
}

void RemoteStore::releaseLease(const Lease& lease, DoneStatus done) {
  // Forgotten first, so that a report of loss already on its way does not reach an upload that let
  // the lease go itself.
  forgetWatch(lease);
  forwardStatus(std::move(done), [home = &home_, lease](DoneStatus back) {
    home->releaseLease(lease, std::move(back));
  });
}

void RemoteStore::abandonLease(const Lease& lease, DoneStatus done) {
  forgetWatch(lease);
  forwardStatus(std::move(done), [home = &home_, lease](DoneStatus back) {
    home->abandonLease(lease, std::move(back));
  });
}

void RemoteStore::expire(const std::string& id, DoneStatus done) {
  forwardStatus(std::move(done), [home = &home_, id](DoneStatus back) {
    home->expire(id, std::move(back));
  });
}

void RemoteStore::remove(const std::string& id, DoneStatus done) {
  forwardStatus(std::move(done),
                [home = &home_, id](DoneStatus back) { home->remove(id, std::move(back)); });
}

void RemoteStore::reserve(std::uint64_t bytes,
                          Done<std::shared_ptr<MemoryBudget::Reservation>> done) {
  using Held = std::shared_ptr<MemoryBudget::Reservation>;
  // Room that is there is taken at once; the store's thread makes room otherwise.
  if (auto memory = budget_.reserve(bytes)) {
    auto held = std::make_shared<MemoryBudget::Reservation>(std::move(*memory));
    // Posted even though the room is already held, so `done` does not run inside `reserve`, just
    // as on the slower path. If this store goes first, the reservation is let go along with the
    // posted work.
    asio::post(here_, [alive = std::weak_ptr<int>(alive_), done = std::move(done), held] {
      if (!alive.expired()) done(held);
    });
    return;
  }
  forward<Held>(std::move(done), [home = &home_, bytes](Done<Held> back) {
    home->reserve(bytes, std::move(back));
  });
}

}  // namespace ruxo::server
