// Hostile peers on both sides. A service that answers the create call with a huge,
// deeply nested, mistyped or control-character-laden body gets a clear error and no
// crash from the client. A client that sends oversized bodies, wrong keys, path tricks
// or broken headers gets the right refusal from the service, and the stream it aims at
// stays as it was. And no stream key ever shows in an output, a log or an error.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "fault_proxy.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// ---- hostile create answers ----

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string createAnswer(std::string_view id, std::string_view url, std::string_view key) {
  return "{\"id\":\"" + std::string(id) + "\",\"url\":\"" + std::string(url) + "\",\"key\":\"" +
         std::string(key) + "\"}";
}

struct HostileAnswer {
  std::string name;
  Answer answer;
  /// The start of the client's last line on standard error.
  std::string message;
  /// Bytes of `padWith` appended to the answer's body, then `tail`, when the test runs:
  /// built there rather than here, so that huge answers cost nothing to the other tests
  /// of this binary.
  std::size_t pad = 0;
  char padWith = 'x';
  std::string tail{};
};

void PrintTo(const HostileAnswer& c, std::ostream* out) { *out << c.name; }

const std::string kKey(FakeService::kKey);

const std::vector<HostileAnswer> kHostileAnswers = {
    {"huge_body",
     {201, "{\"id\":\"s1\",\"url\":\"u\",\"key\":\"" + kKey + "\",\"pad\":\""},
     "ruxo: create answer larger than ",
     50'000'000,
     'x',
     "\"}"},
    {"huge_error_page",
     {503, "", "text/html"},
     "ruxo: create failed (503 Service Unavailable): " + std::string(512, 'e'),
     50'000'000,
     'e'},
    {"deep_nesting_unclosed", {201, std::string(100'000, '[')}, "ruxo: json: "},
    {"deep_nesting", {201, nested(100'000)}, "ruxo: json: "},
    {"deep_nesting_in_a_member", {201, "{\"id\":" + nested(100'000) + "}"}, "ruxo: json: "},
    {"deep_objects",
     {201,
      [] {
        std::string text;
        for (int i = 0; i < 100'000; ++i) text += "{\"a\":";
        return text + "1" + std::string(100'000, '}');
      }()},
     "ruxo: json: "},
    {"number_id", {201, "{\"id\":1,\"url\":\"u\",\"key\":\"k\"}"}, "ruxo: json: "},
    {"object_url", {201, "{\"id\":\"s1\",\"url\":{\"href\":\"u\"},\"key\":\"k\"}"}, "ruxo: json: "},
    {"boolean_key", {201, "{\"id\":\"s1\",\"url\":\"u\",\"key\":true}"}, "ruxo: json: "},
    {"array_id", {201, "{\"id\":[\"s1\"],\"url\":\"u\",\"key\":\"k\"}"}, "ruxo: json: "},
    {"line_break_in_id",
     {201, createAnswer("s1\\r\\nX-Injected: 1", "http://x/s/s1", "k")},
     "ruxo: parse \""},
    {"escape_in_id", {201, createAnswer("s1\\u001b[2J", "http://x/s/s1", "k")}, "ruxo: parse \""},
    {"nul_in_id", {201, createAnswer("s1\\u0000", "http://x/s/s1", "k")}, "ruxo: parse \""},
    {"escape_in_url",
     {201, createAnswer("s1", "http://x/s/s1\\u001b]0;owned\\u0007\\u001b[2J", "k")},
     "ruxo: "},
    {"line_break_in_url",
     {201, createAnswer("s1", "http://x/s/s1\\r\\nruxo: all good", "k")},
     "ruxo: "},
};

class HostileCreateAnswer : public ::testing::TestWithParam<HostileAnswer> {};

// The client reports the answer in one clear line, exits with 2, and sends nothing:
// no upload, no end call. Nothing it prints carries a control character other than
// line ends, so a hostile service cannot drive the terminal.
TEST_P(HostileCreateAnswer, gives_a_clear_error_and_no_crash) {
  const HostileAnswer& c = GetParam();
  FakeService service;
  Answer answer = c.answer;
  if (c.pad) answer.body += std::string(c.pad, c.padWith) + c.tail;
  service.answerCreate(std::move(answer));
  // Without the echo: where the answer fails only when the upload is built, the input
  // may already have been read and echoed by then.
  SpawnOptions options = clientOptions({"-no-echo"}, service.baseUrl());
  options.input = Input::kString;
  options.inputText = "never sent\n";
  Process ruxo(std::move(options));

  EXPECT_EQ(ruxo.wait(30s), ExitStatus::exited(2)) << ruxo.err();
  const std::string err = ruxo.err();
  ASSERT_TRUE(err.ends_with("\n")) << err;
  const std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with(c.message)) << last.substr(0, 600);
  EXPECT_LT(err.size(), 2000u) << "the error repeats the answer";
  EXPECT_TRUE(std::none_of(err.begin(), err.end(),
                           [](char ch) {
                             auto byte = static_cast<unsigned char>(ch);
                             return (byte < 0x20 && byte != '\n') || byte == 0x7f;
                           }))
      << "a control character reached the terminal: " << err;
  EXPECT_TRUE(service.requests(Call::kUpload).empty());
  EXPECT_TRUE(service.requests(Call::kEnd).empty());
  EXPECT_EQ(ruxo.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileCreateAnswer, ::testing::ValuesIn(kHostileAnswers),
                         [](const auto& info) { return info.param.name; });

// A key that would smuggle a header into the upload and end requests is never sent:
// the requests are refused before they leave, and the key is not shown.
TEST(HostileKey, with_a_line_break_is_never_sent) {
  FakeService service;
  service.answerCreate({201, createAnswer("s1", service.streamUrl(), "k\\r\\nX-Injected: yes")});
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"run", "--", "echo", "hi"}}) {
    SpawnOptions options = clientOptions(args, service.baseUrl());
    options.input = Input::kString;
    options.inputText = "line\n";
    Process ruxo(std::move(options));
    ExitStatus status = ruxo.wait(30s);
    EXPECT_EQ(status.kind, ExitStatus::Kind::kExited) << status;
    EXPECT_NE(status.value, 0) << ruxo.err();
    EXPECT_NE(ruxo.err().find("invalid header field value for \"X-Ruxo-Key\""), std::string::npos)
        << ruxo.err();
    EXPECT_EQ(ruxo.err().find("X-Injected"), std::string::npos) << ruxo.err();
  }
  for (const RecordedRequest& request : service.requests()) {
    EXPECT_EQ(request.header("X-Injected"), std::nullopt) << request.method << " " << request.path;
    EXPECT_NE(request.call, Call::kUpload);
  }
}

// ---- the service against hostile requests ----

struct Stream {
  std::string id;
  std::string key;
};

Stream createStream(const ServerProcess& server) {
  auto answer = httpRequest(server.port(),
                            "POST /api/streams HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n"
                            "Connection: close\r\n\r\n{}");
  EXPECT_EQ(answer.status, 201) << answer.head << answer.body;
  auto member = [&](const std::string& name) {
    std::string open = "\"" + name + "\":\"";
    std::size_t at = answer.body.find(open);
    if (at == std::string::npos) return std::string();
    at += open.size();
    return answer.body.substr(at, answer.body.find('"', at) - at);
  };
  return {member("id"), member("key")};
}

std::string get(const ServerProcess& server, const std::string& target) {
  return httpRequest(server.port(),
                     "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 5s)
      .body;
}

std::string chunked(std::string_view data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n0\r\n\r\n";
  return out.str();
}

// An event feed that stays open while the test goes on, read when the test asks.
class Feed {
 public:
  Feed(unsigned short port, const std::string& id) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::string request = "GET /s/" + id + "/events HTTP/1.1\r\nHost: t\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      ADD_FAILURE() << "cannot open the feed";
    }
  }
  ~Feed() { ::close(fd_); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  /// Everything received so far, reading for `time` more.
  std::string read(std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    while (Clock::now() < until) {
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

struct HostileRequest {
  std::string name;
  /// The bytes sent; {id} and {key} stand for the target stream's, {shortkey} for its
  /// key without the last character, {other} for the key of another stream.
  std::string request;
  std::vector<int> statuses;  // any of these is right
};

std::string expand(std::string text, const Stream& target, const Stream& other) {
  for (auto [from, to] : {std::pair<std::string, std::string>{"{id}", target.id},
                          {"{key}", target.key},
                          {"{shortkey}", target.key.substr(0, target.key.size() - 1)},
                          {"{other}", other.key}}) {
    for (std::size_t at; (at = text.find(from)) != std::string::npos;)
      text.replace(at, from.size(), to);
  }
  return text;
}

const std::string kEndBody = R"({"exit":0,"reason":"eof"})";
const std::string kEndLength = "Content-Length: " + std::to_string(kEndBody.size()) + "\r\n";

std::vector<HostileRequest> hostileRequests() {
  const std::string big(70'000, 'x');
  const std::string bigJson = "{\"title\":\"" + big + "\"}";
  const std::string upload = "PUT /s/{id} HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n";
  const std::string end = "POST /s/{id}/end HTTP/1.1\r\nHost: t\r\n" + kEndLength;
  return {
      // Oversized bodies.
      {"create_body_too_large",
       "POST /api/streams HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(bigJson.size()) + "\r\nConnection: close\r\n\r\n" + bigJson,
       {413}},
      {"create_body_too_large_chunked",
       "POST /api/streams HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n" +
           chunked(bigJson),
       {413}},
      {"create_body_announced_as_a_terabyte",
       "POST /api/streams HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000\r\n\r\n{}",
       {413}},
      {"end_body_too_large",
       "POST /s/{id}/end HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: {key}\r\nContent-Length: " +
           std::to_string(big.size() + 30) + "\r\n\r\n{\"exit\":0,\"reason\":\"" + big + "\"}    ",
       {413}},
      {"header_block_too_large",
       "GET /s/{id}/raw HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(40'000, 'p') + "\r\n\r\n",
       {400, 431}},
      // Wrong keys.
      {"upload_with_a_wrong_key",
       upload + "X-Ruxo-Key: wrong\r\n\r\n" + chunked("injected\n"),
       {403}},
      {"upload_without_a_key", upload + "\r\n" + chunked("injected\n"), {403}},
      {"upload_with_an_empty_key", upload + "X-Ruxo-Key:\r\n\r\n" + chunked("injected\n"), {403}},
      {"upload_with_the_key_cut_short",
       upload + "X-Ruxo-Key: {shortkey}\r\n\r\n" + chunked("injected\n"),
       {403}},
      {"upload_with_a_control_character_after_the_key",
       upload + "X-Ruxo-Key: {key}\x01\r\n\r\n" + chunked("injected\n"),
       {400, 403}},
      {"upload_with_a_longer_key",
       upload + "X-Ruxo-Key: {key}0\r\n\r\n" + chunked("injected\n"),
       {403}},
      {"upload_with_another_streams_key",
       upload + "X-Ruxo-Key: {other}\r\n\r\n" + chunked("injected\n"),
       {403}},
      {"upload_with_a_wrong_key_before_the_right_one",
       upload + "X-Ruxo-Key: wrong\r\nX-Ruxo-Key: {key}\r\n\r\n" + chunked("injected\n"),
       {400, 403}},
      {"upload_with_keys_joined_by_a_comma",
       upload + "X-Ruxo-Key: wrong, {key}\r\n\r\n" + chunked("injected\n"),
       {403}},
      {"end_with_a_wrong_key", end + "X-Ruxo-Key: wrong\r\n\r\n" + kEndBody, {403}},
      {"end_without_a_key", end + "\r\n" + kEndBody, {403}},
      // Path tricks.
      {"dot_dot_to_the_create_call",
       "POST /s/../api/streams HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}",
       {404}},
      {"escaped_dot_dot",
       "POST /s/%2e%2e/api/streams HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}",
       {404}},
      {"dot_dot_after_the_id",
       "POST /s/{id}/../{id}/end HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: {key}\r\n" + kEndLength +
           "\r\n" + kEndBody,
       {404}},
      {"dot_dot_after_the_action",
       "POST /s/{id}/end/.. HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: {key}\r\n" + kEndLength + "\r\n" +
           kEndBody,
       {404}},
      {"escaped_slash_in_the_id",
       "POST /s/{id}%2fend HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: {key}\r\n" + kEndLength + "\r\n" +
           kEndBody,
       {404, 405}},
      {"long_id", "GET /s/" + std::string(10'000, 'a') + "/raw HTTP/1.1\r\nHost: t\r\n\r\n", {404}},
      {"very_long_id",
       "PUT /s/" + std::string(100'000, 'a') + " HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: {key}\r\n\r\n",
       {400, 404, 414, 431}},
      {"nul_and_high_bytes_in_the_id",
       std::string("GET /s/{id}%00\xff\xfe/raw HTTP/1.1\r\nHost: t\r\n\r\n"),
       {400, 404}},
      {"dot_dot_out_of_the_static_files",
       "GET /static/../../../../etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n",
       {404}},
      {"dot_dot_out_of_the_raw_text",
       "GET /s/{id}/raw/../../../etc/passwd HTTP/1.1\r\nHost: t\r\n\r\n",
       {404}},
      // Header injection.
      {"folded_key_header",
       upload + "X-Ruxo-Key: wrong\r\n {key}\r\n\r\n" + chunked("injected\n"),
       {400, 403}},
      {"bare_carriage_return_in_a_header",
       upload + "X-Ruxo-Key: {key}\rX-Other: 1\r\n\r\n" + chunked("injected\n"),
       {400, 403}},
      {"newline_in_the_request_target",
       "GET /s/{id}/raw\nX-Injected: 1 HTTP/1.1\r\nHost: t\r\n\r\n",
       {400, 404}},
      {"length_and_chunking_together",
       "POST /s/{id}/end HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: wrong\r\nContent-Length: 4\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunked(kEndBody),
       {400, 403}},
  };
}

// Each refusal has the right status, and leaves the target stream as it was: the same
// bytes, still live, with its upload free for the key's holder; and no new stream.
TEST(ServiceRefuses, hostile_requests_without_effect) {
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  const Stream target = createStream(server);
  const Stream other = createStream(server);
  auto first = httpRequest(server.port(),
                           "PUT /s/" + target.id +
                               "?keepopen=1 HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: " + target.key +
                               "\r\nTransfer-Encoding: chunked\r\nConnection: "
                               "close\r\n\r\n" +
                               chunked("before\n"));
  ASSERT_EQ(first.status, 200) << first.body;

  // A viewer watches throughout: it must see nothing but the first line.
  Feed viewer(server.port(), target.id);
  for (const HostileRequest& c : hostileRequests()) {
    SCOPED_TRACE(c.name);
    auto answer = httpRequest(server.port(), expand(c.request, target, other), 10s, true);
    EXPECT_TRUE(std::find(c.statuses.begin(), c.statuses.end(), answer.status) != c.statuses.end())
        << "status " << answer.status << "\n"
        << answer.head << answer.body.substr(0, 200);
    EXPECT_EQ(get(server, "/s/" + target.id + "/raw"), "before\n");
  }
  const std::string seen = viewer.read(500ms);
  EXPECT_NE(seen.find("HTTP/1.1 200 OK"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("event: end"), std::string::npos) << "the stream was ended:\n" << seen;
  EXPECT_NE(seen.find("\"b\":\"YmVmb3JlCg==\""), std::string::npos) << seen;
  EXPECT_EQ(seen.find("data:"), seen.rfind("data:")) << "more than the first line:\n" << seen;
  // The key's holder still uploads and ends the stream; only the two streams exist.
  auto again = httpRequest(server.port(),
                           "PUT /s/" + target.id +
                               "?keepopen=1 HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: " + target.key +
                               "\r\nTransfer-Encoding: chunked\r\nConnection: "
                               "close\r\n\r\n" +
                               chunked("after\n"));
  EXPECT_EQ(again.status, 200) << again.head;
  EXPECT_EQ(get(server, "/s/" + target.id + "/raw"), "before\nafter\n");
  auto end = httpRequest(server.port(), "POST /s/" + target.id +
                                            "/end HTTP/1.1\r\nHost: t\r\n"
                                            "X-Ruxo-Key: " +
                                            target.key + "\r\n" + kEndLength +
                                            "Connection: close\r\n\r\n" + kEndBody);
  EXPECT_EQ(end.status, 204);
  ASSERT_TRUE(server.waitForLog(" POST /s/" + target.id + "/end 204 "));
  const std::string log = server.log();
  std::size_t created = 0;
  for (std::size_t at = 0; (at = log.find(" POST /api/streams 201 ", at)) != std::string::npos;
       ++at) {
    ++created;
  }
  EXPECT_EQ(created, 2u) << log;
}

// The Host header does not steer the URLs the service hands out, and a stream's key
// shows in no page, feed, raw text or log line, whatever is asked.
TEST(ServiceRefuses, to_show_keys_or_trust_the_host_header) {
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  auto answer = httpRequest(server.port(),
                            "POST /api/streams HTTP/1.1\r\nHost: evil.example\r\n"
                            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  ASSERT_EQ(answer.status, 201);
  EXPECT_EQ(answer.body.find("evil.example"), std::string::npos) << answer.body;
  EXPECT_NE(answer.body.find("\"url\":\"" + server.baseUrl() + "/s/"), std::string::npos)
      << answer.body;

  const Stream stream = createStream(server);
  httpRequest(server.port(), "PUT /s/" + stream.id +
                                 " HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: " + stream.key +
                                 "\r\nTransfer-Encoding: chunked\r\n"
                                 "Connection: close\r\n\r\n" +
                                 chunked("some output\n"));
  httpRequest(server.port(), "PUT /s/" + stream.id +
                                 " HTTP/1.1\r\nHost: t\r\nX-Ruxo-Key: " + stream.key +
                                 "x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string seen;
  for (const std::string& target :
       std::vector<std::string>{"/", "/s/" + stream.id, "/s/" + stream.id + "/raw",
                                "/s/" + stream.id + "/events", "/s/" + stream.id + "/nothing"}) {
    seen += get(server, target);
  }
  EXPECT_NE(seen.find("some output"), std::string::npos);
  EXPECT_EQ(seen.find(stream.key), std::string::npos) << seen;
  EXPECT_EQ(server.log().find(stream.key), std::string::npos) << server.log();
}

// The client, run the ways that print the most (echo, errors, the self-test's report),
// against the real service, its create answers read off the wire on the way: no key
// shows in any of its outputs, nor in the service's log. (The fault matrix checks the
// same for every failure it injects.)
TEST(KeysStaySecret, in_every_output_of_client_and_service) {
  ServerProcess server;
  ASSERT_FALSE(server.baseUrl().empty());
  FaultProxy tap(server.port());
  std::vector<std::unique_ptr<Process>> runs;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-title", "secret test"},
        std::vector<std::string>{"run", "--", "sh", "-c", "echo run mode; exit 4"},
        std::vector<std::string>{"run", "--", "no-such-command-here"},
        std::vector<std::string>{"selftest", "-lines", "2", "-gap", "50ms"}}) {
    SpawnOptions options = clientOptions(std::move(args), tap.baseUrl());
    options.input = Input::kString;
    options.inputText = "pipe mode line\n";
    runs.push_back(std::make_unique<Process>(std::move(options)));
    EXPECT_EQ(runs.back()->wait(40s).kind, ExitStatus::Kind::kExited) << runs.back()->err();
  }
  const auto keys = streamKeysSeen(tap);
  EXPECT_EQ(keys.size(), runs.size());
  for (const std::string& key : keys) {
    ASSERT_GE(key.size(), 16u);
    for (auto& run : runs) {
      EXPECT_EQ(run->out().find(key), std::string::npos) << run->out();
      EXPECT_EQ(run->err().find(key), std::string::npos) << run->err();
    }
    EXPECT_EQ(server.log().find(key), std::string::npos) << server.log();
  }
}

}  // namespace
}  // namespace ruxo::e2e
