// Pipe mode from end to end: the real client between a producer the test controls
// and the scripted fake service, watched byte by byte and chunk by chunk.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string announcement(const std::string& url) { return "\n  \u25B6 " + url + "\n\n"; }

// Runs the client in pipe mode against `service_`. Every run also checks that the
// stream key shows in none of the client's output.
class PipeMode : public ::testing::Test {
 protected:
  std::unique_ptr<Process> start(std::vector<std::string> args, Input input = Input::kPipe,
                                 std::string text = "") {
    SpawnOptions options = clientOptions(std::move(args), service_.baseUrl());
    options.input = input;
    options.inputText = std::move(text);
    return startWith(std::move(options));
  }
  std::unique_ptr<Process> startWith(SpawnOptions options) {
    return std::make_unique<Process>(std::move(options));
  }

  ExitStatus finish(Process& ruxo, std::chrono::milliseconds timeout = 20s) {
    ExitStatus status = ruxo.wait(timeout);
    for (const std::string& output : {ruxo.out(), ruxo.err()}) {
      EXPECT_EQ(output.find("k-secret"), std::string::npos) << "the key was shown:\n" << output;
    }
    return status;
  }

  // The upload once it has finished, after the client has ended.
  RecordedRequest finishedUpload() {
    auto upload = service_.waitForFinished(Call::kUpload);
    EXPECT_TRUE(upload) << "no finished upload";
    return upload.value_or(RecordedRequest{});
  }

  // The single end call, checked for the headers it always carries.
  std::string endCallBody() {
    auto ends = service_.requests(Call::kEnd);
    EXPECT_EQ(ends.size(), 1u);
    if (ends.empty()) return "";
    EXPECT_EQ(ends[0].path, "/s/s1/end");
    EXPECT_EQ(ends[0].header("X-Ruxo-Key"), FakeService::kKey);
    EXPECT_EQ(ends[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(ends[0].chunked);
    return ends[0].body;
  }

  // Waits until the upload's head has arrived.
  static bool uploadStarted(const FakeService& service) {
    return service.waitFor([](const std::vector<RecordedRequest>& requests) {
      for (const auto& request : requests) {
        if (request.call == Call::kUpload) return true;
      }
      return false;
    });
  }

  FakeService service_;
};

// Each line leaves at once, as one chunk of the upload body, while the producer
// still holds standard input open; a chunk holding a line end takes everything after
// it too. The upload request's head goes out before the first byte exists.
TEST_F(PipeMode, sends_each_line_at_once_as_a_chunk_of_its_own) {
  auto ruxo = start({});
  ASSERT_TRUE(uploadStarted(service_));
  const std::vector<std::string> lines = {"one\n", "two words\n", "\n", "x\ny", "\r\n"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto written = Clock::now();
    ASSERT_TRUE(ruxo->write(lines[i]));
    ASSERT_TRUE(service_.waitForUploadChunks(i + 1)) << "line " << i << " did not arrive";
    auto chunk = service_.requests(Call::kUpload).at(0).chunks.at(i);
    EXPECT_EQ(chunk.data, lines[i]);
    EXPECT_LT(chunk.arrivedAt - written, 2s) << "line " << i << " was held back";
  }
  ruxo->closeInput();
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));

  auto upload = finishedUpload();
  EXPECT_TRUE(upload.complete);
  EXPECT_EQ(upload.method, "PUT");
  EXPECT_EQ(upload.target, "/s/s1");
  EXPECT_TRUE(upload.chunked);
  EXPECT_EQ(upload.header("X-Ruxo-Key"), FakeService::kKey);
  EXPECT_EQ(upload.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(upload.chunks.size(), lines.size());
  EXPECT_EQ(ruxo->out(), "one\ntwo words\n\nx\ny\r\n");
  EXPECT_EQ(ruxo->err(), announcement(service_.streamUrl()));
  EXPECT_TRUE(service_.requests(Call::kEnd).empty());
}

// The upload asks for no "100 Continue" and waits for none: against a service that
// never sends one, the first line is on the wire while the service stays silent.
TEST_F(PipeMode, first_byte_leaves_without_waiting_for_100_continue) {
  service_.scriptUpload({.answerContinue = false});
  auto ruxo = start({});
  ASSERT_TRUE(uploadStarted(service_));
  auto head = service_.requests(Call::kUpload).at(0);
  EXPECT_FALSE(head.header("Expect")) << "Expect: " << head.header("Expect").value_or("");
  ASSERT_TRUE(ruxo->write("first\n"));
  ASSERT_TRUE(service_.waitForUploadChunks(1)) << "the first line never left";
  EXPECT_EQ(service_.requests(Call::kUpload).at(0).chunks.at(0).data, "first\n");
  ruxo->closeInput();
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));
}

// Bytes without a line end wait for the clock (120 ms), not for more input.
TEST_F(PipeMode, clock_flushes_a_partial_line) {
  auto ruxo = start({});
  ASSERT_TRUE(uploadStarted(service_));
  const auto written = Clock::now();
  ASSERT_TRUE(ruxo->write("12345"));
  ASSERT_TRUE(service_.waitForUploadChunks(1));
  auto chunk = service_.requests(Call::kUpload).at(0).chunks.at(0);
  EXPECT_EQ(chunk.data, "12345");
  EXPECT_LT(chunk.arrivedAt - written, 2s);
  ASSERT_TRUE(ruxo->write("678\n"));
  ASSERT_TRUE(service_.waitForUploadChunks(2));
  ruxo->closeInput();
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));
  auto upload = finishedUpload();
  ASSERT_EQ(upload.chunks.size(), 2u);
  EXPECT_EQ(upload.chunks[1].data, "678\n");
}

// A fast producer without line ends is sent in writes of at least 16 KiB. Smaller
// chunks may come only from the clock (at most one per 120 ms), as the last one, or
// as the tail of a write over 32 KiB, which leaves as a 32 KiB chunk and the rest.
TEST_F(PipeMode, output_without_line_ends_leaves_in_large_writes) {
  std::string text = randomBytes(100'000, 7);
  for (char& c : text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  auto ruxo = start({"-no-echo"});
  ASSERT_TRUE(uploadStarted(service_));
  ASSERT_TRUE(ruxo->write(text));
  ASSERT_TRUE(service_.waitForUploadBytes(text.size()));
  auto chunks = service_.requests(Call::kUpload).at(0).chunks;
  ruxo->closeInput();
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));
  EXPECT_EQ(finishedUpload().body, text);

  ASSERT_FALSE(chunks.empty());
  int smallChunks = 0;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_LE(chunks[i].data.size(), 32768u);
    bool tailOfLargeWrite = i > 0 && chunks[i - 1].data.size() == 32768;
    if (chunks[i].data.size() < 16384 && !tailOfLargeWrite) ++smallChunks;
  }
  const auto span = chunks.back().arrivedAt - chunks.front().arrivedAt;
  EXPECT_LE(smallChunks, 1 + span / 120ms) << "chunks: " << chunks.size();
}

// Nothing to send: the body is empty and ends at once; no end call.
TEST_F(PipeMode, empty_input_sends_an_empty_body) {
  auto ruxo = start({}, Input::kNull);
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));
  auto upload = finishedUpload();
  EXPECT_TRUE(upload.complete);
  EXPECT_EQ(upload.body, "");
  EXPECT_TRUE(upload.chunks.empty());
  EXPECT_EQ(ruxo->out(), "");
  EXPECT_EQ(ruxo->err(), announcement(service_.streamUrl()));
  EXPECT_TRUE(service_.requests(Call::kEnd).empty());
}

// -no-echo silences standard output, -q the URL; the stream is the same.
TEST_F(PipeMode, echo_and_quiet_flags) {
  const std::string input = "hello\nworld\n";
  struct Case {
    std::vector<std::string> args;
    bool echoed;
    bool announced;
  };
  for (const auto& c : std::vector<Case>{{{}, true, true},
                                         {{"-no-echo"}, false, true},
                                         {{"-q"}, true, false},
                                         {{"--q", "--no-echo"}, false, false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeService service;
    SpawnOptions options = clientOptions(c.args, service.baseUrl());
    options.input = Input::kString;
    options.inputText = input;
    auto ruxo = startWith(std::move(options));
    EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));
    EXPECT_EQ(ruxo->out(), c.echoed ? input : "");
    EXPECT_EQ(ruxo->err(), c.announced ? announcement(service.streamUrl()) : "");
    auto upload = service.waitForFinished(Call::kUpload);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->body, input);
  }
}

// An interrupt while streaming aborts the upload, ends the stream as interrupted
// with 130, names the URL (even with -q) and exits with 130.
TEST_F(PipeMode, interrupt_while_streaming_ends_the_stream) {
  struct Case {
    int signal;
    std::vector<std::string> args;
  };
  for (const auto& c : std::vector<Case>{{SIGINT, {}}, {SIGTERM, {}}, {SIGINT, {"-q"}}}) {
    SCOPED_TRACE(::strsignal(c.signal) + ::testing::PrintToString(c.args));
    FakeService service;
    SpawnOptions options = clientOptions(c.args, service.baseUrl());
    options.input = Input::kPipe;
    auto ruxo = startWith(std::move(options));
    ASSERT_TRUE(ruxo->write("first\n"));
    ASSERT_TRUE(service.waitForUploadChunks(1));
    ASSERT_TRUE(ruxo->waitUntilHandling(c.signal));
    ruxo->signal(c.signal);
    EXPECT_EQ(finish(*ruxo), ExitStatus::exited(130));

    auto ends = service.requests(Call::kEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].body, R"({"exit":130,"reason":"interrupted"})");
    EXPECT_EQ(ends[0].header("X-Ruxo-Key"), FakeService::kKey);
    auto upload = service.waitForFinished(Call::kUpload);
    ASSERT_TRUE(upload);
    EXPECT_FALSE(upload->complete) << "the upload ended as if the input had ended";
    EXPECT_EQ(ruxo->err(), (c.args.empty() ? announcement(service.streamUrl()) : "") +
                               "ruxo: interrupted; stream ended at " + service.streamUrl() + "\n");
    EXPECT_EQ(ruxo->out(), "first\n");
  }
}

// Once the first interrupt has been taken, more of them change nothing: the end
// call is waited for, and the status stays 130.
TEST_F(PipeMode, second_interrupt_does_not_cut_the_end_call_short) {
  service_.answerEnd({204, "", "", 1500ms});
  auto ruxo = start({});
  ASSERT_TRUE(ruxo->write("first\n"));
  ASSERT_TRUE(service_.waitForUploadChunks(1));
  ASSERT_TRUE(ruxo->waitUntilHandling(SIGINT));
  ruxo->signal(SIGINT);
  ASSERT_TRUE(service_.waitForFinished(Call::kEnd));
  ruxo->signal(SIGINT);
  ruxo->signal(SIGTERM);
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(130));
  EXPECT_EQ(endCallBody(), R"({"exit":130,"reason":"interrupted"})");
}

// Before streaming starts, the signals keep their default action: an interrupt
// during the create call ends the process at once, silently.
TEST_F(PipeMode, interrupt_during_create_kills_silently) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    FakeService service;
    service.answerCreate({201, "{}", "application/json", 60s});
    auto ruxo = startWith(clientOptions({}, service.baseUrl()));
    ASSERT_TRUE(service.waitFor([](const auto& requests) { return !requests.empty(); }));
    ruxo->signal(signal);
    EXPECT_EQ(finish(*ruxo, 10s), ExitStatus::signaled(signal));
    EXPECT_EQ(ruxo->err(), "");
  }
}

// A dropped upload is noticed while the producer is idle (standard input stays open
// and silent), by an orderly close as well as by a reset.
TEST_F(PipeMode, upload_dropped_while_idle_fails_with_status_3) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    FakeService service;
    service.scriptUpload({.resetOnDrop = reset});
    SpawnOptions options = clientOptions({}, service.baseUrl());
    options.input = Input::kPipe;
    auto ruxo = startWith(std::move(options));
    ASSERT_TRUE(ruxo->write("line\n"));
    ASSERT_TRUE(service.waitForUploadChunks(1));
    const auto dropped = Clock::now();
    service.dropUploads();
    EXPECT_EQ(finish(*ruxo, 10s), ExitStatus::exited(3));
    EXPECT_LT(Clock::now() - dropped, 3s) << "the drop was noticed late";

    auto ends = service.requests(Call::kEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].body, R"({"exit":null,"reason":"interrupted"})");
    const std::string prefix = announcement(service.streamUrl()) + "ruxo: upload interrupted: ";
    EXPECT_TRUE(ruxo->err().starts_with(prefix)) << ruxo->err();
    EXPECT_EQ(ruxo->err().find('\n', prefix.size()), ruxo->err().size() - 1) << ruxo->err();
  }
}

// The service may answer before the body ends, at once or after some data: the run
// ends right away with status 0 although the producer is still there, and the
// stream is not ended by a call.
TEST_F(PipeMode, early_answer_ends_the_run_with_status_0) {
  for (std::size_t after : {0u, 2u}) {
    SCOPED_TRACE(after);
    FakeService service;
    service.scriptUpload(
        {.answer = {404, "404 page not found\n", "text/plain"}, .answerEarlyAfter = after});
    SpawnOptions options = clientOptions({}, service.baseUrl());
    options.input = Input::kPipe;
    auto ruxo = startWith(std::move(options));
    if (after > 0) {
      ASSERT_TRUE(ruxo->write("a\n"));
    }
    EXPECT_EQ(finish(*ruxo, 10s), ExitStatus::exited(0));
    EXPECT_TRUE(service.requests(Call::kEnd).empty());
    EXPECT_EQ(ruxo->err(), announcement(service.streamUrl()));
  }
}

// Every way the create call can fail: one line on standard error, status 2, and
// nothing read, echoed or uploaded.
TEST_F(PipeMode, create_failures_exit_with_status_2) {
  // A 2 KB error page: the message shows its first 512 bytes, trimmed at both ends.
  const std::string page = " \n\t" + std::string(506, 'a') + " \r\n" + std::string(2048 - 512, 'b');
  struct Case {
    const char* name;
    std::optional<Answer> answer;  // none: nothing listens
    std::string message;           // the whole of standard error, or its start
    bool exact;
  };
  const std::vector<Case> cases = {
      {"unreachable", std::nullopt, "ruxo: cannot reach http://127.0.0.1:", false},
      {"refused with a long page", Answer{503, page, "text/html"},
       "ruxo: create failed (503 Service Unavailable): " + std::string(506, 'a') + "\n", true},
      {"refused with a redirect", Answer{300, "", ""},
       "ruxo: create failed (300 Multiple Choices): \n", true},
      {"bad JSON", Answer{201, R"({"id":)", "application/json"}, "ruxo: ", false},
      {"empty body", Answer{200, "", "application/json"}, "ruxo: ", false},
      {"not an object", Answer{201, R"(["s1"])", "application/json"}, "ruxo: ", false},
      {"mistyped member", Answer{201, R"({"id":5})", "application/json"}, "ruxo: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    RefusingPort nobody;
    std::string server = service.baseUrl();
    if (c.answer) {
      service.answerCreate(*c.answer);
    } else {
      server = "http://127.0.0.1:" + std::to_string(nobody.port());
    }
    SpawnOptions options = clientOptions({}, server);
    options.input = Input::kString;
    options.inputText = "data\n";
    auto ruxo = startWith(std::move(options));
    EXPECT_EQ(finish(*ruxo), ExitStatus::exited(2));
    const std::string err = ruxo->err();
    if (c.exact) {
      EXPECT_EQ(err, c.message);
    } else {
      EXPECT_TRUE(err.starts_with(c.message)) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    if (!c.answer) {
      EXPECT_TRUE(err.starts_with("ruxo: cannot reach " + server + ": ")) << err;
    }
    EXPECT_EQ(ruxo->out(), "");
    EXPECT_TRUE(service.requests(Call::kUpload).empty());
  }
}

// The create answer is read leniently: member names in any case, other members and
// trailing data ignored, null members and a null answer giving empty fields. The
// fields are used as they are, empty or not.
TEST_F(PipeMode, create_answers_are_decoded_leniently) {
  struct Case {
    std::string body;
    std::string id, url, key;
  };
  const std::vector<Case> cases = {
      {"null", "", "", ""},
      {R"({"ID":"s9","Url":"http://u.test/s/s9","KEY":"k-secret-9","extra":[1]})", "s9",
       "http://u.test/s/s9", "k-secret-9"},
      {R"({"id":"s2","url":null,"key":"k-secret-2"} and then some)", "s2", "", "k-secret-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeService service;
    service.answerCreate({201, c.body, "application/json"});
    SpawnOptions options = clientOptions({}, service.baseUrl());
    options.input = Input::kString;
    options.inputText = "x\n";
    auto ruxo = startWith(std::move(options));
    EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));
    EXPECT_EQ(ruxo->err(), announcement(c.url));
    auto upload = service.waitForFinished(Call::kUpload);
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->target, "/s/" + c.id);
    EXPECT_EQ(upload->header("X-Ruxo-Key"), c.key);
    EXPECT_EQ(upload->body, "x\n");
  }
}

// The create call: a POST of a JSON body with a declared length, members in name
// order and escaped; {} when neither title nor ttl is given.
TEST_F(PipeMode, create_body_holds_title_and_ttl) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{"-title", "a<b&c>"}, R"({"title":"a\u003cb\u0026c\u003e"})"},
      {{"-ttl", "2h", "-title", "prod"}, R"({"title":"prod","ttl":"2h"})"},
      {{"-title", "q\"\\\n\t\x01 \xc3\xa9"}, "{\"title\":\"q\\\"\\\\\\n\\t\\u0001 \xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeService service;
    auto ruxo = startWith(clientOptions(c.args, service.baseUrl()));
    EXPECT_EQ(finish(*ruxo), ExitStatus::exited(0));
    auto creates = service.requests(Call::kCreate);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].body, c.body);
    EXPECT_EQ(creates[0].header("Content-Type"), "application/json");
    EXPECT_EQ(creates[0].header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(creates[0].chunked);
  }
}

// Through a proxy named by the environment, the create and end calls go via the proxy
// while the upload connects directly. The service gets a host name that is not a
// loopback name (loopback is never proxied), mapped to 127.0.0.1 in a private
// /etc/hosts. The proxy here is a second fake service that answers by itself.
TEST_F(PipeMode, proxy_carries_create_and_end_but_not_the_upload) {
  if (::geteuid() != 0) GTEST_SKIP() << "mapping a host name needs root";
  TempDir dir;
  auto hosts = dir.write("hosts", "127.0.0.1 localhost ruxo-e2e.test\n");
  struct Case {
    std::string variable;
    bool bypassed;  // NO_PROXY names the service
  };
  for (const auto& c :
       std::vector<Case>{{"HTTP_PROXY", false}, {"http_proxy", false}, {"HTTP_PROXY", true}}) {
    SCOPED_TRACE(c.variable + (c.bypassed ? " with NO_PROXY" : ""));
    FakeService service;
    FakeService proxy;
    // The upload fails at once, so that the stream is ended by a call.
    service.scriptUpload({.dropAfter = 0});
    const std::string server = "http://ruxo-e2e.test:" + std::to_string(service.port());
    SpawnOptions options = clientOptions({}, server);
    options.argv = withHostsFile(hosts, options.argv);
    options.env.emplace_back(c.variable, proxy.baseUrl());
    if (c.bypassed) options.env.emplace_back("NO_PROXY", "ruxo-e2e.test");
    auto ruxo = startWith(std::move(options));
    EXPECT_EQ(finish(*ruxo), ExitStatus::exited(3)) << ruxo->err();

    const FakeService& controlCalls = c.bypassed ? service : proxy;
    auto creates = controlCalls.requests(Call::kCreate);
    auto ends = controlCalls.requests(Call::kEnd);
    ASSERT_EQ(creates.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(creates[0].target, c.bypassed ? "/api/streams" : server + "/api/streams");
    EXPECT_EQ(ends[0].target, c.bypassed ? "/s/s1/end" : server + "/s/s1/end");
    auto uploads = service.requests(Call::kUpload);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].target, "/s/s1");
    EXPECT_TRUE(proxy.requests(Call::kUpload).empty());
    if (c.bypassed) {
      EXPECT_TRUE(proxy.requests().empty());
    }
  }
}

// Arbitrary bytes, NUL and invalid UTF-8 included, arrive and echo unchanged.
TEST_F(PipeMode, twenty_megabytes_of_binary_data_arrive_byte_exact) {
  const std::string data = randomBytes(20 << 20, 20);
  auto ruxo = start({}, Input::kString, data);
  EXPECT_EQ(finish(*ruxo, 50s), ExitStatus::exited(0));
  auto upload = finishedUpload();
  EXPECT_TRUE(upload.complete);
  EXPECT_EQ(upload.body.size(), data.size());
  EXPECT_TRUE(upload.body == data) << "the uploaded bytes differ";
  EXPECT_EQ(ruxo->out().size(), data.size());
  EXPECT_TRUE(ruxo->out() == data) << "the echoed bytes differ";
}

// When the reader of standard output goes away, the next echo ends the process by
// SIGPIPE, silently and without an end call, even if SIGPIPE was ignored at start.
TEST_F(PipeMode, broken_stdout_kills_by_sigpipe) {
  for (bool ignoredAtStart : {false, true}) {
    SCOPED_TRACE(ignoredAtStart ? "ignored at start" : "default at start");
    FakeService service;
    SpawnOptions options = clientOptions({}, service.baseUrl());
    if (ignoredAtStart) {
      options.argv.insert(options.argv.begin(), {"sh", "-c", R"(trap '' PIPE; exec "$@")", "sh"});
    }
    options.input = Input::kPipe;
    options.output = Output::kClosedPipe;
    auto ruxo = startWith(std::move(options));
    ASSERT_TRUE(uploadStarted(service));
    ruxo->write("line\n");
    EXPECT_EQ(finish(*ruxo, 10s), ExitStatus::signaled(SIGPIPE));
    EXPECT_TRUE(service.requests(Call::kEnd).empty());
    EXPECT_EQ(ruxo->err(), announcement(service.streamUrl()));
  }
}

// A key that would break the request is never put into a header: the upload fails
// as a request that cannot be sent, and no injected header reaches the service.
TEST_F(PipeMode, key_with_line_break_is_refused) {
  service_.answerCreate(
      {201, R"({"id":"s1","url":"http://u.test/s/s1","key":"k-secret-a\r\nX-Injected: yes"})",
       "application/json"});
  auto ruxo = start({}, Input::kString, "data\n");
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(3));
  EXPECT_TRUE(
      ruxo->err().starts_with(announcement("http://u.test/s/s1") + "ruxo: upload interrupted: "))
      << ruxo->err();
  for (const auto& request : service_.requests()) {
    EXPECT_FALSE(request.header("X-Injected")) << request.target;
    EXPECT_NE(request.call, Call::kUpload);
  }
}

// A read error on standard input (here: it is a directory) ends the body as the end
// of data would, then fails with status 1.
TEST_F(PipeMode, read_error_on_stdin_fails_with_status_1) {
  TempDir dir;
  SpawnOptions options = clientOptions({}, service_.baseUrl());
  options.input = Input::kFile;
  options.inputPath = dir.path();
  auto ruxo = startWith(std::move(options));
  EXPECT_EQ(finish(*ruxo), ExitStatus::exited(1));
  auto upload = finishedUpload();
  EXPECT_TRUE(upload.complete);
  EXPECT_EQ(upload.body, "");
  const std::string prefix = announcement(service_.streamUrl()) + "ruxo: read error: ";
  EXPECT_TRUE(ruxo->err().starts_with(prefix)) << ruxo->err();
  EXPECT_EQ(ruxo->err().find('\n', prefix.size()), ruxo->err().size() - 1) << ruxo->err();
}

}  // namespace
}  // namespace ruxo::e2e
