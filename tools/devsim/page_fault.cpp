#include "devsim/page_fault.h"

#include <random>

namespace pelorix::devsim {

const char* const kPageFaultUsage =
    "  --drop-mid-page N    page N stops half way and the connection closes\n"
    "  --stall-mid-page N   page N stops half way and nothing more comes (the connection stays open)\n"
    "  --garbage-page N     page N is random bytes that are no image\n";

std::string GarbageBytes(size_t n, int seed) {
  std::mt19937 rnd(static_cast<unsigned>(seed) * 2654435761u + 1);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rnd() & 0xFF);
  // 0xFF 0xD8 opens a JPEG and 0x89 'P' a PNG; 'G' opens nothing a decoder knows.
  if (!out.empty()) out[0] = 'G';
  return out;
}

core::Status ReadPageFaults(Args& a, PageFaults& out) {
  for (auto [key, field] : {std::pair{"drop-mid-page", &out.DropMidPage}, std::pair{"stall-mid-page", &out.StallMidPage},
                            std::pair{"garbage-page", &out.GarbagePage}}) {
    auto v = a.Int(key, *field);
    if (!v.ok()) return v.error();
    if (*v < 0) return core::Error(std::string("--") + key + " must be a page number (1, 2, ...) or 0");
    *field = *v;
  }
  return core::OK();
}

}  // namespace pelorix::devsim
