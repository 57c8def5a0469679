// bench_launch: runs one command and reports what it cost, measured from a small
// process, so that the peak RSS is the command's own and not its launcher's (a child
// inherits the high-water mark of the process it was forked from).
//
//   bench_launch --report FILE [--timeout-s 600] -- command [args…]
//
// Standard input, output and error pass through. FILE receives one JSON object: the
// start time (CLOCK_MONOTONIC, just before the fork), the wall time, user and system
// CPU seconds, the peak RSS and the exit status. The command is killed at the
// time-out. The exit status is the command's.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

int main(int argc, char** argv) {
  int split = 1;
  while (split < argc && std::string_view(argv[split]) != "--") ++split;
  if (split + 1 >= argc) {
    std::fprintf(stderr, "usage: bench_launch --report FILE [--timeout-s N] -- command…\n");
    return 2;
  }
  bench::Options options(split, argv);
  std::string report = options.text("report");
  std::int64_t timeout = options.number("timeout-s", 600);

  std::int64_t start = bench::nowNs();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[split + 1], argv + split + 1);
    std::perror("bench_launch: exec");
    ::_exit(127);
  }
  if (pid < 0) {
    std::perror("bench_launch: fork");
    return 1;
  }
  int status = 0;
  rusage usage{};
  bool killed = false;
  for (;;) {
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return 1;
    if (!killed && bench::nowNs() - start > timeout * 1'000'000'000) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    // Polling keeps this process simple; 1 ms costs the command nothing measurable.
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
  std::int64_t wall = bench::nowNs() - start;
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (FILE* out = std::fopen(report.c_str(), "w")) {
    std::fprintf(out,
                 "{\"start_ns\":%lld,\"wall_s\":%.6f,\"user_s\":%.6f,\"sys_s\":%.6f,"
                 "\"max_rss_kb\":%ld,\"status\":%d,\"timed_out\":%s}\n",
                 static_cast<long long>(start), static_cast<double>(wall) / 1e9,
                 seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss, code,
                 killed ? "true" : "false");
    std::fclose(out);
  }
  return code;
}
