#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "error.h"

namespace ruxo {

using Duration = std::chrono::nanoseconds;

/// The text form of a duration: "0s", "400ms", "1.5µs", "1m30s", "2h0m0s", "-1.5s".
/// Below one second a single unit (ns, µs, ms) with as many decimals as needed;
/// from one second on hours, minutes and seconds with up to nine decimals.
std::string formatDuration(Duration d);

/// Parses a signed sequence of decimal numbers, each with an optional fraction and a
/// unit (ns, us, µs, μs, ms, s, m, h), such as "1h30m" or "-1.5s"; a bare "0" needs
/// no unit. Overflow of the signed 64-bit nanosecond range is an error.
/// Error messages read like `time: invalid duration "x"`.
Result<Duration> parseDuration(std::string_view text);

}  // namespace ruxo
