#include "server/redis_store.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <limits>
#include <utility>

#include "server/keys.h"
#include "server/metrics.h"
#include "server/redis_store_scripts.h"
#include "server/stream.h"

namespace ruxo::server {

namespace asio = boost::asio;

/// Bytes of live messages a feed holds while it reads from Redis.
constexpr std::size_t kFeedQueueBytes = 1 << 20;

std::string redisMetaKey(const std::string& id) { return "ruxo:{" + id + "}:meta"; }
std::string redisHistoryKey(const std::string& id) { return "ruxo:{" + id + "}:hist"; }
std::string redisLeaseKey(const std::string& id) { return "ruxo:{" + id + "}:lease"; }
std::string redisStagedKey(const std::string& id) { return "ruxo:{" + id + "}:staged"; }
std::string redisGoneKey(const std::string& id) { return "ruxo:{" + id + "}:gone"; }
std::string redisLiveChannel(const std::string& id) { return "ruxo:{" + id + "}:live"; }

namespace {

template <class Number>
std::optional<Number> number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

/// The store's error for a one-word error reply of a script, as the memory store words it.
std::optional<StoreError> knownError(std::string_view word) {
  struct Word {
    std::string_view word;
    StoreErrc code;
    const char* message;
  };
  static constexpr Word words[] = {
      {"UNKNOWN", StoreErrc::unknown, "no such stream"},
      {"GONE", StoreErrc::gone, "the stream has expired"},
      {"REMOVED", StoreErrc::takenDown, "stream was removed"},
      {"ENDED", StoreErrc::ended, "the stream has ended"},
      {"EXISTS", StoreErrc::exists, "the stream ID is taken"},
      {"CONFLICT", StoreErrc::conflict, "another upload is in progress"},
      {"LOST", StoreErrc::lost, "the upload lease was lost"},
      {"OFFSET", StoreErrc::lost, "another writer changed the stream"},
  };
  for (const auto& known : words) {
    if (word == known.word) return StoreError{known.code, known.message};
  }
  return std::nullopt;
}

/// The store's error for a failed command: a transport failure, an error reply from a
/// script (one word), or anything else Redis said.
StoreError storeError(const std::string& id, const Result<RedisReply>& reply) {
  if (!reply) return {StoreErrc::unavailable, reply.error().message()};
  // Scripts answer one word, which Redis 7 prefixes with "ERR ".
  std::string_view text = reply->text;
  std::string_view word = text;
  if (word.starts_with("ERR ")) word.remove_prefix(4);
  word = word.substr(0, word.find(' '));
  if (reply->isError()) {
    if (auto known = knownError(word)) return *known;
  }
  std::string what = reply->isError() ? std::string(text) : "unexpected reply";
  // Over its maxmemory (with noeviction) Redis refuses every write.
  StoreErrc code = reply->isError() && word == "OOM" ? StoreErrc::full : StoreErrc::unavailable;
  return {code, "redis: " + what + " (stream " + id + ")"};
}

bool failed(const Result<RedisReply>& reply) { return !reply || reply->isError(); }

/// True for the errors of a stream that is no longer there (or never was).
bool streamMissing(StoreErrc code) {
  return code == StoreErrc::unknown || code == StoreErrc::gone || code == StoreErrc::takenDown;
}

/// What a follower of such a stream hears: that nothing follows, and whether it was
/// taken down.
LiveEvent missingEvent(StoreErrc code) {
  LiveEvent event;
  event.kind = LiveEvent::Kind::expired;
  if (code == StoreErrc::takenDown) event.reason = "removed";
  return event;
}

/// Stream IDs are what this server hands out: letters, digits, '-' and '_'. Anything
/// else (a brace would change the keys' hash tag) is no stream of ours.
bool validStreamId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::unexpected<StoreError> noSuchStream() {
  return std::unexpected(StoreError{StoreErrc::unknown, "no such stream"});
}

std::optional<std::int64_t> exitFromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return number<std::int64_t>(text);
}

std::optional<StreamMeta> metaFromFields(const std::string& id, const RedisReply& reply) {
  if (reply.type != RedisReply::Type::array || reply.elements.size() % 2 != 0) {
    return std::nullopt;
  }
  StreamMeta meta;
  meta.id = id;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    const std::string& field = reply.elements[i].text;
    const std::string& value = reply.elements[i + 1].text;
    if (field == "title")
      meta.title = value;
    else if (field == "keyhash")
      meta.keyHash = value;
    else if (field == "state")
      meta.ended = value == "ended";
    else if (field == "exit")
      meta.exit = exitFromText(value);
    else if (field == "reason")
      meta.reason = value;
    else if (field == "created")
      meta.createdUnixMs = number<std::int64_t>(value).value_or(0);
    else if (field == "expires")
      meta.expiresUnixMs = number<std::int64_t>(value).value_or(0);
    else if (field == "ended")
      meta.endedUnixMs = number<std::int64_t>(value).value_or(0);
    else if (field == "total")
      meta.total = number<std::uint64_t>(value).value_or(0);
    else if (field == "limit")
      meta.historyLimit = number<std::uint64_t>(value).value_or(0);
    else if (field == "orphaned")
      meta.orphaned = value == "1";
  }
  return meta;
}

/// Offsets beyond this are no offsets of a stream (and would overflow entry IDs): a
/// read from there reads nothing.
constexpr std::uint64_t kLargestOffset = std::uint64_t(1) << 62;
/// The most entries one read asks for: a read of many small entries comes back short,
/// and its reader reads on.
constexpr std::size_t kReadEntries = 1024;

/// The fields of a history entry [ID, [field, value, ...]]: `b`, the bytes, and `t`,
/// the Unix ms when they came (absent in entries from before times were kept).
struct EntryFields {
  std::string* bytes = nullptr;
  std::optional<std::int64_t> unixMs;
};
std::optional<EntryFields> entryFields(RedisReply& entry) {
  if (entry.elements.size() != 2) return std::nullopt;
  auto& values = entry.elements[1].elements;
  if (values.size() % 2 != 0) return std::nullopt;
  EntryFields fields;
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    if (values[i].text == "b") fields.bytes = &values[i + 1].text;
    if (values[i].text == "t") fields.unixMs = number<std::int64_t>(values[i + 1].text);
  }
  if (!fields.bytes) return std::nullopt;
  return fields;
}

/// The range that `readOn`'s transaction found: its metadata, then the bytes from `from`
/// (or the oldest byte held, if later) on, at most `max` of them, cut out of the entries.
StoreResult<HistoryRange> rangeFromReply(RedisReply& reply, std::uint64_t from, std::uint64_t max) {
  auto& parts = reply.elements;
  if (reply.type != RedisReply::Type::array || parts.size() < 2 || parts[0].elements.size() != 6) {
    return std::unexpected(StoreError{StoreErrc::unavailable, "redis: bad read reply"});
  }
  auto& meta = parts[0].elements;
  if (meta[0].type == RedisReply::Type::nil) {
    const RedisReply& gone = parts[1];
    return std::unexpected(*knownError(gone.type == RedisReply::Type::nil ? "UNKNOWN"
                                       : gone.text == "removed"           ? "REMOVED"
                                                                          : "GONE"));
  }
  HistoryRange range;
  range.head = number<std::uint64_t>(meta[0].text).value_or(0);
  std::uint64_t limit = number<std::uint64_t>(meta[1].text).value_or(0);
  range.ended = meta[2].text == "ended";
  range.exit = exitFromText(meta[3].text);
  range.reason = std::move(meta[4].text);
  range.expiresUnixMs = number<std::int64_t>(meta[5].text).value_or(0);
  // The oldest entry may hold bytes older than the newest `limit`: they are not read.
  std::uint64_t held = range.head > limit ? range.head - limit : 0;
  std::uint64_t cursor = std::clamp(from, held, range.head);
  range.start = cursor;
  // Entries are joined into one string, sized once; a single entry is taken as it is.
  std::size_t entries = 0;
  std::uint64_t entryBytes = 0;
  for (std::size_t part = 2; part < parts.size(); ++part) {
    for (auto& entry : parts[part].elements) {
      if (!entryFields(entry)) continue;
      ++entries;
      entryBytes += entryFields(entry)->bytes->size();
    }
  }
  if (entries > 1) range.bytes.reserve(std::min(entryBytes, max));
  for (std::size_t part = 2; part < parts.size(); ++part) {
    for (auto& entry : parts[part].elements) {
      auto fields = entryFields(entry);
      if (!fields) continue;
      std::string_view entryId = entry.elements[0].text;
      auto end = number<std::uint64_t>(entryId.substr(0, entryId.find('-')));
      std::string& data = *fields->bytes;
      if (!end || *end < data.size() || *end <= cursor) continue;
      std::uint64_t begin = *end - data.size();
      if (begin > cursor) {
        // Bytes missing in between: trimmed before the first entry, or past the entries
        // one read asks for after the last.
        if (!range.bytes.empty()) return range;
        cursor = range.start = begin;
      }
      std::uint64_t take = std::min(*end - cursor, max - range.bytes.size());
      // Entries closer in time than the grain share the earlier one's time, as in the
      // memory store's index. Entries written before times were kept have none.
      if (fields->unixMs &&
          (range.times.empty() || *fields->unixMs >= range.times.back().unixMs + kTimeGrain)) {
        range.times.push_back({cursor, *fields->unixMs});
      }
      if (entries == 1 && cursor == begin && take == data.size()) {
        range.bytes = std::move(data);
      } else {
        range.bytes.append(data, cursor - begin, take);
      }
      cursor += take;
      if (range.bytes.size() >= max) return range;
    }
  }
  return range;
}

/// The reply of a staged write's transaction, as the append script would have given it:
/// the head, or the error that stopped the write (the stage's, else the XADD's, else
/// the commit's).
Result<RedisReply> stagedWriteReply(Result<RedisReply> reply) {
  if (!reply || reply->isError()) return reply;
  auto& steps = reply->elements;
  if (reply->type != RedisReply::Type::array || steps.size() < 3) {
    return fail("unexpected reply to a staged write");
  }
  for (auto& step : steps) {
    if (step.isError()) return std::move(step);
  }
  return std::move(steps.back());
}

}  // namespace

/// Output gathered for one write command, with the appends that wait for it.
struct RedisStore::Batch {
  std::string bytes;
  std::uint64_t start = 0;  // its offset in the stream, when the head is known
  std::int64_t unixMs = 0;  // when its first append came: the time of all its bytes
  /// Each waiting append's end within `bytes`, and its completion.
  std::vector<std::pair<std::size_t, Done<std::uint64_t>>> waiters;
};

/// The writing side of one stream on this instance.
struct RedisStore::Writer {
  std::shared_ptr<Batch> gathering = std::make_shared<Batch>();
  std::size_t inFlight = 0;
  /// The head after everything sent, when known (from the lease claim); sent with each
  /// write so that Redis refuses a write that would follow a lost one.
  std::optional<std::uint64_t> sentHead;
  /// Set when a write failed: later appends fail too, until the next lease claim, so
  /// that the stream never holds output with a hole in it.
  std::optional<StoreError> broken;
  /// The lease's token, under which this instance writes.
  std::string token;
  /// The newest batches sent under the lease, [sentHead - retainedBytes, sentHead): what
  /// a new master may lack after a failover, to be written again.
  std::deque<std::shared_ptr<Batch>> retained;
  std::uint64_t retainedBytes = 0;
  /// The store was lost with writes in flight: nothing is sent until it answers again
  /// and the head it holds is known (`resuming` while that is asked).
  bool suspended = false;
  bool resuming = false;
  /// Full batches that wait while suspended, in order, before `gathering`.
  std::deque<std::shared_ptr<Batch>> queued;
  /// Appends whose writes were in flight when the store was lost, by their end offsets:
  /// done once the store's head reaches them.
  std::deque<std::pair<std::uint64_t, Done<std::uint64_t>>> unconfirmed;
  /// Ends asked for while resuming: they follow the output written again.
  std::vector<std::function<void()>> afterResume;
  /// Fails the upload once the store has been away for the outage time, since
  /// `outageSince`.
  std::shared_ptr<asio::steady_timer> outage;
  std::chrono::steady_clock::time_point outageSince;
};

/// One follower: its handler, and whether it still listens.
struct RedisStore::Follower {
  Follow handler;
  bool active = true;
  bool resumed = false;  // told that the feed is live
};

/// The live side of one stream followed on this instance: one subscription, fanned
/// out to every follower here, delivering contiguous output from `delivered` on.
struct RedisStore::Feed {
  std::string id;
  std::string channel;
  std::vector<std::shared_ptr<Follower>> followers;
  std::optional<std::uint64_t> delivered;  // end of the output handed out so far
  bool busy = true;                     // reading from Redis (or awaiting the subscription): queue
  bool stalled = false;                 // told the followers that the live link is down
  bool finished = false;                // the end or the removal was handed out
  bool announced = false;               // followers were told that the feed is live
  std::deque<std::string> queue;        // messages that arrived while busy
  std::string staged;                   // a "D" message, until its "c" says it took place
  std::size_t queuedBytes = 0;          // their size, bounded by `kFeedQueueBytes`
  std::optional<std::uint64_t> target;  // catch up to here, at least
  asio::steady_timer retry;
  asio::steady_timer expiry;  // Redis removes the stream silently at its ttl: look then
  std::int64_t expiresUnixMs = 0;
  std::optional<LiveEvent> last;  // the end or the removal, once handed out
  std::string lastReason;         // `last`'s reason, held here

  Feed(asio::any_io_executor executor, std::string streamId)
      : id(std::move(streamId)), channel(redisLiveChannel(id)), retry(executor), expiry(executor) {}

  void deliver(const LiveEvent& event) {
    if (event.kind == LiveEvent::Kind::end || event.kind == LiveEvent::Kind::expired) {
      lastReason = std::string(event.reason);
      last = event;
      last->reason = lastReason;
    }
    bool live = event.kind == LiveEvent::Kind::data || event.kind == LiveEvent::Kind::end;
    auto listeners = followers;  // a handler may unfollow
    for (const auto& follower : listeners) {
      // A follower that joined the live feed hears that it is live before its output.
      if (follower->active && live && announced && !stalled && !follower->resumed) {
        tellResumed(*follower);
      }
      if (event.kind == LiveEvent::Kind::resumed) follower->resumed = true;
      if (follower->active) follower->handler(event);
    }
  }
  static void tellResumed(Follower& follower) {
    follower.resumed = true;
    LiveEvent event;
    event.kind = LiveEvent::Kind::resumed;
    follower.handler(event);
  }
  void deliverData(std::uint64_t start, std::string_view bytes, std::span<const ByteTime> times) {
    LiveEvent event;
    event.kind = LiveEvent::Kind::data;
    event.start = start;
    event.bytes = bytes;
    event.times = times;
    event.arrived = std::chrono::steady_clock::now();
    deliver(event);
    delivered = start + bytes.size();
  }
};

class RedisStore::FollowerHandle : public Subscription {
 public:
  FollowerHandle(RedisStore* store, std::weak_ptr<int> alive, std::string id,
                 std::shared_ptr<Follower> follower)
      : store_(store),
        alive_(std::move(alive)),
        id_(std::move(id)),
        follower_(std::move(follower)) {}
  ~FollowerHandle() override {
    follower_->active = false;
    if (!alive_.expired()) store_->unfollow(id_, follower_.get());
  }

 private:
  RedisStore* store_;
  std::weak_ptr<int> alive_;
  std::string id_;
  std::shared_ptr<Follower> follower_;
};

RedisStore::RedisStore(asio::any_io_executor executor, RedisStoreOptions options,
                       MemoryBudget budget)
    : executor_(executor),
      options_(std::move(options)),
      budget_(std::move(budget)),
      commands_(executor, options_.redis, "redis"),
      reads_(executor, options_.redis, "redis reads"),
      live_(executor, options_.redis, "redis pub/sub") {
  createScript_ = commands_.addScript(redis_scripts::create);
  loadScript_ = commands_.addScript(redis_scripts::load);
  appendScript_ = commands_.addScript(redis_scripts::append);
  endScript_ = commands_.addScript(redis_scripts::end);
  claimScript_ = commands_.addScript(redis_scripts::claim);
  renewScript_ = commands_.addScript(redis_scripts::renew);
  releaseScript_ = commands_.addScript(redis_scripts::release);
  abandonScript_ = commands_.addScript(redis_scripts::abandon);
  expireScript_ = commands_.addScript(redis_scripts::expire);
  removeScript_ = commands_.addScript(redis_scripts::remove);
  stageScript_ = commands_.addScript(redis_scripts::stage);
  commitScript_ = commands_.addScript(redis_scripts::commit);
  live_.onMessage(
      [this](std::string_view channel, std::string_view payload) { onMessage(channel, payload); });
  live_.onSubscribed([this](std::string_view channel) { onSubscribed(channel); });
  live_.onState([this](bool up) { onLiveLink(up); });
  commands_.onState([this](bool up) { onCommandLink(up); });
}

RedisStore::~RedisStore() {
  alive_.reset();
  for (auto& [id, feed] : feeds_) {
    feed->retry.cancel();
    feed->expiry.cancel();
  }
}

void RedisStore::start() {
  commands_.start();
  reads_.start();
  live_.start();
}

void RedisStore::shutdown() {
  // Output still gathering goes out first; the link closes after its replies.
  for (auto& [id, writer] : writers_) {
    if (!writer.broken && !writer.suspended && !writer.gathering->bytes.empty()) {
      sendBatch(id, writer);
    }
    if (writer.outage) writer.outage->cancel();
  }
  for (auto& [id, feed] : feeds_) {
    feed->retry.cancel();
    feed->expiry.cancel();
  }
  commands_.shutdown();
  reads_.shutdown();
  live_.shutdown();
}

bool RedisStore::up() const { return commands_.up(); }

void RedisStore::countInto(MetricsSnapshot& snapshot) const {
  StoreMetrics& metrics = snapshot.sharedStore.emplace();
  metrics.up = up();
  for (const RedisClient* link : {&commands_, &reads_, &live_}) {
    const RedisClient::Counts& counts = link->counts();
    metrics.commandsOk += counts.ok;
    metrics.commandsError += counts.error;
    metrics.commandsFailed += counts.failed;
    metrics.reconnects += counts.reconnects;
    metrics.commandSeconds.add(counts.seconds);
  }
}

std::string RedisStore::describe() const {
  return "redis " + redactRedisUrl(options_.url.empty() ? "redis://" + options_.redis.host + ":" +
                                                              std::to_string(options_.redis.port)
                                                        : options_.url);
}

void RedisStore::reserve(std::uint64_t bytes,
                         Done<std::shared_ptr<MemoryBudget::Reservation>> done) {
  // Histories live in Redis: nothing here can be removed to make room.
  auto memory = budget_.reserve(bytes);
  if (!memory) {
    return postDone<std::shared_ptr<MemoryBudget::Reservation>>(
        std::move(done),
        std::unexpected(StoreError{StoreErrc::noRoom, "server memory is full; try again later"}));
  }
  postDone<std::shared_ptr<MemoryBudget::Reservation>>(
      std::move(done), std::make_shared<MemoryBudget::Reservation>(std::move(*memory)));
}

template <class T>
void RedisStore::postDone(std::function<void(StoreResult<T>)> done, StoreResult<T> result) {
  asio::post(executor_, [alive = std::weak_ptr<int>(alive_), done = std::move(done),
                         result = std::move(result)]() mutable {
    if (!alive.expired()) done(std::move(result));
  });
}

// ---------------------------------------------------------------------------
// Streams and their metadata.

void RedisStore::create(const StreamMeta& meta, std::chrono::milliseconds ttl,
                        Done<StreamMeta> done) {
  if (!validStreamId(meta.id)) return postDone<StreamMeta>(std::move(done), noSuchStream());
  std::string ttlText = std::to_string(std::max<long long>(ttl.count(), 1));
  std::string limitText = std::to_string(meta.historyLimit);
  std::string tombstoneText =
      std::to_string(std::max<long long>(options_.tombstoneTime.count(), 1));
  commands_.evalScript(
      createScript_, {redisMetaKey(meta.id), redisHistoryKey(meta.id), redisGoneKey(meta.id)},
      {meta.title, meta.keyHash, ttlText, limitText, tombstoneText},
      [meta, done = std::move(done)](Result<RedisReply> reply) {
        if (failed(reply)) return done(std::unexpected(storeError(meta.id, reply)));
        StreamMeta stored = meta;
        stored.ended = false;
        stored.exit.reset();
        stored.reason.clear();
        stored.total = 0;
        if (reply->elements.size() == 2) {
          stored.createdUnixMs = number<std::int64_t>(reply->elements[0].text).value_or(0);
          stored.expiresUnixMs = number<std::int64_t>(reply->elements[1].text).value_or(0);
        }
        done(std::move(stored));
      });
}

void RedisStore::load(const std::string& id, Done<StreamMeta> done) {
  if (!validStreamId(id)) return postDone<StreamMeta>(std::move(done), noSuchStream());
  commands_.evalScript(loadScript_,
                       {redisMetaKey(id), redisHistoryKey(id), redisGoneKey(id), redisLeaseKey(id)},
                       {},
                       [id, done = std::move(done)](Result<RedisReply> reply) {
                         if (failed(reply)) return done(std::unexpected(storeError(id, reply)));
                         auto meta = metaFromFields(id, *reply);
                         if (!meta) return done(std::unexpected(storeError(id, fail("bad meta"))));
                         done(std::move(*meta));
                       });
}

void RedisStore::end(const std::string& id, std::optional<std::int64_t> exit, std::string reason,
                     Done<bool> done) {
  if (!validStreamId(id)) return postDone<bool>(std::move(done), noSuchStream());
  // Output gathered here goes first: the end follows every append made before it.
  if (auto found = writers_.find(id); found != writers_.end()) {
    Writer& writer = found->second;
    if (writer.resuming) {
      // The output the new master lacks is being written again: the end comes after it.
      writer.afterResume.push_back(
          [this, id, exit, reason = std::move(reason), done = std::move(done)]() mutable {
            end(id, exit, std::move(reason), std::move(done));
          });
      return;
    }
    if (!writer.gathering->bytes.empty() && !writer.broken && !writer.suspended) {
      sendBatch(id, writer);
    }
  }
  std::string exitText = exit ? std::to_string(*exit) : "";
  commands_.evalScript(endScript_, {redisMetaKey(id), redisHistoryKey(id), redisGoneKey(id)},
                       {exitText, reason, redisLiveChannel(id)},
                       [this, id, done = std::move(done)](Result<RedisReply> reply) {
                         // Nothing more will be written here.
                         if (auto found = writers_.find(id);
                             found != writers_.end() && found->second.inFlight == 0 &&
                             found->second.gathering->waiters.empty()) {
                           writers_.erase(found);
                         }
                         if (failed(reply)) return done(std::unexpected(storeError(id, reply)));
                         done(reply->integer == 1);
                       });
}

void RedisStore::expire(const std::string& id, DoneStatus done) {
  if (!validStreamId(id)) return postDone<void>(std::move(done), noSuchStream());
  std::string tombstoneText =
      std::to_string(std::max<long long>(options_.tombstoneTime.count(), 1));
  if (auto node = writers_.extract(id)) {
    // Appends waiting for the store hear that the stream is gone, later.
    auto writer = std::make_shared<Writer>(std::move(node.mapped()));
    if (writer->outage) writer->outage->cancel();
    asio::post(executor_, [this, alive = std::weak_ptr<int>(alive_), id, writer] {
      if (!alive.expired()) failWriter(id, *writer, {StoreErrc::gone, "the stream has expired"});
    });
  }
  commands_.evalScript(expireScript_,
                       {redisMetaKey(id), redisHistoryKey(id), redisGoneKey(id), redisLeaseKey(id)},
                       {tombstoneText, redisLiveChannel(id)},
                       [id, done = std::move(done)](Result<RedisReply> reply) {
                         if (failed(reply)) return done(std::unexpected(storeError(id, reply)));
                         done({});
                       });
}

void RedisStore::remove(const std::string& id, DoneStatus done) {
  if (!validStreamId(id)) return postDone<void>(std::move(done), noSuchStream());
  std::string tombstoneText =
      std::to_string(std::max<long long>(options_.tombstoneTime.count(), 1));
  commands_.evalScript(removeScript_,
                       {redisMetaKey(id), redisHistoryKey(id), redisGoneKey(id), redisLeaseKey(id),
                        redisStagedKey(id)},
                       {tombstoneText, redisLiveChannel(id), kRedisRemovalChannel, id},
                       [this, id, done = std::move(done)](Result<RedisReply> reply) {
                         if (failed(reply)) return done(std::unexpected(storeError(id, reply)));
                         // An upload here stops now, even if the removal's message is late.
                         leaseCut(id);
                         done({});
                       });
}

void RedisStore::watchLease(const Lease& lease, std::function<void()> lost) {
  if (leaseWatches_.empty()) live_.subscribe(std::string(kRedisRemovalChannel));
  leaseWatches_[lease.id][lease.token] = std::move(lost);
}

void RedisStore::forgetWatch(const Lease& lease) {
  auto found = leaseWatches_.find(lease.id);
  if (found == leaseWatches_.end()) return;
  found->second.erase(lease.token);
  if (found->second.empty()) leaseWatches_.erase(found);
  if (leaseWatches_.empty()) live_.unsubscribe(std::string(kRedisRemovalChannel));
}

void RedisStore::leaseCut(const std::string& id) {
  auto found = leaseWatches_.find(id);
  if (found == leaseWatches_.end()) return;
  auto watches = std::move(found->second);
  leaseWatches_.erase(found);
  if (leaseWatches_.empty()) live_.unsubscribe(std::string(kRedisRemovalChannel));
  for (auto& [token, lost] : watches) {
    if (lost) asio::post(executor_, std::move(lost));
  }
}

// ---------------------------------------------------------------------------
// Output: gathered per stream while a write is in flight, one command per batch.

void RedisStore::append(const std::string& id, std::string_view bytes, Done<std::uint64_t> done) {
  if (!validStreamId(id)) return postDone<std::uint64_t>(std::move(done), noSuchStream());
  Writer& writer = writers_[id];
  if (writer.broken)
    return postDone<std::uint64_t>(std::move(done), std::unexpected(*writer.broken));
  if (bytes.empty()) {
    // Nothing to write: the answer is the head after what is already on its way.
    if (!writer.gathering->bytes.empty() || writer.inFlight > 0 || writer.suspended) {
      writer.gathering->waiters.emplace_back(writer.gathering->bytes.size(), std::move(done));
      return;
    }
    load(id, [done = std::move(done)](StoreResult<StreamMeta> meta) {
      if (!meta) return done(std::unexpected(meta.error()));
      done(meta->total);
    });
    return;
  }
  while (!bytes.empty()) {
    Batch& batch = *writer.gathering;
    if (batch.bytes.empty()) batch.unixMs = unixMsNow();
    std::size_t take = std::min(bytes.size(), options_.writeBytes - batch.bytes.size());
    batch.bytes.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (bytes.empty()) batch.waiters.emplace_back(batch.bytes.size(), std::move(done));
    if (batch.bytes.size() >= options_.writeBytes) {
      if (writer.suspended) {
        // The store is away: full batches wait in order (the upload's window bounds them).
        writer.queued.push_back(std::exchange(writer.gathering, std::make_shared<Batch>()));
      } else {
        sendBatch(id, writer);
      }
    }
  }
  // Nothing in flight: write now. Otherwise the reply to the write in flight sends what
  // gathered meanwhile, so a chatty producer costs one command per round trip.
  if (writer.inFlight == 0 && !writer.suspended && !writer.gathering->bytes.empty()) {
    sendBatch(id, writer);
  }
  if (writer.suspended && !writer.resuming &&
      std::chrono::steady_clock::now() - writer.outageSince >= options_.outageTime) {
    armOutage(id, writer, std::chrono::steady_clock::duration::zero());
  }
}

void RedisStore::sendBatch(const std::string& id, Writer& writer) {
  send(id, writer, std::exchange(writer.gathering, std::make_shared<Batch>()));
}

void RedisStore::send(const std::string& id, Writer& writer, std::shared_ptr<Batch> batch) {
  ++writer.inFlight;
  if (writer.sentHead && !writer.token.empty()) {
    // Kept until newer output pushes it out: a failover may lose it.
    batch->start = *writer.sentHead;
    writer.retained.push_back(batch);
    writer.retainedBytes += batch->bytes.size();
    while (writer.retainedBytes > options_.retainBytes && writer.retained.size() > 1) {
      writer.retainedBytes -= writer.retained.front()->bytes.size();
      writer.retained.pop_front();
    }
  }
  auto finish = [this, id, batch](Result<RedisReply> reply) {
    batchDone(id, batch, std::move(reply));
  };
  if (!writer.sentHead || batch->bytes.size() <= options_.stageBytes) {
    std::string expected;
    if (writer.sentHead) {
      expected = std::to_string(*writer.sentHead);
      *writer.sentHead += batch->bytes.size();
    }
    std::string publishText = std::to_string(options_.publishBytes);
    commands_.evalScript(
        appendScript_, {redisMetaKey(id), redisHistoryKey(id), redisGoneKey(id)},
        {batch->bytes, expected, publishText, redisLiveChannel(id), std::to_string(batch->unixMs)},
        std::move(finish));
    return;
  }
  // Large: the bytes go in as a plain XADD between two scripts (see redis_scripts::stage).
  std::string start = std::to_string(*writer.sentHead);
  *writer.sentHead += batch->bytes.size();
  std::string head = std::to_string(*writer.sentHead);
  std::string entry = head + "-0";
  std::string metaKey = redisMetaKey(id), historyKey = redisHistoryKey(id);
  std::string goneKey = redisGoneKey(id), stagedKey = redisStagedKey(id);
  std::string channel = redisLiveChannel(id);
  std::string unixMs = std::to_string(batch->unixMs);
  bool publish = batch->bytes.size() <= options_.publishBytes;
  std::string message;
  if (publish) {
    message.reserve(start.size() + head.size() + unixMs.size() + 4 + batch->bytes.size());
    message.append("D").append(start).append(",").append(head).append(",").append(unixMs);
    message.append("\n");
    message += batch->bytes;
  }
  std::vector<std::vector<std::string_view>> commands = {
      {"EVALSHA", stageScript_, "4", metaKey, historyKey, goneKey, stagedKey, start},
      {"XADD", stagedKey, "NOMKSTREAM", entry, "b", batch->bytes, "t", unixMs}};
  if (publish) commands.push_back({"PUBLISH", channel, message});
  commands.push_back({"EVALSHA", commitScript_, "3", metaKey, historyKey, stagedKey, start, head,
                      channel, publish ? "1" : "0", unixMs});
  commands_.transaction(commands, [finish = std::move(finish)](Result<RedisReply> reply) mutable {
    finish(stagedWriteReply(std::move(reply)));
  });
}

void RedisStore::batchDone(const std::string& id, const std::shared_ptr<Batch>& batch,
                           Result<RedisReply> reply) {
  std::optional<std::uint64_t> head;
  if (!failed(reply)) head = number<std::uint64_t>(reply->text);
  std::optional<StoreError> error;
  if (!head) {
    error = failed(reply) ? storeError(id, reply)
                          : StoreError{StoreErrc::unavailable, "redis: bad append reply"};
  }
  if (auto found = writers_.find(id); found != writers_.end()) {
    Writer& writer = found->second;
    if (!reply && !writer.broken && !writer.token.empty() && writer.sentHead) {
      // The link went with the write in flight, which Redis may or may not hold: under
      // the lease, the upload waits for the store to answer again, and its appends are
      // done once the head there is known to be past them.
      --writer.inFlight;
      for (auto& [end, done] : batch->waiters) {
        writer.unconfirmed.emplace_back(batch->start + end, std::move(done));
      }
      batch->waiters.clear();
      suspend(id, writer);
      if (writer.inFlight == 0) resume(id);
      return;
    }
    --writer.inFlight;
    // Writes after a failed one are refused by Redis (their expected head is wrong):
    // their appenders learn the first failure, not that refusal.
    if (error && found->second.broken) error = found->second.broken;
    if (error && !found->second.broken) found->second.broken = error;
  }
  for (auto& [end, done] : batch->waiters) {
    if (error)
      done(std::unexpected(*error));
    else
      done(*head - (batch->bytes.size() - end));
  }
  // The handlers may have appended, ended or expired: look the writer up again.
  auto found = writers_.find(id);
  if (found == writers_.end()) return;
  Writer& writer = found->second;
  if (head) confirm(writer, *head);
  if (writer.broken) {
    failWriter(id, writer, *writer.broken);
    // Without a lease there is no upload to stop: the next append starts afresh.
    if (!writer.sentHead && writer.inFlight == 0) writers_.erase(found);
    return;
  }
  if (writer.inFlight > 0) return;
  if (!writer.gathering->bytes.empty()) {
    sendBatch(id, writer);
  } else if (!writer.gathering->waiters.empty()) {
    auto waiting = std::move(writer.gathering);
    writer.gathering = std::make_shared<Batch>();
    for (auto& [end, done] : waiting->waiters) done(*head);
  } else if (!writer.sentHead) {
    writers_.erase(found);  // idle and unclaimed: nothing to remember
  }
}

void RedisStore::failWriter(const std::string& id, Writer& writer, const StoreError& error) {
  if (!writer.broken) writer.broken = error;
  StoreError failure = *writer.broken;
  writer.suspended = writer.resuming = false;
  if (writer.outage) writer.outage->cancel();
  std::vector<Done<std::uint64_t>> waiting;
  for (auto& [end, done] : writer.unconfirmed) waiting.push_back(std::move(done));
  for (auto& batch : writer.queued) {
    for (auto& [end, done] : batch->waiters) waiting.push_back(std::move(done));
  }
  for (auto& [end, done] : writer.gathering->waiters) waiting.push_back(std::move(done));
  writer.unconfirmed.clear();
  writer.queued.clear();
  writer.gathering = std::make_shared<Batch>();
  auto after = std::exchange(writer.afterResume, {});
  // The handlers may append, end or expire: nothing of `writer` is used after them.
  for (auto& done : waiting) done(std::unexpected(failure));
  for (auto& call : after) call();
  (void)id;
}

void RedisStore::confirm(Writer& writer, std::uint64_t head) {
  while (!writer.unconfirmed.empty() && writer.unconfirmed.front().first <= head) {
    auto [end, done] = std::move(writer.unconfirmed.front());
    writer.unconfirmed.pop_front();
    done(end);
  }
}

// ---------------------------------------------------------------------------
// Outages: an upload waits for the store, and writes again what a new master lacks.

void RedisStore::suspend(const std::string& id, Writer& writer) {
  if (writer.suspended) return;
  writer.suspended = true;
  writer.outageSince = std::chrono::steady_clock::now();
  armOutage(id, writer, options_.outageTime);
}

// Fails the writer's waiting appends once the store has been away for the outage time.
// A writer with none waits on: its next append, if the store is still away, fails then.
void RedisStore::armOutage(const std::string& id, Writer& writer,
                           std::chrono::steady_clock::duration delay) {
  if (!writer.outage) writer.outage = std::make_shared<asio::steady_timer>(executor_);
  writer.outage->expires_after(delay);
  writer.outage->async_wait(
      [this, alive = std::weak_ptr<int>(alive_), id,
       timer = std::weak_ptr<asio::steady_timer>(writer.outage)](boost::system::error_code error) {
        if (error || alive.expired()) return;
        auto found = writers_.find(id);
        if (found == writers_.end() || found->second.outage != timer.lock()) return;
        Writer& writer = found->second;
        bool waiting = !writer.unconfirmed.empty() || !writer.queued.empty() ||
                       !writer.gathering->waiters.empty();
        if (!writer.suspended || !waiting) return;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.outageTime);
        failWriter(id, writer,
                   {StoreErrc::unavailable, "redis: the store has not answered for " +
                                                std::to_string(seconds.count()) + " s"});
      });
}

void RedisStore::onCommandLink(bool up) {
  std::vector<std::string> waiting;
  for (auto& [id, writer] : writers_) {
    // The link may come back to another master, which may lack the newest writes, even
    // those acknowledged: nothing is written until the head there is known.
    if (!up && !writer.token.empty() && writer.sentHead && !writer.broken) suspend(id, writer);
    if (up && writer.suspended) waiting.push_back(id);
  }
  for (const auto& id : waiting) resume(id);
}

// Asks the store for the stream's head, taking the lease again if it lapsed meanwhile;
// what the store lacks is then written again.
void RedisStore::resume(const std::string& id) {
  auto found = writers_.find(id);
  if (found == writers_.end() || !commands_.up()) return;
  Writer& writer = found->second;
  if (!writer.suspended || writer.resuming || writer.inFlight > 0 || writer.broken) return;
  writer.resuming = true;
  std::string msText = std::to_string(options_.leaseTime.count());
  commands_.evalScript(
      renewScript_, {redisMetaKey(id), redisLeaseKey(id), redisGoneKey(id)}, {writer.token, msText},
      [this, id, token = writer.token](Result<RedisReply> reply) {
        auto found = writers_.find(id);
        if (found == writers_.end() || found->second.token != token || found->second.broken) {
          return;
        }
        Writer& writer = found->second;
        writer.resuming = false;
        if (!reply) {
          // Lost again: the next link asks again.
          auto after = std::exchange(writer.afterResume, {});
          for (auto& call : after) call();
          if (auto again = writers_.find(id); again != writers_.end()) resume(id);
          return;
        }
        auto head = failed(reply) ? std::nullopt : number<std::uint64_t>(reply->text);
        if (!head) return failWriter(id, writer, storeError(id, reply));
        rewriteFrom(id, writer, *head);
      });
}

void RedisStore::rewriteFrom(const std::string& id, Writer& writer, std::uint64_t head) {
  std::uint64_t sent = *writer.sentHead;
  std::uint64_t heldFrom = sent - writer.retainedBytes;
  if (head > sent) {
    return failWriter(id, writer, {StoreErrc::lost, "another writer changed the stream"});
  }
  if (head < heldFrom) {
    return failWriter(id, writer,
                      {StoreErrc::lost, "the store lost " + std::to_string(sent - head) +
                                            " bytes of output in a failover, more than kept here"});
  }
  // What the store lacks goes out again first, as it was, with the time it came.
  std::deque<std::shared_ptr<Batch>> again;
  auto retained = std::exchange(writer.retained, {});
  writer.retainedBytes = 0;
  for (auto& batch : retained) {
    std::uint64_t end = batch->start + batch->bytes.size();
    if (end <= head) {
      writer.retained.push_back(batch);
      writer.retainedBytes += batch->bytes.size();
      continue;
    }
    auto copy = std::make_shared<Batch>();
    copy->unixMs = batch->unixMs;
    copy->bytes = batch->bytes.substr(std::max(head, batch->start) - batch->start);
    again.push_back(std::move(copy));
  }
  writer.sentHead = head;
  writer.suspended = false;
  if (writer.outage) writer.outage->cancel();
  again.insert(again.end(), writer.queued.begin(), writer.queued.end());
  writer.queued.clear();
  for (auto& batch : again) send(id, writer, std::move(batch));
  if (!writer.gathering->bytes.empty()) {
    sendBatch(id, writer);
  } else if (writer.inFlight == 0 && !writer.gathering->waiters.empty()) {
    auto waiting = std::exchange(writer.gathering, std::make_shared<Batch>());
    for (auto& [end, done] : waiting->waiters) done(head);
  }
  auto after = std::exchange(writer.afterResume, {});
  // Appends the store holds after all are done now; the handlers may append.
  confirm(writer, head);
  for (auto& call : after) call();
}

// ---------------------------------------------------------------------------
// Reads and leases.

void RedisStore::read(const std::string& id, std::uint64_t from, std::uint64_t maxBytes,
                      Done<HistoryRange> done) {
  // While the read link is still coming back (each link backs off on its own), the
  // command link serves: Redis answers, so the read should too.
  if (!reads_.up() && commands_.up()) {
    return readOn(commands_, id, from, maxBytes, std::move(done));
  }
  readOn(reads_, id, from, maxBytes, std::move(done));
}

void RedisStore::readOn(RedisClient& link, const std::string& id, std::uint64_t from,
                        std::uint64_t maxBytes, Done<HistoryRange> done) {
  if (!validStreamId(id)) return postDone<HistoryRange>(std::move(done), noSuchStream());
  std::uint64_t max = std::min<std::uint64_t>(maxBytes, options_.readBytes);
  std::string metaKey = redisMetaKey(id), historyKey = redisHistoryKey(id);
  std::string goneKey = redisGoneKey(id);
  std::vector<std::vector<std::string_view>> commands = {
      {"HMGET", metaKey, "total", "limit", "state", "exit", "reason", "expires"}, {"GET", goneKey}};
  // Entry IDs are end offsets: the entries that end within (from, from + max], and the
  // first one after them, whose start holds the rest of the range.
  std::string first = std::to_string(from + 1) + "-0";
  std::string last = std::to_string(from + max) + "-0";
  std::string after = std::to_string(from + max + 1) + "-0";
  std::string count = std::to_string(kReadEntries);
  if (max > 0 && from < kLargestOffset) {
    commands.push_back({"XRANGE", historyKey, first, last, "COUNT", count});
    commands.push_back({"XRANGE", historyKey, after, "+", "COUNT", "1"});
  }
  link.transaction(commands, [id, from, max, done = std::move(done)](Result<RedisReply> reply) {
    if (failed(reply)) return done(std::unexpected(storeError(id, reply)));
    done(rangeFromReply(*reply, from, max));
  });
}

void RedisStore::claimLease(const std::string& id, Done<Lease> done) {
  if (!validStreamId(id)) return postDone<Lease>(std::move(done), noSuchStream());
  Lease lease{id, randomHex(16)};
  std::string msText = std::to_string(options_.leaseTime.count());
  commands_.evalScript(claimScript_, {redisMetaKey(id), redisLeaseKey(id), redisGoneKey(id)},
                       {lease.token, msText},
                       [this, lease, done = std::move(done)](Result<RedisReply> reply) {
                         if (failed(reply))
                           return done(std::unexpected(storeError(lease.id, reply)));
                         // A fresh upload: write from the current head, with nothing broken.
                         Writer& writer = writers_[lease.id];
                         writer.broken.reset();
                         writer.sentHead.reset();
                         writer.token = lease.token;
                         writer.retained.clear();
                         writer.retainedBytes = 0;
                         if (writer.inFlight == 0)
                           writer.sentHead = number<std::uint64_t>(reply->text);
                         done(lease);
                       });
}

void RedisStore::renewLease(const Lease& lease, DoneStatus done) {
  if (!validStreamId(lease.id)) return postDone<void>(std::move(done), noSuchStream());
  std::string msText = std::to_string(options_.leaseTime.count());
  commands_.evalScript(
      renewScript_, {redisMetaKey(lease.id), redisLeaseKey(lease.id), redisGoneKey(lease.id)},
      {lease.token, msText}, [id = lease.id, done = std::move(done)](Result<RedisReply> reply) {
        if (failed(reply)) return done(std::unexpected(storeError(id, reply)));
        done({});
      });
}

void RedisStore::releaseLease(const Lease& lease, DoneStatus done) {
  forgetWatch(lease);
  if (!validStreamId(lease.id)) return postDone<void>(std::move(done), noSuchStream());
  commands_.evalScript(releaseScript_, {redisLeaseKey(lease.id), redisMetaKey(lease.id)},
                       {lease.token}, leaseDropped(lease.id, std::move(done)));
}

void RedisStore::abandonLease(const Lease& lease, DoneStatus done) {
  forgetWatch(lease);
  if (!validStreamId(lease.id)) return postDone<void>(std::move(done), noSuchStream());
  commands_.evalScript(abandonScript_, {redisLeaseKey(lease.id)}, {lease.token},
                       leaseDropped(lease.id, std::move(done)));
}

std::function<void(Result<RedisReply>)> RedisStore::leaseDropped(const std::string& id,
                                                                 DoneStatus done) {
  return [this, id, done = std::move(done)](Result<RedisReply> reply) {
    if (auto found = writers_.find(id); found != writers_.end() && found->second.inFlight == 0) {
      writers_.erase(found);
    }
    if (failed(reply)) return done(std::unexpected(storeError(id, reply)));
    done({});
  };
}

// ---------------------------------------------------------------------------
// Following: one subscription per stream, fanned out here.

std::unique_ptr<Subscription> RedisStore::follow(const std::string& id, Follow handler) {
  if (!validStreamId(id)) {
    auto follower = std::make_shared<Follower>(Follower{std::move(handler), true});
    asio::post(executor_, [alive = std::weak_ptr<int>(alive_), follower] {
      if (alive.expired() || !follower->active) return;
      LiveEvent event;
      event.kind = LiveEvent::Kind::expired;
      follower->handler(event);
    });
    return std::make_unique<FollowerHandle>(this, alive_, id, follower);
  }
  auto& feed = feeds_[id];
  bool joined = feed != nullptr;
  if (!feed) {
    feed = std::make_shared<Feed>(executor_, id);
    live_.subscribe(feed->channel);
  }
  auto follower = std::make_shared<Follower>(Follower{std::move(handler), true});
  feed->followers.push_back(follower);
  if (joined && (feed->finished || (feed->announced && !feed->stalled))) {
    // The feed said what it says once to its first followers: the newcomer hears it too.
    std::optional<LiveEvent> last = feed->finished ? feed->last : std::nullopt;
    asio::post(executor_, [alive = std::weak_ptr<int>(alive_), feed, follower, last] {
      if (alive.expired() || !follower->active) return;
      if (last && last->kind == LiveEvent::Kind::expired) {
        follower->handler(*last);
        return;
      }
      if (!follower->resumed && (last || (feed->announced && !feed->stalled))) {
        Feed::tellResumed(*follower);
      }
      if (follower->active && last) follower->handler(*last);
    });
  }
  if (!live_.up()) {
    // Tell the newcomer at once that live output waits for the link.
    asio::post(executor_, [alive = std::weak_ptr<int>(alive_), follower] {
      if (alive.expired() || !follower->active) return;
      LiveEvent event;
      event.kind = LiveEvent::Kind::stalled;
      follower->handler(event);
    });
  }
  return std::make_unique<FollowerHandle>(this, alive_, id, follower);
}

void RedisStore::unfollow(const std::string& id, Follower* follower) {
  auto found = feeds_.find(id);
  if (found == feeds_.end()) return;
  auto& followers = found->second->followers;
  std::erase_if(followers, [follower](const auto& f) { return f.get() == follower; });
  if (followers.empty()) {
    found->second->retry.cancel();
    found->second->expiry.cancel();
    found->second->finished = true;  // work still in flight for it does nothing
    live_.unsubscribe(found->second->channel);
    feeds_.erase(found);
  }
}

void RedisStore::onSubscribed(std::string_view channel) {
  // Channels are "ruxo:{id}:live".
  auto open = channel.find('{'), close = channel.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos) return;
  auto found = feeds_.find(std::string(channel.substr(open + 1, close - open - 1)));
  if (found != feeds_.end()) resync(found->second);
}

void RedisStore::onLiveLink(bool up) {
  if (up) return;                            // each feed resyncs once its subscription is confirmed
  std::vector<std::shared_ptr<Feed>> feeds;  // a follower may leave while told
  for (auto& [id, feed] : feeds_) feeds.push_back(feed);
  for (auto& feed : feeds) {
    feed->busy = true;
    feed->queue.clear();
    feed->queuedBytes = 0;
    feed->staged.clear();
    if (!feed->stalled && !feed->finished) {
      feed->stalled = true;
      LiveEvent event;
      event.kind = LiveEvent::Kind::stalled;
      feed->deliver(event);
    }
  }
}

void RedisStore::resync(const std::shared_ptr<Feed>& feed) {
  feed->busy = true;
  feed->target.reset();
  catchUp(feed);
}

void RedisStore::onMessage(std::string_view channel, std::string_view payload) {
  if (channel == kRedisRemovalChannel) {
    leaseCut(std::string(payload.substr(0, 64)));
    return;
  }
  auto open = channel.find('{'), close = channel.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos) return;
  auto found = feeds_.find(std::string(channel.substr(open + 1, close - open - 1)));
  if (found == feeds_.end()) return;
  auto feed = found->second;
  if (feed->finished) return;
  if (feed->queuedBytes + payload.size() > kFeedQueueBytes) {
    // Messages only spare a read: everything they say is in Redis. Past the bound, drop
    // them and read on to the head instead.
    feed->queue.clear();
    feed->queuedBytes = 0;
    feed->staged.clear();
    feed->target = std::numeric_limits<std::uint64_t>::max();
    return;
  }
  feed->queuedBytes += payload.size();
  feed->queue.emplace_back(payload);
  if (!feed->busy) drain(feed);
}

void RedisStore::watchExpiry(const std::shared_ptr<Feed>& feed) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // A little after the expiry, so that Redis has removed the keys by then (its clock may
  // differ from ours: a stream still there is looked at again a second later).
  auto wait = std::chrono::milliseconds(std::max<std::int64_t>(feed->expiresUnixMs - now, 0) + 50);
  feed->expiry.expires_after(wait);
  feed->expiry.async_wait([this, alive = std::weak_ptr<int>(alive_),
                           feed](boost::system::error_code error) {
    if (error || alive.expired() || feed->finished) return;
    read(feed->id, feed->delivered.value_or(0), 0, [this, feed](StoreResult<HistoryRange> range) {
      if (feed->finished) return;
      if (!range && streamMissing(range.error().code)) {
        feed->finished = true;
        feed->deliver(missingEvent(range.error().code));
        return;
      }
      if (range) feed->expiresUnixMs = std::max(range->expiresUnixMs, feed->expiresUnixMs);
      feed->expiry.expires_after(std::chrono::seconds(1));
      feed->expiry.async_wait(
          [this, alive = std::weak_ptr<int>(alive_), feed](boost::system::error_code error) {
            if (!error && !alive.expired() && !feed->finished) watchExpiry(feed);
          });
    });
  });
}

/// Hands out the queued messages in order, until one needs a read from Redis.
void RedisStore::drain(const std::shared_ptr<Feed>& feed) {
  while (!feed->busy && !feed->queue.empty() && !feed->finished) {
    std::string message = std::move(feed->queue.front());
    feed->queue.pop_front();
    feed->queuedBytes -= message.size();
    // A staged write's data counts only if the commit's "c" for the same range comes
    // right after it: otherwise the write was refused, and wrote nothing.
    if (message.starts_with('D')) {
      feed->staged = std::move(message);
      continue;
    }
    if (message.starts_with('c')) {
      std::string staged = std::exchange(feed->staged, {});
      std::string_view range = std::string_view(message).substr(1);
      if (staged.size() < range.size() + 2 || staged[range.size() + 1] != '\n' ||
          std::string_view(staged).substr(1, range.size()) != range) {
        continue;
      }
      message = std::move(staged);
      message[0] = 'd';
    } else {
      feed->staged.clear();
    }
    std::string_view text = message;
    auto newline = text.find('\n');
    std::string_view header = text.substr(0, newline);
    std::string_view body = newline == std::string_view::npos ? "" : text.substr(newline + 1);
    if (header.empty()) continue;
    char kind = header[0];
    header.remove_prefix(1);
    if (kind == 'x') {
      feed->finished = true;
      LiveEvent event;
      event.kind = LiveEvent::Kind::expired;
      if (body == "removed") event.reason = "removed";
      feed->deliver(event);
      return;
    }
    auto comma = header.find(',');
    auto first = number<std::uint64_t>(header.substr(0, comma));
    if (!first) continue;
    if (kind == 'd') {
      // "<first>,<last>,<ms>"; the time may be missing (from a server that kept none).
      std::string_view rest = comma == std::string_view::npos ? "" : header.substr(comma + 1);
      auto timeComma = rest.find(',');
      auto last = number<std::uint64_t>(rest.substr(0, timeComma));
      if (!last || *last <= *first) continue;
      std::optional<std::int64_t> unixMs;
      if (timeComma != std::string_view::npos) {
        unixMs = number<std::int64_t>(rest.substr(timeComma + 1));
      }
      if (!feed->delivered) feed->delivered = *first;
      if (*last <= *feed->delivered) continue;  // already handed out
      bool carried = body.size() == *last - *first;
      if (*first <= *feed->delivered && carried) {
        ByteTime time{*first, unixMs.value_or(0)};
        feed->deliverData(
            *feed->delivered, body.substr(*feed->delivered - *first),
            unixMs ? std::span<const ByteTime>(&time, 1) : std::span<const ByteTime>());
        continue;
      }
      // Bytes missed or left out of the message: read them.
      feed->busy = true;
      feed->target = *last;
      catchUp(feed);
      return;
    }
    if (kind == 'e') {
      // The end message's head tells whether output is still to be read first; the
      // read also brings the exit code and reason.
      feed->busy = true;
      feed->target = *first;
      catchUp(feed);
      return;
    }
  }
}

/// Reads from `delivered` on, until the target (or the head) is reached, then hands out
/// the end if the stream ended, and goes back to the queue.
void RedisStore::catchUp(const std::shared_ptr<Feed>& feed) {
  if (feed->finished) return;
  std::uint64_t from = feed->delivered.value_or(std::numeric_limits<std::uint64_t>::max());
  // On the command link: what followers wait for must not queue behind bulk reads.
  readOn(commands_, feed->id, from, options_.readBytes,
         [this, feed](StoreResult<HistoryRange> range) {
    if (feed->finished) return;
    if (!range) {
      if (streamMissing(range.error().code)) {
        feed->finished = true;
        feed->deliver(missingEvent(range.error().code));
        return;
      }
      if (!feed->stalled) {
        feed->stalled = true;
        LiveEvent event;
        event.kind = LiveEvent::Kind::stalled;
        feed->deliver(event);
      }
      // Try again shortly; a reconnect of the live link resyncs too.
      feed->retry.expires_after(std::chrono::milliseconds(200));
      feed->retry.async_wait(
          [this, alive = std::weak_ptr<int>(alive_), feed](boost::system::error_code error) {
            if (!error && !alive.expired() && feed->busy && !feed->finished) catchUp(feed);
          });
      return;
    }
    if (!feed->delivered) feed->delivered = range->start;  // following from the head
    if (range->expiresUnixMs != feed->expiresUnixMs) {
      feed->expiresUnixMs = range->expiresUnixMs;
      watchExpiry(feed);
    }
    if (!range->bytes.empty()) {
      feed->deliverData(range->start, range->bytes, range->times);
    } else if (*feed->delivered < range->head) {
      // Nothing readable below the head: those bytes are gone from history. Skip them;
      // the next data event shows the gap.
      feed->delivered = range->head;
    }
    if (*feed->delivered < range->head &&
        (!feed->target || *feed->delivered < *feed->target || range->ended)) {
      catchUp(feed);
      return;
    }
    if (feed->stalled || !feed->announced) {
      // Live from here on: after a stall, or once the subscription first takes effect
      // (what was written before it is for the followers to read).
      feed->stalled = false;
      feed->announced = true;
      LiveEvent event;
      event.kind = LiveEvent::Kind::resumed;
      feed->deliver(event);
    }
    if (range->ended && *feed->delivered >= range->head) {
      feed->finished = true;
      LiveEvent event;
      event.kind = LiveEvent::Kind::end;
      event.start = range->head;
      event.exit = range->exit;
      event.reason = range->reason;
      feed->deliver(event);
      return;
    }
    feed->busy = false;
    feed->target.reset();
    drain(feed);
  });
}

}  // namespace ruxo::server
