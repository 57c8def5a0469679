// The self-test: sends timestamped probe lines through the upload into a
// fresh stream, reads them back from the stream's public event feed as a viewer would,
// and reports how long each line took, then PASS or FAIL.

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bounded_queue.h"
#include "cli.h"
#include "duration.h"
#include "flags.h"
#include "http.h"
#include "source_body.h"
#include "service_client.h"
#include "settings.h"
#include "sse.h"

namespace ruxo {
namespace {

using namespace std::chrono_literals;
// Latencies and the deadline are measured on a clock that only moves forward, so
// changes of the wall clock do not disturb them.
using Clock = std::chrono::steady_clock;

// A fixed pause between starting the feed task and forming the first probe line,
// whatever the gap. Nothing waits for the feed to be connected.
constexpr auto kFeedHeadStart = 400ms;
// How long the lines may take to come back once the upload has been answered.
constexpr auto kWaitForLines = 15s;
// The largest latency of a live pipeline.
constexpr Duration kLive = 1s;
constexpr std::size_t kFrameSlots = 64;
// Room reserved in `sent` in advance; a longer run grows it as lines are formed.
constexpr std::int64_t kReservedLines = 1024;

/// The probe lines produced and not yet matched, each with the time read right after
/// its text was formed. The probe task adds lines; the main task looks them
/// up and removes them. Normally every addition comes before the first lookup, but a
/// service that answers the upload early lets them overlap, so every use takes the lock.
class SentLines {
 public:
  void reserve(std::size_t count) {
    std::lock_guard lock(mutex_);
    lines_.reserve(count);
  }
  void add(std::string line, Clock::time_point formedAt) {
    std::lock_guard lock(mutex_);
    lines_.insert_or_assign(std::move(line), formedAt);
  }
  /// Removes `line` and returns when it was formed; nothing when it is not (or no
  /// longer) waiting.
  std::optional<Clock::time_point> take(std::string_view line) {
    std::lock_guard lock(mutex_);
    auto found = lines_.find(std::string(line));
    if (found == lines_.end()) return std::nullopt;
    Clock::time_point formedAt = found->second;
    lines_.erase(found);
    return formedAt;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> lines_;  // guarded by mutex_
};

/// The local wall-clock time of day as HHMMSS.mmm, the milliseconds cut, not rounded.
std::string timeOfDay(std::chrono::system_clock::time_point now) {
  const auto second = std::chrono::floor<std::chrono::seconds>(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now - second);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(second);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d%02d%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis.count()));
  return text;
}

/// The byte source of the probe lines "probe-I-HHMMSS.mmm", each ending in a line
/// feed: `n` lines, `gap` apart, numbered from 0. Each line's text and formation time
/// go into `sent` before the line is written into the upload's channel. Read by the probe
/// task only.
struct probeReader final : ByteSource {
  std::int64_t n = 0;  // lines to produce
  std::int64_t i = 0;  // lines produced so far
  Duration gap{};      // pause before every line but the first
  SentLines* sent = nullptr;

  ReadResult read(std::span<char> b) override {
    if (i >= n) return {0, State::end, {}};
    if (i > 0 && gap > Duration::zero()) std::this_thread::sleep_for(gap);
    std::string line =
        "probe-" + std::to_string(i) + "-" + timeOfDay(std::chrono::system_clock::now());
    sent->add(line, Clock::now());
    ++i;
    // The buffer holds 32 KiB, so a whole line always fits.
    line += '\n';
    const std::size_t count = std::min(line.size(), b.size());
    std::copy_n(line.data(), count, b.data());
    return {count, State::ok, {}};
  }
};

/// One event received from the feed: its decoded bytes, and when they had been decoded.
struct frame {
  std::string text;
  Clock::time_point at;
};

/// The event-feed task: reads the stream's public event feed as a viewer would and
/// sends the bytes of every event to `frames`, stamped on arrival; closes `frames` on
/// every way out. It sends without a token: once the main task has stopped receiving
/// it may stay blocked until the process ends.
void readEventFeed(const std::string& url, BoundedQueue<frame>& frames) {
  SseLineReader lines;
  const SseLineReader::LineHandler onLine = [&](std::string_view line) {
    auto bytes = eventBytes(line);
    if (!bytes) return;
    frames.push(frame{std::move(*bytes), Clock::now()});
  };
  http::ControlRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = std::nullopt;  // the feed stays open as long as the stream lives
  // An answer of any status counts as opened; its body is read all the same.
  auto opened =
      http::stream(request, {}, [&](std::string_view piece) { return lines.feed(piece, onLine); });
  if (opened) {
    lines.finish(onLine);
  } else {
    printLine("selftest: cannot open event feed: " + opened.error().message());
  }
  frames.close();
}

/// A duration in milliseconds as printed: cut to whole microseconds first.
double printedMillis(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1000.0;
}

std::string formatNumber(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

struct Tally {
  std::int64_t seen = 0;  // probe lines matched
  Duration worst{};       // the largest latency matched
};

/// Matches the lines of one frame against `sent` and prints each line matched.
void matchFrame(const frame& f, SentLines& sent, Tally& tally) {
  std::string_view text = f.text;
  while (text.ends_with('\n')) text.remove_suffix(1);
  for (;;) {
    const std::size_t lineFeed = text.find('\n');
    const std::string_view piece = text.substr(0, lineFeed);
    if (auto formedAt = sent.take(piece)) {
      ++tally.seen;
      const Duration lat = std::chrono::duration_cast<Duration>(f.at - *formedAt);
      tally.worst = std::max(tally.worst, lat);
      std::string line = "  " + std::string(piece);
      if (piece.size() < 24) line.append(24 - piece.size(), ' ');
      line += " latency " + formatNumber("%6.1f", printedMillis(lat)) + " ms  ";
      line += lat <= kLive ? "ok" : "SLOW";
      printLine(line);
    }
    if (lineFeed == std::string_view::npos) break;
    text.remove_prefix(lineFeed + 1);
  }
}

/// Receives frames until every probe line has come back, `frames` is closed, or
/// `deadline` passes.
Tally collect(BoundedQueue<frame>& frames, SentLines& sent, std::int64_t lines,
              Clock::time_point deadline) {
  Tally tally;
  while (tally.seen < lines && Clock::now() < deadline) {
    frame f;
    if (frames.pop(f, {}, deadline) != BoundedQueue<frame>::Pop::item) break;
    matchFrame(f, sent, tally);
  }
  return tally;
}

/// What the self-test shares with tasks that may outlive it (the probe task
/// may still be sleeping between lines). Never freed: the process ends first.
struct ProbeRun {
  SentLines sent;
  probeReader reader;
  std::stop_source token;  // cancelled when the self-test returns
};

/// The probe task: forms the lines and writes each into `fd` as a producer writes
/// into a pipe, then closes it. The upload reads the other end as pipe mode reads
/// standard input.
void writeProbes(probeReader& reader, int fd) {
  std::vector<char> buffer(kReadSize);
  FdWriter out(fd);
  for (;;) {
    ByteSource::ReadResult r = reader.read(buffer);
    if (r.n > 0 && !out.write(std::span<const char>(buffer.data(), r.n))) break;
    if (r.state != ByteSource::State::ok) break;
  }
  ::close(fd);
}

}  // namespace

void cmdSelftest(const std::vector<std::string>& args) {
  FlagSet fs("ruxo selftest");
  registerFlags(fs);
  std::int64_t lines = 0;
  Duration gap{};
  fs.intVar(&lines, "lines", 6, "probe lines to send");
  fs.durationVar(&gap, "gap", 400ms, "gap between probe lines");
  // The parser has already printed its reason and the list of flags.
  if (!fs.parse(args)) exitProcess(2);

  auto c = createStream();
  if (!c) {
    printLine("selftest: " + c.error().message());
    exitProcess(2);
  }
  printLine("selftest: probing " + c->URL + " (" + std::to_string(lines) + " lines, " +
            formatDuration(gap) + " apart)");

  auto* frames = new BoundedQueue<frame>(kFrameSlots);
  std::thread(readEventFeed, server + "/s/" + c->ID + "/events", std::ref(*frames)).detach();
  std::this_thread::sleep_for(kFeedHeadStart);

  auto* run = new ProbeRun();
  run->sent.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(lines, 0, kReservedLines)));
  run->reader.n = lines;
  run->reader.gap = gap;
  run->reader.sent = &run->sent;
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    printLine("selftest: pipe: " + systemReason(errno));
    exitProcess(2);
  }
  // The probe task forms the first line at once, before the upload is sent.
  std::thread(writeProbes, std::ref(run->reader), channel[1]).detach();

  auto request = uploadRequest(*c, "", "");
  if (!request) {
    printLine("selftest: " + request.error().message());
    exitProcess(2);
  }
  // The service answers once the body has ended, after the last probe line.
  SourceBody body(channel[0], "probe", nullptr, SourceBody::Batching::lines);
  auto answer = uploadClient.send(*request, body, run->token.get_token());
  if (!answer) {
    printLine("selftest: upload failed: " + answer.error().message());
    exitProcess(3);
  }
  drain(*answer);

  const Tally tally = collect(*frames, run->sent, lines, Clock::now() + kWaitForLines);
  run->token.request_stop();
  if (tally.seen < lines) {
    printLine("selftest: FAIL \u2014 only " + std::to_string(tally.seen) + "/" +
              std::to_string(lines) + " probe lines came back (stream lost? proxy buffering?)");
    exitProcess(4);
  }
  const std::string worst = formatNumber("%.0f", printedMillis(tally.worst));
  if (tally.worst > kLive) {
    printLine("selftest: FAIL \u2014 worst latency " + worst + " ms: the transport is buffering.");
    printLine("  suspects: a stale ruxo binary, or a reverse proxy without");
    printLine("  proxy_request_buffering off + proxy_buffering off (see README deploy).");
    exitProcess(4);
  }
  printLine("selftest: PASS \u2014 worst line latency " + worst + " ms. The pipeline is live.");
  printLine("  If a real command still looks batched on Windows, the producer is");
  printLine("  buffering its own stdout (C-runtime programs do this when piped).");
  printLine("  Compare with a known-streaming source, e.g. in PowerShell:");
  printLine("    1..20 | % { \"line $_\"; Start-Sleep -m 400 } | ruxo");
}

}  // namespace ruxo
