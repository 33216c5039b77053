#pragma once
#include <string>

namespace pelorix::core {
// A random (version 4, RFC 4122 variant) identifier from the system's secure random source,
// as 36 lower-case characters in groups 8-4-4-4-12.
std::string NewUUID();
// Fills buf with secure random bytes (OpenSSL RAND_bytes).
void SecureRandom(void* buf, size_t n);
}  // namespace pelorix::core
