#pragma once

// What the fuzz targets share: a property check that stops the run with a report.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ruxo::fuzz {

/// Ends the process with a report when `holds` is false, so that the fuzzer keeps the
/// input as a crash.
inline void check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

/// The fuzzer's input as text.
inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace ruxo::fuzz
