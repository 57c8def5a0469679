// The self-test from end to end: the real client against the scripted fake service,
// whose event feed gives the probe lines back at once, late, mangled, twice, or never.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fake_service.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Probe lines carry the local time of day; a zone far from UTC shows that it is local.
constexpr char kZone[] = "RUX-5:30";  // UTC+5:30
constexpr auto kZoneOffset = std::chrono::minutes(5 * 60 + 30);

const std::vector<std::string> kPassTail = {
    "  If a real command still looks batched on Windows, the producer is",
    "  buffering its own stdout (C-runtime programs do this when piped).",
    "  Compare with a known-streaming source, e.g. in PowerShell:",
    "    1..20 | % { \"line $_\"; Start-Sleep -m 400 } | ruxo",
};
const std::vector<std::string> kSuspects = {
    "  suspects: a stale ruxo binary, or a reverse proxy without",
    "  proxy_request_buffering off + proxy_buffering off (see README deploy).",
};

std::string missingLines(int seen, int lines) {
  return "selftest: FAIL \u2014 only " + std::to_string(seen) + "/" + std::to_string(lines) +
         " probe lines came back (stream lost? proxy buffering?)";
}

// One line of the latency report.
struct ProbeReport {
  std::string text;  // the probe line as sent
  int number = 0;
  int secondOfDay = 0;  // from the time of day in the text
  double millis = 0;
  std::string mark;
};

std::optional<ProbeReport> parseProbeLine(const std::string& line) {
  static const std::regex shape(
      R"(  (probe-(\d+)-(\d\d)(\d\d)(\d\d)\.\d{3}) {6} latency ( *\d+\.\d) ms  (ok|SLOW))");
  std::smatch m;
  if (!std::regex_match(line, m, shape)) return std::nullopt;
  const std::string number = m[6];
  // At least six characters, right-aligned.
  if (number.size() < 6 || (number.size() > 6 && number[0] == ' ')) return std::nullopt;
  ProbeReport report;
  report.text = m[1];
  report.number = std::stoi(m[2]);
  const int hour = std::stoi(m[3]), minute = std::stoi(m[4]), second = std::stoi(m[5]);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  report.secondOfDay = hour * 3600 + minute * 60 + second;
  report.millis = std::strtod(number.c_str(), nullptr);
  report.mark = m[7];
  return report;
}

// The worst latency of a verdict line, or nothing when `line` does not have the shape.
std::optional<int> worstOf(const std::string& line, const std::string& before,
                           const std::string& after) {
  if (!line.starts_with(before) || !line.ends_with(after)) return std::nullopt;
  const std::string number = line.substr(before.size(), line.size() - before.size() - after.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(number);
}
std::optional<int> passWorst(const std::string& line) {
  return worstOf(line, "selftest: PASS \u2014 worst line latency ", " ms. The pipeline is live.");
}
std::optional<int> failWorst(const std::string& line) {
  return worstOf(line, "selftest: FAIL \u2014 worst latency ", " ms: the transport is buffering.");
}

// The probe lines of an upload body, without their line feeds.
std::vector<std::string> probeTexts(const std::string& body) {
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    texts.push_back(body.substr(at, end - at));
    at = end + 1;
  }
  return texts;
}

// The event text for `piece`, with the probe line numbered `number` mangled by
// `mangle` and every other piece sent as it came.
std::function<std::string(std::string_view)> mangleProbe(
    int number, std::function<std::string(std::string_view)> mangle) {
  const std::string prefix = "probe-" + std::to_string(number) + "-";
  return [prefix, mangle](std::string_view piece) {
    return piece.starts_with(prefix) ? mangle(piece) : sseData(piece);
  };
}

class Selftest : public ::testing::Test {
 protected:
  struct Run {
    ExitStatus status;
    std::vector<std::string> lines;  // of standard error, without line ends
    std::string err;
    Clock::time_point endedAt;
  };

  // Runs `ruxo selftest ARGS` against `service_` to its end. Every run also checks
  // that nothing goes to standard output, the key is never shown and no end call is
  // made.
  Run run(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    args.insert(args.begin(), "selftest");
    SpawnOptions options = clientOptions(std::move(args), service_->baseUrl());
    options.env.emplace_back("TZ", kZone);
    Process ruxo(std::move(options));
    Run result;
    result.status = ruxo.wait(timeout);
    result.endedAt = Clock::now();
    result.err = ruxo.err();
    EXPECT_EQ(ruxo.out(), "");
    EXPECT_EQ(result.err.find(FakeService::kKey), std::string::npos) << "the key was shown";
    EXPECT_TRUE(result.err.empty() || result.err.ends_with('\n')) << result.err;
    for (std::size_t at = 0; at < result.err.size();) {
      std::size_t end = result.err.find('\n', at);
      if (end == std::string::npos) end = result.err.size();
      result.lines.push_back(result.err.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_TRUE(service_->requests(Call::kEnd).empty()) << "the self-test made an end call";
    return result;
  }

  std::string probing(int lines, const std::string& gap) {
    return "selftest: probing " + service_->streamUrl() + " (" + std::to_string(lines) +
           " lines, " + gap + " apart)";
  }

  // The finished upload, checked for the shape of the self-test's request; its body is
  // the probe lines as sent.
  RecordedRequest upload() {
    auto upload = service_->waitForFinished(Call::kUpload);
    EXPECT_TRUE(upload) << "no finished upload";
    if (!upload) return {};
    EXPECT_EQ(upload->target, "/s/s1");
    EXPECT_TRUE(upload->chunked);
    EXPECT_EQ(upload->header("X-Ruxo-Key"), FakeService::kKey);
    EXPECT_EQ(upload->header("Content-Type"), std::nullopt);
    return *upload;
  }

  // Checks the report lines `from`..`to` of `r` against the probe lines uploaded:
  // the lines numbered `numbers`, in that order, each with the mark `mark`.
  std::vector<ProbeReport> expectReports(const Run& r, std::size_t from,
                                         const std::vector<int>& numbers, const std::string& mark) {
    std::vector<ProbeReport> reports;
    const auto sent = probeTexts(upload().body);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (from + i >= r.lines.size()) {
        ADD_FAILURE() << "missing report of probe line " << numbers[i] << "\n" << r.err;
        break;
      }
      auto report = parseProbeLine(r.lines[from + i]);
      if (!report) {
        ADD_FAILURE() << "not a report line: " << r.lines[from + i];
        continue;
      }
      EXPECT_EQ(report->number, numbers[i]) << r.err;
      EXPECT_EQ(report->mark, mark) << r.lines[from + i];
      EXPECT_EQ(report->mark, report->millis <= 1000.0 ? "ok" : "SLOW") << r.lines[from + i];
      if (report->number < static_cast<int>(sent.size())) {
        EXPECT_EQ(report->text, sent[report->number]);
      }
      reports.push_back(*report);
    }
    return reports;
  }

  // Checks a passing run with `count` probe lines, all reported in order.
  void expectPass(const Run& r, int count, const std::string& firstLine) {
    EXPECT_EQ(r.status, ExitStatus::exited(0)) << r.err;
    ASSERT_EQ(r.lines.size(), static_cast<std::size_t>(count) + 6) << r.err;
    EXPECT_EQ(r.lines[0], firstLine);
    std::vector<int> numbers(count);
    for (int i = 0; i < count; ++i) numbers[i] = i;
    auto reports = expectReports(r, 1, numbers, "ok");
    double maxMillis = 0;
    for (const auto& report : reports) maxMillis = std::max(maxMillis, report.millis);
    auto worst = passWorst(r.lines[count + 1]);
    ASSERT_TRUE(worst) << r.lines[count + 1];
    EXPECT_LE(std::abs(*worst - maxMillis), 0.51) << r.err;
    EXPECT_EQ(std::vector<std::string>(r.lines.begin() + count + 2, r.lines.end()), kPassTail);
  }

  // A fresh service for the next case of a table.
  void restart() {
    service_.reset();
    service_ = std::make_unique<FakeService>();
  }

  std::unique_ptr<FakeService> service_ = std::make_unique<FakeService>();
};

// The feed gives every piece back at once: each line is reported "ok", in order, and
// the verdict is PASS with the four hints. The probe lines carry the local time of
// day at which they were formed.
TEST_F(Selftest, passes_when_the_feed_echoes_at_once) {
  const auto started = std::chrono::system_clock::now();
  auto r = run({});
  expectPass(r, 6, probing(6, "400ms"));

  const auto sent = probeTexts(upload().body);
  ASSERT_EQ(sent.size(), 6u);
  const auto local = std::chrono::floor<std::chrono::seconds>(started + kZoneOffset);
  const int expectedSecond =
      static_cast<int>((local.time_since_epoch().count() % 86400 + 86400) % 86400);
  auto first = parseProbeLine(r.lines[1]);
  ASSERT_TRUE(first);
  const int skew = std::abs(first->secondOfDay - expectedSecond);
  EXPECT_LE(std::min(skew, 86400 - skew), 30) << r.lines[1] << " is not local time";

  // The events feed is read as a viewer would: no key.
  auto events = service_->requests(Call::kEvents);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "/s/s1/events");
  EXPECT_EQ(events[0].header("X-Ruxo-Key"), std::nullopt);
}

// Feeds that still give back every line whole, each exactly once in the report.
TEST_F(Selftest, passes_whatever_else_the_feed_holds) {
  struct Case {
    const char* name;
    std::function<void(FakeService&)> script;
  };
  const Case cases[] = {
      {"every line twice, in two events",
       [](FakeService& s) {
         s.scriptEvents(
             {.shape = [](std::string_view piece) { return sseData(piece) + sseData(piece); }});
       }},
      {"a line twice within one event",
       [](FakeService& s) {
         s.scriptEvents({.shape = [](std::string_view piece) {
           return sseData(std::string(piece) + std::string(piece));
         }});
       }},
      {"two lines in one event",
       [](FakeService& s) {
         auto held = std::make_shared<std::string>();
         s.scriptEvents({.shape = [held](std::string_view piece) -> std::string {
           if (piece.starts_with("probe-0-")) {
             *held = piece;
             return "";
           }
           std::string text = *held + std::string(piece);
           held->clear();
           return sseData(text);
         }});
       }},
      {"other output and events around the lines",
       [](FakeService& s) {
         s.scriptEvents({.shape = [](std::string_view piece) {
           return ": heartbeat\n\nevent: note\ndata: {\"x\":1}\n\n" + sseData("noise\n") +
                  "id: 7\r\n" + sseData(piece) + sseData("\n\n");
         }});
       }},
      {"the upload answered with an error status",
       [](FakeService& s) {
         s.scriptUpload({.answer = {500, "broken\n", "text/plain"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.script(*service_);
    auto r = run({"-gap", "20ms", "-lines", "3"});
    expectPass(r, 3, probing(3, "20ms"));
  }
}

// Lines held back for more than a second are marked SLOW, and the verdict names the
// worst latency and the usual suspects.
TEST_F(Selftest, fails_when_the_feed_holds_lines_back) {
  service_->scriptEvents({.delay = 1200ms});
  auto r = run({"-gap", "20ms", "-lines", "3"});
  EXPECT_EQ(r.status, ExitStatus::exited(4));
  ASSERT_EQ(r.lines.size(), 7u) << r.err;
  EXPECT_EQ(r.lines[0], probing(3, "20ms"));
  auto reports = expectReports(r, 1, {0, 1, 2}, "SLOW");
  for (const auto& report : reports) EXPECT_GE(report.millis, 1200.0);
  auto worst = failWorst(r.lines[4]);
  ASSERT_TRUE(worst) << r.lines[4];
  EXPECT_GE(*worst, 1200);
  EXPECT_EQ(std::vector<std::string>(r.lines.begin() + 5, r.lines.end()), kSuspects);
}

// Feeds that end once the upload has ended, without every line whole: the verdict
// counts the lines that came back, as soon as the feed ends, and says nothing of
// their latency.
TEST_F(Selftest, fails_when_lines_are_missing_as_soon_as_the_feed_ends) {
  struct Case {
    const char* name;
    EventsScript events;
    std::vector<int> reported;
    std::string mark;
  };
  auto split = [](std::string_view piece) {
    return sseData(piece.substr(0, 9)) + sseData(piece.substr(9));
  };
  auto withCarriageReturn = [](std::string_view piece) {
    return sseData(std::string(piece.substr(0, piece.size() - 1)) + "\r\n");
  };
  const Case cases[] = {
      {"a line split across two events",
       {.shape = mangleProbe(1, split), .closeAfterUpload = true},
       {0, 2},
       "ok"},
      {"a carriage return before the line feed",
       {.shape = mangleProbe(1, withCarriageReturn), .closeAfterUpload = true},
       {0, 2},
       "ok"},
      {"a line split, the others late",
       {.delay = 1200ms, .shape = mangleProbe(1, split), .closeAfterUpload = true},
       {0, 2},
       "SLOW"},
      {"no events",
       {.shape = [](std::string_view) { return std::string(); }, .closeAfterUpload = true},
       {},
       "ok"},
      {"the feed answered with an error status", {.status = 404}, {}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    service_->scriptEvents(c.events);
    auto r = run({"-gap", "20ms", "-lines", "3"});
    EXPECT_EQ(r.status, ExitStatus::exited(4));
    ASSERT_EQ(r.lines.size(), c.reported.size() + 2) << r.err;
    EXPECT_EQ(r.lines[0], probing(3, "20ms"));
    expectReports(r, 1, c.reported, c.mark);
    EXPECT_EQ(r.lines.back(), missingLines(static_cast<int>(c.reported.size()), 3));
    // Well before the 15 s the client would wait for lines on an open feed.
    EXPECT_LT(r.endedAt - upload().finishedAt, 10s);
  }
}

// A feed that stays open and silent: the verdict comes 15 s after the upload's answer.
TEST_F(Selftest, fails_after_fifteen_seconds_when_the_feed_never_delivers) {
  service_->scriptEvents({.shape = [](std::string_view) { return std::string(); }});
  auto r = run({"-gap", "10ms"}, 40s);
  EXPECT_EQ(r.status, ExitStatus::exited(4));
  EXPECT_EQ(r.lines, (std::vector<std::string>{probing(6, "10ms"), missingLines(0, 6)}));
  EXPECT_GE(r.endedAt - upload().finishedAt, 15s);
}

// A feed that cannot be opened has its own line; the verdict follows once the upload
// has been answered.
TEST_F(Selftest, reports_a_feed_that_cannot_be_opened) {
  service_->scriptEvents({.status = 0});  // the connection closes without an answer
  auto r = run({"-gap", "20ms", "-lines", "3"});
  EXPECT_EQ(r.status, ExitStatus::exited(4));
  ASSERT_EQ(r.lines.size(), 3u) << r.err;
  EXPECT_EQ(r.lines[0], probing(3, "20ms"));
  EXPECT_TRUE(r.lines[1].starts_with("selftest: cannot open event feed: ")) << r.lines[1];
  EXPECT_GT(r.lines[1].size(), std::string("selftest: cannot open event feed: ").size());
  EXPECT_EQ(r.lines[2], missingLines(0, 3));
  EXPECT_LT(r.endedAt - upload().finishedAt, 10s);
}

// No lines: the stream is still created and the empty upload sent; PASS at 0 ms.
TEST_F(Selftest, passes_with_no_lines) {
  for (const char* lines : {"0", "-2"}) {
    SCOPED_TRACE(lines);
    restart();
    auto r = run({"-lines", lines});
    EXPECT_EQ(r.status, ExitStatus::exited(0));
    std::vector<std::string> expected = {
        "selftest: probing " + service_->streamUrl() + " (" + lines + " lines, 400ms apart)",
        "selftest: PASS \u2014 worst line latency 0 ms. The pipeline is live."};
    expected.insert(expected.end(), kPassTail.begin(), kPassTail.end());
    EXPECT_EQ(r.lines, expected);
    auto sent = upload();
    EXPECT_TRUE(sent.complete);
    EXPECT_EQ(sent.body, "");
  }
}

// The first line shows the gap as a duration; the lines are formed that far apart.
TEST_F(Selftest, forms_lines_the_gap_apart) {
  auto r = run({"-gap", "2s", "-lines", "3"});
  expectPass(r, 3, probing(3, "2s"));
  auto chunks = upload().chunks;
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    EXPECT_GE(chunks[i].arrivedAt - chunks[i - 1].arrivedAt, 1500ms) << "line " << i;
  }
}

// Flag errors end the self-test with status 2 after the parser's own output, without
// the usage text and before anything reaches the service.
TEST_F(Selftest, stops_at_a_flag_error) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-lines", "x"},
       "invalid value \"x\" for flag -lines: parse error\nUsage of ruxo selftest:\n"},
      {{"-gap", "5"}, "invalid value \"5\" for flag -gap: "},
      {{"-nope"}, "flag provided but not defined: -nope\nUsage of ruxo selftest:\n"},
      {{"-q", "-h"}, "Usage of ruxo selftest:\n  -gap duration\n"},
  };
  for (const auto& [args, start] : cases) {
    SCOPED_TRACE(args.front());
    auto r = run(args);
    EXPECT_EQ(r.status, ExitStatus::exited(2));
    EXPECT_TRUE(r.err.starts_with(start)) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("flag error"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(service_->requests().empty());
}

// Failures before any line is judged: a refused create call and an unusable stream ID
// end with status 2, a broken upload with status 3.
TEST_F(Selftest, stops_when_the_stream_cannot_be_made_or_fed) {
  struct Case {
    const char* name;
    std::function<void(FakeService&)> script;
    std::string lastLine;  // "%s" stands for the service's base URL
    int status;
  };
  const Case cases[] = {
      {"create refused",
       [](FakeService& s) {
         s.answerCreate({503, "  busy\n", "text/plain"});
       },
       "selftest: create failed (503 Service Unavailable): busy", 2},
      {"unusable stream ID",
       [](FakeService& s) {
         s.answerCreate({201, R"({"id":"bad%zz","url":"u","key":"k"})", "application/json"});
       },
       "selftest: parse \"%s/s/bad%zz\": invalid URL escape \"%zz\"", 2},
      {"upload dropped", [](FakeService& s) { s.scriptUpload({.dropAfter = 0}); },
       "selftest: upload failed: ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    c.script(*service_);
    auto r = run({"-gap", "20ms", "-lines", "3"});
    EXPECT_EQ(r.status, ExitStatus::exited(c.status));
    ASSERT_FALSE(r.lines.empty());
    std::string expected = c.lastLine;
    if (auto at = expected.find("%s"); at != std::string::npos) {
      expected.replace(at, 2, service_->baseUrl());
    }
    EXPECT_TRUE(r.lines.back().starts_with(expected)) << r.err;
    EXPECT_EQ(r.err.find("selftest: FAIL"), std::string::npos);
    EXPECT_EQ(r.err.find("selftest: PASS"), std::string::npos);
  }
}

}  // namespace
}  // namespace ruxo::e2e
