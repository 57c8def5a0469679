// Network faults between the client and the real service: every mode against drops,
// resets, stalls, delays and trickles of each of its calls, each cell checked for the
// documented status and messages, the end call, a bounded run and no crash. Then the
// service's side: uploaders and viewers that vanish, and connections by the thousand.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_proxy.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCreate = "POST /api/streams ";
constexpr std::string_view kUpload = "PUT /s/";
constexpr std::string_view kEnd = "/end HTTP/1.1";
constexpr std::string_view kEvents = "/events HTTP/1.1";

// ---- what the service shows of a stream ----

std::string rawOf(const ServerProcess& server, const std::string& id) {
  auto answer = httpRequest(
      server.port(), "GET /s/" + id + "/raw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.status, 200) << "raw of " << id;
  return answer.body;
}

// The data of the stream's end event, or nothing while the stream is live.
std::optional<std::string> endEventOf(const ServerProcess& server, const std::string& id) {
  auto answer =
      httpRequest(server.port(),
                  "GET /s/" + id + "/events HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 3s);
  std::size_t at = answer.body.find("event: end\n");
  if (at == std::string::npos) return std::nullopt;
  std::size_t data = answer.body.find("data: ", at);
  return answer.body.substr(data + 6, answer.body.find('\n', data) - data - 6);
}

// Whether an end event's data says `reason` and `exit` (a number, or null).
bool endSays(const std::string& data, std::string_view reason, std::string_view exit) {
  auto has = [&](const std::string& member) {
    std::size_t at = data.find(member);
    return at != std::string::npos &&
           std::string_view(",}").find(data[at + member.size()]) != std::string_view::npos;
  };
  return has("\"reason\":\"" + std::string(reason) + "\"") && has("\"exit\":" + std::string(exit));
}

// Whether the service logs an end call for the stream, with the answer it gave,
// within `wait`.
bool endCallLogged(const ServerProcess& server, const std::string& id,
                   std::chrono::milliseconds wait) {
  return server.waitForLog(" POST /s/" + id + "/end 204 ", wait);
}

// The lines of standard error other than the URL announcement.
std::vector<std::string> messageLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("  \u25B6 ")) continue;
    lines.push_back(line);
  }
  return lines;
}

// ---- the matrix ----

enum class Mode { kPipe, kRun, kSelftest };

// What the end call, if any, must have told the service.
enum class EndCall { kNone, kInterrupted, kInterruptedBySignal, kCommandExit };

struct Cell {
  std::string name;
  Mode mode;
  std::vector<Fault> faults;
  int status;
  /// Prefixes of the messages on standard error, in order, after the announcement;
  /// "{server}" stands for the service address the client was given.
  std::vector<std::string> messages;
  EndCall endCall = EndCall::kNone;
  /// Pipe mode: standard input stays open after the payload (the run must end by itself).
  bool inputOpen = false;
  /// Pipe mode: SIGINT once the fault has fired.
  bool interrupt = false;
  /// The whole payload reaches the service (otherwise whatever arrived is a prefix of it).
  bool whole = false;
  std::chrono::seconds bound = 20s;

  Cell ending(EndCall call) const {
    return with([&](Cell& c) { c.endCall = call; });
  }
  Cell inputStaysOpen() const {
    return with([](Cell& c) { c.inputOpen = true; });
  }
  Cell interrupted() const {
    return with([](Cell& c) { c.interrupt = true; });
  }
  Cell intact() const {
    return with([](Cell& c) { c.whole = true; });
  }
  Cell within(std::chrono::seconds limit) const {
    return with([&](Cell& c) { c.bound = limit; });
  }

 private:
  template <class Change>
  Cell with(Change change) const {
    Cell copy = *this;
    change(copy);
    return copy;
  }
};

Cell cell(std::string name, Mode mode, std::vector<Fault> faults, int status,
          std::vector<std::string> messages) {
  return Cell{std::move(name), mode, std::move(faults), status, std::move(messages)};
}

void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }

constexpr int kCommandExit = 7;
const std::string kUploadInterrupted = "ruxo: upload interrupted: Put \"{server}/s/";
const std::string kUploadFailed = "ruxo: upload failed: Put \"{server}/s/";
const std::string kCannotReach = "ruxo: cannot reach {server}: Post \"{server}/api/streams\": ";
const std::string kSelftestMissing = "selftest: FAIL \u2014 only 0/4 probe lines came back";
const std::string kSelftestSlow = "selftest: FAIL \u2014 worst latency ";
const std::vector<std::string> kSuspects = {"  suspects: ", "  proxy_request_buffering off"};

std::vector<std::string> selftestPass() {
  std::vector<std::string> lines = {"selftest: probing "};
  for (int i = 0; i < 4; ++i) lines.push_back("  probe-" + std::to_string(i) + "-");
  lines.push_back("selftest: PASS \u2014 worst line latency ");
  for (int i = 0; i < 4; ++i) lines.push_back("  ");
  return lines;
}

// Every line came back, at least one too late.
std::vector<std::string> selftestSlow() {
  std::vector<std::string> lines = {"selftest: probing "};
  for (int i = 0; i < 4; ++i) lines.push_back("  probe-" + std::to_string(i) + "-");
  lines.push_back(kSelftestSlow);
  lines.insert(lines.end(), kSuspects.begin(), kSuspects.end());
  return lines;
}

Fault at(FaultKind kind, Direction direction, std::string_view match,
         std::optional<std::size_t> afterBytes = std::nullopt,
         std::optional<std::chrono::milliseconds> afterTime = std::nullopt,
         std::optional<std::chrono::milliseconds> lasting = std::nullopt) {
  return Fault{.kind = kind,
               .direction = direction,
               .match = std::string(match),
               .afterBytes = afterBytes,
               .afterTime = afterTime,
               .lasting = lasting};
}

// The same fault on every connection that matches, retries included.
Fault everyTime(Fault fault) {
  fault.once = false;
  return fault;
}

Fault trickle(Direction direction, std::string_view match, std::size_t bytes,
              std::chrono::milliseconds every) {
  Fault fault = at(FaultKind::kTrickle, direction, match, 0);
  fault.trickleBytes = bytes;
  fault.trickleEvery = every;
  return fault;
}

using enum FaultKind;
using enum Direction;

const std::vector<Cell> kCells = {
    // Pipe mode: the create call.
    cell("pipe_create_reset", Mode::kPipe, {at(kReset, kUpstream, kCreate)}, 2, {kCannotReach}),
    cell("pipe_create_answer_cut_short", Mode::kPipe, {at(kDrop, kDownstream, kCreate, 12)}, 2,
         {kCannotReach}),
    cell("pipe_create_answer_cut_after_its_status_line", Mode::kPipe,
         {at(kDrop, kDownstream, kCreate, 30)}, 2, {kCannotReach}),
    cell("pipe_create_answer_never_comes", Mode::kPipe, {at(kStall, kDownstream, kCreate, 0)}, 2,
         {kCannotReach})
        .within(50s),
    cell("pipe_create_answer_delayed", Mode::kPipe, {at(kDelay, kDownstream, kCreate, 0, {}, 2s)},
         0, {})
        .intact(),
    cell("pipe_create_answer_trickled", Mode::kPipe, {trickle(kDownstream, kCreate, 3, 5ms)}, 0, {})
        .intact(),
    // Pipe mode: the upload.
    cell("pipe_upload_dropped_midway", Mode::kPipe, {at(kDrop, kUpstream, kUpload, 100'000)}, 3,
         {kUploadInterrupted})
        .ending(EndCall::kInterrupted),
    cell("pipe_upload_reset_midway", Mode::kPipe, {at(kReset, kUpstream, kUpload, 100'000)}, 3,
         {kUploadInterrupted})
        .ending(EndCall::kInterrupted),
    cell("pipe_upload_dropped_while_idle", Mode::kPipe, {at(kDrop, kUpstream, kUpload, {}, 1500ms)},
         3, {kUploadInterrupted})
        .ending(EndCall::kInterrupted)
        .inputStaysOpen(),
    cell("pipe_upload_reset_while_idle", Mode::kPipe, {at(kReset, kUpstream, kUpload, {}, 1500ms)},
         3, {kUploadInterrupted})
        .ending(EndCall::kInterrupted)
        .inputStaysOpen(),
    cell("pipe_upload_answer_cut_short", Mode::kPipe, {at(kDrop, kDownstream, kUpload, 9)}, 3,
         {kUploadInterrupted})
        .ending(EndCall::kInterrupted)
        .intact(),
    cell("pipe_upload_answer_cut_after_its_status_line", Mode::kPipe,
         {at(kDrop, kDownstream, kUpload, 20)}, 3, {kUploadInterrupted})
        .ending(EndCall::kInterrupted)
        .intact(),
    cell("pipe_upload_stalled_for_a_while", Mode::kPipe,
         {at(kStall, kUpstream, kUpload, 50'000, {}, 3s)}, 0, {})
        .intact(),
    cell("pipe_upload_delayed", Mode::kPipe, {at(kDelay, kUpstream, kUpload, 0, {}, 300ms)}, 0, {})
        .intact(),
    cell("pipe_upload_trickled", Mode::kPipe, {trickle(kUpstream, kUpload, 8192, 10ms)}, 0, {})
        .intact(),
    cell("pipe_interrupted_while_upload_stalls", Mode::kPipe,
         {at(kStall, kUpstream, kUpload, {}, 500ms)}, 130,
         {"ruxo: interrupted; stream ended at http://127.0.0.1:"})
        .ending(EndCall::kInterruptedBySignal)
        .inputStaysOpen()
        .interrupted(),
    // Pipe mode: the end call after a failed upload. Its failures are silent.
    cell("pipe_end_call_reset", Mode::kPipe,
         {at(kDrop, kUpstream, kUpload, 100'000), everyTime(at(kReset, kUpstream, kEnd))}, 3,
         {kUploadInterrupted}),
    cell("pipe_end_call_never_answered", Mode::kPipe,
         {at(kDrop, kUpstream, kUpload, 100'000), at(kStall, kDownstream, kEnd, 0)}, 3,
         {kUploadInterrupted})
        .ending(EndCall::kInterrupted)
        .within(30s),

    // Run mode: the command writes the payload, pauses 2 s, exits 7.
    cell("run_create_reset", Mode::kRun, {at(kReset, kUpstream, kCreate)}, 2, {kCannotReach}),
    cell("run_upload_dropped_midway", Mode::kRun, {at(kDrop, kUpstream, kUpload, 100'000)}, 3,
         {kUploadFailed})
        .ending(EndCall::kInterrupted),
    cell("run_upload_reset_while_idle", Mode::kRun, {at(kReset, kUpstream, kUpload, {}, 1000ms)}, 3,
         {kUploadFailed})
        .ending(EndCall::kInterrupted),
    cell("run_upload_stalled_for_a_while", Mode::kRun,
         {at(kStall, kUpstream, kUpload, 50'000, {}, 3s)}, kCommandExit, {})
        .ending(EndCall::kCommandExit)
        .intact(),
    cell("run_upload_delayed", Mode::kRun, {at(kDelay, kUpstream, kUpload, 0, {}, 300ms)},
         kCommandExit, {})
        .ending(EndCall::kCommandExit)
        .intact(),
    cell("run_upload_trickled", Mode::kRun, {trickle(kUpstream, kUpload, 8192, 10ms)}, kCommandExit,
         {})
        .ending(EndCall::kCommandExit)
        .intact(),
    cell("run_end_call_reset", Mode::kRun, {everyTime(at(kReset, kUpstream, kEnd))}, kCommandExit,
         {})
        .intact(),
    cell("run_end_call_never_answered", Mode::kRun, {at(kStall, kDownstream, kEnd, 0)},
         kCommandExit, {})
        .ending(EndCall::kCommandExit)
        .intact()
        .within(30s),
    cell("run_end_call_answer_delayed", Mode::kRun, {at(kDelay, kDownstream, kEnd, 0, {}, 2s)},
         kCommandExit, {})
        .ending(EndCall::kCommandExit)
        .intact(),

    // Self-test: 4 lines, 200 ms apart. It never makes an end call.
    cell("selftest_create_reset", Mode::kSelftest, {at(kReset, kUpstream, kCreate)}, 2,
         {"selftest: cannot reach {server}: Post \"{server}/api/streams\": "}),
    cell("selftest_upload_dropped", Mode::kSelftest, {at(kDrop, kUpstream, kUpload, {}, 500ms)}, 3,
         {"selftest: probing ", "selftest: upload failed: Put \"{server}/s/"}),
    cell("selftest_feed_reset", Mode::kSelftest, {at(kReset, kUpstream, kEvents)}, 4,
         {"selftest: probing ", "selftest: cannot open event feed: Get \"{server}/s/",
          kSelftestMissing}),
    cell("selftest_feed_cut_within_its_head", Mode::kSelftest,
         {at(kDrop, kDownstream, kEvents, 40)}, 4,
         {"selftest: probing ", "selftest: cannot open event feed: Get \"{server}/s/",
          kSelftestMissing}),
    cell("selftest_feed_never_delivers", Mode::kSelftest, {at(kStall, kDownstream, kEvents, 0)}, 4,
         {"selftest: probing ", kSelftestMissing})
        .within(45s),
    cell("selftest_feed_delayed_past_a_second", Mode::kSelftest,
         {at(kDelay, kDownstream, kEvents, 0, {}, 1500ms)}, 4, selftestSlow()),
    cell("selftest_upload_delayed_past_a_second", Mode::kSelftest,
         {at(kDelay, kUpstream, kUpload, 0, {}, 1500ms)}, 4, selftestSlow()),
    cell("selftest_feed_delayed_a_little", Mode::kSelftest,
         {at(kDelay, kDownstream, kEvents, 0, {}, 100ms)}, 0, selftestPass()),
};

// Text lines of random letters, so that every chunk holds line ends.
std::string payloadText(std::size_t size, std::uint64_t seed) {
  std::string text = randomBytes(size, seed);
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    text[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + byte % 26);
  }
  return text;
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {
 protected:
  static constexpr std::size_t kPayload = 300'000;

  SpawnOptions optionsFor(const Cell& cell, const std::string& server) {
    switch (cell.mode) {
      case Mode::kPipe: {
        auto options = clientOptions({"-no-echo"}, server);
        options.input = Input::kPipe;
        return options;
      }
      case Mode::kRun: {
        // Writes the payload, pauses (so a fault may come while it is idle), exits 7.
        std::string script = "cat \"$1\"; sleep 2; exit " + std::to_string(kCommandExit);
        return clientOptions(
            {"run", "-no-echo", "--", "sh", "-c", script, "sh", payloadFile_.string()}, server);
      }
      case Mode::kSelftest:
        return clientOptions({"selftest", "-lines", "4", "-gap", "200ms"}, server);
    }
    return {};
  }

  void checkMessages(const Cell& cell, const std::string& err, const std::string& server) {
    auto lines = messageLines(err);
    ASSERT_EQ(lines.size(), cell.messages.size()) << err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string prefix = cell.messages[i];
      for (std::size_t at; (at = prefix.find("{server}")) != std::string::npos;) {
        prefix.replace(at, 8, server);
      }
      EXPECT_TRUE(lines[i].starts_with(prefix))
          << "line " << i << ": " << lines[i] << "\nexpected to start with: " << prefix;
      EXPECT_GT(lines[i].size(), prefix.size()) << "no cause after " << prefix;
    }
  }

  void checkEndCall(const Cell& cell, const ServerProcess& server, const std::string& id) {
    if (cell.mode == Mode::kSelftest) {
      EXPECT_FALSE(endCallLogged(server, id, 300ms)) << "the self-test never ends a stream";
      return;
    }
    const bool expected = cell.endCall != EndCall::kNone;
    EXPECT_EQ(endCallLogged(server, id, expected ? 5s : 300ms), expected) << server.log();
    auto end = endEventOf(server, id);
    switch (cell.endCall) {
      case EndCall::kNone:
        // Pipe mode's finished upload ends the stream by the end of its body.
        if (cell.mode == Mode::kPipe && cell.status == 0) {
          ASSERT_TRUE(end) << "the stream was not ended";
          EXPECT_TRUE(endSays(*end, "eof", "null")) << *end;
        }
        break;
      case EndCall::kInterrupted:
        ASSERT_TRUE(end) << "the stream was not ended";
        // An upload whose answer was lost had already ended the stream by its body.
        if (!endSays(*end, "eof", "null")) {
          EXPECT_TRUE(endSays(*end, "interrupted", "null")) << *end;
        }
        break;
      case EndCall::kInterruptedBySignal:
        ASSERT_TRUE(end) << "the stream was not ended";
        EXPECT_TRUE(endSays(*end, "interrupted", "130")) << *end;
        break;
      case EndCall::kCommandExit:
        ASSERT_TRUE(end) << "the stream was not ended";
        EXPECT_TRUE(endSays(*end, "eof", std::to_string(kCommandExit))) << *end;
        break;
    }
  }

  TempDir dir_;
  std::string payload_ = payloadText(kPayload, 11);
  std::filesystem::path payloadFile_ = dir_.write("payload", payload_);
};

TEST_P(FaultMatrix, gives_the_documented_outcome) {
  const Cell& cell = GetParam();
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  FaultProxy proxy(server.port(), cell.faults);
  const std::string address = proxy.baseUrl();

  const auto started = Clock::now();
  Process ruxo(optionsFor(cell, address));
  if (cell.mode == Mode::kPipe) {
    // Writes fail once the client has given up; that is one of the outcomes.
    if (cell.inputOpen) {
      ruxo.write(payload_.substr(0, 1000), 20s);
    } else {
      ruxo.write(payload_, 40s);
      ruxo.closeInput();
    }
    if (cell.interrupt) {
      ASSERT_TRUE(proxy.waitForFaults(1, 20s));
      ASSERT_TRUE(ruxo.waitUntilHandling(SIGINT));
      ruxo.signal(SIGINT);
    }
  }
  ExitStatus status = ruxo.wait(cell.bound);
  const auto took = Clock::now() - started;

  EXPECT_EQ(status, ExitStatus::exited(cell.status)) << ruxo.err();
  EXPECT_LT(took, cell.bound);
  EXPECT_GE(proxy.faultsFired(), cell.faults.size()) << "a fault never fired";
  checkMessages(cell, ruxo.err(), address);
  EXPECT_EQ(ruxo.out(), "");
  EXPECT_EQ(server.log().find("connection failed"), std::string::npos) << server.log();

  const auto keys = streamKeysSeen(proxy);
  if (cell.status != 2) {
    EXPECT_FALSE(keys.empty()) << "no create answer came through";
  }
  for (const std::string& key : keys) {
    for (const std::string& text : {ruxo.out(), ruxo.err(), server.log()}) {
      EXPECT_EQ(text.find(key), std::string::npos) << "the stream key shows in:\n" << text;
    }
  }

  const std::string id = streamIdIn(ruxo.err());
  if (cell.status == 2) {
    EXPECT_EQ(server.log().find(" PUT /s/"), std::string::npos) << "an upload was made";
    EXPECT_EQ(server.log().find("/end "), std::string::npos) << "an end call was made";
    return;
  }
  ASSERT_FALSE(id.empty()) << ruxo.err();
  checkEndCall(cell, server, id);
  if (cell.mode == Mode::kSelftest) return;
  const std::string raw = rawOf(server, id);
  if (cell.whole) {
    EXPECT_EQ(raw.size(), payload_.size());
    EXPECT_TRUE(raw == payload_) << "the stream differs from what was sent";
  } else {
    EXPECT_TRUE(payload_.starts_with(raw)) << "the stream holds bytes that were not sent";
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(kCells),
                         [](const auto& info) { return info.param.name; });

// ---- the service's side ----

// The resident memory and the open descriptors of a process.
struct Footprint {
  long rssKiB = 0;
  long fds = 0;
};

Footprint footprintOf(pid_t pid) {
  Footprint footprint;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) footprint.rssKiB = std::stol(line.substr(6));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc / "fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++footprint.fds;
  }
  return footprint;
}

// Whether the process runs a build with AddressSanitizer.
bool sanitized(pid_t pid) {
  std::ifstream binary("/proc/" + std::to_string(pid) + "/exe", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(binary)), std::istreambuf_iterator<char>());
  return text.find("__asan_init") != std::string::npos;
}

// Waits until the process holds at most `fds` descriptors.
bool settlesTo(pid_t pid, long fds, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = Clock::now() + timeout;
  while (footprintOf(pid).fds > fds) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The process's descriptor count once it has stayed the same for half a second.
long steadyFds(pid_t pid) {
  long fds = footprintOf(pid).fds;
  for (auto steadySince = Clock::now(), deadline = Clock::now() + 10s;
       Clock::now() - steadySince < 500ms && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    long now = footprintOf(pid).fds;
    if (now != fds) steadySince = Clock::now();
    fds = now;
  }
  return fds;
}

// A plain TCP connection to the service, for tests that misbehave on purpose.
class Peer {
 public:
  explicit Peer(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect";
    }
  }
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until `needle` shows, the peer closes, or `timeout`.
  std::string readUntil(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (received_.find(needle) == std::string::npos && !closed_ && Clock::now() < deadline) {
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
      } else {
        received_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return received_;
  }
  // Ends the connection with RST, as a peer that vanishes does.
  void reset() {
    if (fd_ < 0) return;
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string received_;
  bool closed_ = false;
};

struct Created {
  std::string id;
  std::string key;
};

Created createStream(const ServerProcess& server) {
  auto answer = httpRequest(server.port(),
                            "POST /api/streams HTTP/1.1\r\nHost: t\r\nContent-Type: "
                            "application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
  auto member = [&](std::string name) {
    std::string open = "\"" + name + "\":\"";
    std::size_t at = answer.body.find(open);
    if (at == std::string::npos) return std::string();
    at += open.size();
    return answer.body.substr(at, answer.body.find('"', at) - at);
  };
  return {member("id"), member("key")};
}

std::string chunk(std::string_view data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

std::string uploadHead(const Created& stream, std::string_view query = "") {
  return "PUT /s/" + stream.id + std::string(query) +
         " HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: " + stream.key +
         "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// Waits until the stream's bytes so far are `expected`.
bool rawBecomes(const ServerProcess& server, const std::string& id, const std::string& expected) {
  const auto deadline = Clock::now() + 10s;
  while (rawOf(server, id) != expected) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An uploader that vanishes mid-body (its connection reset, or the client killed)
// leaves the stream live with what arrived: viewers stay, the key may upload again and
// carry on, and a stream that nobody comes back to ends as interrupted.
TEST(ServiceUnderFaults, uploader_that_vanishes_leaves_the_stream_sane) {
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  Created abandoned = createStream(server);
  Created resumed = createStream(server);

  Peer viewer(server.port());
  viewer.send("GET /s/" + abandoned.id + "/events HTTP/1.1\r\nHost: t\r\n\r\n");
  {
    Peer uploader(server.port());
    uploader.send(uploadHead(abandoned) + chunk("first line\n") + chunk("half a li"));
    // The viewer has every byte sent (its events may cut them anywhere): the last
    // event's ID is the offset after them.
    ASSERT_NE(viewer.readUntil("id: 20\n").find("id: 20\n"), std::string::npos);
    uploader.reset();
  }

  // The client killed mid-stream.
  SpawnOptions options = clientOptions({"-no-echo"}, server.baseUrl());
  options.input = Input::kPipe;
  Process ruxo(std::move(options));
  ASSERT_TRUE(ruxo.waitForErr("/s/"));
  ASSERT_TRUE(ruxo.waitForErr("\n\n"));
  const std::string killedId = streamIdIn(ruxo.err());
  ASSERT_TRUE(ruxo.write("streamed, then killed\n"));
  ASSERT_TRUE(rawBecomes(server, killedId, "streamed, then killed\n"));
  ruxo.signal(SIGKILL);
  EXPECT_EQ(ruxo.wait(), ExitStatus::signaled(SIGKILL));

  // An upload reset, then the same key uploads again: accepted and appended.
  {
    Peer first(server.port());
    first.send(uploadHead(resumed, "?keepopen=1") + chunk("before\n"));
    ASSERT_TRUE(rawBecomes(server, resumed.id, "before\n"));
    first.reset();
  }
  const std::string again = uploadHead(resumed, "?keepopen=1") + chunk("after\n") + "0\r\n\r\n";
  HttpAnswer answer;
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    // Until the service has seen the reset, the claim is still held (409).
    answer = httpRequest(server.port(), again);
    if (answer.status != 409) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
  EXPECT_EQ(rawOf(server, resumed.id), "before\nafter\n");

  // The abandoned streams keep their bytes, and end as interrupted once the service
  // stops waiting for their uploaders; the viewer that stayed sees that end.
  EXPECT_EQ(rawOf(server, abandoned.id), "first line\nhalf a li");
  std::string feed = viewer.readUntil("event: end", 40s);
  ASSERT_NE(feed.find("event: end"), std::string::npos) << feed;
  EXPECT_TRUE(endSays(feed.substr(feed.find("event: end")), "interrupted", "null")) << feed;
  auto killedEnd = endEventOf(server, killedId);
  ASSERT_TRUE(killedEnd);
  EXPECT_TRUE(endSays(*killedEnd, "interrupted", "null")) << *killedEnd;
  EXPECT_EQ(rawOf(server, killedId), "streamed, then killed\n");
  EXPECT_EQ(endEventOf(server, resumed.id), std::nullopt) << "the resumed stream ended";
  EXPECT_EQ(server.log().find("connection failed"), std::string::npos) << server.log();
}

// A client may send its request and reset the connection while it still waits to be
// accepted. What it sent is there to read all the same: the upload keeps its bytes and
// the request is logged.
TEST(ServiceUnderFaults, upload_reset_before_it_is_accepted_keeps_what_it_sent) {
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  Created stream = createStream(server);
  {
    // Stopped, the service accepts nothing; the kernel still takes the connection,
    // its bytes and its reset.
    server.process().signal(SIGSTOP);
    struct Resume {
      ServerProcess& server;
      ~Resume() { server.process().signal(SIGCONT); }
    } resume{server};
    Peer uploader(server.port());
    uploader.send(uploadHead(stream, "?keepopen=1") + chunk("sent before the reset\n"));
    uploader.reset();
  }
  EXPECT_TRUE(rawBecomes(server, stream.id, "sent before the reset\n")) << rawOf(server, stream.id);
  EXPECT_TRUE(server.waitForLog("PUT /s/" + stream.id + " 0 in=")) << server.log();
  // The claim was let go: the same key uploads again.
  std::string again = uploadHead(stream);
  again.insert(again.size() - 2, "Connection: close\r\n");
  auto answer = httpRequest(server.port(), again + chunk("and after\n") + "0\r\n\r\n");
  EXPECT_EQ(answer.status, 200) << answer.head << answer.body;
  EXPECT_EQ(rawOf(server, stream.id), "sent before the reset\nand after\n");
}

// Viewers that reset their connection, and viewers that stop reading while the stream
// runs on, are all let go: the service's descriptors come back to where they were.
TEST(ServiceUnderFaults, viewers_that_vanish_are_reclaimed) {
  // Every viewer comes from 127.0.0.1: lift the per-address cap on event feeds.
  ServerProcess server(
      {"-history", "1048576", "-viewer-queue", "262144", "-feeds-per-addr", "0"});
  ASSERT_FALSE(server.baseUrl().empty());
  Created stream = createStream(server);
  Peer uploader(server.port());
  uploader.send(uploadHead(stream) + chunk("hello\n"));
  ASSERT_TRUE(rawBecomes(server, stream.id, "hello\n"));
  const long baseline = steadyFds(server.pid());

  std::vector<std::unique_ptr<Peer>> gone, idle;
  for (int i = 0; i < 40; ++i) {
    auto& group = i % 2 ? gone : idle;
    group.push_back(std::make_unique<Peer>(server.port()));
    group.back()->send("GET /s/" + stream.id + "/events HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_NE(group.back()->readUntil("aGVsbG8K").find("aGVsbG8K"), std::string::npos);
  }
  EXPECT_GE(footprintOf(server.pid()).fds, baseline + 40);
  for (auto& peer : gone) peer->reset();

  // 8 MiB more: far past the queue of every viewer that no longer reads.
  const std::string block = payloadText(64 * 1024, 3);
  for (int i = 0; i < 128; ++i) uploader.send(chunk(block));
  EXPECT_TRUE(settlesTo(server.pid(), baseline))
      << footprintOf(server.pid()).fds << " > " << baseline;
  EXPECT_TRUE(server.waitForLog("dropped: fell behind"));

  // The stream still serves a new viewer from its history, and ends normally.
  uploader.send("0\r\n\r\n");
  EXPECT_NE(uploader.readUntil("\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
  auto end = endEventOf(server, stream.id);
  ASSERT_TRUE(end);
  EXPECT_TRUE(endSays(*end, "eof", "null")) << *end;
}

// Connections that come and go in every way a client may leave, thousands of times:
// afterwards the service holds no more descriptors than before and about as much memory.
TEST(ServiceUnderFaults, thousands_of_connections_leak_neither_memory_nor_descriptors) {
  // Every connection comes from 127.0.0.1, and a reset one is let go only when the
  // service notices: lift the per-address caps. Four threads on every machine: each
  // thread's allocator warms up on its own share of the connections.
  ServerProcess server({"-history", "131072", "-viewer-queue", "65536", "-conns-per-addr", "0",
                        "-feeds-per-addr", "0", "-threads", "4"});
  ASSERT_FALSE(server.baseUrl().empty());
  Created stream = createStream(server);
  const unsigned short port = server.port();
  const std::string events = "GET /s/" + stream.id + "/events HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string block(4096, 'x');

  const std::vector<std::function<void()>> ways = {
      [&] { Peer(port).close(); },
      [&] { Peer(port).reset(); },
      [&] {
        Peer peer(port);
        peer.send("GET /s/" + stream.id + "/raw HT");
      },
      [&] {
        Peer peer(port);
        peer.send(events);
        peer.readUntil("retry:");
        peer.reset();
      },
      [&] {
        httpRequest(
            port, "GET /s/" + stream.id + "/raw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      },
      [&] {
        httpRequest(port, "PUT /s/" + stream.id +
                              " HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: wrong\r\nContent-Length: "
                              "3\r\nConnection: close\r\n\r\nabc");
      },
      [&] {
        httpRequest(port, "POST /s/" + stream.id + "/end HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: " +
                              stream.key + "\r\nContent-Length: 1\r\nConnection: close\r\n\r\n{");
      },
      [&] {
        Peer peer(port);
        peer.send(uploadHead(stream, "?keepopen=1") + chunk(block));
        peer.readUntil("", 5ms);
        peer.reset();
      },
  };
  auto cycle = [&](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (const auto& way : ways) way();
    }
  };

  cycle(120);  // warm up: history full, allocators and buffers at their working size
  steadyFds(server.pid());
  const Footprint before = footprintOf(server.pid());
  cycle(500);  // 4000 connections
  ASSERT_TRUE(settlesTo(server.pid(), before.fds, 20s)) << footprintOf(server.pid()).fds;
  const Footprint after = footprintOf(server.pid());

  EXPECT_LE(after.fds, before.fds);
  // 2 MiB over 4000 connections: a leak of 512 bytes a connection shows. A build with
  // AddressSanitizer holds freed memory back on purpose, so there only descriptors count.
  if (!sanitized(server.pid())) {
    EXPECT_LT(after.rssKiB - before.rssKiB, 2 * 1024)
        << "resident memory grew from " << before.rssKiB << " KiB to " << after.rssKiB << " KiB";
  }
  const std::string log = server.log();
  EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 5 * 500) << "requests went unanswered";
  // The service still works.
  EXPECT_EQ(httpRequest(port, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").status,
            200);
  EXPECT_EQ(server.log().find("connection failed"), std::string::npos);
}

}  // namespace
}  // namespace ruxo::e2e
