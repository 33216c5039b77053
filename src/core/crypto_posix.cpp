#include "core/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace pelorix::core {

void SecureRandom(void* buf, size_t n) {
  (void)RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n));
}

SHA256Digest SHA256(std::string_view data) {
  SHA256Digest d{};
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

bool PBKDF2SHA256(std::string_view secret, std::string_view salt, int iterations, unsigned char* out, size_t outLen) {
  if (iterations < 1) return false;
  return PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), static_cast<int>(outLen), out) == 1;
}

}  // namespace pelorix::core
