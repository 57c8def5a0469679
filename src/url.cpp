#include "url.h"

#include <cstddef>
#include <optional>

#include "quote.h"

namespace ruxo {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Which part of a URL a text is, for the rules on escapes and characters.
enum class Part { host, zone, other };

// Characters a host may hold as they are; all other ASCII ones are refused.
bool hostCharacterAllowed(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>':
    case '"': case '-': case '_': case '.': case '~':
      return true;
    default:
      return false;
  }
}

// Checks the percent escapes of `text` (and, in a host or zone, its characters).
Status checkEscapes(std::string_view text, Part part) {
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
        return fail("invalid URL escape " + quote(text.substr(i, 3)));
      }
      std::string_view escape = text.substr(i, 3);
      // In a host, an escape may stand only for a byte beyond ASCII (or for "%"
      // itself, which starts a zone).
      if (part == Part::host && hexValue(text[i + 1]) < 8 && escape != "%25") {
        return fail("invalid URL escape " + quote(escape));
      }
      if (part == Part::zone) {
        int value = hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]);
        if (escape != "%25" && value != ' ' && value < 0x80 &&
            !hostCharacterAllowed(static_cast<char>(value))) {
          return fail("invalid URL escape " + quote(escape));
        }
      }
      i += 3;
      continue;
    }
    if ((part == Part::host || part == Part::zone) && static_cast<unsigned char>(c) < 0x80 &&
        !hostCharacterAllowed(c)) {
      return fail("invalid character " + quote(text.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  return {};
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

Status checkHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return fail("invalid port " + quote(port) + " after host");
    if (std::size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      if (auto ok = checkEscapes(host.substr(0, zone), Part::host); !ok) return ok;
      if (auto ok = checkEscapes(host.substr(zone, close - zone), Part::zone); !ok) return ok;
      return checkEscapes(host.substr(close), Part::host);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return fail("invalid port " + quote(port) + " after host");
  }
  return checkEscapes(host, Part::host);
}

bool validUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (isAlpha(c) || isDigit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

Status checkAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (auto ok = checkHost(host); !ok) return ok;
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return fail("net/url: invalid userinfo");
  std::size_t colon = userinfo.find(':');
  if (auto ok = checkEscapes(userinfo.substr(0, colon), Part::other); !ok) return ok;
  if (colon != std::string_view::npos) return checkEscapes(userinfo.substr(colon + 1), Part::other);
  return {};
}

// The scheme's length when `url` starts with one followed by ":", 0 when it has none;
// an error when it starts with ":".
Result<std::size_t> schemeLength(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return i;
    }
    return 0;
  }
  return 0;
}

// Parses `url` without its fragment.
Status check(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (url == "*") return {};
  auto scheme = schemeLength(url);
  if (!scheme) return std::unexpected(scheme.error());
  std::string_view rest = *scheme ? url.substr(*scheme + 1) : url;
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (std::size_t query = rest.find('?'); query != std::string_view::npos) {
    rest = rest.substr(0, query);  // the query is not checked
  }
  if (!rest.starts_with('/')) {
    if (*scheme) return {};  // an opaque URL, such as "mailto:x"
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.starts_with("//") && (*scheme || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (auto ok = checkAuthority(authority.substr(0, slash)); !ok) return ok;
  }
  return checkEscapes(rest, Part::other);
}

// The cause when `url` does not parse, and the text that the error names: the URL
// without its fragment, or the whole URL when the fragment is at fault.
struct ParseFailure {
  std::string_view shown;
  Error why;
};
std::optional<ParseFailure> firstFailure(std::string_view url) {
  std::size_t hash = url.find('#');
  std::string_view beforeFragment = url.substr(0, hash);
  if (auto ok = check(beforeFragment); !ok) return ParseFailure{beforeFragment, ok.error()};
  if (hash != std::string_view::npos) {
    if (auto ok = checkEscapes(url.substr(hash + 1), Part::other); !ok) {
      return ParseFailure{url, ok.error()};
    }
  }
  return std::nullopt;
}

}  // namespace

Status parseUrl(std::string_view url) {
  auto failure = firstFailure(url);
  if (!failure) return {};
  return fail("parse " + quote(redactUrl(failure->shown)) + ": " + failure->why.message());
}

std::string redactUrl(std::string_view url) {
  // The user information follows the "//" that starts the authority.
  auto scheme = schemeLength(url);
  std::size_t start = scheme ? *scheme + (*scheme ? 1 : 0) : 0;
  if (url.substr(start, 2) != "//") return std::string(url);
  start += 2;
  // In a URL that parses, it ends at the last "@" of the authority, which ends at the
  // first "/", "?" or "#". In one that does not, a password may hold any of those, so
  // take everything up to the last "@" of the text, erring on the side of hiding.
  std::size_t at;
  if (!firstFailure(url)) {
    std::size_t end = url.find_first_of("/?#", start);
    at = url.substr(0, end).rfind('@');
  } else {
    at = url.rfind('@');
  }
  if (at == std::string_view::npos || at < start) return std::string(url);
  std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace ruxo
