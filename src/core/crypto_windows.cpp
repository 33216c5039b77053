/*
 * Hashes and derives keys through Windows CNG, using two provider handles that are opened on first
 * use and then kept for the life of the process; random bytes need no handle.
 */
#include "core/crypto.h"

#include <windows.h>
#include <bcrypt.h>

namespace pelorix::core {

namespace {

// An algorithm provider opened once for the whole process (CNG handles are thread-safe).
BCRYPT_ALG_HANDLE provider(LPCWSTR algorithm, ULONG flags) {
  BCRYPT_ALG_HANDLE h = nullptr;
  // A negative status is a failure; callers test for the null returned here.
  if (BCryptOpenAlgorithmProvider(&h, algorithm, nullptr, flags) < 0) return nullptr;
  return h;
}

BCRYPT_ALG_HANDLE sha256Provider() {
  // Initialised once even when several threads arrive together; a failed open stays null and is
  // not tried again.
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA256_ALGORITHM, 0);
  return h;
}

BCRYPT_ALG_HANDLE hmacSHA256Provider() {
  // PBKDF2 needs a provider opened with the HMAC flag, so it cannot share the plain hash handle.
  static BCRYPT_ALG_HANDLE h = provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  return h;
}

}  // namespace

void SecureRandom(void* buf, size_t n) {
  (void)BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

SHA256Digest SHA256(std::string_view data) {
  SHA256Digest d{};
  BCRYPT_ALG_HANDLE h = sha256Provider();
  if (h) {
    (void)BCryptHash(h, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                     static_cast<ULONG>(data.size()), d.data(), static_cast<ULONG>(d.size()));
  }
  return d;
}

bool PBKDF2SHA256(std::string_view secret, std::string_view salt, int iterations, unsigned char* out, size_t outLen) {
  // Tested before the cast to ULONGLONG, which would turn -1 into an enormous count.
  if (iterations < 1) return false;
  BCRYPT_ALG_HANDLE h = hmacSHA256Provider();
  if (!h) return false;
  return BCryptDeriveKeyPBKDF2(h, reinterpret_cast<PUCHAR>(const_cast<char*>(secret.data())),
                               static_cast<ULONG>(secret.size()),
                               reinterpret_cast<PUCHAR>(const_cast<char*>(salt.data())),
                               static_cast<ULONG>(salt.size()), static_cast<ULONGLONG>(iterations), out,
                               static_cast<ULONG>(outLen), 0) >= 0;
}

}  // namespace pelorix::core
