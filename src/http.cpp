#include "http.h"

#include "curl_library.h"

#include "io.h"
#include "quote.h"
#include "url.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ruxo::http {
namespace {

constexpr std::size_t kUploadRead = 32768;
// libcurl keeps 12 bytes of its upload buffer for the chunk framing.
constexpr long kUploadBuffer = kUploadRead + 12;
// Over TLS a chunk of this many bytes is framed ("7ff8\r\n", the bytes, "\r\n") into
// exactly 32 KiB, two full records of 16 KiB: a full chunk then costs no third, tiny
// record with a send of its own.
constexpr std::size_t kTlsUploadRead = 32760;
constexpr std::size_t kUploadKeepBody = 8192;
constexpr int kMaxRedirects = 10;
constexpr std::string_view kHeadCutOff = "the connection closed within the answer's head";

std::string& userAgentText() {
  static std::string text = "ruxo";
  return text;
}

// libcurl's functions; only once `loadCurl` has succeeded.
const CurlLibrary& lib() { return **curlLibrary(); }

Status loadCurl() {
  const auto& loaded = curlLibrary();
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

std::string methodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(std::tolower(word[i]));
  return word;
}

// `Post "URL": detail`, the shape of every transport error.
Error requestError(std::string_view method, std::string_view url, std::string_view detail) {
  return Error(methodWord(method) + " " + quote(redactUrl(url)) + ": " + std::string(detail));
}

const char* standardReason(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool isRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// State that the callbacks of one transfer share.
struct Transfer {
  std::string method;
  Response response;
  bool finalSeen = false;
  bool headComplete = false;  // the final answer's header block has ended
  // Whether redirects are followed: a redirect's head is then a hop, not the answer.
  bool followsRedirects = false;
  bool redirectHead = false;  // the head being read is a redirect with a Location
  std::size_t keepBody = 0;
  const std::function<void(const Response&)>* onOpen = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;
  bool opened = false;
  curl_socket_t socket = CURL_SOCKET_BAD;
  // Upload only.
  UploadBody* body = nullptr;
  bool paused = false;
  bool drawn = false;  // the read callback was called in the latest turn
  struct UploadWake* wake = nullptr;
  bool watchSocket = true;  // whether the read callback may wait on the connection
  bool handedOver = false;  // the read callback gave curl bytes in the latest turn
  std::size_t chunkLimit = kUploadRead;  // bytes of one chunk, at most
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    long code = std::strtol(std::string(status.substr(0, 3)).c_str(), nullptr, 10);
    // Every hop's status line comes here: an interim 1xx, and a redirect that is
    // followed, are none of them the answer; the last one is.
    t->redirectHead = false;
    if (code >= 200) {
      t->finalSeen = true;
      t->response.status = code;
      t->response.statusText = std::string(status);
      if (status.find(' ') == std::string_view::npos && *standardReason(code)) {
        t->response.statusText += std::string(" ") + standardReason(code);
      }
      t->response.body.clear();
      t->headComplete = false;
    }
  } else if ((line == "\r\n" || line == "\n") && t->finalSeen && !t->headComplete) {
    // A head cut off before its end is no answer.
    t->headComplete = true;
    if (t->redirectHead) {
      // curl goes on to the next hop: until its answer comes there is none.
      t->finalSeen = false;
      t->headComplete = false;
      t->redirectHead = false;
    }
  } else if (t->followsRedirects && t->finalSeen && !t->headComplete &&
             isRedirect(t->response.status) && line.size() > 9 &&
             equalsIgnoringCase(line.substr(0, 9), "location:")) {
    t->redirectHead = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->finalSeen) return n;  // a hop's body, if curl hands one over
  if (t->onData) {
    if (!t->opened) {
      t->opened = true;
      if (*t->onOpen) (*t->onOpen)(t->response);
    }
    return (*t->onData)(std::string_view(data, n)) ? n : 0;
  }
  std::size_t room = t->keepBody - std::min(t->keepBody, t->response.body.size());
  t->response.body.append(data, std::min(room, n));
  if (n > room) {
    return 0;  // enough of this answer: stop reading it
  }
  return n;
}

// Sockets are made close-on-exec, so no child of ours inherits one, and their
// descriptor is remembered for the upload's own watch on the connection.
curl_socket_t openSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  t->socket = fd;
  return fd;
}

int closeSocket(void* user, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(user);
  if (t->socket == fd) t->socket = CURL_SOCKET_BAD;
  return ::close(fd);
}

std::string envFirst(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

bool isLoopbackHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost" || lower == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  int parts = 0;
  std::size_t i = 0;
  std::string first;
  while (i <= lower.size()) {
    std::size_t dot = lower.find('.', i);
    std::string part = lower.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(part) > 255) {
      return false;
    }
    if (parts == 0) first = part;
    ++parts;
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return parts == 4 && std::stoi(first) == 127;
}

// The proxy for `url` from the environment (upper-case names first), never for
// localhost or a loopback address. Empty means connect directly.
void applyProxy(CURL* easy, const std::string& url) {
  std::string proxy;
  CURLU* parsed = lib().url();
  char* scheme = nullptr;
  char* host = nullptr;
  if (lib().url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      lib().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      lib().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view s(scheme);
    if (!isLoopbackHost(host)) {
      if (s == "https") proxy = envFirst("HTTPS_PROXY", "https_proxy");
      if (s == "http") proxy = envFirst("HTTP_PROXY", "http_proxy");
    }
  }
  lib().free(scheme);
  lib().free(host);
  lib().url_cleanup(parsed);
  lib().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  std::string noProxy = envFirst("NO_PROXY", "no_proxy");
  lib().easy_setopt(easy, CURLOPT_NOPROXY, noProxy.empty() ? nullptr : noProxy.c_str());
}

void applyCommon(CURL* easy, Transfer& t, const std::string& url, curl_slist* headers,
                 char* errorBuffer) {
  lib().easy_setopt(easy, CURLOPT_URL, url.c_str());
  lib().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(easy, CURLOPT_USERAGENT, userAgentText().c_str());
  lib().easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  lib().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  lib().easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  lib().easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  lib().easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  lib().easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  lib().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  lib().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  lib().easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  lib().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Certificates come from the system store unless SSL_CERT_FILE or SSL_CERT_DIR
  // name others.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    lib().easy_setopt(easy, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) {
    lib().easy_setopt(easy, CURLOPT_CAPATH, dir);
  }
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { lib().slist_free_all(list); }
  void add(const std::string& line) { list = lib().slist_append(list, line.c_str()); }
  // curl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
  void add(const Header& h) { add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value); }
};

std::string detailOf(CURLcode code, const char* errorBuffer) {
  return *errorBuffer ? std::string(errorBuffer) : std::string(lib().easy_strerror(code));
}

// One easy handle per thread for the control profile, so that the create call's
// connection can carry the end call or the event feed.
CURL* controlHandle() {
  thread_local struct Handle {
    CURL* easy = nullptr;
    ~Handle() {
      if (easy) lib().easy_cleanup(easy);
    }
  } handle;
  if (!handle.easy) handle.easy = lib().easy_init();
  lib().easy_reset(handle.easy);
  return handle.easy;
}

Result<Response> perform(const ControlRequest& request, Transfer& t) {
  if (auto ok = checkUrl(request.url); !ok) return std::unexpected(ok.error());
  for (const Header& h : request.headers) {
    if (!validHeaderValue(h.value)) {
      return std::unexpected(requestError(request.method, request.url,
                                          "net/http: invalid header field value for \"" +
                                              h.name + "\""));
    }
  }
  if (auto loaded = loadCurl(); !loaded) {
    return std::unexpected(requestError(request.method, request.url, loaded.error().message()));
  }
  CURL* easy = controlHandle();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  for (const Header& h : request.headers) headers.add(h);
  headers.add("Expect:");
  applyCommon(easy, t, request.url, headers.list, errorBuffer);
  applyProxy(easy, request.url);
  lib().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // A proxy's answer to CONNECT is the tunnel's, never the service's.
  lib().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  t.followsRedirects = true;
  lib().easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  lib().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  lib().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  lib().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  lib().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  lib().easy_setopt(easy, CURLOPT_MAXAGE_CONN, 90L);
  lib().easy_setopt(easy, CURLOPT_MAXCONNECTS, 100L);
  if (request.timeout) {
    lib().easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(
                         1, std::chrono::ceil<std::chrono::milliseconds>(*request.timeout).count())));
  }
  if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    lib().easy_setopt(easy, CURLOPT_POST, 1L);
    lib().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    lib().easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else if (request.method != "GET") {
    lib().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode code = lib().easy_perform(easy);
  // A proxy that refused the tunnel: the service never answered.
  long connectCode = 0;
  lib().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300) {
    t.finalSeen = false;
    t.opened = false;
    if (code == CURLE_OK) code = CURLE_COULDNT_CONNECT;
  }
  if (code == CURLE_OK && (t.headComplete || !t.finalSeen)) return t.response;
  // curl takes a head cut off after its status line for a whole answer; it is none.
  if (code == CURLE_OK) {
    return std::unexpected(requestError(request.method, request.url, kHeadCutOff));
  }
  // Once an answer has come, a body that breaks off (or that we cut short) leaves
  // what arrived; only a time-out still counts as a failed call.
  if (t.finalSeen && t.headComplete && code != CURLE_OPERATION_TIMEDOUT) return t.response;
  if (t.opened) return t.response;
  return std::unexpected(requestError(request.method, request.url, detailOf(code, errorBuffer)));
}

// ---- the upload ----

// How a cancellation wakes the upload: an eventfd that both the waiting read callback
// and the loop watch.
struct UploadWake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int openError = fd < 0 ? errno : 0;
  std::atomic<bool> stopped{false};
  UploadWake() = default;
  UploadWake(const UploadWake&) = delete;
  UploadWake& operator=(const UploadWake&) = delete;
  ~UploadWake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count;
    (void)!::read(fd, &count, sizeof count);
  }
};

// The body waits for its next bytes inside the read callback, on its source, the
// connection and the stop together: bytes then reach the socket without a pause of
// the transfer and a turn of curl's loop. It pauses the transfer only when it cannot
// give bytes and the connection has news (an answer, or its end) for curl to read,
// or the upload is being stopped.
size_t onUploadRead(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->finalSeen) return 0;  // answered early: end the body
  t->drawn = true;
  UploadBody::Watch watch;
  if (t->watchSocket && !t->wake->stopped.load()) watch.connection = t->socket;
  watch.stop = t->wake->fd;
  std::span<char> into(buffer, std::min(size * count, t->chunkLimit));
  UploadBody::Filled filled = t->body->fill(into, watch);
  switch (filled.state) {
    case UploadBody::State::data:
      t->handedOver = true;
      return filled.n;
    case UploadBody::State::end:
      return 0;
    case UploadBody::State::pause:
      break;
  }
  t->paused = true;
  return CURL_READFUNC_PAUSE;
}

// What a paused upload's connection holds: nothing new, an early answer for curl to
// read, or its end (0 for a plain close, else the socket error).
struct SocketNews {
  bool data = false;
  bool closed = false;
  int error = 0;
};

SocketNews peekSocket(curl_socket_t fd) {
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return {.data = true};
  if (n == 0) return {.closed = true};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {};
  return {.closed = true, .error = errno};
}

// Whether `fd` has hung up or failed: a source at its end that shows no POLLIN.
bool hungUp(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL));
}

struct UploadOutcome {
  bool cancelled = false;
  CURLcode code = CURLE_OK;
  std::string detail;
  std::string closedDetail;  // set when we saw the connection end before an answer
  std::string redirect;
};

UploadOutcome runUpload(const UploadRequest& request, UploadBody& body, std::stop_token stop,
                        Transfer& t) {
  UploadOutcome outcome;
  CURLM* multi = lib().multi_init();
  CURL* easy = lib().easy_init();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  for (const Header& h : request.headers) headers.add(h);
  // Without this, curl announces 100-continue and holds the first byte back.
  headers.add("Expect:");
  applyCommon(easy, t, request.url, headers.list, errorBuffer);
  lib().easy_setopt(easy, CURLOPT_PROXY, "");
  lib().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  lib().easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  lib().easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  lib().easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  if (request.url.size() >= 6 && ::strncasecmp(request.url.c_str(), "https:", 6) == 0)
    t.chunkLimit = kTlsUploadRead;
  lib().easy_setopt(easy, CURLOPT_READFUNCTION, onUploadRead);
  lib().easy_setopt(easy, CURLOPT_READDATA, &t);
  lib().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  lib().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 15L);
  lib().easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 15L);
  // No limit on connecting (0 would mean libcurl's default of 300 s).
  lib().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT32_MAX));
  // A streamed body cannot be sent twice, so never retry on a reused connection.
  lib().easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  lib().easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  // libcurl gives a connection the close callback and its data when it opens it, and
  // calls them whenever it closes it, perhaps during a later call. Only the upload
  // has one: its connection is never kept past this function, so `t` outlives it.
  // The control calls' connections stay in their handle's cache after the call.
  lib().easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
  lib().easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &t);
  lib().multi_add_handle(multi, easy);
  UploadWake wake;
  t.wake = &wake;
  if (wake.fd < 0) {
    outcome.closedDetail = "eventfd: " + systemReason(wake.openError);
  } else {
    std::stop_callback onStop(stop, [&wake] {
      wake.stopped.store(true);
      wake.signal();
    });
    int quietPolls = 0;      // passes since the socket last woke a paused transfer
    bool aheadSeen = false;  // the body's descriptor polled readable
    for (;;) {
      if (stop.stop_requested()) {
        outcome.cancelled = true;
        break;
      }
      if (t.paused && (t.finalSeen || body.ready())) {
        t.paused = false;
        lib().easy_pause(easy, CURLPAUSE_CONT);
      }
      t.watchSocket = quietPolls >= 0;
      t.drawn = false;
      int running = 0;
      lib().multi_perform(multi, &running);
      int queued = 0;
      bool done = false;
      while (CURLMsg* message = lib().multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          done = true;
          outcome.code = message->data.result;
        }
      }
      if (done) break;
      // The source turned readable while curl drew nothing (it connects, its socket
      // is full, or it is paused): read ahead, so that the echo runs on. Unless the
      // read callback has read the source since.
      if (std::exchange(aheadSeen, false) && !t.drawn) {
        body.readAhead();
        if (t.paused && body.ready()) continue;
      }
      // A turn that handed curl a chunk is most likely followed by a call for the
      // next one: go on at once rather than wait on the connection first, a system
      // call per chunk. curl checks the connection itself, and a turn that makes no
      // progress waits below.
      if (std::exchange(t.handedOver, false) && !t.paused) continue;
      // While paused, libcurl stops watching the connection (and takes the service's
      // close for a half-close): watch it ourselves, so that a dropped connection or
      // an early answer is noticed while the body waits.
      curl_waitfd extra[3] = {};
      unsigned extraCount = 0;
      extra[extraCount++] = {.fd = wake.fd, .events = CURL_WAIT_POLLIN, .revents = 0};
      int aheadFd = body.aheadFd();
      unsigned aheadAt = extraCount;
      if (aheadFd >= 0) extra[extraCount++] = {.fd = aheadFd, .events = CURL_WAIT_POLLIN, .revents = 0};
      bool watching = t.paused && t.socket != CURL_SOCKET_BAD && quietPolls >= 0;
      unsigned socketAt = extraCount;
      if (watching) extra[extraCount++] = {.fd = t.socket, .events = CURL_WAIT_POLLIN, .revents = 0};
      int timeout = std::min(1000, body.dueIn().value_or(1000));
      int events = 0;
      lib().multi_poll(multi, extra, extraCount, timeout, &events);
      if (extra[0].revents & CURL_WAIT_POLLIN) wake.drain();
      if (aheadFd >= 0) {
        // curl reports only POLLIN of an extra descriptor: a source at its end may
        // show only a hang-up, which is looked for when something woke the poll.
        aheadSeen = (extra[aheadAt].revents & CURL_WAIT_POLLIN) || (events > 0 && hungUp(aheadFd));
      }
      if (quietPolls < 0) ++quietPolls;
      if (!watching || !(extra[socketAt].revents & CURL_WAIT_POLLIN)) continue;
      SocketNews news = peekSocket(t.socket);
      if (news.closed && !t.finalSeen) {
        outcome.closedDetail = news.error ? "read: " + systemReason(news.error)
                                          : "the service closed the connection";
        break;
      }
      if (news.data || news.closed) {
        // Let curl read the answer. Should it leave the socket readable, fall back to
        // curl's own watch for a while instead of spinning.
        quietPolls = quietPolls > 2 ? -20 : quietPolls + 1;
        t.paused = false;
        lib().easy_pause(easy, CURLPAUSE_CONT);
      }
    }
  }
  if (!outcome.closedDetail.empty()) {
    outcome.detail = outcome.closedDetail;
  } else if (!outcome.cancelled && outcome.code != CURLE_OK) {
    outcome.detail = detailOf(outcome.code, errorBuffer);
  }
  if (t.finalSeen && t.response.status >= 301 && t.response.status <= 303) {
    char* location = nullptr;
    lib().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (location) outcome.redirect = location;
  }
  lib().multi_remove_handle(multi, easy);
  lib().easy_cleanup(easy);
  lib().multi_cleanup(multi);
  return outcome;
}

}  // namespace

void setUserAgent(std::string userAgent) { userAgentText() = std::move(userAgent); }

Status checkUrl(std::string_view url) { return parseUrl(url); }

Result<Response> call(const ControlRequest& request) {
  Transfer t;
  t.method = request.method;
  t.keepBody = request.keepBody;
  return perform(request, t);
}

Status stream(const ControlRequest& request, const std::function<void(const Response&)>& onOpen,
              const std::function<bool(std::string_view)>& onData) {
  Transfer t;
  t.method = request.method;
  t.onOpen = &onOpen;
  t.onData = &onData;
  auto result = perform(request, t);
  if (!result) return std::unexpected(result.error());
  if (!t.opened && onOpen) onOpen(*result);
  return {};
}

Result<Response> upload(const UploadRequest& request, UploadBody& body, std::stop_token stop) {
  auto fail = [&](Error error) -> Result<Response> { return std::unexpected(std::move(error)); };
  for (const Header& h : request.headers) {
    if (!validHeaderValue(h.value)) {
      return fail(requestError("PUT", request.url,
                               "net/http: invalid header field value for \"" + h.name + "\""));
    }
  }
  if (auto loaded = loadCurl(); !loaded) {
    return fail(requestError("PUT", request.url, loaded.error().message()));
  }
  Transfer t;
  t.method = "PUT";
  t.body = &body;
  t.keepBody = kUploadKeepBody;
  UploadOutcome outcome = runUpload(request, body, stop, t);
  if (outcome.cancelled) {
    return std::unexpected(requestError("PUT", request.url, "context canceled"));
  }
  if (!t.finalSeen || !t.headComplete) {
    return std::unexpected(requestError(
        "PUT", request.url, outcome.detail.empty() ? kHeadCutOff : outcome.detail));
  }
  // 301, 302 and 303 are followed as a GET without body; 307 and 308 are the answer.
  std::string location = outcome.redirect;
  for (int hop = 0; !location.empty(); ++hop) {
    if (hop >= kMaxRedirects) {
      return std::unexpected(requestError("GET", location, "stopped after 10 redirects"));
    }
    Transfer next;
    next.method = "GET";
    next.keepBody = kUploadKeepBody;
    CURL* easy = controlHandle();
    char errorBuffer[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    applyCommon(easy, next, location, headers.list, errorBuffer);
    lib().easy_setopt(easy, CURLOPT_PROXY, "");
    lib().easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    CURLcode code = lib().easy_perform(easy);
    if (!next.finalSeen) {
      return std::unexpected(requestError("GET", location, detailOf(code, errorBuffer)));
    }
    t.response = next.response;
    location.clear();
    if (t.response.status >= 301 && t.response.status <= 303) {
      char* target = nullptr;
      lib().easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
      if (target) location = target;
    }
  }
  return t.response;
}

}  // namespace ruxo::http
