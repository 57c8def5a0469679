// The command line as a user meets it: the dispatch words, the usage and version
// texts, flag errors with their exact output, the server override, and the exit
// statuses, all from the real binary.

#include <gtest/gtest.h>

#include <fstream>

#include <string>
#include <vector>

#include "fake_service.h"
#include "harness.h"

namespace ruxo::e2e {
namespace {

const std::string kBuiltInServer = RUXO_EXPECTED_DEFAULT_SERVER;

std::string usageText(const std::string& server) {
  return "usage:\n"
         "  some-command | ruxo [flags]          # pipe stdin into a new live stream\n"
         "  ruxo run [flags] [--] command\u2026       # run a command; reports its exit code\n"
         "  ruxo selftest [flags]                # measure live-streaming latency\n"
         "  ruxo version\n"
         "\n"
         "flags:\n"
         "  -title string   stream title shown on the page\n"
         "  -ttl duration   link lifetime (e.g. 2h); default is the server's\n"
         "  -server url     override server (env RUXO_SERVER, default " +
         server +
         ")\n"
         "  -q              don't print the URL\n"
         "  -no-echo        don't echo output to the terminal (stream only)\n"
         "\n"
         "examples:\n"
         "  tail -f /var/log/app.log | ruxo -title prod\n"
         "  ruxo run -- make release\n";
}

// The flag parser's list for pipe mode; `server` is the default shown for -server.
std::string flagList(const std::string& server) {
  return "Usage of ruxo:\n"
         "  -no-echo\n"
         "    \tdon't echo output to the terminal (stream only)\n"
         "  -q\tquiet: don't print the URL\n"
         "  -server string\n"
         "    \truxo server base URL" +
         (server.empty() ? "" : " (default \"" + server + "\")") +
         "\n"
         "  -title string\n"
         "    \tstream title shown on the page\n"
         "  -ttl string\n"
         "    \tlink lifetime, e.g. 2h, 30m (default: server default)\n";
}

// A client environment with RUXO_SERVER set to `server`, or removed when it is null.
SpawnOptions withServerVariable(std::vector<std::string> args, std::optional<std::string> server) {
  SpawnOptions options = clientOptions(std::move(args), "");
  for (auto& [name, value] : options.env) {
    if (name == "RUXO_SERVER") value = server;
  }
  return options;
}

// The help words print the usage text with the built-in server, even when the
// environment names another one (it is not applied yet).
TEST(Cli, help_words_print_the_usage_text) {
  for (const char* word : {"-h", "help", "--help"}) {
    SCOPED_TRACE(word);
    Process ruxo(withServerVariable({word, "-x"}, "http://127.0.0.1:1"));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(0));
    EXPECT_EQ(ruxo.err(), usageText(kBuiltInServer));
    EXPECT_EQ(ruxo.out(), "");
  }
}

// Only the first word is looked at; words after a version word change nothing.
TEST(Cli, version_words_print_the_version_line) {
  for (const char* word : {"-v", "version", "--version"}) {
    SCOPED_TRACE(word);
    Process ruxo(withServerVariable({word, "-x"}, std::nullopt));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(0));
    EXPECT_EQ(ruxo.out(), std::string("ruxo ") + RUXO_EXPECTED_VERSION + "\n");
    EXPECT_EQ(ruxo.err(), "");
  }
}

struct FlagErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::optional<std::string> serverVariable;
  std::string reasonLine;  // empty for a help request: the list only
  std::string shownServer;
  // The list shows the default the flag was declared with; -server changes only
  // the value the usage text shows.
  std::optional<std::string> listedServer = std::nullopt;  // none: `shownServer`
};

// A failed parse prints the parser's reason and list, then the flag-error line and
// the usage text, with the server value of that moment; status 2, no request.
TEST(Cli, flag_errors_print_reason_list_and_usage) {
  const std::vector<FlagErrorCase> cases = {
      {"undefined flag",
       {"-x"},
       std::nullopt,
       "flag provided but not defined: -x\n",
       kBuiltInServer},
      {"-version is not a dispatch word",
       {"-version"},
       std::nullopt,
       "flag provided but not defined: -version\n",
       kBuiltInServer},
      {"help flag", {"-help"}, std::nullopt, "", kBuiltInServer},
      {"help after a flag", {"-q", "-h"}, std::nullopt, "", kBuiltInServer},
      {"double-dash help", {"--h"}, std::nullopt, "", kBuiltInServer},
      {"empty boolean",
       {"-q="},
       std::nullopt,
       "invalid boolean value \"\" for -q: parse error\n",
       kBuiltInServer},
      {"quoted boolean",
       {"-no-echo=a\tb\"\xff"},
       std::nullopt,
       "invalid boolean value \"a\\tb\\\"\\xff\" for -no-echo: parse error\n",
       kBuiltInServer},
      {"missing value",
       {"-q", "-title"},
       std::nullopt,
       "flag needs an argument: -title\n",
       kBuiltInServer},
      {"three dashes", {"---q"}, std::nullopt, "bad flag syntax: ---q\n", kBuiltInServer},
      {"equals first", {"--=q"}, std::nullopt, "bad flag syntax: --=q\n", kBuiltInServer},
      {"environment, slashes trimmed",
       {"-x"},
       "http://127.0.0.1:9///",
       "flag provided but not defined: -x\n",
       "http://127.0.0.1:9"},
      {"environment empty", {"-x"}, "", "flag provided but not defined: -x\n", kBuiltInServer},
      {"environment of slashes only", {"-x"}, "///", "flag provided but not defined: -x\n", ""},
      {"server flag before the error, as typed",
       {"-server", "http://127.0.0.1:7/", "-x"},
       "http://127.0.0.1:9",
       "flag provided but not defined: -x\n",
       "http://127.0.0.1:7/",
       "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process ruxo(withServerVariable(c.args, c.serverVariable));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2));
    EXPECT_EQ(ruxo.err(), c.reasonLine + flagList(c.listedServer.value_or(c.shownServer)) +
                              "ruxo: flag error\n" + usageText(c.shownServer));
    EXPECT_EQ(ruxo.out(), "");
  }
}

struct DispatchCase {
  std::vector<std::string> args;
  std::string createBody;
  bool announced;
};

// Words that are not dispatch words run pipe mode; flag values and the words left
// after the flags follow the flag syntax.
TEST(Cli, other_words_run_pipe_mode_with_their_flags) {
  const std::vector<DispatchCase> cases = {
      {{}, "{}", true},
      {{"-title", "prod", "extra", "words"}, R"({"title":"prod"})", true},
      {{"-q", "run", "ls"}, "{}", false},
      {{"-title", "-q"}, R"({"title":"-q"})", true},
      {{"--title=x", "--", "-q"}, R"({"title":"x"})", true},
      {{"-", "-q"}, "{}", true},
      {{"-title", "a", "-title=", "-ttl", "90m"}, R"({"ttl":"90m"})", true},
      {{"-q=false", "-q=T", "-q=0"}, "{}", true},
      {{"selftests", "-q"}, "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FakeService service;
    Process ruxo(clientOptions(c.args, service.baseUrl()));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(0));
    auto creates = service.requests(Call::kCreate);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].body, c.createBody);
    EXPECT_EQ(ruxo.err(), c.announced ? "\n  \u25B6 " + service.streamUrl() + "\n\n" : "");
  }
}

// RUXO_SERVER loses its trailing slashes; the -server flag overrides it.
TEST(Cli, server_comes_from_environment_then_flag) {
  RefusingPort nobody;
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(nobody.port());
  for (bool fromFlag : {false, true}) {
    SCOPED_TRACE(fromFlag ? "flag" : "environment");
    FakeService service;
    Process ruxo(fromFlag ? clientOptions({"-server", service.baseUrl()}, elsewhere)
                          : clientOptions({}, service.baseUrl() + "///"));
    EXPECT_EQ(ruxo.wait(), ExitStatus::exited(0));
    auto creates = service.requests(Call::kCreate);
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].target, "/api/streams");
  }
}

// A RUXO_SERVER of slashes only leaves no base URL: the create call cannot reach it.
TEST(Cli, server_of_slashes_only_cannot_be_reached) {
  Process ruxo(clientOptions({}, "///"));
  EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2));
  EXPECT_TRUE(ruxo.err().starts_with("ruxo: cannot reach : ")) << ruxo.err();
  EXPECT_EQ(ruxo.err().find('\n'), ruxo.err().size() - 1) << ruxo.err();
}

// libcurl is opened only for the first request: without it the version still prints,
// and a stream fails with the loader's reason.
TEST(Cli, libcurl_that_cannot_be_loaded_is_reported) {
  TempDir dir;
  { std::ofstream(dir.path() / "libcurl.so.4"); }  // empty: not a library
  FakeService service;
  auto withBrokenCurl = [&](std::vector<std::string> args) {
    SpawnOptions options = clientOptions(std::move(args), service.baseUrl());
    options.env.emplace_back("LD_LIBRARY_PATH", dir.path().string());
    return options;
  };
  Process version(withBrokenCurl({"version"}));
  EXPECT_EQ(version.wait(), ExitStatus::exited(0));
  EXPECT_TRUE(version.out().starts_with("ruxo ")) << version.out();

  Process ruxo(withBrokenCurl({}));
  EXPECT_EQ(ruxo.wait(), ExitStatus::exited(2));
  const std::string prefix = "ruxo: cannot reach " + service.baseUrl() + ": Post \"" +
                             service.baseUrl() + "/api/streams\": ";
  EXPECT_TRUE(ruxo.err().starts_with(prefix)) << ruxo.err();
  EXPECT_NE(ruxo.err().find("libcurl.so.4"), std::string::npos) << ruxo.err();
  EXPECT_TRUE(service.requests(Call::kCreate).empty());
}

}  // namespace
}  // namespace ruxo::e2e
