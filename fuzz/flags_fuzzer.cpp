// The client's flag parser on an arbitrary command line: the input, split at NUL bytes
// into words, goes to a flag set declared as the self-test declares it (every kind of
// flag). Whatever the words, the parser returns; the words it leaves are a tail of the
// command line; and its output is the reason line and the list of flags on failure, the
// list alone on a help request, nothing on success.

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "flags.h"
#include "settings.h"

namespace {

using ruxo::fuzz::check;

std::vector<std::string> splitWords(std::string_view input) {
  std::vector<std::string> words;
  for (;;) {
    const std::size_t end = input.find('\0');
    words.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return words;
}

// The server flag's default is the setting's value before parsing, which an earlier
// input may have changed.
constexpr const char* kDefaultServer = "http://127.0.0.1:8737";

// The list of flags, as the flag set prints it.
std::string usageText() {
  ruxo::server = kDefaultServer;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  ruxo::FlagSet fs("ruxo selftest", out);
  ruxo::registerFlags(fs);
  std::int64_t lines = 0;
  ruxo::Duration gap{};
  fs.intVar(&lines, "lines", 6, "probe lines to send");
  fs.durationVar(&gap, "gap", std::chrono::milliseconds(400), "gap between probe lines");
  fs.printUsage();
  std::fclose(out);
  std::string usage(text, size);
  std::free(text);
  return usage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string usage = usageText();
  const std::vector<std::string> words = splitWords(ruxo::fuzz::asText(data, size));

  char* text = nullptr;
  std::size_t textSize = 0;
  std::FILE* out = open_memstream(&text, &textSize);
  ruxo::server = kDefaultServer;
  std::expected<void, ruxo::FlagSet::ParseError> parsed;
  std::vector<std::string> rest;
  {
    ruxo::FlagSet fs("ruxo selftest", out);
    ruxo::registerFlags(fs);
    std::int64_t lines = 0;
    ruxo::Duration gap{};
    fs.intVar(&lines, "lines", 6, "probe lines to send");
    fs.durationVar(&gap, "gap", std::chrono::milliseconds(400), "gap between probe lines");
    parsed = fs.parse(words);
    rest = fs.args();
  }
  std::fclose(out);
  const std::string printed(text, textSize);
  std::free(text);

  check(rest.size() <= words.size() &&
            std::equal(rest.begin(), rest.end(), words.end() - static_cast<long>(rest.size())),
        "the words left are a tail of the command line");
  if (parsed) {
    check(printed.empty(), "a successful parse prints nothing");
  } else if (parsed.error().isHelp) {
    check(parsed.error().reason.empty() && printed == usage, "help prints the list of flags only");
  } else {
    const std::string& reason = parsed.error().reason;
    // The reason quotes a bad value with escapes, but names a flag as typed.
    check(!reason.empty(), "a failure has a reason");
    check(printed == reason + "\n" + usage, "a failure prints its reason, then the list of flags");
  }
  return 0;
}
