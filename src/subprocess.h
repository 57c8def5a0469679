#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ruxo {

/// Finds `file` in the directories of PATH, as a shell would, for a name without a
/// slash. A file counts only when it is not a directory and has an execute bit. A hit
/// through a relative entry (empty or ".") is refused, so that a command is never
/// picked up from the current directory by accident.
Result<std::string> lookPath(std::string_view file);

/// Starts `words` (the program and its arguments; the program is searched in PATH
/// when it has no slash, and its argv[0] is the word as typed). Its standard input is
/// ours; its standard output and standard error are both `outputFd`; no other
/// descriptor reaches it; it stays in our process group with default signal
/// dispositions and an empty signal mask.
Result<pid_t> spawnCommand(const std::vector<std::string>& words, int outputFd);

/// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(), with `code`
  int code = 0;
  int signal = 0;       // the signal that ended it otherwise
};

/// Waits for `pid` to end, retrying on EINTR.
ExitStatus waitForExit(pid_t pid);

}  // namespace ruxo
