/*
 * Starts programs under test with their standard streams redirected, feeds them input, collects
 * their output and reports how they ended, and adds small helpers for loopback sockets, temporary
 * files and plain HTTP requests. Process does the central work: its constructor spawns the child
 * and starts a thread that copies the output pipes into strings guarded by mutex_, on which the
 * waitFor functions sleep. Waiting for the end goes through a pidfd, and an eventfd tells the
 * helper threads to stop. wait() must finish, or the destructor run, before the child is reaped;
 * status_ records that and keeps later calls away from the pid.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

extern char** environ;

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The harness writes into pipes whose reader may be gone; that must be an error
// (EPIPE), not the end of the test process.
[[maybe_unused]] const bool sigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Rounds up, so 0.3 ms left gives 1 and poll() does not return before the deadline. A deadline
// already passed gives 0, because poll() takes a negative timeout as "wait for ever".
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Setting the descriptor to -1 makes a second call harmless and lets poll() skip the entry.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Builds the child's environment from this process's own: a change with a value sets or replaces
// the variable, one without removes it. The map keeps one entry per name.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    // The first '=' ends the name, so "A=b=c" gives the name "A" and the value "b=c".
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The result points into `words`, which must outlive it and stay unmodified. The closing null is
// the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// The signal mask of one "Sig...:" line of /proc/PID/status.
std::optional<std::uint64_t> statusMask(const std::filesystem::path& statusFile,
                                        std::string_view field) {
  std::ifstream in(statusFile);
  std::string line;
  while (std::getline(in, line)) {
    // The ':' right after the name keeps a longer field name with the same beginning from
    // matching.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 16);
    }
  }
  return std::nullopt;
}

// True when the process has a handler for the signal, or when each of its threads blocks it, as a
// program does that takes signals through sigwait() or a signalfd. One thread that leaves it
// unblocked is enough for false.
bool handlesSignal(pid_t pid, int signal) {
  // Signal 1 is the lowest bit of the mask, so signal 15 is bit 14, 0x4000.
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  auto caught = statusMask(proc / "status", "SigCgt");
  if (!caught) return false;
  if (*caught & bit) return true;
  std::error_code ec;
  bool anyThread = false;
  for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
    auto blocked = statusMask(task.path() / "status", "SigBlk");
    if (!blocked || !(*blocked & bit)) return false;
    anyThread = true;
  }
  return anyThread;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  switch (status.kind) {
    case ExitStatus::Kind::kExited:
      return out << "exit status " << status.value;
    case ExitStatus::Kind::kSignaled:
      return out << "killed by signal " << status.value << " (" << ::strsignal(status.value) << ")";
    case ExitStatus::Kind::kTimedOut:
      return out << "timed out (killed by the test)";
  }
  return out;
}

// Prepares the redirections, spawns the child, closes the child's pipe ends here, and only then
// starts the threads, which need inputFd_, outFd_, errFd_ and stopFd_ to be set.
Process::Process(SpawnOptions options) {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (options.input) {
    case Input::kNull:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case Input::kFile:
      posix_spawn_file_actions_addopen(&actions, 0, options.inputPath.c_str(), O_RDONLY, 0);
      break;
    case Input::kString:
    case Input::kPipe:
      // Both ends are close-on-exec; the dup2 action gives the child a copy at descriptor 0 that
      // stays open across exec.
      if (::pipe2(in, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      break;
  }
  if (options.output == Output::kNull) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else if (options.output == Output::kFile) {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    // Every other output choice gets a pipe, kClosedPipe included; its read end is closed after
    // the spawn.
    if (::pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Sockets of the fake services are not close-on-exec; the child must not hold them.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // The child starts with every signal at its default action and none blocked,
  // whatever this test process (which ignores SIGPIPE) has set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int s = 1; s < NSIG; ++s) {
    // The actions of SIGKILL and SIGSTOP cannot be changed, so they stay out of the set.
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&defaults, s);
  }
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  // The two sets above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = environmentWith(options.env);
  auto argv = pointers(options.argv);
  auto envp = pointers(env);
  // posix_spawnp() returns the error number itself rather than setting errno; an empty argv is
  // turned into such an error without a call.
  int rc = options.argv.empty()
               ? EINVAL
               : ::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // If this process kept the write ends of the output pipes, capture() would never see their end;
  // if it kept the read end of the input pipe, writing after the child's end would not fail with
  // EPIPE.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << (options.argv.empty() ? "" : options.argv[0]) << ": "
                  << std::strerror(rc);
    closeFd(in[1]);
    closeFd(out[0]);
    closeFd(err[0]);
    pid_ = -1;
    // A failed start looks like a child that has already ended with 127, the shell's status for a
    // command not found. With status_ set, no later call uses pid_, and with captureEnded_ set,
    // the text waits return at once.
    status_ = ExitStatus::exited(127);
    captureEnded_ = true;
    return;
  }
  // Called through syscall(): the C library's header lacks C linkage for C++.
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  inputFd_ = in[1];
  // Without O_NONBLOCK, a write larger than the room in the pipe would block past the deadline in
  // write(), or past the stop event in writeInput().
  if (inputFd_ >= 0) ::fcntl(inputFd_, F_SETFL, ::fcntl(inputFd_, F_GETFL) | O_NONBLOCK);
  outFd_ = out[0];
  // With no reader left, the child's writes to standard output raise SIGPIPE or fail with EPIPE.
  if (options.output == Output::kClosedPipe) closeFd(outFd_);
  errFd_ = err[0];
  if (options.input == Input::kString) {
    inputWriter_ = std::jthread([this, text = std::move(options.inputText)] { writeInput(text); });
  }
  captureThread_ = std::jthread([this] { capture(); });
}

// An empty status_ means the child has not been reaped, so it is killed and reaped here. The
// threads are joined before the descriptors they poll are closed.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  stopHelpers();
  closeFd(pidFd_);
  closeFd(inputFd_);
  closeFd(stopFd_);
}

// Nothing reads the eventfd, so it stays readable and one write wakes both threads. A second call,
// from the destructor after wait(), finds nothing left to join.
void Process::stopHelpers() {
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
  }
  if (captureThread_.joinable()) captureThread_.join();
  if (inputWriter_.joinable()) inputWriter_.join();
}

// Runs on inputWriter_. It ends when all the text is written, the child stops reading or stopFd_
// becomes readable; closing the pipe then gives the child its end of input.
void Process::writeInput(std::string text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    pollfd fds[2] = {{inputFd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::write(inputFd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  closeFd(inputFd_);
}

// Returns false when the input is closed, the time runs out or the write fails; part of `data` may
// have reached the pipe by then.
bool Process::write(std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    if (inputFd_ < 0) return false;
    pollfd fd = {inputFd_, POLLOUT, 0};
    int ready = ::poll(&fd, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::write(inputFd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Process::closeInput() { closeFd(inputFd_); }

void Process::signal(int signal) {
  // Once the child is reaped, the kernel may give its pid to another process.
  if (!status_) ::kill(pid_, signal);
}

// Reaps the child once and keeps the result, so later calls return the same status at once. After
// the timeout the child is killed, and the result says "timed out" whatever status waitpid() then
// delivers.
ExitStatus Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  pollfd fd = {pidFd_, POLLIN, 0};
  const auto deadline = Clock::now() + timeout;
  int ready;
  do {
    ready = ::poll(&fd, 1, remainingMs(deadline));
  } while (ready < 0 && errno == EINTR);
  const bool timedOut = ready == 0;
  if (timedOut) ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    status_ = ExitStatus{};
  } else if (WIFSIGNALED(st)) {
    status_ = ExitStatus::signaled(WTERMSIG(st));
  } else {
    status_ = ExitStatus::exited(WEXITSTATUS(st));
  }
  // The pipes close when the child ends, unless a process it started still holds
  // them; give such a process a moment, then stop listening.
  {
    // The lock must be released before stopHelpers() joins the capture thread, which needs mutex_
    // to set captureEnded_.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 2s, [&] { return captureEnded_; });
  }
  stopHelpers();
  return *status_;
}

// Runs on captureThread_ until both streams have ended or a stop is asked for. A stream that has
// ended has descriptor -1, which poll() ignores, so the other one goes on alone.
void Process::capture() {
  char buffer[65536];
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      // Tests for any event and not just POLLIN, since a pipe whose writers are gone may report
      // POLLHUP alone; the read then returns 0 and closes it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      int& fd = i == 0 ? outFd_ : errFd_;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closeFd(fd);
        continue;
      }
      std::lock_guard lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  closeFd(outFd_);
  closeFd(errFd_);
  std::lock_guard lock(mutex_);
  // Wakes the waiters even when their text never came, so they need not sit out their timeout.
  captureEnded_ = true;
  changed_.notify_all();
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

// `text` is out_ or err_ itself, passed by reference and read only with mutex_ held. The second
// search tells a found needle from a capture that ended without it.
bool Process::waitForText(const std::string& text, std::string_view needle,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return text.find(needle) != std::string::npos || captureEnded_;
  }) && text.find(needle) != std::string::npos;
}

bool Process::waitForOut(std::string_view needle, std::chrono::milliseconds timeout) const {
  return waitForText(out_, needle, timeout);
}

bool Process::waitForErr(std::string_view needle, std::chrono::milliseconds timeout) const {
  return waitForText(err_, needle, timeout);
}

// Lets a test hold back a signal until the child is ready for it. Returns false if the child ends
// first or the time runs out.
bool Process::waitUntilHandling(int signal, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Nothing announces a change of signal disposition, so look at it now and then.
  while (!status_) {
    if (handlesSignal(pid_, signal)) return true;
    if (Clock::now() >= deadline) return false;
    // Serves as the 2 ms pause between two looks, cut short when the child ends.
    pollfd fd = {pidFd_, POLLIN, 0};
    if (::poll(&fd, 1, 2) > 0) return false;  // the child has ended
  }
  return false;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ruxo-e2e-XXXXXX";
  // mkdtemp() replaces the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view contents) const {
  auto file = path_ / name;
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before its path is returned.
  std::ofstream(file, std::ios::binary)
      .write(contents.data(), static_cast<std::streamsize>(contents.size()));
  return file;
}

std::string ruxoBinary() {
  if (const char* bin = std::getenv("RUXO_BIN"); bin && *bin) return bin;
  return RUXO_BIN_PATH;
}

// The same seed gives the same bytes on each run, and a shorter result is a prefix of a longer
// one.
std::string randomBytes(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; i += 8) {
    std::uint64_t word = generator();
    // The last word may be cut: for a count of 10, the second round copies only 2 bytes.
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, count - i));
  }
  return bytes;
}

// Wraps `argv` so that it runs in its own mount namespace with `hostsFile` over /etc/hosts; the
// rest of the system keeps its own file. Needs the right to create mount namespaces.
std::vector<std::string> withHostsFile(const std::filesystem::path& hostsFile,
                                       std::vector<std::string> argv) {
  // The second "sh" becomes $0 and the hosts file $1; after the shift, "$@" is the original
  // command. Because of exec, the command keeps the pid that was spawned, so signals and the exit
  // status are its own.
  std::vector<std::string> wrapped = {
      "unshare", "-m",
      "--",      "sh",
      "-c",      R"(mount --bind "$1" /etc/hosts && shift && exec "$@")",
      "sh",      hostsFile.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::pair<std::string, std::optional<std::string>>> clientEnv(std::string server) {
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"RUXO_SERVER", std::move(server)}};
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy"}) {
    // No value means that environmentWith() removes the variable, so proxy settings around the
    // test do not divert the client.
    env.emplace_back(name, std::nullopt);
  }
  return env;
}

SpawnOptions clientOptions(std::vector<std::string> args, std::string server) {
  SpawnOptions options;
  options.argv = {ruxoBinary()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = clientEnv(std::move(server));
  return options;
}

// Port 0 lets the kernel pick a free port, which getsockname() reads back. The caller owns the
// returned descriptor; on failure the result is -1 and `*port` is left alone.
int listenOnLoopback(unsigned short* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
    closeFd(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// The port is bound but never listened on: connecting to it is refused, and while fd_ is open the
// kernel gives it to nobody else.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot bind a port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { closeFd(fd_); }

std::string serverBinary() {
  if (const char* bin = std::getenv("RUXO_SERVER_BIN"); bin && *bin) return bin;
  return (std::filesystem::path(ruxoBinary()).parent_path() / "ruxo-server").string();
}

// The server picks its own port, so its address has to be read from the line it logs on standard
// error.
ServerProcess::ServerProcess(std::vector<std::string> flags) {
  SpawnOptions options;
  options.argv = {serverBinary(), "-listen", "127.0.0.1:0"};
  options.argv.insert(options.argv.end(), flags.begin(), flags.end());
  options.output = Output::kNull;
  process_ = std::make_unique<Process>(std::move(options));
  constexpr std::string_view kListening = "ruxo-server: listening on ";
  const auto deadline = Clock::now() + 20s;
  std::string log;
  std::size_t start = std::string::npos, end = std::string::npos;
  while (end == std::string::npos && Clock::now() < deadline) {
    process_->waitForErr(kListening, 100ms);
    log = process_->err();
    start = log.find(kListening);
    // The line may arrive in pieces; only its newline shows that the address is complete.
    if (start != std::string::npos) end = log.find('\n', start);
  }
  if (end == std::string::npos) {
    ADD_FAILURE() << "ruxo-server did not start:\n" << log;
    return;
  }
  start += kListening.size();
  baseUrl_ = log.substr(start, end - start);
  // The port is what follows the last ':', so an address ending in ":4437" gives 4437.
  port_ = static_cast<unsigned short>(std::stoi(baseUrl_.substr(baseUrl_.rfind(':') + 1)));
}

// In "x/s/abc def" the marker is at 1 and the space at 7, so 7 - 1 - 3 = 3 characters are taken:
// "abc". Without a space or newline the id runs to the end; without "/s/" the result is empty.
std::string streamIdIn(std::string_view output) {
  std::size_t at = output.find("/s/");
  if (at == std::string_view::npos) return "";
  std::size_t end = output.find_first_of(" \n", at);
  return std::string(output.substr(at + 3, end == std::string_view::npos ? end : end - at - 3));
}

// Names are compared without regard to case, and the first match wins. A header with no value
// gives "", a missing one nothing.
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    // Skips lines without a colon or with a name of another length, which also ensures that the
    // comparison below stays inside the line.
    if (colon != name.size()) continue;
    bool same = std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
    if (!same) continue;
    std::size_t value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return std::nullopt;
}

namespace {

// For "5\r\nhello\r\n0\r\n\r\n" the size line gives 5, "hello" is appended, 7 bytes are skipped
// with its line end, and the size 0 ends the loop. A chunk that did not arrive whole is left out.
std::string dechunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    std::size_t lineEnd = body.find("\r\n");
    if (lineEnd == std::string_view::npos) break;
    // strtoul() stops at the first character that is not a hex digit, so a chunk extension after
    // ';' is ignored.
    std::size_t size = std::strtoul(std::string(body.substr(0, lineEnd)).c_str(), nullptr, 16);
    body.remove_prefix(lineEnd + 2);
    if (size == 0 || body.size() < size) break;
    out.append(body.substr(0, size));
    body.remove_prefix(std::min(body.size(), size + 2));
  }
  return out;
}

}  // namespace

// Sends and reads in one loop, so an answer that comes before the request is fully sent is read
// too. It reads until the peer closes or the time runs out, so a connection kept open takes the
// whole timeout. Without a complete head the answer stays at its defaults.
HttpAnswer httpRequest(unsigned short port, std::string_view request,
                       std::chrono::milliseconds timeout, bool halfClose) {
  HttpAnswer answer;
  const auto deadline = Clock::now() + timeout;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closeFd(fd);
    return answer;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string received;
  bool peerClosed = false;
  while (!peerClosed && remainingMs(deadline) > 0) {
    // POLLOUT is asked for only while there is something to send; an idle socket is nearly always
    // writable, and poll() would return at once each time.
    pollfd p = {fd, static_cast<short>(POLLIN | (request.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (n > 0) request.remove_prefix(static_cast<std::size_t>(n));
      // After a failed send the rest is dropped, but reading goes on for an answer sent before.
      if (n < 0 && errno != EAGAIN && errno != EINTR) request = {};
      if (request.empty() && halfClose) ::shutdown(fd, SHUT_WR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) peerClosed = true;
    }
  }
  closeFd(fd);
  std::size_t headEnd = received.find("\r\n\r\n");
  if (!received.starts_with("HTTP/") || headEnd == std::string::npos) return answer;
  // Keeps the line end of the last header and drops the empty line, so the body starts 4 bytes
  // after headEnd.
  answer.head = received.substr(0, headEnd + 2);
  // In "HTTP/1.1 200 OK" the first space is at 8, and atoi() reads 200 from position 9.
  answer.status = std::atoi(received.c_str() + received.find(' ') + 1);
  answer.body = received.substr(headEnd + 4);
  auto encoding = answer.header("Transfer-Encoding");
  if (encoding && encoding->find("chunked") != std::string::npos) {
    answer.body = dechunk(answer.body);
  }
  return answer;
}

}  // namespace ruxo::e2e
