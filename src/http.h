#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "duration.h"
#include "error.h"
#include "upload_body.h"

namespace ruxo::http {

struct Header {
  std::string name;
  std::string value;
};

/// An answer: its final status and what was kept of its body.
struct Response {
  long status = 0;
  std::string statusText;  // code and reason phrase, such as "404 Not Found"
  std::string body;
};

/// Sets the User-Agent of every request. Call before any request is sent.
void setUserAgent(std::string userAgent);

/// Checks that `url` can be made into a request at all (see `parseUrl`). A URL that
/// passes may still lack a scheme or host; sending it then fails.
Status checkUrl(std::string_view url);

/// A request on the control profile: honours the proxy environment, may speak HTTP/2
/// over TLS, follows up to 10 redirects, and keeps idle connections for the next
/// call made on the same thread.
struct ControlRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent with its length declared
  std::optional<Duration> timeout;  // from the start of the call to the end of the body
  std::size_t keepBody = 0;         // bytes of the answer's body kept; the rest is read
                                    // and dropped (or the transfer is cut short)
};

/// Sends `request` and waits for the whole answer. An error means no answer came.
Result<Response> call(const ControlRequest& request);

/// Sends `request` and hands every piece of the answer's body to `onData` as it
/// arrives; `onData` returns false to stop reading. `onOpen` is called once with the
/// final status before the first piece. An error means no answer came; once an
/// answer has come, a broken body just ends the reading.
Status stream(const ControlRequest& request, const std::function<void(const Response&)>& onOpen,
              const std::function<bool(std::string_view)>& onData);

/// The upload: a PUT whose body is drawn from `body` on the calling thread as the
/// connection takes it, and sent with chunked transfer encoding, each piece `fill`
/// gives as one chunk flushed at once. HTTP/1.1, no proxy, no time-outs, TCP
/// keep-alive probes every 15 s. Cancelling `stop` aborts it. An error means no
/// answer came.
struct UploadRequest {
  std::string url;
  std::vector<Header> headers;
};
Result<Response> upload(const UploadRequest& request, UploadBody& body, std::stop_token stop);

}  // namespace ruxo::http
