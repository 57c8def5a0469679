/*
 * Compares the JSON text made by quote and ObjectWriter with exact expected strings, so spacing,
 * member order and the form of each escape all count. The quote suites cover ASCII, other valid
 * UTF-8 and invalid bytes. The ObjectWriter tests chain calls that add members and then take the
 * finished object from text().
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace ruxo::json {
namespace {

// `quoted` includes the surrounding quotation marks.
struct QuoteCase {
  std::string input;
  std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class JsonQuoteTest : public testing::TestWithParam<QuoteCase> {};

TEST_P(JsonQuoteTest, EscapesAsTheServiceExpects) {
  EXPECT_EQ(quote(GetParam().input), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Ascii, JsonQuoteTest,
    testing::Values(
        QuoteCase{"", R"("")"}, QuoteCase{"prod #7", R"("prod #7")"},
        QuoteCase{"\"\\/", R"("\"\\/")"}, QuoteCase{"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        QuoteCase{std::string("\0\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
        QuoteCase{"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        QuoteCase{"\x7f", "\"\x7f\""}));

// Non-ASCII text stays as UTF-8 except U+2028 and U+2029. A real U+FFFD in the input also stays as
// it is, unlike the escape written for an invalid byte.
INSTANTIATE_TEST_SUITE_P(NonAscii, JsonQuoteTest,
                         testing::Values(QuoteCase{"caf\u00e9 \U0001F600",
                                                   "\"caf\u00e9 \U0001F600\""},
                                         QuoteCase{"\u00a0\u0080\ufeff", "\"\u00a0\u0080\ufeff\""},
                                         QuoteCase{"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
                                         QuoteCase{"\ufffd", "\"\ufffd\""}));

// Every byte of invalid UTF-8 becomes one replacement escape.
INSTANTIATE_TEST_SUITE_P(InvalidUtf8, JsonQuoteTest,
                         testing::Values(QuoteCase{"a\xffz", R"("a\ufffdz")"},
                                         QuoteCase{"\xe2\x82x", R"("\ufffd\ufffdx")"},
                                         QuoteCase{"\xc0\xaf", R"("\ufffd\ufffd")"},
                                         QuoteCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                                         QuoteCase{"\xf4\x90\x80\x80",
                                                   R"("\ufffd\ufffd\ufffd\ufffd")"}));

TEST(ObjectWriterTest, EmptyObject) { EXPECT_EQ(ObjectWriter().text(), "{}"); }

// The end body: members in name order whatever the order of adding.
TEST(ObjectWriterTest, EndBody) {
  EXPECT_EQ(ObjectWriter().string("reason", "interrupted").integer("exit", 130).text(),
            R"({"exit":130,"reason":"interrupted"})");
  // A null member and an empty string are both written out, not dropped.
  EXPECT_EQ(ObjectWriter().null("exit").string("reason", "").text(),
            R"({"exit":null,"reason":""})");
}

TEST(ObjectWriterTest, SortsNamesByteByByte) {
  // Upper case before lower case, and bytes past ASCII after both.
  EXPECT_EQ(
      ObjectWriter().integer("\u00e9", 3).integer("b", 2).integer("B", 1).integer("ab", 0).text(),
      "{\"B\":1,\"ab\":0,\"b\":2,\"\u00e9\":3}");
}

TEST(ObjectWriterTest, EscapesNamesAndValues) {
  EXPECT_EQ(ObjectWriter().string("title", "<b>\n").text(), R"({"title":"\u003cb\u003e\n"})");
  EXPECT_EQ(ObjectWriter().string("a\"b", "x").text(), R"({"a\"b":"x"})");
}

// The later call replaces the value even when its type differs, and the name appears once.
TEST(ObjectWriterTest, LastValueOfANameWins) {
  EXPECT_EQ(ObjectWriter().integer("exit", 1).null("exit").text(), R"({"exit":null})");
}

TEST(ObjectWriterTest, IntegerExtremes) {
  // The minimum has no positive counterpart in 64 bits, so writing it by negating first would
  // overflow.
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(ObjectWriter().integer("a", min).integer("b", max).integer("c", -1).text(),
            R"({"a":-9223372036854775808,"b":9223372036854775807,"c":-1})");
}

}  // namespace
}  // namespace ruxo::json
