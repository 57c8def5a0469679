// Run mode: runs a command, streams its merged output, reports how it ended.

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "bounded_queue.h"
#include "cli.h"
#include "flags.h"
#include "pump.h"
#include "service_client.h"
#include "settings.h"
#include "subprocess.h"

namespace ruxo {
namespace {

struct uploadResult {
  Result<http::Response> result;
};

// Passes each piece to every target in turn, stopping at the first that fails.
class FanOutWriter : public ByteWriter {
 public:
  FanOutWriter(SyncPipe& pipe, ByteWriter* echo) : pipe_(pipe), echo_(echo) {}
  Status write(std::span<const char> data) override {
    if (auto ok = pipe_.write(data); !ok) return ok;
    if (echo_) return echo_->write(data);
    return {};
  }

 private:
  SyncPipe& pipe_;
  ByteWriter* echo_;
};

// Moves the command's output into `out` in pieces of up to 32 KiB until every
// holder of the channel has closed it. On a failed write it closes its end, so the
// command's next write fails with a broken pipe.
Status copyOutput(int fd, ByteWriter& out) {
  std::vector<char> buffer(kPumpReadSize);
  FdSource source(fd, "output");
  Status status;
  for (;;) {
    ByteSource::ReadResult r = source.read(buffer);
    if (r.n > 0) {
      status = out.write(std::span<const char>(buffer.data(), r.n));
      if (!status) break;
    }
    if (r.state == ByteSource::State::failed) {
      status = std::unexpected(r.error);
      break;
    }
    if (r.state == ByteSource::State::end) break;
  }
  ::close(fd);
  return status;
}

struct CommandOutcome {
  std::optional<ExitStatus> exit;  // set when the command ran
  std::optional<Error> error;      // the launch error or the copier's
};

CommandOutcome runCommand(const std::vector<std::string>& words, ByteWriter& out) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    return {.exit = std::nullopt, .error = Error("pipe: " + systemReason(errno))};
  }
  auto pid = spawnCommand(words, channel[1]);
  ::close(channel[1]);
  if (!pid) {
    ::close(channel[0]);
    return {.exit = std::nullopt, .error = pid.error()};
  }
  Status copied;
  std::thread copier([&] { copied = copyOutput(channel[0], out); });
  CommandOutcome outcome;
  outcome.exit = waitForExit(*pid);
  copier.join();
  if (!copied) outcome.error = copied.error();
  return outcome;
}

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

  SyncPipe pipe;
  std::stop_source token;  // never cancelled: the upload ends with the body
  auto request = uploadRequest(*c, "?keepopen=1", "");
  if (!request) {
    printLine("ruxo: " + request.error().message());
    exitProcess(2);
  }
  BoundedQueue<uploadResult> upch(1);
  std::thread upload([&] {
    upch.push({uploadClient.send(*request, pipe, token.get_token())});
  });

  FanOutWriter out(pipe, echoWriter());
  CommandOutcome outcome = runCommand(rest, out);
  pipe.closeWrite();

  uploadResult answer;
  upch.pop(answer);
  upload.join();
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
