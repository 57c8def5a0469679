#include "service_client.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "json_writer.h"
#include "quote.h"
#include "settings.h"
#include "url.h"

namespace ruxo {
namespace {

constexpr std::size_t kCreateAnswerLimit = 1 << 20;
constexpr std::size_t kCreateErrorExcerpt = 512;
constexpr std::size_t kDrainLimit = 8192;

// Decodes one UTF-8 character at the start of `s`; 0 length means invalid.
std::pair<char32_t, std::size_t> firstRune(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return {0, 0};
  unsigned char c = byte(0);
  if (c < 0x80) return {c, 1};
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || s.size() < n) return {0, 0};
  char32_t r = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (byte(i) & 0x3F);
  }
  bool overlong = (n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF));
  if (overlong || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Folds a member name the way the decoder compares them: letter case does not
// matter, and the Kelvin sign counts as a k.
std::string foldName(std::string_view name) {
  std::string folded;
  for (std::size_t i = 0; i < name.size();) {
    if (name.substr(i).starts_with("\u212A")) {
      folded += 'k';
      i += 3;
      continue;
    }
    char c = name[i++];
    folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return folded;
}

std::string requestUrl(std::string_view path) { return server + std::string(path); }

// The decoder refuses answers nested deeper than this, as a guard against answers
// built to exhaust memory or time.
constexpr int kMaxJsonDepth = 10000;

// The nesting depth the first JSON value of `text` reaches, counted up to one past
// the limit (strings are skipped, so brackets inside them do not count).
int firstValueDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxJsonDepth) break;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) break;
    }
  }
  return deepest;
}

// A character that would steer a terminal if printed: C0 controls, DEL and the C1
// controls (U+0080 to U+009F).
bool hasControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

const UploadClient uploadClient;

std::string trimSpace(std::string_view text) {
  while (!text.empty()) {
    auto [r, n] = firstRune(text);
    if (n == 0 || !isUnicodeSpace(r)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Find the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, n] = firstRune(text.substr(start));
    if (n != text.size() - start || !isUnicodeSpace(r)) break;
    text.remove_suffix(n);
  }
  return std::string(text);
}

std::string createBody(std::string_view title, std::string_view ttl) {
  json::ObjectWriter body;
  if (!title.empty()) body.string("title", title);
  if (!ttl.empty()) body.string("ttl", ttl);
  return body.text();
}

std::string endBody(std::string_view reason, std::optional<int> exit) {
  json::ObjectWriter body;
  if (exit) {
    body.integer("exit", *exit);
  } else {
    body.null("exit");
  }
  return body.string("reason", reason).text();
}

Result<created> decodeCreated(std::string_view body) {
  if (firstValueDepth(body) > kMaxJsonDepth) return fail("json: exceeded max depth");
  nlohmann::ordered_json value;
  try {
    // Reads the first JSON value only; whatever follows it is ignored. (Parsed from
    // the text itself: a string stream would bring in the C++ locale machinery.)
    nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json> dom(value, true);
    nlohmann::ordered_json::sax_parse(body.begin(), body.end(), &dom,
                                      nlohmann::ordered_json::input_format_t::json,
                                      /*strict=*/false);
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") &&
                                      close != std::string::npos) {
      what = what.substr(close + 2);
    }
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      what = "unexpected end of JSON input";
    }
    return fail("json: " + what);
  }
  created record;
  if (value.is_null()) return record;
  if (!value.is_object()) {
    return fail(std::string("json: cannot unmarshal ") + value.type_name() +
                " into a stream record");
  }
  std::optional<Error> typeError;
  for (const auto& [name, member] : value.items()) {
    std::string key = foldName(name);
    std::string* field = key == "id" ? &record.ID : key == "url" ? &record.URL
                       : key == "key" ? &record.Key : nullptr;
    if (!field) continue;
    if (member.is_null()) continue;
    if (!member.is_string()) {
      if (!typeError) {
        typeError = Error(std::string("json: cannot unmarshal ") + member.type_name() +
                          " into field \"" + key + "\" of type string");
      }
      continue;
    }
    *field = member.get<std::string>();
  }
  if (typeError) return std::unexpected(*typeError);
  return record;
}

Result<created> createStream() {
  http::ControlRequest request{
      .method = "POST",
      .url = requestUrl("/api/streams"),
      .headers = {{"Content-Type", "application/json"}},
      .body = createBody(title, ttl),
      .timeout = timeout,
      .keepBody = kCreateAnswerLimit,
  };
  if (auto ok = http::checkUrl(request.url); !ok) return std::unexpected(ok.error());
  auto response = http::call(request);
  if (!response) return std::unexpected(Error::wrap("cannot reach " + redactUrl(server) + ": ", response.error()));
  if (response->status >= 300) {
    std::string excerpt = response->body.substr(0, kCreateErrorExcerpt);
    return fail("create failed (" + response->statusText + "): " + trimSpace(excerpt));
  }
  if (response->body.size() >= kCreateAnswerLimit) {
    return fail("create answer larger than " + std::to_string(kCreateAnswerLimit) + " bytes");
  }
  auto record = decodeCreated(response->body);
  // The URL is printed on the user's terminal: refuse one that could drive it.
  if (record && hasControlCharacter(record->URL)) {
    return fail("create answer: stream URL holds control characters: " + quote(record->URL));
  }
  return record;
}

void endStream(const created& c, std::string_view reason, std::optional<int> exit) {
  http::ControlRequest request{
      .method = "POST",
      .url = requestUrl("/s/" + c.ID + "/end"),
      .headers = {{"X-Ruxo-Key", c.Key}, {"Content-Type", "application/json"}},
      .body = endBody(reason, exit),
      .timeout = std::chrono::seconds(10),
      .keepBody = 0,
  };
  (void)http::call(request);
}

void drain(http::Response& response) {
  // The transport has read at most this much of the body and closed it already.
  if (response.body.size() > kDrainLimit) response.body.resize(kDrainLimit);
  response.body.clear();
}

void announce(const created& c) {
  if (quiet) return;
  std::fprintf(stderr, "\n  \u25B6 %s\n\n", c.URL.c_str());
  std::fflush(stderr);
}

Result<http::UploadRequest> uploadRequest(const created& c, std::string_view query,
                                          std::string_view contentType) {
  http::UploadRequest request{.url = requestUrl("/s/" + c.ID + std::string(query)), .headers = {}};
  if (auto ok = http::checkUrl(request.url); !ok) return std::unexpected(ok.error());
  request.headers.push_back({"X-Ruxo-Key", c.Key});
  if (!contentType.empty()) request.headers.push_back({"Content-Type", std::string(contentType)});
  return request;
}

}  // namespace ruxo
