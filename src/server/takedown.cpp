// Taking a stream down: by its owner (DELETE /s/{id} with its key, on the public
// listener) or by the operator (the same with the admin token, on the admin listener).

#include "server/http_common.h"

namespace ruxo::server {

// Checks no credentials itself, so the caller must have authorised the request. `id` is a
// reference used across a suspension: it has to outlive the await, as the copy in
// serveOperatorRemove's frame does.
asio::awaitable<http::response<http::string_body>> removeStream(const std::string& id,
                                                                unsigned version,
                                                                ServerState& state,
                                                                RequestLog& log) {
  auto removed =
      co_await awaitStore<void>([&](auto done) { state.store->remove(id, std::move(done)); });
  if (!removed) {
    std::string reason = storeErrorReason(removed.error(), log);
    co_return textResponse(storeErrorStatus(removed.error().code), version, reason);
  }
  log.note = "stream removed";
  co_return http::response<http::string_body>{http::status::no_content, version};
}

// Each check answers before the store is touched: wrong method 405, no token configured 403, no
// token sent 401, wrong token 403. `id` is taken by value so that this coroutine's frame owns it
// while the removal is pending.
asio::awaitable<http::response<http::string_body>> serveOperatorRemove(
    const http::request_header<>& request, std::string id, ServerState& state, RequestLog& log) {
  const unsigned version = request.version();
  if (request.method() != http::verb::delete_) {
    auto response = textResponse(http::status::method_not_allowed, version, "method not allowed");
    // HTTP requires a 405 to list the allowed methods.
    response.set(http::field::allow, "DELETE");
    co_return response;
  }
  // Has to come before the accepts call, which dereferences adminToken.
  if (!state.config.adminToken) {
    co_return textResponse(http::status::forbidden, version,
                           "the operator's calls are off: the server has no -admin-token");
  }
  auto token = bearerToken(request[http::field::authorization]);
  if (!token) {
    auto response = textResponse(http::status::unauthorized, version,
                                 "the operator's calls need the admin token as a Bearer token");
    // HTTP requires a 401 to carry a challenge naming the scheme.
    response.set(http::field::www_authenticate, "Bearer realm=\"ruxo-admin\"");
    co_return response;
  }
  if (!state.config.adminToken->accepts(*token)) {
    co_return textResponse(http::status::forbidden, version, "admin token not accepted");
  }
  co_return co_await removeStream(id, version, state, log);
}

}  // namespace ruxo::server
