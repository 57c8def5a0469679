#pragma once

// The operator's token, which the admin listener's calls carry as a Bearer token.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "server/create_tokens.h"

namespace ruxo::server {

/// The token that the operator's calls must carry. Only its SHA-256 digest is kept: the
/// token itself is never held after loading, nor logged or shown.
class AdminToken {
 public:
  /// The shortest token accepted: a shorter one is guessed too easily.
  static constexpr std::size_t kMinTokenBytes = 16;
  /// The largest token file read.
  static constexpr std::size_t kMaxFileBytes = 4096;

  /// Reads the token from a file holding it on one line; the line ends at its end are
  /// removed. A file that cannot be read, is larger than kMaxFileBytes, is empty, holds
  /// more than one line or a token shorter than kMinTokenBytes is an error naming the
  /// file (never the token).
  static Result<AdminToken> load(const std::string& path);
  /// The same from the file's text; the error does not name the file.
  static Result<AdminToken> parse(std::string_view text);

  /// True when `token` is the token. Compares digests of fixed length with
  /// CRYPTO_memcmp, so that the time taken depends neither on where the two differ nor on
  /// their lengths.
  bool accepts(std::string_view token) const;

 private:
  TokenDigest digest_{};
};

/// The token of an Authorization header of the Bearer scheme ("Bearer TOKEN", the scheme
/// in any case); nothing when the header is absent, of another scheme or has no token.
std::optional<std::string_view> bearerToken(std::string_view authorization);

}  // namespace ruxo::server
