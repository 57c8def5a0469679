// Run mode from end to end: the real client runs a real command against the scripted
// fake service, and the tests watch the stream, the end call and the exit status.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_service.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

class RunMode : public ::testing::Test {
 protected:
  SpawnOptions options(std::vector<std::string> words) {
    words.insert(words.begin(), "run");
    return clientOptions(std::move(words), service_.baseUrl());
  }

  // Runs the client to its end and checks that the key shows nowhere.
  ExitStatus run(Process& ruxo, std::chrono::milliseconds timeout = 20s) {
    ExitStatus status = ruxo.wait(timeout);
    for (const std::string& output : {ruxo.out(), ruxo.err()}) {
      EXPECT_EQ(output.find("k-secret"), std::string::npos) << "the key was shown:\n" << output;
    }
    return status;
  }

  RecordedRequest upload() {
    auto upload = service_.waitForFinished(Call::kUpload);
    EXPECT_TRUE(upload) << "no finished upload";
    return upload.value_or(RecordedRequest{});
  }

  std::string endBody() {
    auto ends = service_.requests(Call::kEnd);
    EXPECT_EQ(ends.size(), 1u);
    if (ends.empty()) return "";
    EXPECT_EQ(ends[0].header("X-Ruxo-Key"), FakeService::kKey);
    return ends[0].body;
  }

  FakeService service_;
};

// The command's output is streamed to a keep-open upload without Content-Type, its
// status is reported with reason eof and becomes ours.
TEST_F(RunMode, passes_the_exit_status_through) {
  Process ruxo(options({"--", "sh", "-c", "echo one; exit 3"}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(3));
  auto put = upload();
  EXPECT_EQ(put.target, "/s/s1?keepopen=1");
  EXPECT_EQ(put.header("Content-Type"), std::nullopt);
  EXPECT_EQ(put.header("X-Ruxo-Key"), FakeService::kKey);
  EXPECT_EQ(put.body, "one\n");
  EXPECT_EQ(endBody(), R"({"exit":3,"reason":"eof"})");
  EXPECT_EQ(ruxo.out(), "one\n");
  EXPECT_EQ(ruxo.err(), "\n  \u25B6 " + service_.streamUrl() + "\n\n");
}

TEST_F(RunMode, command_killed_by_a_signal_reports_minus_one) {
  Process ruxo(options({"sh", "-c", "echo before; kill -9 $$"}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(255));
  EXPECT_EQ(upload().body, "before\n");
  EXPECT_EQ(endBody(), R"({"exit":-1,"reason":"eof"})");
}

// Commands that never run: the stream stays empty, the error is printed, the end call
// carries 127 and so does our status.
TEST_F(RunMode, commands_that_cannot_start_give_127) {
  TempDir dir;
  auto plain = dir.write("not-executable", "#!/bin/sh\necho no\n");
  auto tool = dir.write("tool", "#!/bin/sh\necho tool ran\n");
  ::chmod(tool.c_str(), 0755);
  std::string relativeDir =
      std::filesystem::relative(dir.path(), std::filesystem::current_path()).string();
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> path;  // PATH for the client, when set
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"no-such-command-4f2a"}, std::nullopt,
       "ruxo: exec: \"no-such-command-4f2a\": executable file not found in $PATH\n"},
      {{""}, std::nullopt, "ruxo: exec: no command\n"},
      {{plain.string()}, std::nullopt, "ruxo: fork/exec " + plain.string() + ": permission denied\n"},
      {{(dir.path() / "missing").string()}, std::nullopt,
       "ruxo: fork/exec " + (dir.path() / "missing").string() + ": no such file or directory\n"},
      // A command found only through a relative PATH entry is not run.
      {{"tool"}, relativeDir,
       "ruxo: exec: \"tool\": cannot run executable found relative to current directory\n"},
      // A file without the execute bit is passed over in PATH.
      {{"not-executable"}, dir.path().string(),
       "ruxo: exec: \"not-executable\": executable file not found in $PATH\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeService service;
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), {"run", "-q", "--"});
    SpawnOptions spawn = clientOptions(words, service.baseUrl());
    if (c.path) spawn.env.push_back({"PATH", *c.path});
    Process ruxo(std::move(spawn));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(127));
    EXPECT_EQ(ruxo.err(), c.message);
    EXPECT_EQ(ruxo.out(), "");
    auto put = service.waitForFinished(Call::kUpload);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, "");
    auto ends = service.requests(Call::kEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].body, R"({"exit":127,"reason":"eof"})");
  }
}

// Standard output and standard error share one channel: both are streamed and echoed
// on our standard output, in the order written.
TEST_F(RunMode, merges_stdout_and_stderr_in_order) {
  Process ruxo(options({"sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; echo only-err >&2"}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(0));
  EXPECT_EQ(upload().body, "1\n2\n3\n4\nonly-err\n");
  EXPECT_EQ(ruxo.out(), "1\n2\n3\n4\nonly-err\n");
  EXPECT_EQ(endBody(), R"({"exit":0,"reason":"eof"})");
}

TEST_F(RunMode, no_echo_streams_without_writing_to_stdout) {
  Process ruxo(options({"-no-echo", "sh", "-c", "echo quiet; echo err >&2"}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(0));
  EXPECT_EQ(ruxo.out(), "");
  EXPECT_EQ(upload().body, "quiet\nerr\n");
}

// The command gets the environment ruxo was given: nothing the client sets for
// itself while loading its libraries is left behind, and nothing the user set is
// taken away.
TEST_F(RunMode, command_gets_the_environment_as_given) {
  const std::string name = "GNUTLS_NO_IMPLICIT_INIT";
  using Given = std::optional<std::string>;
  for (const Given& given : {Given(), Given("0")}) {
    SpawnOptions spawn = options({"sh", "-c", "echo \"${" + name + "-unset}\""});
    spawn.env.push_back({name, given});
    Process ruxo(std::move(spawn));
    EXPECT_EQ(run(ruxo), ExitStatus::exited(0));
    EXPECT_EQ(ruxo.out(), given.value_or("unset") + "\n");
  }
}

// Flags end where the command starts; a second "--" is dropped.
TEST_F(RunMode, splits_flags_from_command_words) {
  struct Case {
    std::vector<std::string> words;
    std::string streamed;
    bool quiet;
  };
  const std::vector<Case> cases = {
      {{"--", "--", "echo", "hi"}, "hi\n", false},
      {{"-q", "echo", "-l", "-q"}, "-l -q\n", true},
      {{"-title", "t", "--", "echo", "--", "x"}, "-- x\n", false},
  };
  for (const Case& c : cases) {
    FakeService service;
    std::vector<std::string> words = c.words;
    words.insert(words.begin(), "run");
    Process ruxo(clientOptions(words, service.baseUrl()));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(0));
    auto put = service.waitForFinished(Call::kUpload);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->body, c.streamed);
    EXPECT_EQ(ruxo.err().empty(), c.quiet) << ruxo.err();
  }
}

TEST_F(RunMode, without_a_command_prints_usage_and_creates_nothing) {
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"-q", "--"}}) {
    Process ruxo(options(words));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2));
    EXPECT_TRUE(ruxo.err().starts_with("ruxo: run needs a command\nusage:\n")) << ruxo.err();
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(RunMode, standard_input_passes_to_the_command) {
  SpawnOptions spawn = options({"cat"});
  spawn.input = Input::kString;
  spawn.inputText = "x\ny\n";
  Process ruxo(std::move(spawn));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(0));
  EXPECT_EQ(upload().body, "x\ny\n");
}

// A background process that keeps the output channel open holds the run: the body
// ends and the exit code is reported only once it lets go.
TEST_F(RunMode, waits_for_background_process_holding_the_output) {
  Process ruxo(options({"sh", "-c", "(sleep 1; echo late) & echo early; exit 4"}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(4));
  auto put = upload();
  EXPECT_EQ(put.body, "early\nlate\n");
  EXPECT_EQ(endBody(), R"({"exit":4,"reason":"eof"})");
}

// The upload breaks while the command runs: the command's further output cannot be
// delivered, and once it has ended the run fails with status 3, reporting no exit code.
TEST_F(RunMode, upload_dropped_while_command_runs_gives_status_3) {
  service_.scriptUpload({.dropAfter = 2});
  Process ruxo(options({"sh", "-c", "echo a; sleep 1; echo b; sleep 1; echo c"}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(3));
  EXPECT_TRUE(ruxo.err().find("ruxo: upload failed: ") != std::string::npos) << ruxo.err();
  EXPECT_EQ(endBody(), R"({"exit":null,"reason":"interrupted"})");
}

// The upload breaks while the command is quiet: its next write is still taken, and
// goes nowhere; only the write after that one fails with a broken pipe. Files the
// command leaves after each write that succeeded show how long it lived.
TEST_F(RunMode, first_write_after_a_dropped_upload_is_taken_and_the_next_fails) {
  TempDir dir;
  service_.scriptUpload({.dropAfter = 4});
  std::string script =
      "cd '" + dir.path().string() + "'; echo one; sleep 2; echo two && touch two; "
      "sleep 1; echo three && touch three; touch lived";
  Process ruxo(options({"sh", "-c", script}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(3));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "two")) << "the command died on \"two\"";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "three")) << "\"three\" was taken too";
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lived"));
  EXPECT_EQ(ruxo.out(), "one\n") << "nothing after the drop is echoed";
  EXPECT_TRUE(ruxo.err().find("ruxo: upload failed: ") != std::string::npos) << ruxo.err();
  EXPECT_EQ(endBody(), R"({"exit":null,"reason":"interrupted"})");
}

// Any answer counts as a finished upload: a 404 still reports the command's status.
TEST_F(RunMode, error_answer_to_the_upload_keeps_the_command_status) {
  service_.scriptUpload({.answer = {404, "no such stream", "text/plain"}});
  Process ruxo(options({"sh", "-c", "echo x; exit 5"}));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(5));
  EXPECT_EQ(endBody(), R"({"exit":5,"reason":"eof"})");
}

// The command sees only descriptors 0, 1 and 2 (ls lists the shell's, which holds no
// other while it waits for a simple command; a pipeline would add its own pipes for a
// moment) and default signal handling (grep reads its own, after the exec), even when
// ruxo itself was started with signals ignored.
TEST_F(RunMode, command_gets_only_standard_descriptors_and_default_signals) {
  SpawnOptions spawn = options({"sh", "-c",
                                "ls /proc/$$/fd; "
                                "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"});
  spawn.argv.insert(spawn.argv.begin(),
                    {"sh", "-c", "trap '' INT TERM PIPE HUP; exec \"$0\" \"$@\""});
  Process ruxo(std::move(spawn));
  EXPECT_EQ(run(ruxo), ExitStatus::exited(0));
  std::string out = ruxo.out();
  ASSERT_TRUE(out.starts_with("0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t")) << out;
  // Signals 32 and 33 belong to the C library's thread machinery, which sets them up
  // itself in every program; no program sees them.
  const std::uint64_t libcSignals = (1ull << 31) | (1ull << 32);
  std::uint64_t ignored = std::stoull(out.substr(out.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & ~libcSignals, 0u) << out;
}

}  // namespace
}  // namespace ruxo::e2e
