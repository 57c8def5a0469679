/*
 * Keeps streams in this process through hub_ and answers the store's calls from them. A call that
 * takes a `done` works at once on the calling thread and posts its result to executor_; if the
 * store is gone by then, the result is dropped. Followers of one stream share a single listener,
 * onChange, which runs their handlers directly while the stream changes. Uploads are guarded by
 * leases: claimLease hands out a token, and the later lease calls act on the stream only while
 * leases_ still holds that token. The maps have no lock, so calls and posted work must run one at
 * a time.
 */
#include "server/memory_store.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <utility>

#include "server/metrics.h"

namespace ruxo::server {

namespace asio = boost::asio;

namespace {

StoreError error(StoreErrc code, std::string message) { return {code, std::move(message)}; }

}  // namespace

/// One follow of a stream: its handler, until its handle goes.
struct MemoryStore::Follower {
  Follow handler;
  // Cleared by the handle's destructor and tested before a handler is called, because posted work
  // and copied lists can still hold the follower after its handle has gone.
  bool active = true;
  bool resumed = false;  // told that the follow took effect: before anything else
};

/// The follows of one stream.
struct MemoryStore::Followers {
  std::vector<std::shared_ptr<Follower>> list;
};

// Destroying the handle ends the follow. The handle may outlive the store: alive_ then has expired
// and store_ is not touched.
class MemoryStore::FollowerHandle : public Subscription {
 public:
  FollowerHandle(MemoryStore& store, std::string id, std::shared_ptr<Follower> follower)
      : store_(store), alive_(store.alive_), id_(std::move(id)), follower_(std::move(follower)) {}
  ~FollowerHandle() override {
    // Cleared even when the store is gone, and before the list changes, so that a loop already
    // under way over a copy of the list skips this follower.
    follower_->active = false;
    if (!alive_.expired()) store_.unfollow(id_, follower_.get());
  }

 private:
  MemoryStore& store_;
  std::weak_ptr<int> alive_;
  std::string id_;
  std::shared_ptr<Follower> follower_;
};

MemoryStore::MemoryStore(asio::any_io_executor executor, HubLimits limits, MemoryBudget budget)
    : executor_(std::move(executor)), hub_(limits, std::move(budget)) {}

MemoryStore::~MemoryStore() = default;

// Runs `done` from the executor, never inside the call that produced the result, so a caller can
// finish its own work before it is called back.
template <class T>
void MemoryStore::post(std::function<void(StoreResult<T>)> done, StoreResult<T> result) {
  asio::post(executor_, [alive = std::weak_ptr<int>(alive_), done = std::move(done),
                         result = std::move(result)]() mutable {
    if (!alive.expired()) done(std::move(result));
  });
}

// Finds a stream or says why there is none. The hub's reason becomes an error code of its own, so
// that callers can tell an expired stream from one evicted, taken down or never known.
StoreResult<std::shared_ptr<Stream>> MemoryStore::lookUp(const std::string& id) const {
  StreamHub::Found found;
  auto stream = hub_.find(id, &found);
  if (stream) return stream;
  switch (found) {
    case StreamHub::Found::expired:
      return std::unexpected(error(StoreErrc::gone, "stream has expired"));
    case StreamHub::Found::evicted:
      return std::unexpected(error(StoreErrc::removed, "stream was removed to make room"));
    case StreamHub::Found::takenDown:
      return std::unexpected(error(StoreErrc::takenDown, "stream was removed"));
    default:
      return std::unexpected(error(StoreErrc::unknown, "no such stream"));
  }
}

StreamMeta MemoryStore::metaOf(const Stream& stream) const {
  StreamMeta meta;
  meta.id = stream.id();
  meta.title = stream.title();
  meta.keyHash = stream.keyHash();
  meta.createdUnixMs = stream.createdUnixMs();
  // The expiry is a Clock time, so its distance from now is carried over to Unix time: 90 s ahead
  // at Unix time 1000000 ms gives 1090000. An expiry already past gives a time before now. The
  // value is worked out anew on each call and may differ slightly between calls.
  meta.expiresUnixMs =
      unixMsNow() +
      std::chrono::duration_cast<std::chrono::milliseconds>(stream.expiresAt() - Clock::now())
          .count();
  meta.total = stream.head();
  meta.historyLimit = stream.limits().history;
  if (const auto& end = stream.ended()) {
    meta.ended = true;
    meta.exit = end->exit;
    meta.reason = end->reason;
    meta.endedUnixMs = end->atUnixMs;
  }
  meta.orphaned = stream.orphanedSince().has_value();
  return meta;
}

// Asks the hub for the stream and, on success, answers with the metadata of the stream made rather
// than with the request's. `refusal` matters only when the hub returns no stream.
void MemoryStore::create(const StreamMeta& meta, std::chrono::milliseconds ttl,
                         Done<StreamMeta> done) {
  StreamHub::Refusal refusal = StreamHub::Refusal::none;
  auto stream = hub_.create(meta.title, ttl, Clock::now(), meta.owner, &refusal, meta.id,
                            meta.keyHash, meta.historyLimit);
  if (stream) return post<StreamMeta>(std::move(done), metaOf(*stream));
  const HubLimits& limits = hub_.limits();
  StoreError refused;
  // A limit on one address or network gives tooMany, a limit of the whole server noRoom, so the
  // caller can tell its own excess from a full server.
  switch (refusal) {
    case StreamHub::Refusal::tooManyFromAddress:
      refused = error(StoreErrc::tooMany, "too many live streams from " + meta.owner.text() +
                                              " (at most " +
                                              std::to_string(limits.streamsPerAddress) + ")");
      break;
    case StreamHub::Refusal::tooManyFromNetwork:
      refused = error(StoreErrc::tooMany, "too many live streams from " +
                                              meta.owner.networkText() + " (at most " +
                                              std::to_string(limits.streamsPerNetwork) + ")");
      break;
    case StreamHub::Refusal::tooManyLive:
      refused = error(StoreErrc::noRoom,
                      "too many streams (at most " + std::to_string(limits.maxStreams) + ")");
      break;
    case StreamHub::Refusal::idTaken:
      refused = error(StoreErrc::exists, "stream id taken");
      break;
    // A refusal not named above is reported as a lack of memory.
    default:
      refused = error(StoreErrc::noRoom,
                      "server memory is full: no room for another stream's history");
      break;
  }
  post<StreamMeta>(std::move(done), std::unexpected(std::move(refused)));
}

void MemoryStore::load(const std::string& id, Done<StreamMeta> done) {
  auto stream = lookUp(id);
  if (!stream) return post<StreamMeta>(std::move(done), std::unexpected(stream.error()));
  post<StreamMeta>(std::move(done), metaOf(**stream));
}

// Followers' handlers run inside the stream's append, before `done` is posted. The pointer from
// lookUp keeps the stream alive through that, even if a handler makes the hub drop it.
void MemoryStore::append(const std::string& id, std::string_view bytes,
                         Done<std::uint64_t> done) {
  auto stream = lookUp(id);
  if (!stream) return post<std::uint64_t>(std::move(done), std::unexpected(stream.error()));
  if ((*stream)->ended()) {
    return post<std::uint64_t>(std::move(done),
                               std::unexpected(error(StoreErrc::ended, "the stream has ended")));
  }
  (*stream)->append(bytes);
  // The head is read after the append, so `done` learns where the stream now ends.
  post<std::uint64_t>(std::move(done), (*stream)->head());
}

void MemoryStore::end(const std::string& id, std::optional<std::int64_t> exit, std::string reason,
                      Done<bool> done) {
  auto stream = lookUp(id);
  if (!stream) return post<bool>(std::move(done), std::unexpected(stream.error()));
  // A stream that has already ended is no error here, unlike in append: `done` gets whatever
  // Stream::end returns.
  post<bool>(std::move(done), (*stream)->end(exit, std::move(reason), unixMsNow()));
}

// Copies at most maxBytes of the kept history, starting at `from` or at the nearest position there
// is. The caller must use range.start, which can differ from what it asked for.
void MemoryStore::read(const std::string& id, std::uint64_t from, std::uint64_t maxBytes,
                       Done<HistoryRange> done) {
  auto found = lookUp(id);
  if (!found) return post<HistoryRange>(std::move(done), std::unexpected(found.error()));
  const Stream& stream = **found;
  HistoryRange range;
  range.head = stream.head();
  // With history from 500 to a head of 1000, `from` 200 starts at 500, and `from` 1200 starts at
  // 1000 and yields no bytes.
  range.start = std::clamp(from, stream.historyStart(), range.head);
  // maxBytes is compared with what is left instead of being added to the start, so a huge value
  // cannot overflow. From 500 with maxBytes 100, `to` is 600.
  std::uint64_t to = range.start + std::min(maxBytes, range.head - range.start);
  range.bytes.reserve(static_cast<std::size_t>(to - range.start));
  // A slice may be shorter than asked for, so the loop goes on from where the last one ended. An
  // empty slice stops it, as it would otherwise never advance.
  for (std::uint64_t at = range.start; at < to;) {
    History::Slice slice = stream.slice(at, to - at);
    if (slice.bytes.empty()) break;
    range.bytes.append(slice.bytes);
    at += slice.bytes.size();
  }
  // The times cover the bytes really copied, which may be fewer than `to` allows.
  range.times = stream.timesBetween(range.start, range.start + range.bytes.size());
  if (const auto& end = stream.ended()) {
    range.ended = true;
    range.exit = end->exit;
    range.reason = end->reason;
  }
  range.expiresUnixMs = metaOf(stream).expiresUnixMs;
  post<HistoryRange>(std::move(done), std::move(range));
}

// Registers the follower at once, but leaves its first event to posted work, so the handler is not
// called before the caller can hold the handle. A change that comes in between is delivered by
// onChange, which then says `resumed` itself. Dropping the returned handle ends the follow.
std::unique_ptr<Subscription> MemoryStore::follow(const std::string& id, Follow handler) {
  auto follower = std::make_shared<Follower>();
  follower->handler = std::move(handler);
  auto stream = lookUp(id);
  // The follow takes effect at once, or finds the stream gone.
  LiveEvent::Kind first = stream && !(*stream)->discarded() ? LiveEvent::Kind::resumed
                                                            : LiveEvent::Kind::expired;
  if (first == LiveEvent::Kind::resumed) {
    auto& followers = followers_[id];
    // The first follower installs the stream's listener; later ones join its list, so the stream
    // calls onChange once per change however many follow.
    if (!followers) {
      followers = std::make_shared<Followers>();
      (*stream)->listen([this, id](Stream::Change change, std::uint64_t start,
                                   std::string_view bytes) { onChange(id, change, start, bytes); });
    }
    followers->list.push_back(follower);
  }
  // A stream that has ended says so no more: a follow of it hears the end here.
  std::optional<LiveEvent> ended;
  // A copy of the text that travels with the posted work, so it stays valid even if the stream
  // goes before that runs.
  std::string reason;
  if (first == LiveEvent::Kind::resumed && (*stream)->ended()) {
    ended.emplace();
    ended->kind = LiveEvent::Kind::end;
    ended->start = (*stream)->head();
    ended->exit = (*stream)->ended()->exit;
    reason = (*stream)->ended()->reason;
  }
  bool takenDown = !stream && stream.error().code == StoreErrc::takenDown;
  asio::post(executor_, [follower, first, ended, reason = std::move(reason), takenDown]() mutable {
    // Nothing to say if the handle has gone, or if onChange got there first and has already said
    // `resumed`.
    if (!follower->active || follower->resumed) return;
    follower->resumed = true;
    LiveEvent event;
    event.kind = first;
    if (takenDown) event.reason = "removed";
    follower->handler(event);
    // Tested again because the handler may have dropped its handle during the first event.
    if (ended && follower->active) {
      ended->reason = reason;
      follower->handler(*ended);
    }
  });
  return std::make_unique<FollowerHandle>(*this, id, follower);
}

// Turns one change of a stream into an event and passes it to that stream's followers, inside the
// stream's own call. Handlers may therefore reenter the store, and the steps below allow for that.
void MemoryStore::onChange(const std::string& id, Stream::Change change, std::uint64_t start,
                           std::string_view bytes) {
  auto found = followers_.find(id);
  if (found == followers_.end()) return;
  // Held for the calls: a handler may end its follow, or another.
  std::shared_ptr<Followers> followers = found->second;
  LiveEvent event;
  event.start = start;
  ByteTimes times;
  switch (change) {
    case Stream::Change::appended:
      event.kind = LiveEvent::Kind::data;
      event.bytes = bytes;
      // Told during the append itself.
      event.arrived = Clock::now();
      if (auto stream = hub_.find(id)) {
        times = stream->timesBetween(start, start + bytes.size());
        event.times = times;
      }
      break;
    case Stream::Change::ended: {
      event.kind = LiveEvent::Kind::end;
      // The end's details come from the stream itself. When the hub no longer finds it, the end is
      // put down to its expiry.
      if (auto stream = hub_.find(id); stream && stream->ended()) {
        event.exit = stream->ended()->exit;
        event.reason = stream->ended()->reason;
      } else {
        event.reason = "expired";
      }
      break;
    }
    case Stream::Change::discarded:
      event.kind = LiveEvent::Kind::expired;
      // This is the followers' last event. The entry goes before the handlers run, so tellRemoved
      // finds none and does not tell them a second time.
      followers_.erase(found);
      break;
    case Stream::Change::removed:
      event.kind = LiveEvent::Kind::expired;
      event.reason = "removed";
      followers_.erase(found);
      break;
  }
  // A copy, because a handler that drops its handle makes unfollow erase from the original list
  // during the loop. A follower added meanwhile is not in the copy and does not get this event.
  auto list = followers->list;
  for (const auto& follower : list) {
    // Output may come before the loop has said that the follow took effect: say so now.
    if (follower->active && !follower->resumed) {
      follower->resumed = true;
      LiveEvent resumed;
      resumed.kind = LiveEvent::Kind::resumed;
      follower->handler(resumed);
    }
    // Tested again, since the handler may have ended its follow on hearing `resumed`.
    if (follower->active) follower->handler(event);
  }
}

// Tells the followers of a stream that the hub no longer has, when the stream did not say so
// itself. It does nothing while the hub still finds the stream, so it may be called for an id
// whose fate is not known.
void MemoryStore::tellRemoved(const std::string& id) {
  auto found = followers_.find(id);
  if (found == followers_.end() || hub_.find(id)) return;
  std::shared_ptr<Followers> followers = std::move(found->second);
  // With the entry gone, unfollow cannot reach this list, so the loop below needs no copy even
  // when handlers drop their handles.
  followers_.erase(found);
  LiveEvent event;
  event.kind = LiveEvent::Kind::expired;
  for (const auto& follower : followers->list) {
    if (follower->active) follower->handler(event);
  }
}

void MemoryStore::countInto(MetricsSnapshot& snapshot) const {
  std::size_t live = hub_.liveCount();
  snapshot.streamsLive = live;
  // The hub's size includes ended streams: 10 held with 7 live gives 3 ended.
  snapshot.streamsEnded = hub_.size() - live;
  snapshot.streamsEvicted = hub_.evictedCount();
}

void MemoryStore::sweep() {
  hub_.sweep(Clock::now());
  // The hub ends the streams whose ttl ran out and lets them go: their followers hear
  // the end, and then that nothing follows.
  std::vector<std::string> followed;
  // The ids are copied first because tellRemoved erases from followers_, and its handlers may
  // change the map too, which would break a loop over it.
  for (const auto& [id, followers] : followers_) followed.push_back(id);
  for (const auto& id : followed) tellRemoved(id);
}

// Called by the handle's destructor. The entry may be gone already, after a discard or removal,
// and then there is nothing to do.
void MemoryStore::unfollow(const std::string& id, Follower* follower) {
  auto found = followers_.find(id);
  if (found == followers_.end()) return;
  // Matched by address, so other follows of the same stream stay.
  std::erase_if(found->second->list,
                [follower](const std::shared_ptr<Follower>& f) { return f.get() == follower; });
  if (!found->second->list.empty()) return;
  followers_.erase(found);
  // The stream stops telling the store, outside any call of its listener.
  asio::post(executor_, [this, alive = std::weak_ptr<int>(alive_), id] {
    // A new follow may have come since this was posted. It has installed its own listener, and
    // clearing that would silence it.
    if (alive.expired() || followers_.count(id)) return;
    if (auto stream = hub_.find(id)) stream->listen({});
  });
}

// Gives the stream only while `lease` is the current claim on it. If token 7 was followed by a
// claim with token 8, a late call with 7 gets nullptr and cannot touch the newer upload.
std::shared_ptr<Stream> MemoryStore::leased(const Lease& lease) const {
  auto held = leases_.find(lease.id);
  if (held == leases_.end() || held->second.token != lease.token) return nullptr;
  return hub_.find(lease.id);
}

// Claims the stream for one upload. The stream decides whether another is running, and leases_ is
// changed only after it has agreed, so a refused claim leaves the present holder's entry as it
// was.
void MemoryStore::claimLease(const std::string& id, Done<Lease> done) {
  auto stream = lookUp(id);
  if (!stream) return post<Lease>(std::move(done), std::unexpected(stream.error()));
  auto& s = **stream;
  if (s.ended()) {
    return post<Lease>(std::move(done),
                       std::unexpected(error(StoreErrc::ended, "the stream has ended")));
  }
  // The token comes from a counter, so two claims of the same stream never look alike. A refused
  // claim uses up a number too.
  Lease lease{id, std::to_string(++nextLease_)};
  bool claimed = s.beginUpload([this, alive = std::weak_ptr<int>(alive_), lease] {
    if (alive.expired()) return;
    auto held = leases_.find(lease.id);
    // The callback may belong to an earlier claim, so it acts only if its own token is still held
    // and someone is watching.
    if (held == leases_.end() || held->second.token != lease.token || !held->second.lost) return;
    // Emptying `lost` as it is taken makes sure that it is posted once at most. It is posted, not
    // called, so it does not run inside the stream's own call.
    asio::post(executor_, std::exchange(held->second.lost, nullptr));
  });
  if (!claimed) {
    return post<Lease>(std::move(done),
                       std::unexpected(error(StoreErrc::conflict, "another upload is in progress")));
  }
  // Replaces any entry left by an earlier lease. Nobody watches this one until watchLease sets
  // `lost`.
  leases_[id] = Held{lease.token, nullptr};
  post<Lease>(std::move(done), std::move(lease));
}

// Sets what to call when the upload is cut. One callback is kept per lease, so a second watch
// replaces the first.
void MemoryStore::watchLease(const Lease& lease, std::function<void()> lost) {
  auto held = leases_.find(lease.id);
  if (held == leases_.end() || held->second.token != lease.token) {
    asio::post(executor_, std::move(lost));
    return;
  }
  auto stream = hub_.find(lease.id);
  // The stream may have ended between claim and watch, when there was no `lost` to call. The loss
  // is reported here instead, so the holder does not wait in vain.
  if (!stream || stream->ended()) {
    asio::post(executor_, std::move(lost));
    return;
  }
  held->second.lost = std::move(lost);
}

// Checks that the claim still holds and the stream still runs. It changes nothing, so a renewal
// sets no new time.
void MemoryStore::renewLease(const Lease& lease, DoneStatus done) {
  StoreStatus status;
  auto stream = leased(lease);
  if (!stream || stream->ended()) {
    status = std::unexpected(error(StoreErrc::lost, "the upload's claim is lost"));
  }
  asio::post(executor_, [alive = std::weak_ptr<int>(alive_), done = std::move(done), status] {
    if (!alive.expired()) done(status);
  });
}

// Finishes the upload and gives up the claim. A lease that is no longer current changes nothing,
// and `done` still hears success, so releasing twice is no error.
void MemoryStore::releaseLease(const Lease& lease, DoneStatus done) {
  if (auto stream = leased(lease)) stream->finishUpload(true, true, Clock::now());
  // Looked up apart from leased(), which also gives nullptr when the hub has lost the stream: the
  // entry must go in that case too.
  if (auto held = leases_.find(lease.id);
      held != leases_.end() && held->second.token == lease.token) {
    leases_.erase(held);
  }
  asio::post(executor_, [alive = std::weak_ptr<int>(alive_), done = std::move(done)] {
    if (!alive.expired()) done(StoreStatus{});
  });
}

// Works as releaseLease does, except for the flags passed to finishUpload. That call comes before
// the erase because leased() needs the entry.
void MemoryStore::abandonLease(const Lease& lease, DoneStatus done) {
  if (auto stream = leased(lease)) stream->finishUpload(false, false, Clock::now());
  if (auto held = leases_.find(lease.id);
      held != leases_.end() && held->second.token == lease.token) {
    leases_.erase(held);
  }
  asio::post(executor_, [alive = std::weak_ptr<int>(alive_), done = std::move(done)] {
    if (!alive.expired()) done(StoreStatus{});
  });
}

void MemoryStore::expire(const std::string& id, DoneStatus done) {
  StoreStatus status;
  if (!hub_.expire(id)) {
    auto stream = lookUp(id);
    // The error comes from lookUp, so a stream evicted earlier is reported as removed and not as
    // unknown.
    status = std::unexpected(stream ? error(StoreErrc::unknown, "no such stream") : stream.error());
  }
  // Called after a failure as well: followers of a stream that has gone hear it now, and those of
  // one still held hear nothing.
  tellRemoved(id);
  asio::post(executor_, [alive = std::weak_ptr<int>(alive_), done = std::move(done), status] {
    if (!alive.expired()) done(status);
  });
}

void MemoryStore::remove(const std::string& id, DoneStatus done) {
  StoreStatus status;
  if (auto stream = lookUp(id); !stream) {
    status = std::unexpected(stream.error());
  } else {
    // The stream's end cuts its upload (the lease's holder hears it), and its followers
    // hear the end and the removal from the stream itself.
    hub_.takeDown(id);
    // Must follow takeDown: the callback from claimLease finds `lost` through this entry, and
    // without it the holder would not learn that its upload was cut.
    leases_.erase(id);
  }
  asio::post(executor_, [alive = std::weak_ptr<int>(alive_), done = std::move(done), status] {
    if (!alive.expired()) done(status);
  });
}

// Reserves memory from the hub for something outside its streams. The bytes are given back when
// the last copy of the pointer goes, which also covers a result dropped because the store has
// gone.
void MemoryStore::reserve(std::uint64_t bytes,
                          Done<std::shared_ptr<MemoryBudget::Reservation>> done) {
  using Held = std::shared_ptr<MemoryBudget::Reservation>;
  auto memory = hub_.reserve(bytes);
  if (!memory) {
    return post<Held>(std::move(done), std::unexpected(error(StoreErrc::noRoom,
                                                            "server memory is full; try again later")));
  }
  post<Held>(std::move(done), std::make_shared<MemoryBudget::Reservation>(std::move(*memory)));
}

// Answers directly rather than through the executor, and gives nullptr without a reason when the
// hub has no such stream.
std::shared_ptr<Stream> MemoryStore::localStream(const std::string& id) { return hub_.find(id); }

}  // namespace ruxo::server
