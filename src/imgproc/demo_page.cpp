// The demo scanner's page: a plain drawing that looks like a typed A4 sheet. The line
// lengths depend on the page number, so consecutive pages differ and one page never does.
#include "imgproc/imgproc.h"

#include <algorithm>

namespace pelorix::imgproc {

namespace {

struct rgb {
  uint8_t r, g, b;
};

void fillRect(Image& img, int x0, int y0, int x1, int y1, rgb c) {
  x0 = std::clamp(x0, 0, img.Width), x1 = std::clamp(x1, 0, img.Width);
  y0 = std::clamp(y0, 0, img.Height), y1 = std::clamp(y1, 0, img.Height);
  for (int y = y0; y < y1; y++) {
    uint8_t* p = img.Row(y) + size_t(x0) * 3;
    for (int x = x0; x < x1; x++, p += 3) p[0] = c.r, p[1] = c.g, p[2] = c.b;
  }
}

}  // namespace

Image demoScanImage(int n) {
  Image img(840, 1188, 3);
  fillRect(img, 0, 0, 840, 1188, {250, 251, 253});
  fillRect(img, 60, 48, 780, 96, {26, 115, 232});
  for (int i = 0; i < 26; i++)
    fillRect(img, 60, 150 + 36 * i, 760 - ((53 * i + 37 * n) % 180), 162 + 36 * i, {45, 58, 78});
  // The stamp is an empty frame: 6 pixels on the left and top, 5 on the right and bottom.
  const rgb stamp{0, 145, 200};
  fillRect(img, 600, 1008, 770, 1014, stamp);
  fillRect(img, 600, 1093, 770, 1098, stamp);
  fillRect(img, 600, 1014, 606, 1093, stamp);
  fillRect(img, 765, 1014, 770, 1093, stamp);
  return img;
}

std::string GenerateDemoScanJPEG(int n) {
  auto jpeg = encodeJPEG(demoScanImage(n), kDemoQuality);
  return jpeg ? std::move(*jpeg) : std::string();
}

}  // namespace pelorix::imgproc
