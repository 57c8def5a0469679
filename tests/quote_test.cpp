#include "quote.h"

#include <gtest/gtest.h>

#include <string>

namespace ruxo {
namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class QuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, MatchesGoQuoting) { EXPECT_EQ(quote(GetParam().input), GetParam().quoted); }

// Printable text, ASCII or not, stays as it is; only quote and backslash get escapes.
INSTANTIATE_TEST_SUITE_P(
    Printable, QuoteTest,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"prod build #7", R"("prod build #7")"},
                    QuoteCase{"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
                    QuoteCase{"caf\u00e9 \u263a \U0001F600", "\"caf\u00e9 \u263a \U0001F600\""},
                    // A combining mark alone, and a valid U+FFFD.
                    QuoteCase{"\u0301\ufffd", "\"\u0301\ufffd\""}));

// C0 controls and DEL become \xNN unless they have a letter escape.
INSTANTIATE_TEST_SUITE_P(Controls, QuoteTest,
                         testing::Values(QuoteCase{"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
                                         QuoteCase{std::string("\0", 1), R"("\x00")"},
                                         QuoteCase{"\x1b[31m", R"("\x1b[31m")"},
                                         QuoteCase{"\x1f\x7f", R"("\x1f\x7f")"}));

// Unprintable characters past ASCII: C1 controls, spaces other than U+0020, format
// characters, private use, unassigned code points.
INSTANTIATE_TEST_SUITE_P(
    Unprintable, QuoteTest,
    testing::Values(QuoteCase{"\u0080\u009f", R"("\u0080\u009f")"},
                    QuoteCase{"a\u00a0b", R"("a\u00a0b")"}, QuoteCase{"\u00ad", R"("\u00ad")"},
                    QuoteCase{"\u2000\u200a\u200b\u200f", R"("\u2000\u200a\u200b\u200f")"},
                    QuoteCase{"\u2028\u2029\u202f\u205f", R"("\u2028\u2029\u202f\u205f")"},
                    QuoteCase{"\u3000\ufeff\u0600\u061c", R"("\u3000\ufeff\u0600\u061c")"},
                    QuoteCase{"\u0378", R"("\u0378")"}, QuoteCase{"\ue000", R"("\ue000")"},
                    QuoteCase{"\U000e0001\U000e007f", R"("\U000e0001\U000e007f")"},
                    QuoteCase{"\U0001d173\U0010ffff", R"("\U0001d173\U0010ffff")"}));

// Each byte of a bad sequence is escaped on its own, and the bytes after it are read anew.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, QuoteTest,
    testing::Values(QuoteCase{"a\xffz", R"("a\xffz")"},
                    QuoteCase{"\xe2\x82x", R"("\xe2\x82x")"},                // cut short
                    QuoteCase{"\xe2\x82", R"("\xe2\x82")"},                  // cut at the end
                    QuoteCase{"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
                    QuoteCase{"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong '/'
                    QuoteCase{"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
                    QuoteCase{"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
                    QuoteCase{"\x80\xc3\xa9", "\"\\x80\u00e9\""}));          // stray, then é

}  // namespace
}  // namespace ruxo
