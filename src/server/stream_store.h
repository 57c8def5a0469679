#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "server/client_address.h"
#include "server/memory_budget.h"
#include "server/time_index.h"

namespace ruxo::server {

struct MetricsSnapshot;

class Stream;

/// Why a store call failed. The server maps these to answers: `unavailable` 503,
/// `unknown` 404, `gone`, `removed` and `takenDown` 410, `conflict` 409, `ended` 409 (or
/// the end of an upload), `exists` 503; `tooMany` 429 and `noRoom` 503, whose messages
/// are the client's answer. `removed` is a stream let go to make room; `takenDown` one
/// that its owner or the operator removed (StreamStore::remove).
enum class StoreErrc {
  unavailable,
  full,
  unknown,
  gone,
  removed,
  takenDown,
  conflict,
  ended,
  exists,
  lost,
  tooMany,
  noRoom,
};

struct StoreError {
  StoreErrc code = StoreErrc::unavailable;
  std::string message;  // one line, lower case; never holds a key or a password
};

/// Output an upload may read ahead of the store's acknowledgement: a slow store slows
/// the uploader rather than filling memory.
inline constexpr std::uint64_t kUploadWindow = 1 << 20;

template <class T>
using StoreResult = std::expected<T, StoreError>;
using StoreStatus = std::expected<void, StoreError>;

/// A stream as the store keeps it. The write key itself is never stored: only its hash.
struct StreamMeta {
  std::string id;
  std::string title;
  std::string keyHash;  // `hashKey(key)`
  bool ended = false;
  std::optional<std::int64_t> exit;  // the command's exit code, once ended and known
  std::string reason;                // why it ended ("eof", "interrupted", ...)
  std::int64_t createdUnixMs = 0;
  std::int64_t expiresUnixMs = 0;  // everything of the stream is removed then
  std::int64_t endedUnixMs = 0;
  std::uint64_t total = 0;         // bytes appended since the start: the head offset
  std::uint64_t historyLimit = 0;  // bytes of the newest output kept for reading
  /// Live, and its upload's holder vanished without letting go (its instance died): no
  /// instance will end it as interrupted unless one that sees this does.
  bool orphaned = false;
  /// The client that made it: a store that caps live streams per client address counts
  /// it against this one. Not kept by every store.
  IpAddress owner;
};

/// The hex SHA-256 of a write key, as kept in `StreamMeta::keyHash`.
std::string hashKey(std::string_view key);
/// Compares `key`'s hash with `keyHash` in time that does not depend on where they differ.
bool keyMatchesHash(std::string_view key, std::string_view keyHash);

/// Bytes read from a stream's history.
struct HistoryRange {
  /// Offset of `bytes[0]`. Greater than the asked offset when the bytes in between were
  /// trimmed from history: the reader has missed them (a gap).
  std::uint64_t start = 0;
  std::string bytes;
  /// When they arrived: the time of `start` first, then of each later piece within
  /// (offsets in the stream). Empty when the store kept no times for them.
  ByteTimes times;
  std::uint64_t head = 0;  // the stream's total when read: more follows if beyond the range
  bool ended = false;      // the stream had ended when read (`head` is then final)
  std::optional<std::int64_t> exit;  // how it ended, when `ended`
  std::string reason;
  std::int64_t expiresUnixMs = 0;
};

/// What a follower of a stream hears, in order. Data events of one follower are
/// contiguous: each starts where the one before ended, unless bytes were trimmed from
/// history before the store could fetch them (then `start` is beyond the last end: a
/// gap, as in `HistoryRange`).
struct LiveEvent {
  enum class Kind {
    data,     // `bytes` at [start, start + bytes.size())
    end,      // the stream ended: `exit`, `reason`, `start` = the final head
    expired,  // the stream was removed (ttl, eviction, taken down) or never existed:
              // nothing follows; `reason` is "removed" when it was taken down
    stalled,  // the store lost its live link; events resume (missed bytes first) later
    resumed,  // the live link is up: once the follow takes effect, and after a stall
  };
  Kind kind = Kind::data;
  std::uint64_t start = 0;
  std::string_view bytes;  // valid during the call only
  /// When `bytes` arrived, as in HistoryRange::times (valid during the call only).
  std::span<const ByteTime> times;
  /// When this process received `bytes` (from their upload, or from a shared store), by
  /// the steady clock; unset when not known.
  std::optional<std::chrono::steady_clock::time_point> arrived;
  std::optional<std::int64_t> exit;
  std::string_view reason;
};

/// A follower's registration: events stop when it is destroyed.
class Subscription {
 public:
  virtual ~Subscription() = default;
};

/// A claim on a stream's upload, held by one uploader across every instance that shares
/// the store. It lapses `StreamStore::leaseTime` after its last claim or renewal.
struct Lease {
  std::string id;     // the stream
  std::string token;  // tells this holder apart from any other
};

/// Where streams live: the state and history of every stream, in this process or shared
/// by every server instance that uses the same store. Calls return at once; each
/// completion handler is called later, exactly once, on the store's thread (never inside
/// the call). A store is used from its own thread only.
///
/// The store bounds what it keeps in bytes: each stream's history holds the newest
/// `historyLimit` bytes (exactly: older bytes read as trimmed), and everything of a
/// stream is removed at its expiry time, leaving a small tombstone so that its ID
/// answers `gone` rather than `unknown` for `tombstoneTime` afterwards.
class StreamStore {
 public:
  template <class T>
  using Done = std::function<void(StoreResult<T>)>;
  using DoneStatus = std::function<void(StoreStatus)>;
  using Follow = std::function<void(const LiveEvent&)>;

  virtual ~StreamStore() = default;

  /// Stores a new stream from `meta`'s ID, title, key hash, history limit and owner,
  /// living `ttl` from now by the store's clock. `done` gets the stored metadata (with
  /// its created and expiry times); `exists` if the ID is taken or remembered as gone;
  /// `tooMany` or `noRoom` when the store's own limits refuse it.
  virtual void create(const StreamMeta& meta, std::chrono::milliseconds ttl,
                      Done<StreamMeta> done) = 0;
  /// The stream's metadata; `unknown`, `gone`, or `removed` (to make room).
  virtual void load(const std::string& id, Done<StreamMeta> done) = 0;
  /// Adds output at the head. Appends are kept in call order; the store may gather
  /// several into one write. `done` gets the head after these bytes once they are held
  /// by the store (so another instance can read them); `ended` after the end. The store
  /// holds what is not yet acknowledged: the caller bounds it (an upload reads on only
  /// while its unacknowledged bytes stay under a limit). Under a lease, a failed append
  /// fails every later one until the next claim, so output never has a hole.
  virtual void append(const std::string& id, std::string_view bytes, Done<std::uint64_t> done) = 0;
  /// The same with bytes the store may keep without a copy.
  virtual void appendOwned(const std::string& id, std::string bytes, Done<std::uint64_t> done) {
    append(id, bytes, std::move(done));
  }
  /// Ends the stream after every append issued before. `done` gets false if it had
  /// already ended (the first end wins).
  virtual void end(const std::string& id, std::optional<std::int64_t> exit, std::string reason,
                   Done<bool> done) = 0;
  /// Reads at most `maxBytes` of history from offset `from` on.
  virtual void read(const std::string& id, std::uint64_t from, std::uint64_t maxBytes,
                    Done<HistoryRange> done) = 0;
  /// Follows the stream live from now on. Followers of one stream on one instance share
  /// one upstream subscription.
  virtual std::unique_ptr<Subscription> follow(const std::string& id, Follow handler) = 0;
  /// Claims the upload: `conflict` while another holder's lease runs, `ended` once the
  /// stream has ended.
  virtual void claimLease(const std::string& id, Done<Lease> done) = 0;
  /// Extends the lease by `leaseTime`: `lost` if it lapsed or another holder took it.
  virtual void renewLease(const Lease& lease, DoneStatus done) = 0;
  /// Calls `lost` once, as soon as the stream ends or the lease is lost while held, for a
  /// store that knows at once (an upload then stops without waiting for its next write
  /// or renewal). A store that finds out only when renewing does nothing here.
  virtual void watchLease(const Lease& lease, std::function<void()> lost) {
    (void)lease;
    (void)lost;
  }
  /// Gives the lease up (a no-op if it is no longer held).
  virtual void releaseLease(const Lease& lease, DoneStatus done) = 0;
  /// Lets the lease go as a holder that died would, for an upload cut off by its
  /// instance's stop: another upload may claim it at once, and until one does the stream
  /// loads as orphaned, so that an instance that sees it ends it as interrupted (a
  /// no-op if the lease is no longer held).
  virtual void abandonLease(const Lease& lease, DoneStatus done) = 0;
  /// Removes the stream now, as its expiry would, leaving the tombstone.
  virtual void expire(const std::string& id, DoneStatus done) = 0;
  /// Takes the stream down now, whoever holds or watches it: everything it holds goes
  /// (history, times, lease; memory back to the budget), its upload is cut (watchLease
  /// hears it, wherever the upload runs) and its followers hear `expired` with the
  /// reason "removed" (a store may first tell them of an end with that reason). It
  /// leaves a tombstone that answers `takenDown` from then on. `unknown`, `gone`,
  /// `removed` or `takenDown` when there was nothing left to take down.
  virtual void remove(const std::string& id, DoneStatus done) = 0;

  /// Reserves `bytes` of the server's memory budget for a reader or an upload, making
  /// room as the store can (a store that holds histories in this process removes ended
  /// streams for it); `noRoom` when none is found.
  virtual void reserve(std::uint64_t bytes,
                       Done<std::shared_ptr<MemoryBudget::Reservation>> done) = 0;

  virtual std::chrono::milliseconds leaseTime() const = 0;
  /// The store's kind and, where it has one, its address (password redacted).
  virtual std::string describe() const = 0;
  /// True when its streams outlive this process: other instances serve them too. A
  /// server that stops then lets its viewers and uploads go, to come back elsewhere.
  virtual bool shared() const = 0;
  /// Bytes an upload reserves besides what its stream holds: its buffers and what waits
  /// for the store's acknowledgement.
  virtual std::uint64_t uploadMemory() const = 0;
  /// Output an upload may have appended and not yet seen acknowledged when it reads on.
  /// 0: each append is acknowledged before the next read, and is handed over with
  /// appendOwned where it can be (the upload then holds no more than its read buffers).
  virtual std::uint64_t uploadWindow() const { return kUploadWindow; }
  /// The stream itself when the store keeps it on this thread: its viewers here watch
  /// it directly, with no copy. Null for a stream kept elsewhere.
  virtual std::shared_ptr<Stream> localStream(const std::string& id) {
    (void)id;
    return nullptr;
  }
  /// Ends (with `reason`) every live stream that would be lost with this process; a
  /// shared store's streams are left as they are.
  virtual void endAll(const std::string& reason) { (void)reason; }
  /// Ends and removes the streams whose time has come, for a store that keeps time in
  /// this process; called about once a second.
  virtual void sweep() {}
  /// True when the store ends streams by its own clock: one whose lease was abandoned as
  /// interrupted once the grace time has passed with no upload back, and one never
  /// uploaded to, or left without an upload, as abandoned. Else the server waits for
  /// those itself.
  virtual bool keepsTime() const { return false; }
  /// True while the store can take calls; a store in this process always can.
  virtual bool up() const { return true; }
  /// Adds what the store counts (its streams, or its commands) to a scrape's snapshot.
  virtual void countInto(MetricsSnapshot& snapshot) const { (void)snapshot; }
};

}  // namespace ruxo::server
