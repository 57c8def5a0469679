// Data integrity from end to end: random binary data through the client, in pipe mode
// and in run mode, with and without the echo, into the real service, and out again to
// a viewer that breaks off twice and resumes with Last-Event-ID. Every byte is
// accounted for by hash: what was generated, what was echoed, what the viewer got.
//
// The size is 64 MiB; RUXO_LONG_TESTS=1 makes it 1 GiB.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1 << 20;

std::uint64_t streamSize() {
  const char* longTests = std::getenv("RUXO_LONG_TESTS");
  return longTests && std::string_view(longTests) == "1" ? 1024 * kMiB : 64 * kMiB;
}

// How far the generator may run ahead of the viewer. The service keeps more history
// than that, and lets a viewer fall further behind, so the viewer is never dropped and
// can always resume.
constexpr std::uint64_t kWindow = 16 * kMiB;
constexpr std::uint64_t kViewerQueue = 32 * kMiB;
constexpr std::uint64_t kHistory = 64 * kMiB;
// No progress for this long fails the test.
constexpr auto kStuck = 30s;

/// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  /// The hex digest; ends the hashing.
  std::string finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned length = 0;
    EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
      hex += kHex[digest[i] >> 4];
      hex += kHex[digest[i] & 15];
    }
    return hex;
  }
  std::uint64_t size() const { return size_; }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  std::uint64_t size_ = 0;
};

// Standard base64 with padding; nothing when the text is not that.
std::optional<std::string> base64Decode(std::string_view text) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[j] = table[static_cast<unsigned char>(c)];
      if (v[j] < 0) return std::nullopt;
    }
    std::uint32_t word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(word >> 16);
    if (pad < 2) out += static_cast<char>((word >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(word & 0xff);
  }
  return out;
}

/// Progress that the generator and the viewer share: the generator waits while it is
/// more than kWindow ahead.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t viewed = 0;  // guarded by mutex
  bool viewerDone = false;   // guarded by mutex

  void advance(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    viewed = bytes;
    changed.notify_all();
  }
  void finish() {
    std::lock_guard lock(mutex);
    viewerDone = true;
    changed.notify_all();
  }
  /// Waits until the viewer has come within kWindow of `generated`. False when it
  /// stopped or made no progress for kStuck.
  bool waitToWrite(std::uint64_t generated) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (viewerDone) return false;
      if (generated <= viewed + kWindow) return true;
      const std::uint64_t before = viewed;
      if (!changed.wait_for(lock, kStuck, [&] { return viewerDone || viewed != before; })) {
        return false;
      }
    }
  }
};

/// Writes `size` random bytes into the FIFO `path`, hashing them, at the viewer's pace.
struct Generator {
  Sha256 hash;
  std::uint64_t written = 0;
  std::string error;

  void run(const std::string& path, std::uint64_t size, Progress& progress) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) {
      error = "open " + path + ": " + std::strerror(errno);
      return;
    }
    std::mt19937_64 random(20240607);
    std::string block(kMiB, '\0');
    while (written < size) {
      if (!progress.waitToWrite(written)) {
        error = "the viewer stopped or stalled at " + std::to_string(progress.viewed);
        break;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - written));
      for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t word = random();
        std::memcpy(block.data() + i, &word, std::min<std::size_t>(8, n - i));
      }
      std::string_view rest(block.data(), n);
      hash.update(rest);
      while (!rest.empty()) {
        ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          error = std::string("write: ") + std::strerror(errno);
          ::close(fd);
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(w));
      }
      written += n;
    }
    ::close(fd);
  }
};

/// Reads the FIFO `path` to its end, hashing what comes.
struct EchoReader {
  Sha256 hash;
  void run(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the writer
    if (fd < 0) return;
    std::string buffer(kMiB, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
  }
};

/// A viewer of the event feed that reads until the end event, breaking off once it
/// has passed each of `resumeAt` and coming back with Last-Event-ID.
class Viewer {
 public:
  Viewer(unsigned short port, std::string id, std::vector<std::uint64_t> resumeAt,
         Progress& progress)
      : port_(port), id_(std::move(id)), resumeAt_(std::move(resumeAt)), progress_(progress) {}

  Sha256 hash;
  std::uint64_t bytes = 0;
  int resumes = 0;
  std::string endData;
  std::string error;

  void run() {
    std::optional<std::uint64_t> lastId;
    while (error.empty() && endData.empty()) {
      if (!session(lastId)) break;
      lastId = bytes;
      ++resumes;
    }
    progress_.finish();
  }

 private:
  // One connection. True when it broke off on purpose, to resume.
  bool session(std::optional<std::uint64_t> lastId) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = std::string("connect: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    std::string request = "GET /s/" + id_ + "/events HTTP/1.1\r\nHost: t\r\n";
    if (lastId) request += "Last-Event-ID: " + std::to_string(*lastId) + "\r\n";
    request += "\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::string buffer;
    std::size_t parsed = 0;
    bool headDone = false;
    bool resume = false;
    std::vector<char> piece(256 * 1024);
    while (error.empty() && endData.empty() && !resume) {
      pollfd p = {fd, POLLIN, 0};
      int ready =
          ::poll(&p, 1, std::chrono::duration_cast<std::chrono::milliseconds>(kStuck).count());
      if (ready <= 0) {
        error = "no event for " + std::to_string(kStuck.count()) + " s at byte " +
                std::to_string(bytes);
        break;
      }
      ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
      if (n <= 0) {
        error = "the feed closed before its end, at byte " + std::to_string(bytes);
        break;
      }
      buffer.append(piece.data(), static_cast<std::size_t>(n));
      if (!headDone) {
        std::size_t headEnd = buffer.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        if (!buffer.starts_with("HTTP/1.1 200")) {
          error = "feed answered " + buffer.substr(0, buffer.find('\r'));
          break;
        }
        headDone = true;
        parsed = headEnd + 4;
      }
      // Whole events only: each ends with a blank line.
      for (std::size_t end; (end = buffer.find("\n\n", parsed)) != std::string::npos;) {
        resume = takeEvent(std::string_view(buffer).substr(parsed, end - parsed));
        parsed = end + 2;
        if (resume || !error.empty() || !endData.empty()) break;
      }
      buffer.erase(0, parsed);
      parsed = 0;
    }
    ::close(fd);
    return resume;
  }

  // Takes one event; true when the viewer should now break off and resume.
  bool takeEvent(std::string_view event) {
    std::string_view name, id, data;
    while (!event.empty()) {
      std::size_t lineEnd = event.find('\n');
      std::string_view line = event.substr(0, lineEnd);
      event = lineEnd == std::string_view::npos ? std::string_view{} : event.substr(lineEnd + 1);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("id: ")) id = line.substr(4);
      if (line.starts_with("data: ")) data = line.substr(6);
    }
    if (name == "end") {
      endData = std::string(data);
      return false;
    }
    if (!name.empty()) {
      error = "unexpected event " + std::string(name) + ": " + std::string(data);
      return false;
    }
    if (data.empty()) return false;  // retry advice, comments
    // {"b":"<base64>"}, or with the times of the bytes after them: ,"t":[[0,<ms>],...]}
    constexpr std::string_view kOpen = "{\"b\":\"";
    std::size_t close = data.find('"', kOpen.size());
    std::string_view rest = close == std::string_view::npos ? "" : data.substr(close + 1);
    if (!data.starts_with(kOpen) ||
        (rest != "}" && !(rest.starts_with(",\"t\":[[0,") && rest.ends_with("]]}")))) {
      error = "odd data line at byte " + std::to_string(bytes);
      return false;
    }
    auto decoded = base64Decode(data.substr(kOpen.size(), close - kOpen.size()));
    if (!decoded) {
      error = "bad base64 at byte " + std::to_string(bytes);
      return false;
    }
    hash.update(*decoded);
    bytes += decoded->size();
    // Every event's ID is the stream offset after its bytes.
    if (id != std::to_string(bytes)) {
      error = "event id " + std::string(id) + " at byte " + std::to_string(bytes);
      return false;
    }
    progress_.advance(bytes);
    if (static_cast<std::size_t>(resumes) < resumeAt_.size() && bytes >= resumeAt_[resumes]) {
      return true;
    }
    return false;
  }

  unsigned short port_;
  std::string id_;
  std::vector<std::uint64_t> resumeAt_;
  Progress& progress_;
};

struct Case {
  std::string name;
  bool runMode;
  bool echo;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Integrity : public ::testing::TestWithParam<Case> {};

TEST_P(Integrity, random_bytes_arrive_exactly_and_a_resuming_viewer_gets_them_all) {
  const Case& c = GetParam();
  const std::uint64_t size = streamSize();
  // Short runs keep the whole stream in history, so that its raw text can be checked
  // too; long ones keep the usual window.
  const bool whole = size + kMiB <= 2 * kHistory;
  const std::uint64_t history = whole ? size + kMiB : kHistory;
  ServerProcess server(
      {"-history", std::to_string(history), "-viewer-queue", std::to_string(kViewerQueue)});
  ASSERT_FALSE(server.baseUrl().empty());

  TempDir dir;
  const auto source = dir.path() / "source";
  const auto echo = dir.path() / "echo";
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(echo.c_str(), 0600), 0);

  // The FIFOs' other ends open before the client starts, so that opening them in the
  // client (or its command) does not wait.
  Progress progress;
  Generator generator;
  EchoReader echoReader;
  std::jthread generating([&] { generator.run(source.string(), size, progress); });
  std::jthread echoing;
  if (c.echo) echoing = std::jthread([&] { echoReader.run(echo.string()); });

  // Should the test stop early, every helper is let go before it is joined: the
  // generator's wait is ended and the FIFOs' waiting opens are met.
  struct Release {
    std::function<void()> release;
    ~Release() { release(); }
  } release{[&] {
    progress.finish();
    for (const auto& [fifo, flags] : {std::pair{source, O_RDONLY}, std::pair{echo, O_WRONLY}}) {
      int fd = ::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }};

  std::vector<std::string> args;
  if (c.runMode) args = {"run"};
  if (!c.echo) args.push_back("-no-echo");
  if (c.runMode) args.insert(args.end(), {"--", "cat", source.string()});
  SpawnOptions options = clientOptions(args, server.baseUrl());
  if (!c.runMode) {
    options.input = Input::kFile;
    options.inputPath = source;
  }
  if (c.echo) {
    options.output = Output::kFile;
    options.outputPath = echo;
  }
  const auto started = Clock::now();
  Process ruxo(std::move(options));

  ASSERT_TRUE(ruxo.waitForErr("\n\n", 20s)) << ruxo.err();
  std::string err = ruxo.err();
  std::size_t at = err.find("/s/");
  ASSERT_NE(at, std::string::npos) << err;
  const std::string id = err.substr(at + 3, err.find('\n', at) - at - 3);

  Viewer viewer(server.port(), id, {size / 3, 2 * size / 3}, progress);
  std::jthread viewing([&] { viewer.run(); });
  viewing.join();
  generating.join();
  const ExitStatus status = ruxo.wait(60s);
  if (echoing.joinable()) echoing.join();
  const auto took = std::chrono::duration<double>(Clock::now() - started).count();

  EXPECT_EQ(status, ExitStatus::exited(0)) << ruxo.err();
  ASSERT_EQ(generator.error, "");
  ASSERT_EQ(viewer.error, "");
  EXPECT_EQ(generator.written, size);
  EXPECT_EQ(viewer.bytes, size);
  EXPECT_EQ(viewer.resumes, 2);
  const std::string sent = generator.hash.finish();
  EXPECT_EQ(viewer.hash.finish(), sent) << "the viewer's bytes differ from those sent";
  if (c.echo) {
    EXPECT_EQ(echoReader.hash.size(), size);
    EXPECT_EQ(echoReader.hash.finish(), sent) << "the echo differs from the input";
  } else {
    EXPECT_EQ(ruxo.out(), "");
  }
  // Pipe mode's stream ends with its body; run mode's by the end call with status 0.
  EXPECT_NE(viewer.endData.find("\"reason\":\"eof\""), std::string::npos) << viewer.endData;
  const std::string exit = c.runMode ? "\"exit\":0" : "\"exit\":null";
  EXPECT_TRUE(viewer.endData.find(exit + ",") != std::string::npos ||
              viewer.endData.find(exit + "}") != std::string::npos)
      << viewer.endData;

  if (whole) {
    auto raw =
        httpRequest(server.port(),
                    "GET /s/" + id + "/raw HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 60s);
    Sha256 rawHash;
    rawHash.update(raw.body);
    EXPECT_EQ(rawHash.size(), size);
    EXPECT_EQ(rawHash.finish(), sent) << "the stream's raw text differs from what was sent";
  }
  std::printf("%s: %llu MiB in %.1f s\n", c.name.c_str(),
              static_cast<unsigned long long>(size / kMiB), took);
}

INSTANTIATE_TEST_SUITE_P(Modes, Integrity,
                         ::testing::Values(Case{"pipe_mode_echo", false, true},
                                           Case{"pipe_mode_no_echo", false, false},
                                           Case{"run_mode_echo", true, true},
                                           Case{"run_mode_no_echo", true, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ruxo::e2e
