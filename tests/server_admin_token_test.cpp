#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/admin_token.h"

namespace ruxo::server {
namespace {

constexpr std::string_view kToken = "operator-0123456789abcdef";

// The file holds the token on one line; line ends after it are no part of it, anything
// else is refused with a reason that never repeats the token.
TEST(AdminTokenTest, TakesOneLineAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string error;  // empty: taken, and kToken is the token
  };
  const std::string token(kToken);
  const Case cases[] = {
      {token, ""},
      {token + "\n", ""},
      {token + "\r\n", ""},
      {token + "\n\n", ""},
      {"", "is empty"},
      {"\n", "is empty"},
      {"\r\n\n", "is empty"},
      {token + "\nsecond-line-0123456789", "must hold the token alone, on one line"},
      {"short-token\n", "holds a token of 11 bytes: it must have 16 at least"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = AdminToken::parse(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->accepts(kToken));
  }
}

// Only the very token is accepted: not a prefix, nor a longer one, nor one that differs
// in its first or last byte, nor one with its line end.
TEST(AdminTokenTest, AcceptsTheTokenAlone) {
  auto token = AdminToken::parse(std::string(kToken) + "\n");
  ASSERT_TRUE(token);
  const std::string exact(kToken);
  for (std::string other :
       {std::string(), exact.substr(0, exact.size() - 1), exact + "0", "O" + exact.substr(1),
        exact.substr(0, exact.size() - 1) + "g", exact + "\n", " " + exact}) {
    EXPECT_FALSE(token->accepts(other)) << other;
  }
  EXPECT_TRUE(token->accepts(exact));
}

// Only the token's digest is kept, compared whole: the token's text is nowhere in the
// object, which holds no pointer to anything else.
TEST(AdminTokenTest, KeepsOnlyTheDigest) {
  auto token = AdminToken::parse(kToken);
  ASSERT_TRUE(token);
  static_assert(sizeof(AdminToken) == 32);
  std::string_view bytes(reinterpret_cast<const char*>(&*token), sizeof(AdminToken));
  EXPECT_EQ(bytes.find(kToken.substr(0, 8)), std::string_view::npos);
}

// A file is read once; one that cannot be read or is too large is refused, naming the
// file and never the token.
TEST(AdminTokenTest, LoadsFromAFile) {
  auto dir = std::filesystem::temp_directory_path() /
             ("ruxo-admin-token-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  std::string good = write("good", std::string(kToken) + "\n");
  auto loaded = AdminToken::load(good);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_TRUE(loaded->accepts(kToken));

  std::string empty = write("empty", "");
  auto refused = AdminToken::load(empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "admin token file " + empty + " is empty");

  std::string large = write("large", std::string(AdminToken::kMaxFileBytes + 1, 'a'));
  refused = AdminToken::load(large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "admin token file " + large + " is larger than 4096 bytes");

  std::string two = write("two", std::string(kToken) + "\nanother-token-0123456789\n");
  refused = AdminToken::load(two);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find(kToken), std::string::npos);

  std::string missing = (dir / "missing").string();
  refused = AdminToken::load(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cannot read admin token file " + missing + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

TEST(AdminTokenTest, ReadsBearerTokens) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> token;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},        {"bearer abc", "abc"},
      {"BEARER   abc  ", "abc"},    {"  Bearer abc", "abc"},
      {"Bearer a b", "a b"},        {"", std::nullopt},
      {"Bearer", std::nullopt},     {"Bearer ", std::nullopt},
      {"Bearer    ", std::nullopt}, {"Basic YWRtaW46c2VjcmV0", std::nullopt},
      {"Bearerabc", std::nullopt},  {"Token abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(bearerToken(c.header), c.token);
  }
}

}  // namespace
}  // namespace ruxo::server
