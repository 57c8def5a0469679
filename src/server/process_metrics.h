#pragma once

// The standard process_* metrics, read from /proc.

#include <optional>
#include <string_view>

#include "server/metrics.h"

namespace ruxo::server {

/// What /proc/self/stat's `text` tells: CPU time, resident memory and start time, given
/// the clock's ticks a second, the page size and the boot time (seconds since the Unix
/// epoch). Nothing when the text does not parse.
std::optional<ProcessMetrics> parseProcessStat(std::string_view text, long ticksPerSecond,
                                               long pageBytes, double bootTimeSeconds);

/// The process's own metrics now, descriptors included; nothing when /proc/self cannot
/// be read. Needs nothing of /proc but the process's own entries (as under systemd's
/// ProcSubset=pid).
std::optional<ProcessMetrics> readProcessMetrics();

}  // namespace ruxo::server
