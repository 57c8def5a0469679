#pragma once

// A scripted stand-in for the streaming service: a small synchronous HTTP/1.1 server
// on threads of its own, listening on 127.0.0.1 at a port the kernel picks. It records
// every request, down to each chunk of a chunked upload and the moment it arrived, and
// answers as a working service does unless a test scripts otherwise.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ruxo::e2e {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

/// Which of the service's calls a request is, by method and path.
enum class Call {
  kCreate,  // POST /api/streams
  kUpload,  // PUT /s/{id}
  kEnd,     // POST /s/{id}/end
  kEvents,  // GET /s/{id}/events
  kOther,   // anything else: answered 404
};

/// One chunk of a chunked request body, complete, with the time its last byte arrived.
struct BodyChunk {
  std::string data;
  SteadyTime arrivedAt;
};

/// A request as the service saw it. An upload's record grows while its body arrives.
struct RecordedRequest {
  Call call = Call::kOther;
  std::string method;
  std::string target;  // as sent: origin form, or absolute form when sent to a proxy
  std::string path;    // the target's path, without scheme, authority and query
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  bool chunked = false;
  std::string body;               // every body byte received so far
  std::vector<BodyChunk> chunks;  // each complete chunk, when chunked
  bool complete = false;          // the body ended as the framing says
  bool finished = false;          // complete, or its connection ended or was dropped
  SteadyTime headAt;              // when the head had been read
  SteadyTime finishedAt;          // when `finished` became true

  /// The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

/// A scripted answer.
struct Answer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::chrono::milliseconds delay{0};  // hold the answer this long (the service's stop cuts it)
};

/// How the service treats an upload (PUT /s/{id}). The body is always read as it
/// arrives, chunk by chunk, unless one of these says otherwise; byte counts are body
/// bytes received so far.
struct UploadScript {
  Answer answer{200, "", ""};  // sent when the body ends, or early (below)
  /// Answer once this many bytes have arrived, without waiting for the end of the body
  /// (0: right after the head), then close the connection.
  std::optional<std::size_t> answerEarlyAfter{};
  /// Drop the connection, without an answer, once this many bytes have arrived, or
  /// this long after the head arrived, whichever comes first.
  std::optional<std::size_t> dropAfter{};
  std::optional<std::chrono::milliseconds> dropAfterDelay{};
  /// Drop by reset (RST) rather than by an orderly close (FIN).
  bool resetOnDrop = false;
  /// Stop reading once this many bytes have arrived, until `releaseStall`.
  std::optional<std::size_t> stallAfter{};
  /// Answer "Expect: 100-continue" with "100 Continue"; a service need not, and a
  /// client that waits for it holds its first byte back.
  bool answerContinue = true;
};

/// How the service answers the events feed (GET /s/{id}/events). The feed replays
/// every piece of upload received so far (each chunk of a chunked upload) and then
/// follows the upload live.
struct EventsScript {
  /// 200 opens the feed; another status answers with that status and a short body;
  /// 0 closes the connection without an answer.
  int status = 200;
  /// Each piece is sent this long after it arrived.
  std::chrono::milliseconds delay{0};
  /// The feed text sent for one piece; empty text sends nothing.
  std::function<std::string(std::string_view piece)> shape{};  // empty: `sseData`
  /// End the feed's body once the upload has ended and its pieces have been sent.
  bool closeAfterUpload = false;
};

/// One server-sent event carrying `bytes`: "data: {"b":"<base64>"}" and a blank line.
std::string sseData(std::string_view bytes);
/// Standard base64 with padding.
std::string base64(std::string_view bytes);

class FakeService {
 public:
  /// The key of the default create answer; no output of the client may show it.
  static constexpr std::string_view kKey = "k-secret-7c1d9e04b2a65f38";
  static constexpr std::string_view kId = "s1";

  /// Starts listening at once.
  FakeService();
  /// Stops: every connection is cut and every thread joined.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  unsigned short port() const { return port_; }
  /// "http://127.0.0.1:PORT".
  std::string baseUrl() const;
  /// The page URL of the default create answer: baseUrl() + "/s/s1".
  std::string streamUrl() const;

  /// Replace the default answers: create answers 201 with `{"id","url","key"}`, the
  /// end call 204.
  void answerCreate(Answer answer);
  void answerEnd(Answer answer);
  void scriptUpload(UploadScript script);
  void scriptEvents(EventsScript script);

  /// Lets a stalled upload read again.
  void releaseStall();
  /// Drops the upload connections now, as `UploadScript` describes.
  void dropUploads();

  /// Copies of the requests received so far, in order of arrival of their heads.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Call call) const;

  /// Waits until `condition` holds for the requests received so far (it is called
  /// with the service's lock held, so it must not call back into the service).
  bool waitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& condition,
               std::chrono::milliseconds timeout = 5s) const;
  /// The first request of that kind once it has finished (its body ended, or its
  /// connection went away), or nothing after `timeout`.
  std::optional<RecordedRequest> waitForFinished(Call call,
                                                 std::chrono::milliseconds timeout = 5s) const;
  /// Waits until the first upload's body holds at least `bytes` bytes.
  bool waitForUploadBytes(std::size_t bytes, std::chrono::milliseconds timeout = 5s) const;
  /// Waits until the first upload has at least `count` complete chunks.
  bool waitForUploadChunks(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

 private:
  struct Connection;
  class Session;

  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd, readable once the service stops
  unsigned short port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // any change below
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<int, Connection*> connections_;  // by socket, while being served
  Answer createAnswer_;
  Answer endAnswer_{204, "", ""};
  UploadScript uploadScript_;
  EventsScript eventsScript_;
  bool stallReleased_ = false;
  bool dropRequested_ = false;
  std::vector<std::pair<std::string, SteadyTime>> pieces_;  // upload pieces for the feed
  bool uploadEnded_ = false;

  std::vector<std::jthread> sessions_;  // touched by the accept thread, then the destructor
  std::jthread acceptThread_;
};

}  // namespace ruxo::e2e
