#pragma once

// libcurl, opened when the first request is made rather than when the program
// starts: libcurl and the libraries it needs (TLS, HTTP/2, IDN, Kerberos, LDAP and
// more) take far longer to load than the rest of the program, and commands such as
// `ruxo version` or a usage error need none of them.

// Calls go through the pointers below, so curl.h's macros that check option types
// would stand in their way.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#include <curl/curl.h>

#include "error.h"

namespace ruxo::http {

#define RUXO_CURL_FUNCTIONS(X) \
  X(global_init)               \
  X(easy_init)                 \
  X(easy_setopt)               \
  X(easy_getinfo)              \
  X(easy_perform)              \
  X(easy_pause)                \
  X(easy_reset)                \
  X(easy_cleanup)              \
  X(easy_strerror)             \
  X(multi_init)                \
  X(multi_add_handle)          \
  X(multi_remove_handle)       \
  X(multi_perform)             \
  X(multi_poll)                \
  X(multi_wakeup)              \
  X(multi_info_read)           \
  X(multi_cleanup)             \
  X(slist_append)              \
  X(slist_free_all)            \
  X(url)                       \
  X(url_set)                   \
  X(url_get)                   \
  X(url_cleanup)               \
  X(free)

/// The libcurl functions the program uses.
struct CurlLibrary {
#define RUXO_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  RUXO_CURL_FUNCTIONS(RUXO_CURL_MEMBER)
#undef RUXO_CURL_MEMBER
};

/// Opens libcurl and initialises it, once for the process; the error says why it
/// could not be opened.
const Result<const CurlLibrary*>& curlLibrary();

}  // namespace ruxo::http
