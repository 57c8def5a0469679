#include "server/stream_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace ruxo::server {

std::string hashKey(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

bool keyMatchesHash(std::string_view key, std::string_view keyHash) {
  std::string actual = hashKey(key);
  // Both sides are hashes of fixed length, so only a stored hash of another length
  // (a damaged record) ends the comparison early.
  if (actual.size() != keyHash.size()) return false;
  return CRYPTO_memcmp(actual.data(), keyHash.data(), actual.size()) == 0;
}

}  // namespace ruxo::server
