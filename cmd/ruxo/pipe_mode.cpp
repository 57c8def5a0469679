// Pipe mode: streams standard input into a new stream until it ends.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "cli.h"
#include "source_body.h"
#include "service_client.h"

namespace ruxo {
namespace {

// Written by the signal handler; the main task polls its read end.
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  // Non-blocking: once the pipe holds a signal, later ones are dropped.
  (void)!::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void catchInterrupts() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// What the main task shares with the upload task. It is never freed: the process
// exits while the upload task may still be cut off mid-call.
struct PipeRun {
  PipeRun(int fd, ByteWriter* tee) : body(fd, "/dev/stdin", tee, SourceBody::Batching::lines) {}
  SourceBody body;  // the upload task's alone until `done` is signalled
  std::stop_source token;
  int done = ::eventfd(0, EFD_CLOEXEC);  // signalled once `result` is set
  Result<http::Response> result;         // read by the main task once it has read `done`
};

}  // namespace

int streamFrom(int fd, ByteWriter* tee) {
  auto c = createStream();
  if (!c) {
    printLine("ruxo: " + c.error().message());
    return 2;
  }
  announce(*c);

  auto request = uploadRequest(*c, "", "application/octet-stream");
  if (!request) {
    printLine("ruxo: " + request.error().message());
    return 2;
  }
  // The upload reads standard input itself, echoing each read at once, and holds
  // what it cannot send yet.
  auto* run = new PipeRun(fd, tee);
  std::thread([run, request = *request] {
    run->result = uploadClient.send(request, run->body, run->token.get_token());
    std::uint64_t one = 1;
    (void)!::write(run->done, &one, sizeof one);
  }).detach();

  catchInterrupts();
  pollfd fds[2] = {{run->done, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }

  if (fds[0].revents & POLLIN) {
    // Reading the signal, not only seeing it, is what orders the upload task's write
    // of `result` before the reads below.
    std::uint64_t signalled = 0;
    (void)!::read(run->done, &signalled, sizeof signalled);
    if (!run->result) {
      endStream(*c, "interrupted", std::nullopt);
      printLine("ruxo: upload interrupted: " + run->result.error().message());
      return 3;
    }
    drain(*run->result);
    if (auto error = run->body.sourceError()) {
      printLine("ruxo: read error: " + error->message());
      return 1;
    }
    return 0;
  }
  run->token.request_stop();
  endStream(*c, "interrupted", 130);
  printLine("ruxo: interrupted; stream ended at " + c->URL);
  return 130;
}

}  // namespace ruxo
