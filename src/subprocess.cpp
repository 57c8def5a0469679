/*
 * Starts a command as a child process with its output sent to one descriptor, and collects how it
 * ended. spawnCommand resolves a bare name through lookPath, then hands the path, the descriptor
 * actions and the signal attributes to posix_spawn. The pid it returns is what waitForExit reaps.
 */
#include "subprocess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "io.h"

extern char** environ;

namespace ruxo {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Directories usually have execute bits too, so the mode bits alone would let them through.
  return !S_ISDIR(info.st_mode) && (info.st_mode & 0111) != 0;
}

Error execError(std::string_view file, std::string_view why) {
  return Error("exec: \"" + std::string(file) + "\": " + std::string(why));
}

}  // namespace

Result<std::string> lookPath(std::string_view file) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (!path.empty()) {
    for (std::size_t start = 0;;) {
      std::size_t colon = path.find(':', start);
      // With no colon left, the count is npos and takes the rest. A PATH of "/bin::/opt" gives
      // "/bin", "" and "/opt", and the empty entry becomes ".".
      std::string dir(path.substr(start, colon == std::string_view::npos ? colon : colon - start));
      if (dir.empty()) dir = ".";
      std::string candidate = dir == "." ? std::string(file) : dir + "/" + std::string(file);
      if (isExecutableFile(candidate)) {
        // The first hit decides: a relative one ends the search with an error, even if a later
        // absolute directory holds the file too.
        if (!candidate.starts_with('/')) {
          return std::unexpected(
              execError(file, "cannot run executable found relative to current directory"));
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  }
  return std::unexpected(execError(file, "executable file not found in $PATH"));
}

Result<pid_t> spawnCommand(const std::vector<std::string>& words, int outputFd) {
  if (words.empty() || words[0].empty()) return fail("exec: no command");
  std::string program = words[0];
  if (program.find('/') == std::string::npos) {
    auto found = lookPath(program);
    if (!found) return std::unexpected(found.error());
    program = *found;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: both copies must exist before closefrom closes
  // outputFd with everything else from 3 up.
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
  // Nothing of ours but the three standard channels reaches the command.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so each is reset. SIGKILL and SIGSTOP cannot have
  // their disposition changed.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers borrow from `words`, which outlives the posix_spawn call.
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn returns the error number itself, so errno is not consulted.
  int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail("fork/exec " + program + ": " + systemReason(error));
  return pid;
}

ExitStatus waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A wait that fails for another reason, such as no such child, is reported as an exit with
    // code 127.
    if (errno != EINTR) return {.exited = true, .code = 127};
  }
  if (WIFEXITED(status)) return {.exited = true, .code = WEXITSTATUS(status)};
  return {.exited = false, .signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace ruxo
