#include "sse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ruxo {
namespace {

constexpr std::size_t kMax = SseLineReader::kMaxLine;

struct Reading {
  std::vector<std::string> lines;
  bool ended = false;  // a feed call returned false
};

// Feeds `pieces` one by one, then ends the body when `finish` is set.
Reading readLines(const std::vector<std::string>& pieces, bool finish = true) {
  Reading reading;
  SseLineReader reader;
  const SseLineReader::LineHandler collect = [&](std::string_view line) {
    reading.lines.emplace_back(line);
  };
  for (const auto& piece : pieces) {
    if (!reader.feed(piece, collect)) reading.ended = true;
  }
  if (finish) reader.finish(collect);
  EXPECT_EQ(reader.tooLong(), reading.ended);
  return reading;
}

struct LinesCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

TEST(SseLineReaderTest, SplitsLinesAtLineFeeds) {
  const LinesCase cases[] = {
      {"line feeds", {"a\nb\n"}, {"a", "b"}},
      {"carriage return before a line feed dropped", {"a\r\nb\r\n"}, {"a", "b"}},
      {"lone carriage return kept", {"a\rb\n"}, {"a\rb"}},
      {"only one carriage return dropped", {"a\r\r\n"}, {"a\r"}},
      {"blank lines", {"\n\r\n"}, {"", ""}},
      {"last line without line feed", {"a\nlast"}, {"a", "last"}},
      {"last line without line feed, carriage return dropped", {"last\r"}, {"last"}},
      {"line across pieces", {"da", "ta: x", "y\nz", "\n"}, {"data: xy", "z"}},
      {"carriage return and line feed in different pieces", {"a\r", "\nb\n"}, {"a", "b"}},
      {"empty pieces", {"", "a", "", "\n"}, {"a"}},
      {"empty body", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readLines(c.pieces).lines, c.lines) << c.name;
  }
}

// Until the body has ended, a line without a line feed may still grow.
TEST(SseLineReaderTest, HoldsBackAnUnfinishedLine) {
  EXPECT_EQ(readLines({"a\nunfinished"}, false).lines, std::vector<std::string>{"a"});
}

// A line fits when it and its line end take at most 1 MiB; the first one that does not
// ends the reading, and nothing after it is passed on.
TEST(SseLineReaderTest, LimitsLinesToOneMebibyte) {
  struct LimitCase {
    const char* name;
    std::string line;  // with its line end, if any
    bool fits;
  };
  const LimitCase cases[] = {
      {"line feed", std::string(kMax - 1, 'x') + "\n", true},
      {"line feed, one byte more", std::string(kMax, 'x') + "\n", false},
      {"carriage return and line feed", std::string(kMax - 2, 'x') + "\r\n", true},
      {"carriage return and line feed, one byte more", std::string(kMax - 1, 'x') + "\r\n", false},
      {"last line", std::string(kMax, 'x'), true},
      {"last line, one byte more", std::string(kMax + 1, 'x'), false},
  };
  for (const auto& c : cases) {
    std::string content = c.line.substr(0, c.line.find_first_of("\r\n"));
    // Whole, and in the 4 KiB pieces a network read might give.
    std::vector<std::string> whole{"a\n" + c.line};
    std::vector<std::string> inPieces{"a\n"};
    for (std::size_t at = 0; at < c.line.size(); at += 4096) {
      inPieces.push_back(c.line.substr(at, 4096));
    }
    for (const auto& split : {whole, inPieces}) {
      auto reading = readLines(split);
      if (c.fits) {
        EXPECT_FALSE(reading.ended) << c.name;
        ASSERT_EQ(reading.lines.size(), 2u) << c.name;
        EXPECT_EQ(reading.lines[1], content) << c.name;
      } else {
        EXPECT_TRUE(reading.ended) << c.name;
        EXPECT_EQ(reading.lines, std::vector<std::string>{"a"}) << c.name;
      }
    }
  }
}

TEST(SseLineReaderTest, ReadsNothingAfterATooLongLine) {
  auto reading = readLines({std::string(kMax, 'x') + "\nafter\n", "later\n", "last"});
  EXPECT_TRUE(reading.ended);
  EXPECT_TRUE(reading.lines.empty());
}

// The limit is on one line, not on the body.
TEST(SseLineReaderTest, ReadsAnyNumberOfLines) {
  std::string line(1000, 'x');
  std::string body;
  for (int i = 0; i < 3000; ++i) body += line + "\n";
  auto reading = readLines({body});
  EXPECT_FALSE(reading.ended);
  EXPECT_EQ(reading.lines.size(), 3000u);
}

TEST(SseDataLineTest, TakesOnlyDataColonSpace) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"data: {\"b\":\"\"}", "{\"b\":\"\"}"},
      {"data: ", ""},
      {"data:  two spaces", " two spaces"},
      {"data:{\"b\":\"\"}", std::nullopt},  // no space after the colon
      {"data", std::nullopt},
      {"Data: x", std::nullopt},
      {"DATA: x", std::nullopt},
      {" data: x", std::nullopt},
      {"data\t: x", std::nullopt},
      {": data: x", std::nullopt},  // a comment
      {"event: data", std::nullopt},
      {"id: 12", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, payload] : cases) {
    auto got = dataLinePayload(line);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, payload) << line;
  }
}

TEST(WireTest, DecodesMemberB) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":"QQ=="})", "QQ=="},
      {R"({"B":"QQ=="})", "QQ=="},
      {R"(  {"b" : "QQ=="}  )", "QQ=="},
      {"{\"b\":\"QQ==\"} \t\r\n", "QQ=="},
      {R"({"b":"QQ\u003d\u003d"})", "QQ=="},
      {R"({"b":null})", ""},
      {R"(null)", ""},
      {R"({})", ""},
      {R"({"bb":"QQ==","data":"QQ=="})", ""},
      // Other members are ignored, whatever they hold, also a nested "b".
      {R"({"x":1,"y":[1,{"b":2}],"z":{"b":true},"b":"QQ=="})", "QQ=="},
      // The server's times of the bytes, after them.
      {R"({"b":"QQ==","t":[[0,1798851097454],[312,1798851097612]]})", "QQ=="},
      // A repeated member: the last one counts, and null leaves what was there.
      {R"({"b":"QQ==","B":"Qg=="})", "Qg=="},
      {R"({"b":"QQ==","B":null})", "QQ=="},
      // Bytes that are not UTF-8 inside another member's string.
      {"{\"x\":\"\xff\xfe\",\"b\":\"QQ==\"}", "QQ=="},
  };
  for (const auto& [payload, b] : cases) {
    auto got = decodeWire(payload);
    ASSERT_TRUE(got.has_value()) << payload << ": " << got.error().message();
    EXPECT_EQ(got->B, b) << payload;
  }
}

TEST(WireTest, RefusesPayloadsThatAreNotOneObject) {
  const std::string cases[] = {
      // "b" is not a string or null.
      R"({"b":5})", R"({"b":true})", R"({"b":{}})", R"({"b":["QQ=="]})", R"({"b":"QQ==","B":1})",
      // Not an object or null.
      R"("QQ==")", R"(["QQ=="])", R"(5)", R"(false)",
      // Not exactly one JSON value.
      "", " ", R"({"b":"QQ==")", R"({"b":"QQ=="} x)", R"({"b":"QQ=="},)",
      R"({"b":"QQ=="}{"b":"QQ=="})", R"({"b":"QQ=="} null)", R"({'b':'QQ=='})", R"({"b":"QQ==",})",
      "{\"b\":\"Q\nQ==\"}",  // a raw control character in a string
  };
  for (const auto& payload : cases) {
    EXPECT_FALSE(decodeWire(payload).has_value()) << payload;
  }
}

TEST(EventBytesTest, DecodesDataLines) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(data: {"b":"cHJvYmUtMAo="})", "probe-0\n"},
      {R"(data: {"B":"aGk="})", "hi"},
      {R"(data: {"b":"aGk="}  )", "hi"},
      {R"(data: {"b":"aGk"})", std::nullopt},    // padding left out
      {R"(data: {"b":"aG k="})", std::nullopt},  // not base64
      {R"(data: {"b":"a-k="})", std::nullopt},   // the URL-safe alphabet
      {R"(data: {"b":""})", std::nullopt},
      {R"(data: {"b":null})", std::nullopt},
      {R"(data: {"exit":0,"reason":"eof"})", std::nullopt},
      {R"(data: {"b":"aGk="} junk)", std::nullopt},
      {R"(data: {"b":104})", std::nullopt},
      {R"(data:{"b":"aGk="})", std::nullopt},
      {R"(: {"b":"aGk="})", std::nullopt},
      {R"(id: {"b":"aGk="})", std::nullopt},
  };
  for (const auto& [line, bytes] : cases) {
    EXPECT_EQ(eventBytes(line), bytes) << line;
  }
}

// A feed as a service writes it, with identifiers, comments, named events and CRLF
// line ends, read in awkward pieces: only the bytes of the data lines come out.
TEST(EventBytesTest, ReadsAWholeFeed) {
  const std::string feed =
      ": connected\r\n\r\n"
      "id: 0\r\ndata: {\"b\":\"cHJvYmUtMAo=\"}\r\n\r\n"
      ": heartbeat\r\n\r\n"
      "id: 8\r\ndata: {\"b\":\"cHJvYmUtMQpwcm9iZS0yCg==\"}\r\ndata: {\"b\":\"eA==\"}\r\n\r\n"
      "event: end\r\ndata: {\"exit\":0,\"reason\":\"eof\"}\r\n\r\n"
      "data: {\"b\":\"eQ==\"}";
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, feed.size()}) {
    std::vector<std::string> events;
    SseLineReader reader;
    const SseLineReader::LineHandler onLine = [&](std::string_view line) {
      if (auto bytes = eventBytes(line)) events.push_back(*bytes);
    };
    for (std::size_t at = 0; at < feed.size(); at += size) {
      ASSERT_TRUE(reader.feed(std::string_view(feed).substr(at, size), onLine));
    }
    reader.finish(onLine);
    EXPECT_EQ(events, (std::vector<std::string>{"probe-0\n", "probe-1\nprobe-2\n", "x", "y"}))
        << "pieces of " << size;
  }
}

}  // namespace
}  // namespace ruxo
