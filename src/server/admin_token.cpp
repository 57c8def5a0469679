/*
 * Turns an operator's token file into a SHA-256 digest and checks offered tokens against it.
 * AdminToken::load reads the file and passes its text to parse, which drops the final line ends,
 * checks the form and length and digests the rest. accepts digests an offered token the same way,
 * so the two digests agree exactly when the bytes did. bearerToken cuts the token out of an
 * Authorization header and returns a view into the caller's text, which must outlive it.
 */
#include "server/admin_token.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace ruxo::server {
namespace {

std::string_view trimSpaces(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Result<AdminToken> AdminToken::parse(std::string_view text) {
  // Editors and `echo` end the file with a line end, which is no part of the token.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // These messages are fragments with no subject: load puts the path before them, as in "admin
  // token file PATH is empty".
  if (text.empty()) return fail("is empty");
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    return fail("must hold the token alone, on one line");
  }
  if (text.size() < kMinTokenBytes) {
    return fail("holds a token of " + std::to_string(text.size()) + " bytes: it must have " +
                std::to_string(kMinTokenBytes) + " at least");
  }
  AdminToken token;
  token.digest_ = tokenDigest(text);
  return token;
}

Result<AdminToken> AdminToken::load(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail("cannot read admin token file " + path + ": " + std::strerror(errno));
  // One byte past the limit is asked for, so that a file of exactly kMaxFileBytes can be told from
  // a larger one by the count read.
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) {
    return fail("cannot read admin token file " + path + ": " + std::strerror(errno));
  }
  if (n > kMaxFileBytes) {
    return fail("admin token file " + path + " is larger than " + std::to_string(kMaxFileBytes) +
                " bytes");
  }
  text.resize(n);
  auto token = parse(text);
  // What was read goes at once: the token is kept as its digest only.
  OPENSSL_cleanse(text.data(), text.size());
  if (!token) return fail("admin token file " + path + " " + token.error().message());
  return token;
}

bool AdminToken::accepts(std::string_view token) const {
  TokenDigest offered = tokenDigest(token);
  return CRYPTO_memcmp(offered.data(), digest_.data(), digest_.size()) == 0;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  authorization = trimSpaces(authorization);
  constexpr std::string_view kScheme = "bearer ";
  // Trimming has already cut a trailing blank, so a bare "Bearer " arrives as 6 bytes and ends
  // here. The check also keeps the loop's index inside the text.
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view token = trimSpaces(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace ruxo::server
