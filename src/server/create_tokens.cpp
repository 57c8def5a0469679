/*
 * Loads a list of tokens, one to a line, as SHA-256 digests and tests offered tokens against them.
 * CreateTokens::load reads the file and leaves the lines to parse, which skips blanks and comments
 * and digests the others; accepts digests the offered token and compares it with each stored
 * digest. basicPassword takes the password out of a Basic Authorization header. Here tokenDigest
 * is used both for storing and for checking, so a change to it affects both sides alike.
 */
#include "server/create_tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base64.h"

namespace ruxo::server {
namespace {

// The error in load spells this limit out as "1 MiB", so the two must change together.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The carriage return counts as blank here, so files with CRLF line ends give the same tokens as
// those with LF. The newline is not listed because parse has already split on it.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\f\v";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

TokenDigest tokenDigest(std::string_view text) {
  TokenDigest out{};
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr);
  return out;
}

Result<CreateTokens> CreateTokens::parse(std::string_view text) {
  CreateTokens tokens;
  // Editors on some systems start a UTF-8 file with a byte order mark: it is no part of
  // the first token.
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // The count goes up for skipped lines too, so the number in an error is the line as an editor
  // shows it.
  for (std::size_t number = 1; !text.empty(); ++number) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The last line may lack a newline. Without the npos case, end + 1 would wrap to 0 and the
    // loop would read the same text again without end.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // The line is already trimmed, so an indented '#' starts a comment too; a '#' further along
    // belongs to the token.
    if (line.empty() || line.starts_with('#')) continue;
    // A short token is guessed quickly even at the create rate: most likely a mistake,
    // such as a note that lost its '#'. The line is named, never its text.
    if (line.size() < kMinTokenBytes) {
      return fail("line " + std::to_string(number) + ": a token must be at least " +
                  std::to_string(kMinTokenBytes) + " bytes (it has " + std::to_string(line.size()) +
                  ")");
    }
    tokens.digests_.push_back(tokenDigest(line));
  }
  if (tokens.digests_.empty()) return fail("holds no tokens");
  return tokens;
}

Result<CreateTokens> CreateTokens::load(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail("cannot read token file " + path + ": " + std::strerror(errno));
  std::string text(kMaxFileBytes + 1, '\0');
  std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
  if (std::ferror(file.get())) {
    return fail("cannot read token file " + path + ": " + std::strerror(errno));
  }
  if (n > kMaxFileBytes) return fail("token file " + path + " is larger than 1 MiB");
  text.resize(n);
  auto tokens = parse(text);
  if (!tokens) {
    std::string message = tokens.error().message();
    return fail("token file " + path + (message.starts_with("line ") ? ", " : " ") + message);
  }
  return tokens;
}

bool CreateTokens::accepts(std::string_view token) const {
  Digest offered = tokenDigest(token);
  // Every token is compared, with no early exit, so the time taken tells nothing.
  int matches = 0;
  for (const Digest& known : digests_) {
    matches |= CRYPTO_memcmp(offered.data(), known.data(), known.size()) == 0;
  }
  return matches != 0;
}

std::optional<std::string> basicPassword(std::string_view authorization) {
  authorization = trim(authorization);
  if (!startsWithNoCase(authorization, "basic ")) return std::nullopt;
  auto decoded = base64Decode(trim(authorization.substr(6)));
  if (!decoded) return std::nullopt;
  // The first colon ends the user name, which is ignored, so the password may hold colons:
  // "user:a:b" gives "a:b". With nothing after the colon the result is an empty string, not an
  // absent one.
  std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

}  // namespace ruxo::server
