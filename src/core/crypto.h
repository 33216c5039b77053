// The hub's few cryptographic primitives, from the platform: the kernel's random source and
// OpenSSL's libcrypto on POSIX (crypto_posix.cpp), Windows CNG (bcrypt, crypto_windows.cpp) on
// Windows. Both give the same bytes for the same input, so stored PIN forms move between
// platforms unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace pelorix::core {

inline constexpr size_t kSHA256Bytes = 32;
using SHA256Digest = std::array<unsigned char, kSHA256Bytes>;

// Fills buf with n bytes from the system's cryptographically secure random source. A failure of
// the source is not reported; the bytes are used as they are.
void SecureRandom(void* buf, size_t n);

SHA256Digest SHA256(std::string_view data);

// PBKDF2 with HMAC-SHA-256 (RFC 8018): outLen bytes of key into out. False when the platform
// refuses (an iteration count below 1, no memory).
bool PBKDF2SHA256(std::string_view secret, std::string_view salt, int iterations, unsigned char* out, size_t outLen);

// Equal-length buffers compared in time that does not depend on where they differ.
bool ConstantTimeEqual(const void* a, const void* b, size_t n);

}  // namespace pelorix::core
