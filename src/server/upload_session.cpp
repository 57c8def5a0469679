#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <utility>

#include "json_writer.h"
#include "server/http_common.h"
#include "server/request_reader.h"

namespace ruxo::server {
namespace {

// The upload body may stay idle for hours; TCP keep-alive notices a peer that vanished.
void keepAlive(TcpSocket& tcp) {
  int fd = tcp.socket().native_handle();
  int on = 1, idle = 60, interval = 15, count = 4;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Chunk bodies gathered before they go to the store while more of the body waits.
constexpr std::size_t kHeldForStore = 64 * 1024;
// Less than this left unparsed is at most the start of the next chunk's head: all the
// data received so far has been handed over.
constexpr std::size_t kChunkHeadRoom = 64;

// An upload, as the store's completions see it: they may come after the upload is over.
struct UploadState {
  explicit UploadState(const asio::any_io_executor& executor) : wake(executor), renewal(executor) {}

  void fail(const StoreError& error) {
    if (!failure) failure = error;
    if (cancel) cancel();
    wake.cancel();
  }

  std::uint64_t pending = 0;         // bytes appended and not yet acknowledged
  std::uint64_t head = 0;            // the stream's head after the last acknowledged append
  std::optional<StoreError> failure;  // the first failed append or renewal
  std::function<void()> cancel;       // breaks off the body's read, while it runs
  asio::steady_timer wake;            // the body's reader waits here for acknowledgements
  asio::steady_timer renewal;
  bool done = false;
};

// Renews the upload's lease until it is done; a lost lease breaks the upload off, so
// that two uploads never write one stream. Each time it also looks at the stream: one
// that was ended through another instance, or expired, stops the upload even while
// no output comes (output would find out at once).
asio::awaitable<void> keepLease(StreamStore& store, Lease lease,
                                std::shared_ptr<UploadState> upload) {
  while (!upload->done) {
    upload->renewal.expires_after(store.leaseTime() / 3);
    co_await upload->renewal.async_wait(kAwait);
    if (upload->done) break;
    auto renewed =
        co_await awaitStore<void>([&](auto done) { store.renewLease(lease, std::move(done)); });
    if (upload->done) break;
    auto meta =
        co_await awaitStore<StreamMeta>([&](auto done) { store.load(lease.id, std::move(done)); });
    if (upload->done) break;
    // A store out of reach keeps the upload waiting (the store fails it once it has been
    // away too long); the lease is taken up again once it answers.
    if (!renewed && renewed.error().code != StoreErrc::unavailable) {
      // A lease lost with its stream (taken down, expired) is that stream's end; any other
      // loss is the store's failure.
      bool streamGone = !meta && (meta.error().code == StoreErrc::takenDown ||
                                  meta.error().code == StoreErrc::gone ||
                                  meta.error().code == StoreErrc::unknown);
      upload->fail(streamGone ? meta.error() : renewed.error());
      break;
    }
    if (!meta && meta.error().code != StoreErrc::unavailable &&
        meta.error().code != StoreErrc::full) {
      upload->fail(meta.error());
    } else if (meta && meta->ended) {
      upload->fail({StoreErrc::ended, "the stream has ended"});
    }
  }
}

// After an upload broke off: unless the uploader ends the stream or uploads again within
// the grace time, the stream is ended as interrupted, by whichever instance saw it break.
asio::awaitable<void> endIfAbandoned(ServerState& state, std::string id, std::uint64_t head) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(state.config.limits.orphanGrace);
  co_await timer.async_wait(kAwait);
  if (state.stopping) co_return;
  StreamStore& store = *state.store;
  auto meta = co_await awaitStore<StreamMeta>([&](auto done) { store.load(id, std::move(done)); });
  // Ended, or written since: someone took it up again.
  if (!meta || meta->ended || meta->total != head) co_return;
  auto lease = co_await awaitStore<Lease>([&](auto done) { store.claimLease(id, std::move(done)); });
  if (!lease) co_return;  // an upload is running again
  co_await awaitStore<bool>(
      [&](auto done) { store.end(id, std::nullopt, "interrupted", std::move(done)); });
  co_await awaitStore<void>([&](auto done) { store.releaseLease(*lease, std::move(done)); });
}

// Answers an upload whose body broke its framing with 400 and `reason`, and closes.
template <class Socket>
asio::awaitable<Next> refuseBody(Socket& socket, unsigned version, const std::string& reason,
                                 RequestLog& log) {
  auto response = textResponse(http::status::bad_request, version, reason);
  response.keep_alive(false);
  log.note = "upload broke off";
  co_return co_await sendResponse(socket, std::move(response), log) ? Next::linger : Next::close;
}

// A stream created here whose time-out for its first upload has passed: unless written
// to or being uploaded, it is ended as abandoned.
asio::awaitable<void> endIfUnstarted(ServerState& state, std::string id) {
  StreamStore& store = *state.store;
  auto meta = co_await awaitStore<StreamMeta>([&](auto done) { store.load(id, std::move(done)); });
  if (!meta || meta->ended || meta->total != 0 || meta->orphaned) co_return;
  auto lease =
      co_await awaitStore<Lease>([&](auto done) { store.claimLease(id, std::move(done)); });
  if (!lease) co_return;  // an upload is running
  co_await awaitStore<bool>(
      [&](auto done) { store.end(id, std::nullopt, "abandoned", std::move(done)); });
  co_await awaitStore<void>([&](auto done) { store.releaseLease(*lease, std::move(done)); });
}

}  // namespace

void checkUnstarted(ServerState& state, const asio::any_io_executor& executor,
                    Clock::time_point now) {
  auto& queue = state.unstartedChecks;
  while (!queue.empty() && !state.stopping &&
         now - queue.front().first >= state.config.limits.unstartedTimeout) {
    asio::co_spawn(
        executor, endIfUnstarted(state, std::move(queue.front().second)),
        [&state](std::exception_ptr error) { reportFailure(state, "unstarted check", error); });
    queue.pop_front();
  }
}

void noticeOrphan(ServerState& state, const asio::any_io_executor& executor,
                  const StreamMeta& meta) {
  if (!meta.orphaned || meta.ended || state.stopping || state.store->keepsTime()) return;
  if (!state.orphanChecks.insert(meta.id).second) return;  // already waiting
  asio::co_spawn(executor, endIfAbandoned(state, meta.id, meta.total),
                 [&state, id = meta.id](std::exception_ptr error) {
                   state.orphanChecks.erase(id);
                   reportFailure(state, "orphan check", error);
                 });
}

template <class Socket>
asio::awaitable<Next> serveUpload(Socket& socket, beast::flat_buffer& buffer,
                                  http::request_parser<http::empty_body>& header, Lease lease,
                                  bool keepOpen, ServerState& state, RequestLog& log) {
  StreamStore& store = *state.store;
  auto& tcp = beast::get_lowest_layer(socket);
  auto executor = co_await asio::this_coro::executor;
  unsigned version = header.get().version();
  bool clientKeepAlive = header.get().keep_alive();
  auto release = [&] {
    return awaitStore<void>([&](auto done) { store.releaseLease(lease, std::move(done)); });
  };

  std::shared_ptr<MemoryBudget::Reservation> memory;
  if (std::uint64_t need = store.uploadMemory(); need > 0) {
    memory = co_await reserveMemory(state, need);
  } else {
    memory = std::make_shared<MemoryBudget::Reservation>();
  }
  if (!memory) {
    state.metrics.refuse(Refusal::memory);
    co_await release();
    auto response = textResponse(http::status::service_unavailable, version,
                                 "server memory is full; try again later");
    response.keep_alive(false);
    co_return co_await sendResponse(socket, std::move(response), log) ? Next::linger : Next::close;
  }

  auto upload = std::make_shared<UploadState>(executor);
  const std::uint64_t uploadNumber = state.nextConnection++;
  state.uploads[uploadNumber] = [upload] {
    if (upload->cancel) upload->cancel();
  };
  upload->cancel = [&tcp] { tcp.cancel(); };
  // A store that knows at once when the stream ends (taken down, expired, ended through
  // its end call) stops the upload then, even while no output comes.
  store.watchLease(lease, [weak = std::weak_ptr<UploadState>(upload)] {
    if (auto upload = weak.lock(); upload && !upload->done) {
      upload->fail({StoreErrc::ended, "the stream has ended"});
    }
  });
  // Should the loop stop with this coroutine unfinished, nothing is left pointing at its
  // connection, and the lease is no longer renewed (it lapses by itself).
  struct Forget {
    ServerState& state;
    std::uint64_t uploadNumber;
    UploadState& upload;
    ~Forget() {
      state.uploads.erase(uploadNumber);
      upload.cancel = nullptr;
      upload.done = true;
      upload.renewal.cancel();
    }
  } forget{state, uploadNumber, *upload};
  asio::co_spawn(executor, keepLease(store, lease, upload), [&state](std::exception_ptr error) {
    reportFailure(state, "lease renewal", error);
  });

  beast::error_code failure;
  // Whatever the body's reading throws breaks the upload off, as a failed read does;
  // it goes on to end the connection once the lease is given back.
  std::exception_ptr thrown;
  if (state.shared.halting) {
    // The cut broke off the uploads before this one was among them.
    failure = asio::error::operation_aborted;
  } else if (!co_await sendContinueIfExpected(socket, header)) {
    failure = asio::error::connection_aborted;
  } else {
    try {
      http::request_parser<http::buffer_body> parser(std::move(header));
      parser.body_limit(boost::none);
      RequestReader reader(parser);
      // A chunked body's pieces gather here, however many chunks one read brings, and go
      // to the store together after the read; a body with a length is read into `piece`.
      std::string held;
      auto onChunkBody = [&held](std::uint64_t, std::string_view body, beast::error_code&) {
        held.append(body);
        return body.size();
      };
      parser.on_chunk_body(onChunkBody);
      buffer.reserve(64 * 1024);
      keepAlive(tcp);
      tcp.expires_never();
      std::array<char, 64 * 1024> piece;
      // A store that takes each append only after the one before (0) gets the gathered
      // chunks themselves, not a copy: what the upload holds stays its read buffers.
      const std::uint64_t window = store.uploadWindow();
      auto append = [&](std::string_view bytes, std::string* owned = nullptr) {
        if (bytes.empty() || upload->failure) return;
        log.bytesIn += bytes.size();
        ThreadMetrics::bump(state.metrics.uploadBytes, bytes.size());
        upload->pending += bytes.size();
        auto acknowledged = [upload, size = bytes.size()](StoreResult<std::uint64_t> head) {
          upload->pending -= size;
          if (head) {
            upload->head = std::max(upload->head, *head);
          } else {
            upload->fail(head.error());
          }
          upload->wake.cancel();
        };
        if (owned && window == 0) {
          store.appendOwned(lease.id, std::exchange(*owned, std::string()), acknowledged);
        } else {
          store.append(lease.id, bytes, acknowledged);
        }
      };
      while (!parser.is_done()) {
        while (upload->pending > 0 && upload->pending >= window && !upload->failure) {
          upload->wake.expires_after(kIoTimeout);
          co_await upload->wake.async_wait(kAwait);
        }
        if (upload->failure) break;
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        std::uint64_t chunksBefore = reader.chunks();
        beast::error_code ec = co_await readSome(socket, buffer, reader);
        if (ec == http::error::need_buffer) ec = {};
        ThreadMetrics::bump(state.metrics.uploadChunks, reader.chunks() - chunksBefore);
        append(std::string_view(piece.data(), piece.size() - parser.get().body().size));
        // The parser hands over one chunk a read: tiny chunks gather until what was
        // received is parsed (the next read waits for the network) or a piece is full.
        beast::error_code ignored;
        bool drained = buffer.size() < kChunkHeadRoom && tcp.socket().available(ignored) == 0;
        if (drained || held.size() >= kHeldForStore || ec || parser.is_done()) {
          append(held, &held);
          held.clear();
        }
        if (ec) {
          failure = ec;
          break;
        }
      }
    } catch (...) {
      thrown = std::current_exception();
      failure = asio::error::connection_aborted;
    }
  }
  upload->cancel = nullptr;
  // A clean body is answered once the store holds all of it.
  while (!failure && upload->pending > 0 && !upload->failure) {
    upload->wake.expires_after(kIoTimeout);
    co_await upload->wake.async_wait(kAwait);
  }
  bool clean = !failure && !upload->failure;
  if (clean && !keepOpen) {
    auto ended = co_await awaitStore<bool>(
        [&](auto done) { store.end(lease.id, std::nullopt, "eof", std::move(done)); });
    if (!ended) {
      upload->failure = ended.error();
      clean = false;
    }
  }
  upload->done = true;
  upload->renewal.cancel();
  state.uploads.erase(uploadNumber);
  // Ended, expired or taken down meanwhile: as in memory, the upload just stops, with no
  // answer, so that the uploader sees its upload cut.
  bool ended =
      upload->failure &&
      (upload->failure->code == StoreErrc::ended || upload->failure->code == StoreErrc::gone ||
       upload->failure->code == StoreErrc::unknown || upload->failure->code == StoreErrc::removed ||
       upload->failure->code == StoreErrc::takenDown);
  // A store that keeps time here ends a broken upload's stream as interrupted after the
  // grace time unless an upload comes back: it is told, and nothing waits here. A shared
  // store is waited for by this instance, unless it stops: then it lets the upload go
  // as a dead instance would, so that another one does.
  bool abandon = !clean && !ended && (state.stopping || store.keepsTime());
  if (abandon) {
    co_await awaitStore<void>([&](auto done) { store.abandonLease(lease, std::move(done)); });
  } else {
    co_await release();
  }
  // Left open, the stream waits for its uploader's end call, which a drain lets come.
  if ((clean && keepOpen) || (!clean && !ended)) {
    state.shared.endCalls.expect(lease.id, Clock::now());
  }
  if (thrown) std::rethrow_exception(thrown);

  if (!clean) {
    if (!ended && !abandon) {
      asio::co_spawn(
          executor, endIfAbandoned(state, lease.id, upload->head),
          [&state](std::exception_ptr error) { reportFailure(state, "orphan check", error); });
    }
    log.status = 0;
    if (upload->failure && !ended && failure != asio::error::connection_aborted &&
        failure != asio::error::eof && failure != http::error::partial_message) {
      // The store failed, not the connection: tell the uploader why, then close.
      auto response = textResponse(http::status::service_unavailable, version,
                                   storeErrorReason(*upload->failure, log));
      response.keep_alive(false);
      co_return co_await sendResponse(socket, std::move(response), log) ? Next::linger
                                                                        : Next::close;
    }
    if (auto reason = malformedReason(failure); reason && !ended) {
      co_return co_await refuseBody(socket, version, *reason, log);
    }
    log.note = ended ? "stream ended during upload" : "upload broke off";
    co_return Next::close;
  }
  json::ObjectWriter answer;
  answer.integer("bytes", static_cast<std::int64_t>(log.bytesIn));
  auto response = makeResponse(http::status::ok, version, answer.text(), "application/json");
  response.keep_alive(clientKeepAlive && !state.stopping);
  bool sent = co_await sendResponse(socket, std::move(response), log);
  co_return sent&& clientKeepAlive ? Next::keepAlive : Next::close;
}

template asio::awaitable<Next> serveUpload(TcpSocket&, beast::flat_buffer&,
                                           http::request_parser<http::empty_body>&, Lease, bool,
                                           ServerState&, RequestLog&);
template asio::awaitable<Next> serveUpload(TlsSocket&, beast::flat_buffer&,
                                           http::request_parser<http::empty_body>&, Lease, bool,
                                           ServerState&, RequestLog&);

}  // namespace ruxo::server
