/*
 * Computes the written fingerprint of an SSH host key, hashing the key blob and encoding the
 * digest in one shared place.
 */
#include "device/host_key.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace vd::runtime {

std::string host_key_fingerprint(std::string_view key_blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), digest);
  return fingerprint_from_sha256(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

std::string fingerprint_from_sha256(std::string_view digest) {
  // Sized for a 32-byte digest: 4 * 11 = 44 characters and the terminating NUL. One "=" is
  // stripped, so the full text has 7 + 43 = 50 characters.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(digest.data()),
                               static_cast<int>(digest.size()));
  std::string text(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace vd::runtime
