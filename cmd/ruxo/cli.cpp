/*
 * Holds what the modes share at the command line: flag declarations, messages on standard error,
 * the echo target and the final exit. The settings are globals, so order matters: main sets the
 * built-in server, registerFlags lets the environment replace it, and echoWriter is called after
 * parsing.
 */
#include "cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "settings.h"
#include "url.h"

namespace ruxo {

void registerFlags(FlagSet& fs) {
  if (const char* env = std::getenv("RUXO_SERVER"); env && *env) {
    // Paths are appended to the base, so "host//" becomes "host" and the self-test's feed is
    // "host/s/ID/events".
    std::string value = env;
    while (!value.empty() && value.back() == '/') value.pop_back();
    server = value;
  }
  // The current value is the default, so the flag beats RUXO_SERVER, which beats the built-in
  // server.
  fs.stringVar(&server, "server", server, "ruxo server base URL");
  fs.showDefaultAs("server", redactUrl(server));
  fs.stringVar(&title, "title", "", "stream title shown on the page");
  fs.stringVar(&ttl, "ttl", "", "link lifetime, e.g. 2h, 30m (default: server default)");
  fs.boolVar(&quiet, "q", false, "quiet: don't print the URL");
  fs.boolVar(&noEcho, "no-echo", false, "don't echo output to the terminal (stream only)");
}

void usage(std::string_view errContext) {
  std::string text;
  if (!errContext.empty()) text += "ruxo: " + std::string(errContext) + "\n";
  text +=
      "usage:\n"
      "  some-command | ruxo [flags]          # pipe stdin into a new live stream\n"
      "  ruxo run [flags] [--] command\u2026       # run a command; reports its exit code\n"
      "  ruxo selftest [flags]                # measure live-streaming latency\n"
      "  ruxo version\n"
      "\n"
      "flags:\n"
      "  -title string   stream title shown on the page\n"
      "  -ttl duration   link lifetime (e.g. 2h); default is the server's\n"
      "  -server url     override server (env RUXO_SERVER, default " + redactUrl(server) + ")\n"
      "  -q              don't print the URL\n"
      "  -no-echo        don't echo output to the terminal (stream only)\n"
      "\n"
      "examples:\n"
      "  tail -f /var/log/app.log | ruxo -title prod\n"
      "  ruxo run -- make release\n";
  (void)FdWriter(STDERR_FILENO).write(text);
}

ByteWriter* echoWriter() {
  // Static, so the pointer outlives this call and the upload task can keep using it.
  static FdWriter standardOutput(STDOUT_FILENO);
  return noEcho ? nullptr : &standardOutput;
}

void printLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  (void)FdWriter(STDERR_FILENO).write(text);
}

void exitProcess(int status) {
  // _exit skips stdio's own flush, so text still buffered would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace ruxo
