#include "devsim/page_fault.h"

#include <random>

namespace pelorix::devsim {

std::string GarbageBytes(size_t n, int seed) {
  std::mt19937 rnd(static_cast<unsigned>(seed) * 2654435761u + 1);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rnd() & 0xFF);
  // 0xFF 0xD8 opens a JPEG and 0x89 'P' a PNG; 'G' opens nothing a decoder knows.
  if (!out.empty()) out[0] = 'G';
  return out;
}

}  // namespace pelorix::devsim
