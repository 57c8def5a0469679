#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "server/log.h"

namespace ruxo::server {
namespace {

constexpr std::string_view kTs = "2027-01-02T05:22:43.123Z";

// A request's line in either format: the same fields, and the text as before.
TEST(LogTest, RequestLineInBothFormats) {
  struct Case {
    std::string name;
    RequestLine request;
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain",
       {"127.0.0.1", "GET", "/s/abc/raw", 200, 0, 12, 0.34, ""},
       "2027-01-02T05:22:43.123Z 127.0.0.1 GET /s/abc/raw 200 in=0 out=12 0.3ms",
       R"({"ts":"2027-01-02T05:22:43.123Z","client":"127.0.0.1","method":"GET",)"
       R"("path":"/s/abc/raw","status":200,"in":0,"out":12,"ms":0.3})"},
      {"with a reason",
       {"::1", "PUT", "/s/abc", 200, 1 << 20, 11, 1500.06, "store: READONLY replica"},
       "2027-01-02T05:22:43.123Z ::1 PUT /s/abc 200 in=1048576 out=11 1500.1ms "
       "store: READONLY replica",
       R"({"ts":"2027-01-02T05:22:43.123Z","client":"::1","method":"PUT","path":"/s/abc",)"
       R"("status":200,"in":1048576,"out":11,"ms":1500.1,"reason":"store: READONLY replica"})"},
      {"a failure before the head",
       {"10.0.0.1", "-", "-", 0, 0, 0, 0, "failed: boom"},
       "2027-01-02T05:22:43.123Z 10.0.0.1 - - 0 in=0 out=0 0.0ms failed: boom",
       R"({"ts":"2027-01-02T05:22:43.123Z","client":"10.0.0.1","method":"-","path":"-",)"
       R"("status":0,"in":0,"out":0,"ms":0.0,"reason":"failed: boom"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestLine(c.request, kTs, LogFormat::text), c.text) << c.name;
    EXPECT_EQ(requestLine(c.request, kTs, LogFormat::json), c.json) << c.name;
  }
}

// Whatever a client puts in its method or path, a JSON line stays one object on one
// line that gives the bytes back (invalid UTF-8 as U+FFFD).
TEST(LogTest, JsonLineEscapesWhatTheClientSent) {
  const std::string path = "/s/\"x\"\\\n\r\t\x01</script>\xff\xe2\x80\xa8";
  RequestLine request{"127.0.0.1", "G\"ET", path, 404, 0, 10, 0, "note\nwith a line end"};
  std::string line = requestLine(request, kTs, LogFormat::json);
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed["method"], "G\"ET");
  EXPECT_EQ(parsed["path"], "/s/\"x\"\\\n\r\t\x01</script>\xef\xbf\xbd\xe2\x80\xa8");
  EXPECT_EQ(parsed["reason"], "note\nwith a line end");
  EXPECT_EQ(parsed["status"], 404);
}

// The server's own lines: prefixed as before in text, an object with the message in JSON.
TEST(LogTest, MessageLineInBothFormats) {
  EXPECT_EQ(messageLine("listening on http://127.0.0.1:8737", kTs, LogFormat::text),
            "ruxo-server: listening on http://127.0.0.1:8737");
  EXPECT_EQ(messageLine("store: \"memory\"\n", kTs, LogFormat::json),
            R"({"ts":"2027-01-02T05:22:43.123Z","msg":"store: \"memory\"\n"})");
}

TEST(LogTest, ParsesFormatNames) {
  EXPECT_EQ(parseLogFormat("text"), LogFormat::text);
  EXPECT_EQ(parseLogFormat("json"), LogFormat::json);
  for (std::string_view bad : {"", "JSON", "logfmt", "json "}) {
    EXPECT_EQ(parseLogFormat(bad), std::nullopt) << bad;
  }
}

// RFC 3339 in UTC with milliseconds.
TEST(LogTest, TimestampIsUtcWithMilliseconds) {
  EXPECT_TRUE(
      std::regex_match(logTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << logTimestamp();
}

}  // namespace
}  // namespace ruxo::server
