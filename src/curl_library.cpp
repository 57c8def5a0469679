#include "curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace ruxo::http {
namespace {

// The name of the shared library that carries libcurl's current interface.
constexpr const char* kSoname = "libcurl.so.4";

Result<const CurlLibrary*> load() {
  // Local binding, so that nothing it brings in can stand in for the program's own
  // symbols; never unloaded.
  void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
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
