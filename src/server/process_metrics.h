#pragma once

// The standard process_* metrics, read from /proc.

#include <optional>
#include <string_view>

#include "server/metrics.h"

namespace ruxo::server {

/// What /proc/self/stat's `text` tells: CPU time, resident memory and start time, given
/// the clock's ticks a second, the page size and the boot time (seconds since the Unix
/// epoch, /proc/stat's btime). Nothing when the text does not parse.
std::optional<ProcessMetrics> parseProcessStat(std::string_view text, long ticksPerSecond,
                                               long pageBytes, double bootTimeSeconds);

/// The boot time in /proc/stat's `text` (its btime line), or nothing.
std::optional<double> parseBootTime(std::string_view text);

/// The process's own metrics now, descriptors included; nothing when /proc cannot be
/// read.
std::optional<ProcessMetrics> readProcessMetrics();

}  // namespace ruxo::server
