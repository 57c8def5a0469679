#include "server/pages.h"

namespace ruxo::server {

const std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Pages live at "/" and "/s/{id}"; assets are linked relative to the page, so that the
// server also works under a path prefix behind a proxy.
std::string head(std::string_view title, std::string_view assets) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>" +
         htmlEscape(title) +
         "</title>\n<link rel=\"icon\" href=\"data:,\">\n<link rel=\"stylesheet\" href=\"" +
         std::string(assets) + "viewer.css\">\n</head>\n";
}

}  // namespace

std::string landingPage(std::string_view base, std::string_view defaultTtl) {
  std::string url = htmlEscape(base);
  return head("ruxo-server", "static/") +
         "<body class=\"page\">\n<main class=\"doc\">\n<h1>ruxo-server</h1>\n"
         "<p>Streams a program's output live to anyone with the link.</p>\n"
         "<h2>Stream with the ruxo client</h2>\n<pre><code>export RUXO_SERVER=" +
         url +
         "\n\nmake 2&gt;&amp;1 | ruxo -title build      # pipe mode\n"
         "ruxo run -title tests -- make test      # run mode: the exit code is shown\n"
         "ruxo selftest                           # is anything on the way "
         "buffering?</code></pre>\n"
         "<h2>Stream with curl</h2>\n<pre><code>curl -s -X POST -d '{\"title\":\"demo\"}' " +
         url + "/api/streams\n# {\"id\":\"ID\",\"key\":\"KEY\",\"url\":\"" + url +
         "/s/ID\"}\n\nsome-command | curl -T - -H 'X-Ruxo-Key: KEY' " + url +
         "/s/ID</code></pre>\n"
         "<p>Open the printed URL in a browser to watch. A stream lasts " +
         htmlEscape(defaultTtl) + " unless it is created with another <code>ttl</code>.</p>\n" +
         "</main>\n</body>\n</html>\n";
}

std::string viewerPage(const Stream& stream) {
  std::string title = stream.title().empty() ? "ruxo stream" : stream.title();
  // The page's script reads the stream's facts from data attributes: no inline script.
  return head(title, "../static/") + "<body data-id=\"" + htmlEscape(stream.id()) +
         "\" data-created=\"" + std::to_string(stream.createdUnixMs()) +
         "\">\n"
         "<header id=\"bar\">\n<span id=\"title\">" +
         htmlEscape(title) +
         "</span>\n"
         "<span id=\"state\" class=\"connecting\">connecting</span>\n"
         "<span id=\"elapsed\"></span>\n"
         "<a id=\"raw\" href=\"" +
         htmlEscape(stream.id()) + "/raw\" download=\"" + htmlEscape(stream.id()) +
         ".txt\">raw</a>\n"
         "<button id=\"follow\" type=\"button\" hidden>resume following</button>\n"
         "</header>\n<main id=\"log\"></main>\n"
         "<script type=\"module\" src=\"../static/viewer.js\"></script>\n</body>\n</html>\n";
}

std::string missingPage(std::string_view message) {
  return head("ruxo-server", "../static/") + "<body class=\"page\">\n<main class=\"doc\">\n<p>" +
         htmlEscape(message) + "</p>\n</main>\n</body>\n</html>\n";
}

}  // namespace ruxo::server
