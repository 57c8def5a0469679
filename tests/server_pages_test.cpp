#include <gtest/gtest.h>

#include "server/pages.h"

namespace ruxo::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerPagesTest, EscapesHtml) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// A hostile title shows as text in the page's title and header, never as markup.
TEST(ServerPagesTest, ViewerPageEscapesTheTitleEverywhere) {
  const std::string title = "</title><script>alert(1)</script>\"'&";
  Stream stream("abc123", "key", title, Clock::now() + 1h, 42, StreamLimits{});
  std::string page = viewerPage(stream);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("</title><script"), std::string::npos);
  EXPECT_NE(page.find("&lt;/title&gt;&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;"),
            std::string::npos);
  EXPECT_NE(page.find("data-id=\"abc123\""), std::string::npos);
  EXPECT_NE(page.find("data-created=\"42\""), std::string::npos);
  EXPECT_NE(page.find("href=\"abc123/raw\""), std::string::npos);
  EXPECT_EQ(page.find("key"), std::string::npos) << "the key never appears";
}

TEST(ServerPagesTest, LandingPageShowsItsOwnUrl) {
  std::string page = landingPage("https://ruxo.example.test", "24h0m0s");
  EXPECT_NE(page.find("export RUXO_SERVER=https://ruxo.example.test"), std::string::npos);
  EXPECT_NE(page.find("https://ruxo.example.test/api/streams"), std::string::npos);
  EXPECT_NE(page.find("A stream lasts 24h0m0s"), std::string::npos);
  EXPECT_EQ(landingPage("http://x/<b>", "1h").find("<b>"), std::string::npos);
}

TEST(ServerPagesTest, PolicyAllowsNoInlineScript) {
  std::string_view csp = kContentSecurityPolicy;
  EXPECT_NE(csp.find("script-src 'self'"), std::string_view::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string_view::npos);
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string_view::npos);
}

}  // namespace
}  // namespace ruxo::server
