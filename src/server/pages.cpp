/*
 * Builds the server's HTML pages as complete strings, without templates or stored state. Each page
 * function starts with head(), which writes the document's opening and the stylesheet link, and
 * appends its own body up to the closing tag. Text handed in by callers goes through htmlEscape()
 * at the point where it enters the markup, while the helpers readableDuration() and storeWords()
 * return plain words. Asset links are relative, so each page function passes the prefix that fits
 * the depth of the address it is served at.
 */
#include "server/pages.h"

#include <utility>

#include "server/web_assets.h"

namespace ruxo::server {

// Because default-src is 'none', a kind of resource without its own directive is refused: a page
// that starts to load fonts, for example, needs a font-src here. The data: source of img-src
// covers the empty icon that head() links.
const std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; style-src-attr 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Works in a single pass over the input, so the ampersands it writes are not escaped again;
// calling it on text already escaped would do that, turning &lt; into &amp;lt;. For example, a<"b"
// becomes a&lt;&quot;b&quot;. Bytes of multi-byte UTF-8 characters take the default branch and
// pass unchanged.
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
// `preload`: whether the page runs the viewer, whose modules are then fetched at once
// rather than one import after another.
std::string head(std::string_view title, std::string_view assets, bool preload = false) {
  // The title is escaped here, so callers pass it raw. `assets` goes in as it stands and has to
  // end with a slash, since file names are appended to it directly.
  std::string out =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" +
      htmlEscape(title) +
      "</title>\n<link rel=\"icon\" href=\"data:,\">\n<link rel=\"stylesheet\" href=\"" +
      std::string(assets) + "viewer.css\">\n";
  if (preload) {
    for (std::string_view name : webAssetNames()) {
      // Stylesheets and other assets have no place in a modulepreload link, so names without the
      // .js ending are skipped.
      if (!name.ends_with(".js")) continue;
      out += "<link rel=\"modulepreload\" href=\"";
      out += assets;
      out += name;
      out += "\">\n";
    }
  }
  return out + "</head>\n";
}

}  // namespace

// Takes the units from large to small and keeps the remainder for the next one. 5400 seconds give
// 5400 / 3600 = 1, so "1h", with 1800 left; 1800 / 60 = 30 adds "30m", and the remaining 0 adds
// nothing: "1h30m".
std::string readableDuration(std::chrono::nanoseconds duration) {
  using namespace std::chrono;
  // Negative durations read as zero too, so the code below deals with positive values alone.
  if (duration <= nanoseconds::zero()) return "0s";
  if (duration < seconds(1)) {
    // The cast cuts towards zero: 1.5 ms reads "1ms", while 500 microseconds would give 0 and are
    // therefore written as "500000ns".
    auto ms = duration_cast<milliseconds>(duration).count();
    return ms > 0 ? std::to_string(ms) + "ms" : std::to_string(duration.count()) + "ns";
  }
  // Whole seconds: what is below a second does not matter at this scale.
  auto total = duration_cast<seconds>(duration).count();
  std::string out;
  const std::pair<long long, const char*> units[] = {{3600, "h"}, {60, "m"}, {1, "s"}};
  for (auto [size, name] : units) {
    // A unit larger than what is left is skipped. `total` is at least 1 on entry to the loop, so
    // at least one unit is written and the result is not empty.
    if (total >= size) {
      out += std::to_string(total / size) + name;
      total %= size;
    }
  }
  return out;
}

namespace {

// "memory" or "redis redis://host:port/db" as a phrase of the landing page.
std::string storeWords(std::string_view store) {
  if (store.empty() || store == "memory") return "this server's memory";
  // Six is the length of "redis " with its space. The result is still unescaped; landingPage()
  // escapes it.
  if (store.starts_with("redis ")) return "Redis (" + std::string(store.substr(6)) + ")";
  return std::string(store);
}

}  // namespace

std::string landingPage(std::string_view base, std::chrono::nanoseconds defaultTtl,
                        std::string_view store) {
  // Escaped once and used in four places below. Paths such as /api/streams are appended with their
  // own leading slash, so `base` should come without a trailing one.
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
         readableDuration(defaultTtl) +
         " unless it is created with another <code>ttl</code>.</p>\n" +
         "<p class=\"store\">Streams are kept in " + htmlEscape(storeWords(store)) + ".</p>\n" +
         "</main>\n</body>\n</html>\n";
}

// Passes on just the three facts the page needs, so that the other overload can build it without a
// Stream.
std::string viewerPage(const Stream& stream) {
  return viewerPage(stream.id(), stream.title(), stream.createdUnixMs());
}

std::string viewerPage(std::string_view streamId, std::string_view streamTitle,
                       std::int64_t createdUnixMs) {
  // The fallback keeps the tab and the heading from being blank for an untitled stream. `title`
  // stays raw because head() escapes it itself; the body below escapes it separately.
  std::string title = streamTitle.empty() ? "ruxo stream" : std::string(streamTitle);
  // The escaped id serves the data attribute, the raw link and the download name. The link is
  // relative to the page: at /s/abc, "abc/raw" resolves to /s/abc/raw.
  std::string id = htmlEscape(streamId);
  // The page's script reads the stream's facts from data attributes: no inline script.
  return head(title, "../static/", true) + "<body data-id=\"" + id + "\" data-created=\"" +
         std::to_string(createdUnixMs) +
         "\">\n"
         "<header id=\"bar\">\n<div id=\"row\">\n<span id=\"title\" title=\"" +
         htmlEscape(title) + "\">" + htmlEscape(title) +
         "</span>\n"
         "<span id=\"state\" class=\"connecting\">connecting</span>\n"
         "<span id=\"elapsed\"></span>\n"
         "<button id=\"find-open\" type=\"button\" aria-expanded=\"false\" "
         "aria-controls=\"find\" title=\"search (/ or Ctrl+F)\">find</button>\n"
         "<button id=\"error-first\" type=\"button\" aria-label=\"first error\" "
         "title=\"first error\" disabled><span class=\"wide\">&#10008; </span>first</button>\n"
         "<button id=\"error-next\" type=\"button\" aria-label=\"next error\" "
         "title=\"next error below the top of the screen\" disabled><span class=\"wide\">&#10008; "
         "</span>next</button>\n"
         "<button id=\"notify\" type=\"button\" aria-pressed=\"false\" "
         "title=\"notify me when the stream ends while this tab is hidden\" "
         "hidden>notify</button>\n"
         "<button id=\"wrap\" type=\"button\" aria-pressed=\"true\" "
         "title=\"wrap long lines\">wrap</button>\n"
         "<a id=\"raw\" href=\"" +
         id + "/raw\" download=\"" + id +
         ".txt\">raw</a>\n"
         "</div>\n"
         "<div id=\"find\" role=\"search\" hidden>\n"
         "<input id=\"find-text\" type=\"search\" placeholder=\"search the log\" "
         "aria-label=\"search the log\" autocomplete=\"off\" spellcheck=\"false\">\n"
         "<label title=\"match case\"><input id=\"find-case\" type=\"checkbox\">Aa</label>\n"
         "<label title=\"regular expression\"><input id=\"find-regex\" "
         "type=\"checkbox\">.*</label>\n"
         "<label title=\"show matching lines only\"><input id=\"find-filter\" "
         "type=\"checkbox\">filter</label>\n"
         "<span id=\"find-count\" aria-live=\"polite\"></span>\n"
         "<button id=\"find-prev\" type=\"button\" title=\"previous "
         "(Shift+Enter)\">&#8593;</button>\n"
         "<button id=\"find-next\" type=\"button\" title=\"next (Enter)\">&#8595;</button>\n"
         "<button id=\"find-close\" type=\"button\" title=\"close (Esc)\">&#215;</button>\n"
         "</div>\n</header>\n"
         "<main id=\"log\"><div id=\"rows\"></div></main>\n"
         "<canvas id=\"gutter\" aria-hidden=\"true\"></canvas>\n"
         "<p id=\"empty\" hidden></p>\n"
         "<button id=\"follow\" type=\"button\" hidden>&#8595; follow</button>\n"
         "<script type=\"module\" src=\"../static/viewer.js\"></script>\n</body>\n</html>\n";
}

// The ../static/ prefix fits an address one level below the root, such as /s/{id}; served at the
// root itself, the stylesheet link would not match the one landingPage() uses.
std::string missingPage(std::string_view message) {
  return head("ruxo-server", "../static/") + "<body class=\"page\">\n<main class=\"doc\">\n<p>" +
         htmlEscape(message) + "</p>\n</main>\n</body>\n</html>\n";
}

}  // namespace ruxo::server
