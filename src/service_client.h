#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.h"
#include "http.h"
#include "upload_body.h"

namespace ruxo {

/// The service's answer to the create call. `Key` is the stream's write key: it goes
/// into the X-Ruxo-Key header and is never shown.
struct created {
  std::string ID;
  std::string URL;
  std::string Key;
};

/// Asks the service for a new stream (POST server/api/streams with the title and ttl
/// settings), with the 30 s `timeout`.
Result<created> createStream();

/// Tells the service how the stream ended. Every failure is ignored; it waits at most
/// 10 s for the answer.
void endStream(const created& c, std::string_view reason, std::optional<int> exit);

/// Reads and discards at most 8 KiB of an answer's body, then closes it.
void drain(http::Response& response);

/// Prints the stream's URL on standard error unless `quiet` is set.
void announce(const created& c);

/// The client of every mode's upload: HTTP/1.1, direct, no time-outs.
struct UploadClient {
  Result<http::Response> send(const http::UploadRequest& request, UploadBody& body,
                              std::stop_token stop) const {
    return http::upload(request, body, stop);
  }
};
extern const UploadClient uploadClient;

/// The upload request of a stream: PUT server/s/ID plus `query`, with the key and,
/// when not empty, a Content-Type. Fails when the URL cannot make a request.
Result<http::UploadRequest> uploadRequest(const created& c, std::string_view query,
                                          std::string_view contentType);

// Pieces of the calls above, exposed for their tests.

/// {"title":…,"ttl":…} with the members that are not empty.
std::string createBody(std::string_view title, std::string_view ttl);
/// {"exit":N|null,"reason":…}.
std::string endBody(std::string_view reason, std::optional<int> exit);
/// Decodes the create answer: one JSON value (trailing data ignored), an object or
/// null, members matched in any letter case, "id", "url" and "key" strings or null.
Result<created> decodeCreated(std::string_view body);
/// Trims white space, in the Unicode sense, from both ends.
std::string trimSpace(std::string_view text);

}  // namespace ruxo
