/*
 * Checks how create tokens get from a file into memory and how a presented one is compared. Token
 * text goes through CreateTokens::parse, directly or by way of load, and accepts then answers for
 * a single candidate. basicPassword is tested apart from these, on Authorization-style header
 * values, and yields the string a caller could hand to accepts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base64.h"
#include "server/create_tokens.h"

namespace ruxo::server {
namespace {

TEST(CreateTokensTest, ReadsOneTokenALine) {
  // Padding, blank lines, CRLF endings and a last line with no newline leave three tokens; the
  // space inside "gamma three" stays.
  auto tokens = CreateTokens::parse("  alpha-1 \n\n\t\r\nbeta:2\r\n   \ngamma three");
  ASSERT_TRUE(tokens) << tokens.error().message();
  EXPECT_EQ(tokens->size(), 3u);
  for (std::string_view token : {"alpha-1", "beta:2", "gamma three"}) {
    EXPECT_TRUE(tokens->accepts(token)) << token;
  }
  // Matching is exact: trimming applies to lines of the file, not to the candidate, so "alpha-1 "
  // fails though its line was padded.
  for (std::string_view token : {"", "alpha", "alpha-1 ", "alpha-12", "beta:2\r", "ALPHA-1"}) {
    EXPECT_FALSE(tokens->accepts(token)) << token;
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
  auto dir = std::filesystem::temp_directory_path() / ("ruxo-tokens-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto good = (dir / "good").string(), blank = (dir / "blank").string(),
       large = (dir / "large").string();
  // Each temporary stream closes at the end of its statement, so the bytes are on disk before load
  // reads them.
  std::ofstream(good) << "s3cret\n";
  std::ofstream(blank) << "\n  \n";
  // 1048577 bytes, one past the limit.
  std::ofstream(large) << std::string((1 << 20) + 1, 'x');

  auto loaded = CreateTokens::load(good);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->accepts("s3cret"));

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
    std::optional<std::string> password;
  };
  // The first colon splits user from password, so ":tok:with:colons" gives "tok:with:colons";
  // "ci:" gives an empty password, which differs from nullopt.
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
