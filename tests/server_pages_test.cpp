/*
 * Checks the text of the server's HTML pages, the helpers that escape and format values for them,
 * and the content security policy. The pages are built as strings and searched for what must and
 * must not appear, with no browser or server involved.
 */
#include <gtest/gtest.h>

#include "server/pages.h"
#include "server/web_assets.h"

namespace ruxo::server {
namespace {

using namespace std::chrono_literals;

TEST(ServerPagesTest, EscapesHtml) {
  // Each character is escaped once. Were "&" replaced after "<", the result would hold "&amp;lt;"
  // instead of "&lt;".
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
  // The link is relative: from /s/abc123 it leads to /s/abc123/raw.
  EXPECT_NE(page.find("href=\"abc123/raw\""), std::string::npos);
  // This looks for the plain word, which is also the stream's key here, so the page's own text and
  // markup must not contain "key" either.
  EXPECT_EQ(page.find("key"), std::string::npos) << "the key never appears";
}

// Every module of the viewer is fetched from the page's head, not one import after another;
// each link names a file the server has, and no other page preloads the viewer.
TEST(ServerPagesTest, ViewerPagePreloadsEveryModule) {
  std::string page = viewerPage("abc123", "build", 42);
  std::string head = page.substr(0, page.find("</head>"));
  int modules = 0;
  for (std::string_view name : webAssetNames()) {
    if (!name.ends_with(".js")) continue;
    ++modules;
    std::string link = "<link rel=\"modulepreload\" href=\"../static/" + std::string(name) + "\">";
    EXPECT_NE(head.find(link), std::string::npos) << name;
  }
  // Without this, an asset list with no scripts would pass, as 0 links equal 0 modules.
  EXPECT_GE(modules, 2);
  int links = 0;
  for (std::size_t at = head.find("modulepreload"); at != std::string::npos;
       at = head.find("modulepreload", at + 1)) {
    ++links;
  }
  // Equal counts rule out a doubled link and one to a script that the server does not have.
  EXPECT_EQ(links, modules);
  EXPECT_EQ(landingPage("http://x", 1h).find("modulepreload"), std::string::npos);
  EXPECT_EQ(missingPage("gone").find("modulepreload"), std::string::npos);
}

TEST(ServerPagesTest, LandingPageShowsItsOwnUrl) {
  std::string page = landingPage("https://ruxo.example.test", 24h);
  EXPECT_NE(page.find("export RUXO_SERVER=https://ruxo.example.test"), std::string::npos);
  EXPECT_NE(page.find("https://ruxo.example.test/api/streams"), std::string::npos);
  EXPECT_NE(page.find("A stream lasts 24h unless"), std::string::npos);
  // The server's URL is escaped like a title, so markup in it does not reach the page.
  EXPECT_EQ(landingPage("http://x/<b>", 1h).find("<b>"), std::string::npos);
}

TEST(ServerPagesTest, DurationsReadAsPeopleWriteThem) {
  // Units that are zero are left out, and hours never turn into days. From a second up the
  // fraction is cut, so 1500ms reads 1s; below that milliseconds are shown. Zero and negative
  // durations both read 0s.
  const struct {
    std::chrono::nanoseconds duration;
    std::string_view text;
  } cases[] = {
      {24h, "24h"},
      {30min, "30m"},
      {90min, "1h30m"},
      {1h + 30s, "1h30s"},
      {168h, "168h"},
      {45s, "45s"},
      {1500ms, "1s"},
      {250ms, "250ms"},
      {0s, "0s"},
      {-5s, "0s"},
      {2h + 3min + 4s, "2h3m4s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readableDuration(c.duration), c.text) << c.duration.count() << " ns";
  }
}

// With scripts limited to 'self', a browser runs no script written into a page, so the pages' code
// has to come from files the server serves.
TEST(ServerPagesTest, PolicyAllowsNoInlineScript) {
  std::string_view csp = kContentSecurityPolicy;
  EXPECT_NE(csp.find("script-src 'self'"), std::string_view::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string_view::npos);
  EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string_view::npos);
}

}  // namespace
}  // namespace ruxo::server
