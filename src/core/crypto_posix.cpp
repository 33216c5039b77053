// Random bytes from the kernel (getrandom); SHA-256 and PBKDF2 from OpenSSL's libcrypto, loaded
// when a PIN is first checked or set: a hub without PINs never maps it (its relocations alone
// are a megabyte of an idle hub's memory).
#include "core/crypto.h"
#include "core/library_symbol_posix.h"

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/sha.h>

#include <dlfcn.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace pelorix::core {

namespace {

#define PELORIX_STR2(x) #x
#define PELORIX_STR(x) PELORIX_STR2(x)
constexpr const char* kLibrary = "libcrypto.so." PELORIX_STR(OPENSSL_SHLIB_VERSION);

struct Api {
  decltype(&::SHA256) sha256 = nullptr;
  decltype(&::PKCS5_PBKDF2_HMAC) pbkdf2 = nullptr;
  decltype(&::EVP_sha256) evpSHA256 = nullptr;
};

// A hub that cannot hash a PIN must not answer as if it had: without the library (which the
// package depends on) the process ends, as it would have at start with the library linked.
const Api& api() {
  static const Api a = [] {
    Api r;
    void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    const bool ok = lib && BindSymbol(lib, "SHA256", r.sha256) && BindSymbol(lib, "PKCS5_PBKDF2_HMAC", r.pbkdf2) &&
                    BindSymbol(lib, "EVP_sha256", r.evpSHA256);
    if (!ok) {
      std::fprintf(stderr, "не удалось загрузить %s: %s\n", kLibrary, dlerror());
      std::abort();
    }
    return r;
  }();
  return a;
}

}  // namespace

void SecureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += got;
    n -= size_t(got);
  }
}

SHA256Digest SHA256(std::string_view data) {
  SHA256Digest d{};
  api().sha256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

bool PBKDF2SHA256(std::string_view secret, std::string_view salt, int iterations, unsigned char* out, size_t outLen) {
  if (iterations < 1) return false;
  const Api& a = api();
  return a.pbkdf2(secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                  static_cast<int>(salt.size()), iterations, a.evpSHA256(), static_cast<int>(outLen), out) == 1;
}

}  // namespace pelorix::core
