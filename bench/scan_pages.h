// Synthetic colour scans for the benchmarks: an A4 page at 300 dpi that compresses like a
// scanned letter (paper grain, a faint tint drift, lines of dark "glyphs"), different per seed.
#pragma once

#include "imgproc/imgproc.h"

#include <cstdint>

namespace pelorix::bench {

inline imgproc::Image scanLikePage(uint32_t seed = 12345, int w = 2480, int h = 3508) {
  imgproc::Image img(w, h, 3);
  const int lineShift = int(seed % 40);
  for (int y = 0; y < h; y++) {
    uint8_t* p = img.Row(y);
    const int band = (y + lineShift) / 40;
    const bool textRow = band % 2 == 1 && y > 300 && y < h - 300;
    const int tint = (y * 7 / h) - 3;  // the lamp is a little brighter at one end
    for (int x = 0; x < w; x++) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 30);
      const bool ink = textRow && x > 200 && x < w - 200 && ((x / 9) * 7 + band * 3) % 11 < 6 && ((x + y) & 7) < 5;
      const int base = ink ? 40 : 236 + tint;
      p[0] = uint8_t(base + grain), p[1] = uint8_t(base + grain + 2), p[2] = uint8_t(base + grain - 4);
      p += 3;
    }
  }
  return img;
}

}  // namespace pelorix::bench
