#include "core/crypto.h"

namespace pelorix::core {

bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
  // volatile keeps the compiler from ending the loop at the first difference.
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  for (size_t i = 0; i < n; ++i) diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
  return diff == 0;
}

}  // namespace pelorix::core
