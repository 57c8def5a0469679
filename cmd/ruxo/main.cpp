// ruxo: streams a program's output live to a web page.
//
// The first word chooses the mode: help and version texts, `run`, `selftest`, or
// else pipe mode, which streams standard input.

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.h"
#include "http.h"
#include "settings.h"

namespace {

// A broken standard output must end the process by SIGPIPE, whatever disposition
// the program was started with. Network writes never raise it (they use
// MSG_NOSIGNAL), so this touches the echo only.
void restoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ruxo;
  restoreSigpipe();
  version = RUXO_VERSION_TEXT;
  if (version.empty()) version = "dev";
  server = RUXO_DEFAULT_SERVER_TEXT;
  http::setUserAgent("ruxo/" + version);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : argc), argv + argc);
  if (!args.empty()) {
    const std::string& word = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (word == "-h" || word == "help" || word == "--help") {
      usage("");
      exitProcess(0);
    }
    if (word == "-v" || word == "version" || word == "--version") {
      std::string line = "ruxo " + version + "\n";
      (void)FdWriter(STDOUT_FILENO).write(line);
      exitProcess(0);
    }
    if (word == "run") cmdRun(rest);
    if (word == "selftest") {
      cmdSelftest(rest);
      exitProcess(0);
    }
  }

  FlagSet fs("ruxo");
  registerFlags(fs);
  if (!fs.parse(args)) {
    usage("flag error");
    exitProcess(2);
  }
  exitProcess(streamFrom(STDIN_FILENO, echoWriter()));
}
