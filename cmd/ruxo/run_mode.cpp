// Run mode: runs a command, streams its merged output, reports how it ended.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "bounded_queue.h"
#include "cli.h"
#include "flags.h"
#include "source_body.h"
#include "service_client.h"
#include "settings.h"
#include "subprocess.h"

namespace ruxo {
namespace {

struct uploadResult {
  Result<http::Response> result;
};

// Takes one read of the command's output and drops it: waits for its next write, or
// for its end.
void discardOneRead(int fd) {
  char buffer[kReadSize];
  while (::read(fd, buffer, sizeof buffer) < 0 && errno == EINTR) {
  }
}

struct CommandOutcome {
  std::optional<ExitStatus> exit;  // set when the command ran
  std::optional<Error> error;      // the launch error, or why its output was not passed on
};

}  // namespace

void cmdRun(const std::vector<std::string>& args) {
  FlagSet fs("ruxo run");
  registerFlags(fs);
  if (!fs.parse(args)) {
    usage("flag error");
    exitProcess(2);
  }
  std::vector<std::string> rest = fs.args();
  if (!rest.empty() && rest[0] == "--") rest.erase(rest.begin());
  if (rest.empty()) {
    usage("run needs a command");
    exitProcess(2);
  }

  auto c = createStream();
  if (!c) {
    printLine("ruxo: " + c.error().message());
    exitProcess(2);
  }
  announce(*c);

  std::stop_source token;  // never cancelled: the upload ends with the body
  auto request = uploadRequest(*c, "?keepopen=1", "");
  if (!request) {
    printLine("ruxo: " + request.error().message());
    exitProcess(2);
  }

  // The command's standard output and standard error are one channel, which the
  // upload reads itself: each read leaves as one chunk, and is echoed as it leaves.
  CommandOutcome outcome;
  int channel[2] = {-1, -1};
  std::optional<pid_t> pid;
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    outcome.error = Error("pipe: " + systemReason(errno));
  } else {
    auto spawned = spawnCommand(rest, channel[1]);
    ::close(channel[1]);
    if (spawned) {
      pid = *spawned;
    } else {
      outcome.error = spawned.error();
    }
  }
  SourceBody body(channel[0], "output", echoWriter(), SourceBody::Batching::pieces);
  BoundedQueue<uploadResult> upch(1);
  std::optional<Error> passError;  // written by the upload task before it sends on upch
  std::thread upload([&] {
    uploadResult answer{uploadClient.send(*request, body, token.get_token())};
    // Output the upload did not take is passed on no further: closing the channel
    // makes the command's next write fail with a broken pipe. When no output was
    // waiting, the command's next write is still taken (and goes nowhere) before the
    // channel closes, so it is the write after that one that fails.
    if (!body.drained()) {
      passError = closedPipeError();
      if (body.awaitingRead() && channel[0] >= 0) discardOneRead(channel[0]);
    }
    if (auto error = body.sourceError()) passError = *error;
    if (channel[0] >= 0) ::close(channel[0]);
    upch.push(std::move(answer));
  });
  if (pid) outcome.exit = waitForExit(*pid);

  uploadResult answer;
  upch.pop(answer);
  upload.join();
  if (!outcome.error && passError) outcome.error = passError;
  if (!answer.result) {
    endStream(*c, "interrupted", std::nullopt);
    printLine("ruxo: upload failed: " + answer.result.error().message());
    exitProcess(3);
  }
  drain(*answer.result);

  int exitCode = 0;
  if (outcome.exit && !(outcome.exit->exited && outcome.exit->code == 0)) {
    exitCode = outcome.exit->exited ? outcome.exit->code : -1;
  } else if (outcome.error) {
    printLine("ruxo: " + outcome.error->message());
    exitCode = 127;
  }
  endStream(*c, "eof", exitCode);
  exitProcess(exitCode == -1 ? 255 : exitCode);
}

}  // namespace ruxo
