#include "curl_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <mutex>
#include <string>

namespace ruxo::http {
namespace {

// The name of the shared library that carries libcurl's current interface.
constexpr const char* kSoname = "libcurl.so.4";

// GnuTLS comes in with libcurl only as a dependency of its RTMP library, which the
// program never uses (its requests are limited to http and https), yet it initialises
// itself as it is loaded: some 0.7 MB of resident pages and a read of its system
// configuration. Its own switch skips that. The switch is set only around the load,
// and only when the user has not set it, so that commands started later see the
// environment as it was. The load happens with the first request, which every mode
// makes before it starts a task of its own, so nothing reads the environment
// meanwhile.
void* openWithoutGnutlsInit() {
  constexpr const char* kSwitch = "GNUTLS_NO_IMPLICIT_INIT";
  bool set = ::getenv(kSwitch) == nullptr && ::setenv(kSwitch, "1", 0) == 0;
  // Local binding, so that nothing it brings in can stand in for the program's own
  // symbols; never unloaded.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (set) ::unsetenv(kSwitch);
  return handle;
}

Result<const CurlLibrary*> load() {
  void* handle = openWithoutGnutlsInit();
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(Error(why ? why : std::string("cannot load ") + kSoname));
  }
  static CurlLibrary library;
#define RUXO_CURL_LOAD(name)                                                          \
  library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, "curl_" #name)); \
  if (!library.name) {                                                                \
    return std::unexpected(Error(std::string(kSoname) + ": no curl_" #name));         \
  }
  RUXO_CURL_FUNCTIONS(RUXO_CURL_LOAD)
#undef RUXO_CURL_LOAD
  if (library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(Error(std::string(kSoname) + ": initialisation failed"));
  }
  return &library;
}

}  // namespace

const Result<const CurlLibrary*>& curlLibrary() {
  static std::once_flag once;
  static Result<const CurlLibrary*> loaded = std::unexpected(Error("libcurl not loaded"));
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace ruxo::http
