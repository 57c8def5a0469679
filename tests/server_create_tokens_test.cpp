/*
 * Checks how a file of create tokens is turned into a set that can be asked whether it accepts a
 * given string, and how a token is taken out of an HTTP Basic header. Text goes through
 * CreateTokens::parse, which gives either a set or an error without a file name; load reads a path
 * and gives errors that name it. Both results are tested before use, since only one of value and
 * error is there. Error messages are compared whole, so a change of wording shows up here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base64.h"
#include "server/create_tokens.h"

namespace ruxo::server {
namespace {

TEST(CreateTokensTest, ReadsOneTokenALine) {
  // Blanks around a line are trimmed, a carriage return included, but those inside it stay, so the
  // third token keeps its spaces. The last line needs no newline.
  auto tokens = CreateTokens::parse(
      "  alpha-1-0123456789 \n\n\t\r\nbeta:2-0123456789\r\n   \ngamma three 012345");
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->size(), 3u);
  for (std::string_view token : {"alpha-1-0123456789", "beta:2-0123456789", "gamma three 012345"}) {
    EXPECT_TRUE(tokens->accepts(token)) << token;
  }
  // The presented string is matched exactly and is not trimmed as the file's lines are: one byte
  // short, a trailing space or carriage return, or other letter case is enough to be turned away.
  for (std::string_view token : {"", "alpha-1-012345678", "alpha-1-0123456789 ",
                                 "beta:2-0123456789\r", "ALPHA-1-0123456789"}) {
    EXPECT_FALSE(tokens->accepts(token)) << token;
  }
}

// Comments, a byte order mark and short tokens: what is accepted, and the error of a
// file that is refused.
TEST(CreateTokensTest, SkipsCommentsAndByteOrderMarkAndRefusesShortTokens) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::vector<std::string> accepted;  // when the file is taken
    std::vector<std::string> refused;
    std::string error;  // when it is not
  };
  const Case cases[] = {
      {"# CI token for the release runners\nrelease-0123456789ab\n",
       {"release-0123456789ab"},
       {"# CI token for the release runners", "CI token for the release runners"},
       ""},
      {"  \t# indented note\nrelease-0123456789ab",
       {"release-0123456789ab"},
       {"# indented note"},
       ""},
      {"release-0123456789ab # not a comment\n",
       {"release-0123456789ab # not a comment"},
       {"release-0123456789ab"},
       ""},
      {bom + "first-token-0123456\nsecond-token-012345\n",
       {"first-token-0123456", "second-token-012345"},
       {bom + "first-token-0123456"},
       ""},
      {bom + "# notes\r\nfirst-token-0123456\r\n", {"first-token-0123456"}, {}, ""},
      {"exactly-16-bytes", {"exactly-16-bytes"}, {}, ""},
      {"first-token-0123456\n\nx\n",
       {},
       {},
       "line 3: a token must be at least 16 bytes (it has 1)"},
      {bom + "short-15-bytes!\n", {}, {}, "line 1: a token must be at least 16 bytes (it has 15)"},
      {"# only a note\n\n", {}, {}, "holds no tokens"},
      {bom, {}, {}, "holds no tokens"},
  };
  for (const auto& c : cases) {
    auto tokens = CreateTokens::parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(tokens) << c.text;
      EXPECT_EQ(tokens.error().message(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(tokens) << c.text << ": " << tokens.error().message();
    // The count catches a comment or blank line that was kept as a token but that the refused list
    // doesn't name.
    EXPECT_EQ(tokens->size(), c.accepted.size()) << c.text;
    for (const auto& token : c.accepted) EXPECT_TRUE(tokens->accepts(token)) << token;
    for (const auto& token : c.refused) EXPECT_FALSE(tokens->accepts(token)) << token;
  }
}

TEST(CreateTokensTest, RefusesFilesWithoutTokens) {
  for (std::string_view text : {"", "\n", "  \n\t\n\r\n"}) {
    auto tokens = CreateTokens::parse(text);
    ASSERT_FALSE(tokens);
    EXPECT_EQ(tokens.error().message(), "holds no tokens");
  }
}

// Load errors name the file and never show its content.
TEST(CreateTokensTest, LoadErrorsNameTheFile) {
  // The process id keeps test runs that share the temporary directory out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("ruxo-tokens-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto good = (dir / "good").string(), blank = (dir / "blank").string(),
       large = (dir / "large").string(), shortToken = (dir / "short").string();
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file before load reads it.
  std::ofstream(good) << "s3cret-0123456789\n";
  std::ofstream(shortToken) << "# the runners\ns3cret\n";
  std::ofstream(blank) << "\n  \n";
  // That is 1048577 bytes, one past 1 MiB, on a single line long enough to be a token, so only the
  // size limit can refuse it.
  std::ofstream(large) << std::string((1 << 20) + 1, 'x');

  auto loaded = CreateTokens::load(good);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->accepts("s3cret-0123456789"));

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "missing").string(),
       "cannot read token file " + (dir / "missing").string() + ": No such file or directory"},
      {dir.string(), "cannot read token file " + dir.string() + ": Is a directory"},
      {blank, "token file " + blank + " holds no tokens"},
      {large, "token file " + large + " is larger than 1 MiB"},
      {shortToken,
       "token file " + shortToken + ", line 2: a token must be at least 16 bytes (it has 6)"},
  };
  for (const auto& c : cases) {
    auto tokens = CreateTokens::load(c.path);
    ASSERT_FALSE(tokens) << c.path;
    EXPECT_EQ(tokens.error().message(), c.message);
  }
  std::filesystem::remove_all(dir);
}

TEST(CreateTokensTest, TakesThePasswordOfBasicAuthentication) {
  struct Case {
    std::string header;
    // An empty string means the header carried an empty password; nullopt means no password could
    // be read from it.
    std::optional<std::string> password;
  };
  // The scheme matches in any letter case and may be followed by several spaces. The decoded text
  // is split at its first colon, so ":tok:with:colons" has an empty user and keeps the later
  // colons in the password.
  const Case cases[] = {
      {"Basic " + base64Encode("ci:tok"), "tok"},
      {"basic " + base64Encode("ci:tok"), "tok"},
      {"BASIC   " + base64Encode(":tok:with:colons") + " ", "tok:with:colons"},
      {"Basic " + base64Encode("ci:"), ""},
      {"Basic " + base64Encode("no-colon"), std::nullopt},
      {"Basic not base64!", std::nullopt},
      {"Basic", std::nullopt},
      {"Bearer tok", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(basicPassword(c.header), c.password) << c.header;
}

}  // namespace
}  // namespace ruxo::server
