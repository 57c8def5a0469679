#pragma once

// The tokens that allow creating a stream, and the Basic authentication that carries
// one: the password is the token, the user name is ignored.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace ruxo::server {

/// The SHA-256 digest of a token: the only form in which the server keeps its tokens.
using TokenDigest = std::array<std::uint8_t, 32>;
TokenDigest tokenDigest(std::string_view text);

class CreateTokens {
 public:
  /// The shortest token accepted.
  static constexpr std::size_t kMinTokenBytes = 16;

  /// Reads a file of tokens, one a line; blank lines, lines whose first character
  /// (past spaces) is '#', the spaces around a token and a UTF-8 byte order mark at the
  /// start are ignored. A file that cannot be read, is larger than a mebibyte, holds a
  /// token shorter than kMinTokenBytes or holds no token is an error naming the file
  /// and, for a short token, its line (never a token).
  static Result<CreateTokens> load(const std::string& path);
  /// The same from the file's text; the error does not name the file.
  static Result<CreateTokens> parse(std::string_view text);

  /// True when `token` is one of the tokens. Compares digests, in time that depends
  /// neither on where a difference is nor on which token matches.
  bool accepts(std::string_view token) const;
  std::size_t size() const { return digests_.size(); }

 private:
  using Digest = TokenDigest;

  std::vector<Digest> digests_;
};

/// The password of an Authorization header of the Basic scheme ("Basic " and base64
/// of "user:password"); empty when the header is absent, of another scheme or
/// malformed.
std::optional<std::string> basicPassword(std::string_view authorization);

}  // namespace ruxo::server
