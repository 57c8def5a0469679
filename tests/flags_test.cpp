/*
 * Runs a Go-style flag parser over lists of command-line words and compares what it stores, leaves
 * over, reports and writes. Tests that parse go through parseAs, which binds a Settings to a
 * FlagSet by way of declare, parses once while the output is captured in memory, and hands back an
 * Outcome. The parameterised suites run one case at a time through it and check the fields that
 * matter to them. The expected usage text of a mode comes from listOf, so a change to a flag in
 * declare has to be matched there. Tests of the usage list alone call printUsage without a parse.
 */
#include "flags.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace ruxo {
namespace {

using namespace std::chrono_literals;

constexpr char kDefaultServer[] = "http://127.0.0.1:8737";

// The variables the client's flags write to.
struct Settings {
  // declare passes this value on as the default of -server, so it has to be in place before the
  // flags are declared.
  std::string server = kDefaultServer;
  // From here on the starting values differ from the defaults in declare, so a default that is not
  // stored on declaring shows up as a wrong value.
  std::string title = "left over";
  std::string ttl = "left over";
  bool quiet = true;
  bool noEcho = true;
  std::int64_t lines = -1;
  Duration gap = -1ns;
};

enum class Mode { pipe, run, selftest };

// Declares the flags as the client does for `mode`.
void declare(FlagSet& fs, Mode mode, Settings& s) {
  // The default is read from the bound variable itself, which lets a test choose another default
  // by changing settings.server first.
  fs.stringVar(&s.server, "server", s.server, "ruxo server base URL");
  fs.stringVar(&s.title, "title", "", "stream title shown on the page");
  // The words in parentheses are part of the help text; the empty default adds nothing to the
  // entry.
  fs.stringVar(&s.ttl, "ttl", "", "link lifetime, e.g. 2h, 30m (default: server default)");
  fs.boolVar(&s.quiet, "q", false, "quiet: don't print the URL");
  fs.boolVar(&s.noEcho, "no-echo", false, "don't echo output to the terminal (stream only)");
  if (mode == Mode::selftest) {
    fs.intVar(&s.lines, "lines", 6, "probe lines to send");
    fs.durationVar(&s.gap, "gap", 400ms, "gap between probe lines");
  }
}

// The name appears in the first line of the usage list, so FlagSet and listOf both take it from
// here.
const char* setName(Mode mode) {
  switch (mode) {
    case Mode::pipe:
      return "ruxo";
    case Mode::run:
      return "ruxo run";
    case Mode::selftest:
      return "ruxo selftest";
  }
  // Reached only by a value outside the enumerators; without it such a call would run off the end
  // of the function.
  return "";
}

// Entries are in name order. A boolean shows no type word, and the one-letter -q has its text on
// the same line after a tab; the others continue on a new line with four spaces and a tab.
const std::string kSharedEntries =
    "  -no-echo\n"
    "    \tdon't echo output to the terminal (stream only)\n"
    "  -q\tquiet: don't print the URL\n"
    "  -server string\n"
    "    \truxo server base URL (default \"http://127.0.0.1:8737\")\n"
    "  -title string\n"
    "    \tstream title shown on the page\n"
    "  -ttl string\n"
    "    \tlink lifetime, e.g. 2h, 30m (default: server default)\n";

// Putting the selftest entries in front keeps name order because "gap" and "lines" both sort
// before "no-echo", the first shared entry. A mode-specific flag that sorts later would have to be
// merged in between.
std::string listOf(Mode mode) {
  std::string list = std::string("Usage of ") + setName(mode) + ":\n";
  if (mode == Mode::selftest) {
    list +=
        "  -gap duration\n"
        "    \tgap between probe lines (default 400ms)\n"
        "  -lines int\n"
        "    \tprobe lines to send (default 6)\n";
  }
  return list + kSharedEntries;
}

// One parse of `words` by a flag set declared as the client declares it.
struct Outcome {
  // On failure the error carries the reason without a line end, and isHelp tells a help request
  // from a mistake.
  std::expected<void, FlagSet::ParseError> result;
  std::string output;  // everything the parser wrote
  // Copied after the parse, whether it succeeded or not, so values set before a failure can be
  // checked.
  Settings settings;
  // The words from the one where flag parsing stopped, in their order; a "--" that ended the flags
  // is not among them.
  std::vector<std::string> rest;
};

// `settings` is taken by value: the flag set writes through pointers into this local copy, which
// outlives it, and the caller's object stays as it was.
Outcome parseAs(Mode mode, const std::vector<std::string>& words, Settings settings = {}) {
  char* buffer = nullptr;
  std::size_t size = 0;
  // The stream grows `buffer` as needed and updates both variables on a flush or close, so neither
  // may be read before then.
  std::FILE* out = open_memstream(&buffer, &size);
  Outcome outcome;
  {
    // The inner scope ends the flag set before the stream it was given is closed.
    FlagSet fs(setName(mode), out);
    declare(fs, mode, settings);
    outcome.result = fs.parse(words);
    outcome.rest = fs.args();
  }
  // Closing makes `buffer` and `size` final; the memory then belongs to this function and has to
  // be freed after the copy.
  std::fclose(out);
  outcome.output.assign(buffer, size);
  std::free(buffer);
  outcome.settings = settings;
  return outcome;
}

TEST(FlagSetTest, DeclaringStoresTheDefaults) {
  const Outcome o = parseAs(Mode::selftest, {});
  // ASSERT rather than EXPECT, since the remaining checks mean little after a failed parse.
  ASSERT_TRUE(o.result.has_value());
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(o.settings.server, kDefaultServer);
  EXPECT_EQ(o.settings.title, "");
  EXPECT_EQ(o.settings.ttl, "");
  EXPECT_FALSE(o.settings.quiet);
  EXPECT_FALSE(o.settings.noEcho);
  EXPECT_EQ(o.settings.lines, 6);
  EXPECT_EQ(o.settings.gap, 400ms);
  EXPECT_TRUE(o.rest.empty());
}

// Asks for the list directly, with no parse and so no reason line in front of it, once for each
// mode.
TEST(FlagSetTest, PrintUsageListsFlagsInNameOrder) {
  for (const Mode mode : {Mode::pipe, Mode::run, Mode::selftest}) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    Settings settings;
    {
      FlagSet fs(setName(mode), out);
      declare(fs, mode, settings);
      fs.printUsage();
    }
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, size), listOf(mode)) << setName(mode);
    // Freed after the comparison, which still reads from the buffer.
    std::free(buffer);
  }
}

// With an empty server there is no default part on its entry.
TEST(FlagSetTest, EmptyServerHasNoDefault) {
  Settings settings;
  // This becomes the default of -server when parseAs declares the flags. The undefined -x then
  // makes the parser write the list.
  settings.server = "";
  const Outcome o = parseAs(Mode::pipe, {"-x"}, settings);
  EXPECT_EQ(o.output,
            "flag provided but not defined: -x\n"
            "Usage of ruxo:\n"
            "  -no-echo\n"
            "    \tdon't echo output to the terminal (stream only)\n"
            "  -q\tquiet: don't print the URL\n"
            "  -server string\n"
            "    \truxo server base URL\n"
            "  -title string\n"
            "    \tstream title shown on the page\n"
            "  -ttl string\n"
            "    \tlink lifetime, e.g. 2h, 30m (default: server default)\n");
}

// Defaults are shown with Go's quoting for strings and as their text form otherwise;
// a zero default is left out.
TEST(FlagSetTest, DefaultsInTheList) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  {
    FlagSet fs("t", out);
    std::string s;
    bool b = false;
    std::int64_t i = 0;
    Duration d{};
    // The quote and the newline must come out escaped, as \" and \n inside the quoted default.
    fs.stringVar(&s, "s", "a\"b\n", "text");
    fs.boolVar(&b, "b", true, "on");
    // The base used in the source is lost: -0x10 is listed as -16.
    fs.intVar(&i, "i", -0x10, "number");
    fs.durationVar(&d, "d", 0ns, "none");
    // A line break in the help text continues with the same indent of four spaces and a tab.
    // Sharing `i` with the flag above does no harm here, because the list shows each flag's own
    // default.
    fs.intVar(&i, "zero", 0, "multi\nline");
    fs.printUsage();
  }
  std::fclose(out);
  // Declared in the order s, b, i, d, zero, but expected sorted by name.
  EXPECT_EQ(std::string(buffer, size),
            "Usage of t:\n"
            "  -b\ton (default true)\n"
            "  -d duration\n    \tnone\n"
            "  -i int\n    \tnumber (default -16)\n"
            "  -s string\n    \ttext (default \"a\\\"b\\n\")\n"
            "  -zero int\n    \tmulti\n    \tline\n");
  std::free(buffer);
}

// The words to parse and what must come of them; -title and -q stand for flags with a value and
// booleans.
struct SyntaxCase {
  std::vector<std::string> words;
  std::string title;
  bool quiet;
  std::vector<std::string> rest;
};

// GoogleTest finds this overload by argument type and names a failing case by its words instead of
// dumping the struct's bytes.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << testing::PrintToString(c.words); }

class FlagSyntaxTest : public testing::TestWithParam<SyntaxCase> {};

TEST_P(FlagSyntaxTest, ParsesLikeGoFlags) {
  const SyntaxCase& c = GetParam();
  const Outcome o = parseAs(Mode::run, c.words);
  // The captured output holds the parser's own reason, which explains an unexpected failure.
  ASSERT_TRUE(o.result.has_value()) << o.output;
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(o.settings.title, c.title);
  EXPECT_EQ(o.settings.quiet, c.quiet);
  EXPECT_EQ(o.rest, c.rest);
}

// One dash or two mean the same. The value starts after the first "=", so "--title=a=b" gives
// "a=b", and "-title=" sets an empty value rather than taking the next word. When a flag is
// repeated the last one counts: "-q=true" then "-q=0" ends as false.
INSTANTIATE_TEST_SUITE_P(
    Forms, FlagSyntaxTest,
    testing::Values(SyntaxCase{{}, "", false, {}},
                    SyntaxCase{{"-title", "prod"}, "prod", false, {}},
                    SyntaxCase{{"--title", "prod"}, "prod", false, {}},
                    SyntaxCase{{"-title=prod"}, "prod", false, {}},
                    SyntaxCase{{"--title=a=b"}, "a=b", false, {}},
                    SyntaxCase{{"-title", "a", "-title="}, "", false, {}},
                    SyntaxCase{{"-title", "a", "--title", "b"}, "b", false, {}},
                    // A flag with a value takes the next word, even one with a dash.
                    SyntaxCase{{"-title", "-q"}, "-q", false, {}},
                    SyntaxCase{{"-title", "--"}, "--", false, {}}, SyntaxCase{{"-q"}, "", true, {}},
                    SyntaxCase{{"--q"}, "", true, {}},
                    SyntaxCase{{"-q=true", "-q=0"}, "", false, {}},
                    SyntaxCase{{"-q=T"}, "", true, {}}, SyntaxCase{{"-q=False"}, "", false, {}},
                    SyntaxCase{{"-q=1"}, "", true, {}}));

// Parsing ends at the first word that is not a flag, and later dashes are left alone. One "--" is
// consumed as the end mark, so "-q -- -- -x" leaves "--" and "-x". A lone "-" and an empty word
// are ordinary words and stay in the rest.
INSTANTIATE_TEST_SUITE_P(
    Stops, FlagSyntaxTest,
    testing::Values(
        SyntaxCase{{"-title", "prod", "extra", "words"}, "prod", false, {"extra", "words"}},
        SyntaxCase{{"-q", "run", "ls", "-title", "x"}, "", true, {"run", "ls", "-title", "x"}},
        // A boolean takes no next word.
        SyntaxCase{{"-q", "false"}, "", true, {"false"}},
        SyntaxCase{{"--", "-q"}, "", false, {"-q"}},
        SyntaxCase{{"-q", "--", "--", "-x"}, "", true, {"--", "-x"}},
        SyntaxCase{{"-", "-q"}, "", false, {"-", "-q"}},
        SyntaxCase{{"", "-q"}, "", false, {"", "-q"}}));

// Every failure writes its reason line and then the list; a help request only the list.
struct FailureCase {
  Mode mode;
  std::vector<std::string> words;
  std::string reason;  // empty for a help request
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << testing::PrintToString(c.words); }

class FlagFailureTest : public testing::TestWithParam<FailureCase> {};

// The reason serves twice: as the error's text and, with a line end added, as the first line of
// output. An empty one must go together with isHelp.
TEST_P(FlagFailureTest, WritesReasonThenList) {
  const FailureCase& c = GetParam();
  const Outcome o = parseAs(c.mode, c.words);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().reason, c.reason);
  EXPECT_EQ(o.result.error().isHelp, c.reason.empty());
  const std::string reasonLine = c.reason.empty() ? "" : c.reason + "\n";
  EXPECT_EQ(o.output, reasonLine + listOf(c.mode));
}

// -h and -help work without being declared, and a value given to them is ignored. Parsing stops
// there, so the undefined -x after -h is never reported.
INSTANTIATE_TEST_SUITE_P(Help, FlagFailureTest,
                         testing::Values(FailureCase{Mode::pipe, {"-h"}, ""},
                                         FailureCase{Mode::pipe, {"-help"}, ""},
                                         FailureCase{Mode::run, {"--h"}, ""},
                                         FailureCase{Mode::run, {"--help"}, ""},
                                         FailureCase{Mode::pipe, {"-q", "-h"}, ""},
                                         FailureCase{Mode::selftest, {"-h=1"}, ""},
                                         FailureCase{Mode::pipe, {"-h", "-x"}, ""}));

// Messages about a known or unknown name write it with one dash, so "--x=1" is reported as -x,
// while bad syntax repeats the whole word, as in "--=q". Names are case-sensitive: -Q is not -q.
// Booleans have their own wording, "invalid boolean value", with the flag named after "for".
INSTANTIATE_TEST_SUITE_P(
    Reasons, FlagFailureTest,
    testing::Values(
        FailureCase{Mode::pipe, {"-x"}, "flag provided but not defined: -x"},
        FailureCase{Mode::pipe, {"-version"}, "flag provided but not defined: -version"},
        FailureCase{Mode::run, {"--x=1"}, "flag provided but not defined: -x"},
        FailureCase{Mode::run, {"-Q"}, "flag provided but not defined: -Q"},
        FailureCase{Mode::pipe, {"-lines", "3"}, "flag provided but not defined: -lines"},
        FailureCase{Mode::pipe, {"-title"}, "flag needs an argument: -title"},
        FailureCase{Mode::selftest, {"-q", "--gap"}, "flag needs an argument: -gap"},
        FailureCase{Mode::pipe, {"-q="}, "invalid boolean value \"\" for -q: parse error"},
        FailureCase{Mode::run,
                    {"--no-echo=yes"},
                    "invalid boolean value \"yes\" for -no-echo: parse error"},
        FailureCase{Mode::pipe, {"-q=tRUE"}, "invalid boolean value \"tRUE\" for -q: parse error"},
        FailureCase{Mode::pipe, {"---q"}, "bad flag syntax: ---q"},
        FailureCase{Mode::pipe, {"-=q"}, "bad flag syntax: -=q"},
        FailureCase{Mode::run, {"--=q"}, "bad flag syntax: --=q"},
        FailureCase{Mode::run, {"-q", "---"}, "bad flag syntax: ---"},
        FailureCase{
            Mode::selftest, {"-lines", "08"}, "invalid value \"08\" for flag -lines: parse error"},
        FailureCase{Mode::selftest,
                    {"-lines=9223372036854775808"},
                    "invalid value \"9223372036854775808\" for flag -lines: value out of range"},
        FailureCase{
            Mode::selftest, {"-gap", "5"}, "invalid value \"5\" for flag -gap: parse error"},
        FailureCase{Mode::selftest, {"-gap="}, "invalid value \"\" for flag -gap: parse error"},
        // The value is quoted with escapes.
        FailureCase{Mode::selftest,
                    {"-lines", "x\n\xff"},
                    "invalid value \"x\\n\\xff\" for flag -lines: parse error"},
        FailureCase{
            Mode::selftest, {"-gap", "1d"}, "invalid value \"1d\" for flag -gap: parse error"}));

// Values are stored as each flag is read, so those before a failing word stay set.
TEST(FlagSetTest, ValuesBeforeAFailureStaySet) {
  const Outcome o = parseAs(Mode::pipe, {"-server", "http://x/", "-title", "t", "-nope", "-q"});
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.settings.server, "http://x/");
  EXPECT_EQ(o.settings.title, "t");
  // -q comes after the failing word, so it is not read and keeps its default.
  EXPECT_FALSE(o.settings.quiet);
}

struct IntegerCase {
  std::string text;
  std::int64_t value;
};

void PrintTo(const IntegerCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class IntegerFlagTest : public testing::TestWithParam<IntegerCase> {};

// The number is a word of its own, which also shows that "-12" is taken as the value and not as a
// flag.
TEST_P(IntegerFlagTest, Value) {
  const Outcome o = parseAs(Mode::selftest, {"-lines", GetParam().text});
  ASSERT_TRUE(o.result.has_value()) << o.output;
  EXPECT_EQ(o.settings.lines, GetParam().value);
}

// The prefix picks the base, and a plain leading zero means octal: "010" is 1*8 + 0 = 8. An
// underscore may follow a prefix or stand between digits. The smallest value needs care, as its
// magnitude, 9223372036854775808, is one more than the largest positive value.
INSTANTIATE_TEST_SUITE_P(
    Forms, IntegerFlagTest,
    testing::Values(IntegerCase{"0", 0}, IntegerCase{"-0", 0}, IntegerCase{"+7", 7},
                    IntegerCase{"-12", -12}, IntegerCase{"010", 8}, IntegerCase{"0x1F", 31},
                    IntegerCase{"0X1f", 31}, IntegerCase{"-0x10", -16}, IntegerCase{"0o17", 15},
                    IntegerCase{"0O17", 15}, IntegerCase{"0b101", 5}, IntegerCase{"0B101", 5},
                    IntegerCase{"1_000", 1000}, IntegerCase{"0x_1F", 31}, IntegerCase{"0_7", 7},
                    IntegerCase{"0b_1_0", 2},
                    IntegerCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                    IntegerCase{"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                    IntegerCase{"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()}));

// `cause` is the end of the message, after the flag's name.
struct BadIntegerCase {
  std::string text;
  std::string cause;
};

void PrintTo(const BadIntegerCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class BadIntegerFlagTest : public testing::TestWithParam<BadIntegerCase> {};

TEST_P(BadIntegerFlagTest, Cause) {
  const BadIntegerCase& c = GetParam();
  const Outcome o = parseAs(Mode::selftest, {"-lines", c.text});
  ASSERT_FALSE(o.result.has_value());
  // The text is inserted as it is, so a case here must not contain characters that the parser's
  // quoting would escape.
  EXPECT_EQ(o.result.error().reason,
            "invalid value \"" + c.text + "\" for flag -lines: " + c.cause);
  // A refused value leaves the variable at its default, 6, with no partly read number in it.
  EXPECT_EQ(o.settings.lines, 6);
}

// "08" fails because the leading zero makes it octal, and underscores fail when doubled, leading
// or trailing. 18446744073709551616 is 2 to the 64th, which would wrap to 0 in unsigned 64-bit
// arithmetic if overflow went unnoticed.
INSTANTIATE_TEST_SUITE_P(
    Causes, BadIntegerFlagTest,
    testing::Values(BadIntegerCase{"", "parse error"}, BadIntegerCase{"-", "parse error"},
                    BadIntegerCase{"08", "parse error"}, BadIntegerCase{"0x", "parse error"},
                    BadIntegerCase{"0b2", "parse error"}, BadIntegerCase{"1.5", "parse error"},
                    BadIntegerCase{"1e3", "parse error"}, BadIntegerCase{" 1", "parse error"},
                    BadIntegerCase{"--1", "parse error"}, BadIntegerCase{"+-1", "parse error"},
                    BadIntegerCase{"1__0", "parse error"}, BadIntegerCase{"_1", "parse error"},
                    BadIntegerCase{"1_", "parse error"}, BadIntegerCase{"0x1_", "parse error"},
                    BadIntegerCase{"9223372036854775808", "value out of range"},
                    BadIntegerCase{"-9223372036854775809", "value out of range"},
                    BadIntegerCase{"0x8000000000000000", "value out of range"},
                    BadIntegerCase{"18446744073709551616", "value out of range"},
                    // Too large is noticed before the bad digit after it.
                    BadIntegerCase{"99999999999999999999x", "value out of range"},
                    BadIntegerCase{"1_000_000_000_000_000_000_000_", "value out of range"}));

struct DurationFlagCase {
  std::string text;
  Duration value;
};

void PrintTo(const DurationFlagCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class DurationFlagTest : public testing::TestWithParam<DurationFlagCase> {};

// Joined with "=" into one word, so "-1s" arrives as "--gap=-1s".
TEST_P(DurationFlagTest, Value) {
  const Outcome o = parseAs(Mode::selftest, {"--gap=" + GetParam().text});
  ASSERT_TRUE(o.result.has_value()) << o.output;
  EXPECT_EQ(o.settings.gap, GetParam().value);
}

// A bare "0" needs no unit, although "5" is refused in the Reasons suite. Parts add up: "1h30m" is
// 60 + 30 = 90 minutes. Fractions are exact here, with or without a leading digit: ".5us" is 500
// ns.
INSTANTIATE_TEST_SUITE_P(
    Forms, DurationFlagTest,
    testing::Values(DurationFlagCase{"0", 0ns}, DurationFlagCase{"400ms", 400ms},
                    DurationFlagCase{"1.5s", 1500ms}, DurationFlagCase{"1h30m", 90min},
                    DurationFlagCase{"-1s", -1s}, DurationFlagCase{"2\u00b5s", 2us},
                    DurationFlagCase{".5us", 500ns}));

}  // namespace
}  // namespace ruxo
