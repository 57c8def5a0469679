#include "server/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ruxo::server {
namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whitespace-separated fields of `text`.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = text.find_first_not_of(" \n\t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \n\t", start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

std::optional<double> number(std::string_view text) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return static_cast<double>(value);
}

// Open descriptors: the entries of /proc/self/fd, less the one that lists them.
std::optional<double> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;
}

}  // namespace

std::optional<ProcessMetrics> parseProcessStat(std::string_view text, long ticksPerSecond,
                                               long pageBytes, double bootTimeSeconds) {
  // The command's name, in parentheses, may hold spaces and parentheses itself: the
  // fields counted start after its last ")".
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
  auto rest = fields(text.substr(close + 1));
  // After the name: state (3), ... utime (14), stime (15), ... starttime (22), vsize
  // (23), rss (24), counted from 1 with the pid and the name.
  constexpr std::size_t kFirst = 3;
  auto field = [&](std::size_t number1) -> std::optional<double> {
    std::size_t index = number1 - kFirst;
    if (index >= rest.size()) return std::nullopt;
    return number(rest[index]);
  };
  auto user = field(14), system = field(15), start = field(22), rss = field(24);
  if (!user || !system || !start || !rss) return std::nullopt;
  ProcessMetrics metrics;
  double ticks = static_cast<double>(ticksPerSecond);
  metrics.cpuSeconds = (*user + *system) / ticks;
  metrics.residentBytes = *rss * static_cast<double>(pageBytes);
  metrics.startTimeSeconds = bootTimeSeconds + *start / ticks;
  return metrics;
}

namespace {

// Seconds since the Unix epoch of the boot: the wall clock less the time since the
// boot, which /proc/stat's btime also tells but which a unit may not let the server read.
double bootTime() {
  timespec wall{}, sinceBoot{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(wall) - seconds(sinceBoot);
}

}  // namespace

std::optional<ProcessMetrics> readProcessMetrics() {
  auto stat = readFile("/proc/self/stat");
  if (!stat) return std::nullopt;
  auto metrics = parseProcessStat(*stat, sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE), bootTime());
  if (!metrics) return std::nullopt;
  if (auto open = openDescriptors()) metrics->openFds = *open;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    metrics->maxFds = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<double>(limit.rlim_cur);
  }
  return metrics;
}

}  // namespace ruxo::server
