#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace ruxo {

/// Checks that `url` parses as a URL the way Go's `url.Parse` reads one, which is
/// what decides whether a request can be built at all. The error names the URL (with
/// its password redacted) and the cause: `parse "http://[::1/x": missing ']' in host`.
/// A URL that parses may still lack a scheme or host; sending it then fails.
Status parseUrl(std::string_view url);

/// `url` with the password of its user information, if it has one, replaced by
/// "xxxxx" (`https://ci:xxxxx@host/`); everything else as given. It works on text
/// that does not parse as well, so that no message ever shows a password.
std::string redactUrl(std::string_view url);

}  // namespace ruxo
