#include "duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace ruxo {
namespace {

using namespace std::chrono_literals;

constexpr Duration kMax{std::numeric_limits<std::int64_t>::max()};
constexpr Duration kMin{std::numeric_limits<std::int64_t>::min()};

struct FormatCase {
  Duration duration;
  std::string text;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.duration.count() << "ns"; }

class FormatDurationTest : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatDurationTest, Text) {
  EXPECT_EQ(formatDuration(GetParam().duration), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(BelowOneSecond, FormatDurationTest,
                         testing::Values(FormatCase{0ns, "0s"}, FormatCase{1ns, "1ns"},
                                         FormatCase{999ns, "999ns"}, FormatCase{1us, "1\u00b5s"},
                                         FormatCase{1100ns, "1.1\u00b5s"},
                                         FormatCase{999999ns, "999.999\u00b5s"},
                                         FormatCase{2200us, "2.2ms"}, FormatCase{400ms, "400ms"},
                                         FormatCase{999999999ns, "999.999999ms"}));

INSTANTIATE_TEST_SUITE_P(FromOneSecond, FormatDurationTest,
                         testing::Values(FormatCase{1s, "1s"}, FormatCase{1500ms, "1.5s"},
                                         FormatCase{60s, "1m0s"}, FormatCase{90s, "1m30s"},
                                         FormatCase{4min + 5001ms, "4m5.001s"},
                                         FormatCase{2h, "2h0m0s"},
                                         FormatCase{5h + 6min + 7001ms, "5h6m7.001s"},
                                         FormatCase{8min + 1ns, "8m0.000000001s"},
                                         FormatCase{kMax, "2562047h47m16.854775807s"}));

INSTANTIATE_TEST_SUITE_P(Negative, FormatDurationTest,
                         testing::Values(FormatCase{-1ns, "-1ns"},
                                         FormatCase{-1500ns, "-1.5\u00b5s"},
                                         FormatCase{-1500ms, "-1.5s"}, FormatCase{-2h, "-2h0m0s"},
                                         FormatCase{kMin, "-2562047h47m16.854775808s"}));

struct ParseCase {
  std::string text;
  Duration duration;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class ParseDurationTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDurationTest, Value) {
  const auto parsed = parseDuration(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->count(), GetParam().duration.count());
}

INSTANTIATE_TEST_SUITE_P(Simple, ParseDurationTest,
                         testing::Values(ParseCase{"0", 0ns}, ParseCase{"-0", 0ns},
                                         ParseCase{"+0", 0ns}, ParseCase{"0s", 0ns},
                                         ParseCase{"5s", 5s}, ParseCase{"+5s", 5s},
                                         ParseCase{"-5s", -5s}, ParseCase{"1478s", 1478s},
                                         ParseCase{"10ns", 10ns}, ParseCase{"11us", 11us},
                                         ParseCase{"12\u00b5s", 12us}, ParseCase{"12\u03bcs", 12us},
                                         ParseCase{"13ms", 13ms}, ParseCase{"15m", 15min},
                                         ParseCase{"16h", 16h}, ParseCase{"007s", 7s}));

INSTANTIATE_TEST_SUITE_P(
    Fractions, ParseDurationTest,
    testing::Values(ParseCase{"1.5s", 1500ms}, ParseCase{".5s", 500ms}, ParseCase{"1.s", 1s},
                    ParseCase{"5.0s", 5s}, ParseCase{"1.004s", 1004ms},
                    ParseCase{"100.00100s", 100001ms}, ParseCase{"1.5us", 1500ns},
                    ParseCase{"0.3333333333333333333h", 20min},
                    ParseCase{"0.830103483285477580700h", 49min + 48372539827ns},
                    // Digits past 63 bits of fraction are dropped, not an error.
                    ParseCase{"1.00000000000000000000000000001s", 1s}));

INSTANTIATE_TEST_SUITE_P(
    SeveralTerms, ParseDurationTest,
    testing::Values(ParseCase{"1h30m", 90min}, ParseCase{"3h30m", 210min},
                    ParseCase{"10.5s4m", 4min + 10500ms}, ParseCase{"-2m3.4s", -(2min + 3400ms)},
                    ParseCase{"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
                    ParseCase{"1s1s", 2s}));

INSTANTIATE_TEST_SUITE_P(Limits, ParseDurationTest,
                         testing::Values(ParseCase{"9223372036854775807ns", kMax},
                                         ParseCase{"9223372036854775.807us", kMax},
                                         ParseCase{"9223372036854.775807ms", kMax},
                                         ParseCase{"-9223372036854775808ns", kMin},
                                         ParseCase{"-9223372036854775.808us", kMin},
                                         ParseCase{"2562047h47m16.854775807s", kMax},
                                         ParseCase{"-2562047h47m16.854775808s", kMin}));

struct ErrorCase {
  std::string text;
  std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class ParseDurationErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseDurationErrorTest, Message) {
  const auto parsed = parseDuration(GetParam().text);
  ASSERT_FALSE(parsed.has_value()) << parsed->count();
  EXPECT_EQ(parsed.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseDurationErrorTest,
    testing::Values(ErrorCase{"", R"(time: invalid duration "")"},
                    ErrorCase{"-", R"(time: invalid duration "-")"},
                    ErrorCase{"+-1s", R"(time: invalid duration "+-1s")"},
                    ErrorCase{"s", R"(time: invalid duration "s")"},
                    ErrorCase{".", R"(time: invalid duration ".")"},
                    ErrorCase{"-.", R"(time: invalid duration "-.")"},
                    ErrorCase{".s", R"(time: invalid duration ".s")"},
                    ErrorCase{"+.s", R"(time: invalid duration "+.s")"},
                    ErrorCase{" 1s", R"(time: invalid duration " 1s")"},
                    ErrorCase{"1s ", R"(time: unknown unit "s " in duration "1s ")"},
                    ErrorCase{"3", R"(time: missing unit in duration "3")"},
                    ErrorCase{"00", R"(time: missing unit in duration "00")"},
                    ErrorCase{"1h30", R"(time: missing unit in duration "1h30")"},
                    ErrorCase{"1.5", R"(time: missing unit in duration "1.5")"},
                    ErrorCase{"1d", R"(time: unknown unit "d" in duration "1d")"},
                    ErrorCase{"1S", R"(time: unknown unit "S" in duration "1S")"},
                    ErrorCase{"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
                    ErrorCase{"2 h", R"(time: unknown unit " h" in duration "2 h")"},
                    ErrorCase{"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"}));

// The error text escapes control bytes and every byte past ASCII as \xNN.
INSTANTIATE_TEST_SUITE_P(
    Quoting, ParseDurationErrorTest,
    testing::Values(ErrorCase{"\x85\x85", R"(time: invalid duration "\x85\x85")"},
                    ErrorCase{"\xffzz", R"(time: invalid duration "\xffzz")"},
                    ErrorCase{"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
                    ErrorCase{"1\u00b5",
                              R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
                    ErrorCase{"1\ns", R"(time: unknown unit "\x0as" in duration "1\x0as")"}));

INSTANTIATE_TEST_SUITE_P(
    Overflow, ParseDurationErrorTest,
    testing::Values(
        ErrorCase{"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
        ErrorCase{"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
        ErrorCase{"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
        ErrorCase{"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
        ErrorCase{"3000000h", R"(time: invalid duration "3000000h")"},
        ErrorCase{"2562047h47m17s", R"(time: invalid duration "2562047h47m17s")"},
        ErrorCase{"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"}));

// What the text form gives back parses to the same duration.
TEST(DurationRoundTripTest, FormatThenParse) {
  for (const Duration d : std::initializer_list<Duration>{
           0ns, 1ns, 1500ns, 400ms, 1500ms, 90s, 2h, 5h + 6min + 7001ms, -1500ns, kMax, kMin}) {
    const auto parsed = parseDuration(formatDuration(d));
    ASSERT_TRUE(parsed.has_value()) << formatDuration(d);
    EXPECT_EQ(parsed->count(), d.count()) << formatDuration(d);
  }
}

}  // namespace
}  // namespace ruxo
