#pragma once

// Process helpers for the end-to-end tests: run a real binary with a chosen argv,
// environment and standard input, capture its standard output and standard error,
// signal it, and wait for it with a time-out that never leaves a child behind.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ruxo::e2e {

using namespace std::chrono_literals;

/// How a child process ended: its exit code, the signal that killed it, or a time-out
/// (the child was then killed by the harness and reaped).
struct ExitStatus {
  enum class Kind { kExited, kSignaled, kTimedOut };
  Kind kind = Kind::kTimedOut;
  int value = 0;  // the exit code, or the signal number

  static ExitStatus exited(int code) { return {Kind::kExited, code}; }
  static ExitStatus signaled(int signal) { return {Kind::kSignaled, signal}; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

/// Where a child's standard input comes from.
enum class Input {
  kNull,    // /dev/null
  kString,  // `SpawnOptions::input`, written by a helper thread, then closed
  kPipe,    // a pipe that the test keeps writing to (`Process::write`, `closeInput`)
  kFile,    // `SpawnOptions::inputPath` opened read-only (a directory gives read errors)
};

/// Where a child's standard output goes.
enum class Output {
  kCapture,     // a pipe read by the harness (`Process::out`)
  kClosedPipe,  // a pipe whose read end is closed at once: writing to it breaks the pipe
  kNull,        // /dev/null
  kFile,        // `SpawnOptions::outputPath` opened for writing (a FIFO works too)
};

struct SpawnOptions {
  /// argv[0] is looked up in PATH when it holds no slash.
  std::vector<std::string> argv;
  /// Changes to the harness's own environment, in order: a value sets the variable,
  /// nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  Input input = Input::kNull;
  std::string inputText;
  std::filesystem::path inputPath;
  Output output = Output::kCapture;
  std::filesystem::path outputPath;
};

/// A running child process. It gets descriptors 0, 1 and 2 only, an empty signal mask
/// and the default action for every signal, whatever the test process has changed.
/// Standard error is always captured. The destructor kills and reaps a child that is
/// still running, so no test leaves one behind.
class Process {
 public:
  /// Starts the child; a failure to start fails the current test and returns a
  /// process that has already ended with exit code 127.
  explicit Process(SpawnOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// Writes all of `data` to the child's standard input (Input::kPipe). Returns false
  /// when the child has closed it or does not take the bytes within `timeout`.
  bool write(std::string_view data, std::chrono::milliseconds timeout = 10s);
  /// Closes the child's standard input (Input::kPipe): the child sees the end of data.
  void closeInput();

  /// Sends `signal` to the child, unless it has already been reaped.
  void signal(int signal);

  /// Waits until the child has ended and reaps it. On time-out the child is killed
  /// with SIGKILL, reaped, and the result is Kind::kTimedOut. Afterwards `out` and
  /// `err` hold everything the child wrote (waiting briefly for any process that
  /// inherited the pipes to let go of them).
  ExitStatus wait(std::chrono::milliseconds timeout = 20s);

  /// The captured standard output and standard error so far.
  std::string out() const;
  std::string err() const;

  /// Waits until the captured standard output (or error) holds `needle`.
  bool waitForOut(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;
  bool waitForErr(std::string_view needle, std::chrono::milliseconds timeout = 10s) const;

  /// Waits until `signal` no longer has its default action in the child: the child
  /// catches it, or every one of its threads blocks it (to take it synchronously).
  /// This is how a test knows that a signal it sends will be handled, not fatal.
  bool waitUntilHandling(int signal, std::chrono::milliseconds timeout = 10s) const;

 private:
  void capture();
  void writeInput(std::string text);
  void stopHelpers();
  bool waitForText(const std::string& text, std::string_view needle,
                   std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  int pidFd_ = -1;    // pollable until the child ends; -1 once reaped
  int inputFd_ = -1;  // our end of the child's stdin (Input::kPipe, kString)
  int outFd_ = -1;    // owned by the capture thread
  int errFd_ = -1;    // owned by the capture thread
  int stopFd_ = -1;   // an eventfd that tells the helper threads to stop
  std::optional<ExitStatus> status_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;            // guarded by mutex_
  std::string err_;            // guarded by mutex_
  bool captureEnded_ = false;  // guarded by mutex_

  std::jthread inputWriter_;  // owns inputFd_ for Input::kString
  std::jthread captureThread_;
};

/// A fresh private directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Writes `contents` to the file `name` inside the directory and returns its path.
  std::filesystem::path write(const std::string& name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

/// The client binary under test: $RUXO_BIN when set, else the path the build gave.
std::string ruxoBinary();

/// `count` bytes from a generator seeded with `seed`: every byte value occurs.
std::string randomBytes(std::size_t count, std::uint64_t seed);

/// Wraps `argv` so that it runs in a private mount namespace in which `hostsFile` is
/// mounted over /etc/hosts. Tests use this to give 127.0.0.1 a host name that is not
/// a loopback name, without asking DNS. Needs root.
std::vector<std::string> withHostsFile(const std::filesystem::path& hostsFile,
                                       std::vector<std::string> argv);

/// The environment changes that point the client at `server` and keep the caller's
/// proxy settings out of the test.
std::vector<std::pair<std::string, std::optional<std::string>>> clientEnv(std::string server);

/// Options that run the client with `args` against `server` (see `clientEnv`), with
/// standard input from /dev/null until the caller says otherwise.
SpawnOptions clientOptions(std::vector<std::string> args, std::string server);

/// A listening socket on 127.0.0.1 at a port the kernel picks, stored in `*port`;
/// -1 (and a test failure) when it cannot be had.
int listenOnLoopback(unsigned short* port);

/// A TCP port on 127.0.0.1 that refuses connections: it is bound, but nothing listens
/// on it, for as long as this object lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

/// The service binary: $RUXO_SERVER_BIN when set, else `ruxo-server` beside the client.
std::string serverBinary();

/// A `ruxo-server` of this build listening on 127.0.0.1 at a port the kernel picks,
/// started with `flags` added to its command line. Its standard error, the request
/// log, is captured. The destructor kills and reaps it.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> flags = {});
  /// The address it printed: "http://127.0.0.1:PORT" ("https" with TLS). Empty when
  /// it did not start listening within a generous time (the test has failed then).
  const std::string& baseUrl() const { return baseUrl_; }
  unsigned short port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  /// Everything it wrote on standard error so far.
  std::string log() const { return process_->err(); }
  /// Waits until the log holds `needle`. A request is logged once it has been
  /// answered, so its line may come a moment after the client has the answer.
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = 5s) const {
    return process_->waitForErr(needle, timeout);
  }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  std::string baseUrl_;
  unsigned short port_ = 0;
};

/// The stream ID in the first stream page URL (".../s/ID") that `output` shows, as
/// the client announces it; empty when there is none.
std::string streamIdIn(std::string_view output);

/// An answer read by `httpRequest`.
struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;  // de-chunked when the answer was chunked
  /// The first header of that name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

/// Sends `request`, bytes exactly as given, to 127.0.0.1:`port` on a fresh connection,
/// then reads until the peer closes or `timeout` has passed; half-closes its own side
/// after sending when `halfClose` is set. The request should ask for Connection: close.
HttpAnswer httpRequest(unsigned short port, std::string_view request,
                       std::chrono::milliseconds timeout = 10s, bool halfClose = false);

}  // namespace ruxo::e2e
