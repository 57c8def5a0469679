/*
 * Runs a small HTTP/1.1 server on a loopback port so that tests can watch and disturb a client's
 * requests. One thread accepts connections and gives each its own thread, where a Session parses
 * requests, records them and answers from the scripts set by the test. Upload bytes go into a
 * shared list of pieces, which event readers replay as server-sent events. One mutex guards the
 * records, scripts and flags; a condition variable wakes waiting tests and event readers, while an
 * eventfd per connection wakes sessions blocked in poll. Scripts are copied when a request starts,
 * so set them before the client runs.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace ruxo::e2e {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 65536;

// The casts matter: std::tolower is undefined for a negative char, which a byte above 127 becomes
// where char is signed.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits a request target into path and query; an absolute-form target (sent to a
// proxy) loses its scheme and authority first.
std::pair<std::string, std::string> splitTarget(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

// Only exact shapes match: PUT "/s/abc" is an upload and POST "/s/abc/end" an end call, but
// "/s/abc/x/end" is kOther because the tail starts at the first slash after the id.
Call classify(std::string_view method, std::string_view path) {
  if (method == "POST" && path == "/api/streams") return Call::kCreate;
  if (!path.starts_with("/s/")) return Call::kOther;
  std::string_view rest = path.substr(3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return method == "PUT" ? Call::kUpload : Call::kOther;
  std::string_view tail = rest.substr(slash);
  if (method == "POST" && tail == "/end") return Call::kEnd;
  if (method == "GET" && tail == "/events") return Call::kEvents;
  return Call::kOther;
}

std::string render(const Answer& answer, bool keepAlive) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(answer.status));
  if (!answer.contentType.empty()) response.set(http::field::content_type, answer.contentType);
  response.body() = answer.body;
  response.keep_alive(keepAlive);
  // Informational, 204 and 304 responses carry no body, so they get no Content-Length. The others
  // need it, or a client on a kept-alive connection could not tell where the body ends.
  if (answer.status != 204 && answer.status != 304 && answer.status >= 200) {
    response.content_length(answer.body.size());
  }
  std::ostringstream out;
  out << response;
  return out.str();
}

}  // namespace

// Packs three bytes into 24 bits and emits four 6-bit digits; a missing second or third byte
// leaves zero bits and prints as '='. For "hi" the group is 0x686900, giving the indices 26, 6 and
// 36 and so "aGk=". Empty input gives an empty string.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// The blank line at the end is what completes an event for the reader. "hi" becomes data:
// {"b":"aGk="} followed by two newlines.
std::string sseData(std::string_view bytes) {
  return "data: {\"b\":\"" + base64(bytes) + "\"}\n\n";
}

// Names compare without case, as HTTP requires; of a repeated header the first value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name)) return value;
  }
  return std::nullopt;
}

/// One accepted connection, registered with the service while it is served so that
/// the service's stop can cut it and script changes can wake it.
struct FakeService::Connection {
  // Becomes -1 once closeSocket has run, which tells serve that there is nothing left to close or
  // unregister.
  int fd = -1;
  int wakeFd = -1;  // an eventfd written on stop and on script changes
};

/// Serves the requests of one connection, one after another.
class FakeService::Session {
 public:
  // Both references must outlive the session; serve keeps the connection on its stack for that
  // reason.
  Session(FakeService& service, Connection& connection)
      : service_(service), connection_(connection) {}
  void run();

 private:
  // kWoken says only that some script flag may have changed, so the caller must look at its
  // conditions again. kStopped also covers a failing poll.
  enum class Wake { kReadable, kWoken, kTimedOut, kStopped };
  using Parser = http::request_parser<http::string_body>;

  Wake waitFor(bool socket, std::optional<SteadyTime> deadline);
  bool readMore();
  bool parse(Parser& parser);
  bool send(std::string_view bytes);
  bool readHead(Parser& parser);
  std::size_t record(const Parser& parser);
  void finish(std::size_t index, bool complete);
  bool serveSimple(std::size_t index, Parser& parser, const Answer& answer);
  bool serveUpload(std::size_t index, Parser& parser);
  void serveEvents();
  void drop(bool reset);
  void closeAfterAnswer();
  void closeSocket();

  FakeService& service_;
  Connection& connection_;
  // Outlives the parser of a single request: bytes read past the end of one request are the start
  // of the next.
  beast::flat_buffer buffer_;
};

// Each request gets a fresh parser. The loop goes on only while the serve functions report that
// the connection stays usable; every return leaves the closing to serve, unless closeSocket has
// already done it.
void FakeService::Session::run() {
  for (;;) {
    Parser parser;
    // Beast limits request bodies to 1 MB by default, which a long stream would exceed.
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    if (!readHead(parser)) return;
    std::size_t index = record(parser);
    const auto& head = parser.get();
    bool answerContinue;
    {
      std::lock_guard lock(service_.mutex_);
      // An upload script can withhold the interim answer, so that a client that sent "Expect:
      // 100-continue" is left waiting for it. Other calls get it whenever they ask.
      answerContinue = service_.requests_[index].call != Call::kUpload ||
                       service_.uploadScript_.answerContinue;
    }
    if (answerContinue &&
        equalsIgnoringCase(std::string(head[http::field::expect]), "100-continue")) {
      if (!send("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
    Call call;
    Answer answer;
    {
      std::lock_guard lock(service_.mutex_);
      call = service_.requests_[index].call;
      // A copy, so a later answerCreate or answerEnd does not change an answer that is already
      // waiting out its delay.
      answer = call == Call::kCreate ? service_.createAnswer_
               : call == Call::kEnd  ? service_.endAnswer_
                                     : Answer{404, "404 page not found\n", "text/plain"};
    }
    switch (call) {
      case Call::kUpload:
        if (!serveUpload(index, parser)) return;
        break;
      case Call::kEvents:
        // An event request counts as finished once its head is read, since its answer may stay
        // open as long as the service runs. The connection takes no further request afterwards.
        finish(index, true);
        return serveEvents();
      default:
        if (!serveSimple(index, parser, answer)) return;
    }
  }
}

// Waits for a wake-up, for socket data if `socket` is set, or for the deadline. Without a deadline
// it can block until the service stops.
FakeService::Session::Wake FakeService::Session::waitFor(bool socket,
                                                         std::optional<SteadyTime> deadline) {
  for (;;) {
    // poll ignores a negative descriptor, so -1 leaves the socket out while wake-ups still get
    // through.
    pollfd fds[2] = {{connection_.wakeFd, POLLIN, 0}, {socket ? connection_.fd : -1, POLLIN, 0}};
    int timeout = -1;
    if (deadline) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and report the
      // deadline before it is reached.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wake::kStopped;
    if (ready == 0) return Wake::kTimedOut;
    // Checked before the socket, so that a stop or script change is not held back by a client that
    // keeps sending.
    if (fds[0].revents != 0) {
      std::uint64_t count;
      // Reading resets the eventfd to zero; otherwise the next poll would return at once. Several
      // writes before this read merge into one wake-up, which is enough because callers check the
      // flags again.
      [[maybe_unused]] auto n = ::read(connection_.wakeFd, &count, sizeof count);
      std::lock_guard lock(service_.mutex_);
      return service_.stopping_ ? Wake::kStopped : Wake::kWoken;
    }
    return Wake::kReadable;
  }
}

// Makes one recv call, which blocks unless data is ready, so callers poll first. False means that
// the peer closed, the read failed or the socket is already closed here.
bool FakeService::Session::readMore() {
  if (connection_.fd < 0) return false;
  auto space = buffer_.prepare(kReadSize);
  ssize_t n;
  do {
    n = ::recv(connection_.fd, space.data(), space.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  buffer_.commit(static_cast<std::size_t>(n));
  return true;
}

// Feeds the buffered bytes to the parser; false on a framing error.
bool FakeService::Session::parse(Parser& parser) {
  while (buffer_.size() > 0 && !parser.is_done()) {
    beast::error_code ec;
    std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    // Not an error: the bytes end in the middle of an element. The unused rest stays in the buffer
    // until readMore adds to it.
    if (ec == http::error::need_more) return true;
    if (ec) return false;
    if (used == 0) return true;
  }
  return true;
}

bool FakeService::Session::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
    // whole test process.
    ssize_t n = ::send(connection_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FakeService::Session::readHead(Parser& parser) {
  while (!parser.is_header_done()) {
    // Parse the head alone: the body's callbacks are not in place yet.
    if (buffer_.size() > 0) {
      // Parses before waiting, because the previous request may have left a whole head in the
      // buffer, for which poll would never report data.
      beast::error_code ec;
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (ec && ec != http::error::need_more) return false;
      if (parser.is_header_done()) break;
    }
    auto wake = waitFor(true, std::nullopt);
    if (wake == Wake::kStopped) return false;
    if (wake == Wake::kWoken) continue;
    if (!readMore()) return false;
  }
  // From here on one put call may run through several parts of the body. It was off before so that
  // parsing stopped at the head, giving serveUpload time to install its chunk callbacks.
  parser.eager(true);
  return true;
}

// Returns an index, not a reference: other connections append to the same vector and may move its
// elements. Entries are not removed here, so the index stays valid.
std::size_t FakeService::Session::record(const Parser& parser) {
  const auto& head = parser.get();
  RecordedRequest request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  std::tie(request.path, request.query) = splitTarget(request.target);
  request.call = classify(request.method, request.path);
  for (const auto& field : head) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.chunked = parser.chunked();
  request.headAt = Clock::now();
  std::lock_guard lock(service_.mutex_);
  service_.requests_.push_back(std::move(request));
  service_.changed_.notify_all();
  return service_.requests_.size() - 1;
}

// The first call decides; later ones change nothing. An upload that broke off also sets
// uploadEnded_, so event readers are released either way.
void FakeService::Session::finish(std::size_t index, bool complete) {
  std::lock_guard lock(service_.mutex_);
  auto& request = service_.requests_[index];
  if (request.finished) return;
  request.complete = complete;
  request.finished = true;
  request.finishedAt = Clock::now();
  if (request.call == Call::kUpload) service_.uploadEnded_ = true;
  service_.changed_.notify_all();
}

// Reads the whole body, then answers (after the answer's delay).
bool FakeService::Session::serveSimple(std::size_t index, Parser& parser, const Answer& answer) {
  while (!parser.is_done()) {
    if (!parse(parser)) break;
    if (parser.is_done()) break;
    auto wake = waitFor(true, std::nullopt);
    if (wake == Wake::kWoken) continue;
    if (wake == Wake::kStopped || !readMore()) break;
  }
  {
    // Stored even when the loop broke off, so that a test can see the part of the body that
    // arrived.
    std::lock_guard lock(service_.mutex_);
    service_.requests_[index].body = parser.get().body();
  }
  finish(index, parser.is_done());
  if (!parser.is_done()) return false;
  const auto until = Clock::now() + answer.delay;
  // A script change ends a wait early, hence the loop. The socket is left out of the wait, so data
  // from the client does not shorten the delay.
  while (Clock::now() < until) {
    if (waitFor(false, until) == Wake::kStopped) return false;
  }
  return send(render(answer, parser.get().keep_alive())) && parser.get().keep_alive();
}

// Reads the body as it arrives and answers at its end, unless the script says to
// answer early, drop the connection or stall. Returns whether the connection stays
// open for another request.
bool FakeService::Session::serveUpload(std::size_t index, Parser& parser) {
  std::size_t received = 0;
  std::size_t recordedLength = 0;  // of a body with a declared length
  std::string chunk;               // the chunk being received
  // Called by the parser, on this thread, for a chunked body.
  auto onChunkHeader = [&](std::uint64_t, beast::string_view, beast::error_code&) {};
  // `remain` counts the bytes of the chunk still due, including this piece. A chunk of 10 bytes
  // arriving as 4 and 6 gives calls with 10 and 4, then 6 and 6; only the second is equal and
  // records the chunk. The body grows with both calls. Beast hands the data to this callback
  // instead of storing it in the message body.
  auto onChunkBody = [&](std::uint64_t remain, beast::string_view body,
                         beast::error_code&) -> std::size_t {
    chunk.append(body.data(), body.size());
    // The callback takes the mutex itself, so parse must not be called with it held.
    std::lock_guard lock(service_.mutex_);
    auto& request = service_.requests_[index];
    request.body.append(body.data(), body.size());
    received += body.size();
    if (remain == body.size()) {
      request.chunks.push_back({chunk, Clock::now()});
      service_.pieces_.emplace_back(chunk, Clock::now());
      chunk.clear();
    }
    service_.changed_.notify_all();
    return body.size();
  };
  // The parser keeps references to these callbacks, so both must stay alive for as long as it
  // parses.
  parser.on_chunk_header(onChunkHeader);
  parser.on_chunk_body(onChunkBody);

  UploadScript script;
  {
    std::lock_guard lock(service_.mutex_);
    script = service_.uploadScript_;
  }
  // The delay counts from the end of the head, not from the first byte of the body.
  std::optional<SteadyTime> dropAt;
  if (script.dropAfterDelay) dropAt = Clock::now() + *script.dropAfterDelay;

  // Body bytes that came with the head are already buffered.
  if (!parse(parser)) {
    finish(index, false);
    return false;
  }
  // Each pass records new bytes, then checks for a drop, the end of the body and an early answer,
  // in that order, before it waits. Any wake-up leads back here, so new flags are seen.
  for (;;) {
    bool dropNow, stalled;
    {
      std::lock_guard lock(service_.mutex_);
      auto& request = service_.requests_[index];
      const std::string& declared = parser.get().body();
      // For a chunked body this stays empty, as the callback has taken the data. Otherwise the
      // parser's body only grows: after 4 and then 6 more bytes, recordedLength is 4 and the new
      // piece is the last 6.
      if (declared.size() > recordedLength) {
        // A body with a declared length arrives in pieces of whatever was read.
        std::string piece = declared.substr(recordedLength);
        recordedLength = declared.size();
        received += piece.size();
        request.body += piece;
        service_.pieces_.emplace_back(std::move(piece), Clock::now());
        service_.changed_.notify_all();
      }
      // dropRequested_ and stallReleased_ are read from the service on each pass, since a test
      // sets them while the upload runs; the other conditions come from the copied script.
      // Thresholds count body bytes without chunk framing.
      dropNow = service_.dropRequested_ || (script.dropAfter && received >= *script.dropAfter);
      stalled = script.stallAfter && received >= *script.stallAfter && !service_.stallReleased_;
    }
    if (dropNow) {  // even when the body has ended: no answer
      // The socket is closed before finish wakes the tests, so a test that sees the request
      // finished knows that the connection is gone.
      drop(script.resetOnDrop);
      finish(index, parser.is_done());
      return false;
    }
    if (parser.is_done()) break;
    if (script.answerEarlyAfter && received >= *script.answerEarlyAfter) {
      send(render(script.answer, false));
      // Marked finished before the connection is drained, so that waiting tests need not sit
      // through the drain.
      finish(index, false);
      closeAfterAnswer();
      return false;
    }
    // While stalled, the socket is not read: the kernel buffers fill up and the client's writes
    // eventually block. releaseStall, a drop, the deadline or a stop still ends the wait.
    switch (waitFor(!stalled, dropAt)) {
      case Wake::kStopped:
        finish(index, false);
        return false;
      case Wake::kTimedOut:
        drop(script.resetOnDrop);
        finish(index, false);
        return false;
      case Wake::kWoken:
        continue;
      case Wake::kReadable:
        if (!readMore() || !parse(parser)) {
          finish(index, false);
          return false;
        }
    }
  }
  finish(index, true);
  return send(render(script.answer, parser.get().keep_alive())) && parser.get().keep_alive();
}

void FakeService::Session::serveEvents() {
  EventsScript script;
  {
    std::lock_guard lock(service_.mutex_);
    script = service_.eventsScript_;
  }
  // Status 0 means no answer at all: the session ends and serve closes the connection.
  if (script.status == 0) return;
  if (script.status != 200) {
    send(render({script.status, "no events for you\n", "text/plain"}, false));
    return closeAfterAnswer();
  }
  if (!send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Transfer-Encoding: chunked\r\n\r\n")) {
    return;
  }
  std::function<std::string(std::string_view)> shape = script.shape;
  if (!shape) shape = sseData;
  // Starts at the first piece, so a reader that connects late gets everything recorded before,
  // across all uploads.
  for (std::size_t next = 0;; ++next) {
    std::string piece;
    {
      std::unique_lock lock(service_.mutex_);
      for (;;) {
        if (service_.stopping_) return;
        if (next < service_.pieces_.size()) {
          // The delay counts from the arrival of the piece, not from the previous send, so delays
          // do not add up over a burst.
          auto due = service_.pieces_[next].second + script.delay;
          if (Clock::now() >= due) break;
          service_.changed_.wait_until(lock, due);
        } else if (script.closeAfterUpload && service_.uploadEnded_) {
          // The lock must go first: send may block, and closeAfterAnswer takes the same mutex in
          // closeSocket.
          lock.unlock();
          send("0\r\n\r\n");
          return closeAfterAnswer();
        } else {
          service_.changed_.wait(lock);
        }
      }
      // Copied under the lock, because an upload may grow the list and move its elements while the
      // text is being sent.
      piece = service_.pieces_[next].first;
    }
    std::string text = shape(piece);
    // A piece shaped to nothing must be skipped: a chunk of size 0 is the end marker of a chunked
    // body.
    if (text.empty()) continue;
    std::ostringstream chunk;
    // The chunk size is hexadecimal: the event for "hi" is 20 bytes long and is announced as 14.
    chunk << std::hex << text.size() << "\r\n" << text << "\r\n";
    if (!send(chunk.str())) return;
  }
}

void FakeService::Session::drop(bool reset) {
  if (reset) {
    // Lingering with a time of zero makes close send a reset instead of an orderly end.
    linger option{1, 0};
    ::setsockopt(connection_.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  closeSocket();
}

// Ends the connection after an answer sent before the request was read to its end:
// stop sending, then read and discard what the client still sends until it closes,
// so that the answer is not lost to a reset.
void FakeService::Session::closeAfterAnswer() {
  ::shutdown(connection_.fd, SHUT_WR);
  // The limit keeps a client that never closes from holding this thread for good.
  const auto until = Clock::now() + 5s;
  while (waitFor(true, until) == Wake::kReadable) {
    buffer_.clear();
    if (!readMore()) break;
  }
  closeSocket();
}

void FakeService::Session::closeSocket() {
  if (connection_.fd < 0) return;
  {
    std::lock_guard lock(service_.mutex_);
    // Unregistered before the close: the kernel may give the same number to the next accepted
    // connection, whose entry would then be erased, and the destructor could shut down the wrong
    // socket.
    service_.connections_.erase(connection_.fd);
  }
  ::close(connection_.fd);
  connection_.fd = -1;
}

// Binds without naming a port, lets the kernel choose one and reads it back, so services in
// parallel tests do not collide. The socket already listens when the constructor returns, so a
// client may connect at once.
FakeService::FakeService() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "fake service cannot listen: " << std::strerror(errno);
  }
  port_ = ntohs(address.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Set after port_, because streamUrl builds the address from it.
  createAnswer_ = {201,
                   R"({"id":")" + std::string(kId) + R"(","url":")" + streamUrl() + R"(","key":")" +
                       std::string(kKey) + R"("})",
                   "application/json"};
  // Started last, since the thread uses the descriptors and answers set above.
  acceptThread_ = std::jthread([this] { acceptLoop(); });
}

// Wakes every kind of wait: shutdown ends blocked socket calls, the eventfd ends polls and the
// condition variable releases event readers. The mutex is released before the joins, because
// ending sessions need it.
FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [fd, connection] : connections_) {
      ::shutdown(fd, SHUT_RDWR);
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(connection->wakeFd, &one, sizeof one);
    }
    changed_.notify_all();
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  // Only the accept thread adds to sessions_, so it has to end before the list can be cleared
  // without a lock.
  acceptThread_.join();
  sessions_.clear();  // joins them
  ::close(listenFd_);
  ::close(stopFd_);
}

void FakeService::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // stopFd_ is never read, so it stays readable and the stop cannot be missed.
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sessions_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeService::serve(int fd) {
  Connection connection{fd, ::eventfd(0, EFD_CLOEXEC)};
  {
    std::lock_guard lock(mutex_);
    // A connection accepted while the service stops was not in the map when the destructor walked
    // it, so nothing would wake it later. Checking under the same mutex closes that gap.
    if (stopping_) {
      ::close(fd);
      ::close(connection.wakeFd);
      return;
    }
    // The map points to a local of this function, so the entry must be gone before it returns.
    connections_[fd] = &connection;
  }
  Session session(*this, connection);
  session.run();
  {
    std::lock_guard lock(mutex_);
    if (connection.fd >= 0) connections_.erase(connection.fd);
  }
  if (connection.fd >= 0) ::close(connection.fd);
  ::close(connection.wakeFd);
}

std::string FakeService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeService::streamUrl() const { return baseUrl() + "/s/" + std::string(kId); }

void FakeService::answerCreate(Answer answer) {
  std::lock_guard lock(mutex_);
  createAnswer_ = std::move(answer);
}

void FakeService::answerEnd(Answer answer) {
  std::lock_guard lock(mutex_);
  endAnswer_ = std::move(answer);
}

void FakeService::scriptUpload(UploadScript script) {
  std::lock_guard lock(mutex_);
  uploadScript_ = std::move(script);
}

void FakeService::scriptEvents(EventsScript script) {
  std::lock_guard lock(mutex_);
  eventsScript_ = std::move(script);
}

void FakeService::releaseStall() {
  std::lock_guard lock(mutex_);
  // Set before the wake-up and under the mutex, so a woken session is sure to see it. Nothing here
  // clears it: released before an upload starts, that upload does not stall.
  stallReleased_ = true;
  for (auto& [fd, connection] : connections_) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(connection->wakeFd, &one, sizeof one);
  }
}

void FakeService::dropUploads() {
  std::lock_guard lock(mutex_);
  // Stays set, so uploads that start later are dropped as well, after the body bytes that came
  // with their head are recorded.
  dropRequested_ = true;
  for (auto& [fd, connection] : connections_) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(connection->wakeFd, &one, sizeof one);
  }
}

// Returns a copy, which stays unchanged while the sessions go on recording.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeService::requests(Call call) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& request : requests_) {
    if (request.call == call) out.push_back(request);
  }
  return out;
}

// The condition runs with the mutex held, so it must not call back into the service. It is checked
// at once and again after each change; the result tells whether it held by the end of the timeout.
bool FakeService::waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& condition,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return condition(requests_); });
}

std::optional<RecordedRequest> FakeService::waitForFinished(
    Call call, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  const RecordedRequest* found = nullptr;
  changed_.wait_for(lock, timeout, [&] {
    // Looks only at the first request of this kind; a second one that finishes earlier does not
    // count.
    for (const auto& request : requests_) {
      if (request.call == call) {
        found = request.finished ? &request : nullptr;
        return request.finished;
      }
    }
    return false;
  });
  if (found == nullptr) return std::nullopt;
  // The pointer is still good here, because the lock has been held since the last check; the
  // caller gets a copy.
  return *found;
}

// Counts the bytes of the first upload, including those of a chunk that is only partly received.
bool FakeService::waitForUploadBytes(std::size_t bytes, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<RecordedRequest>& requests) {
        for (const auto& request : requests) {
          if (request.call == Call::kUpload) return request.body.size() >= bytes;
        }
        return false;
      },
      timeout);
}

// Counts whole chunks of the first upload. A body with a declared length records none, so for a
// count above zero the wait then runs into its timeout.
bool FakeService::waitForUploadChunks(std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<RecordedRequest>& requests) {
        for (const auto& request : requests) {
          if (request.call == Call::kUpload) return request.chunks.size() >= count;
        }
        return false;
      },
      timeout);
}

}  // namespace ruxo::e2e
