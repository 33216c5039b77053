/*
 * Turns pixel sizes into a page and an image rectangle in PDF points, then into the operators that
 * draw it; the numbers appendImagePlacement writes all pass through appendFixed2.
 */
#include "pdf/layout.h"

#include <algorithm>
#include <cstdio>

namespace pelorix::pdf {

namespace {

constexpr double kA4Width = 595.28;
constexpr double kA4Height = 841.89;
constexpr double kMargin = 10;

}  // namespace

void appendFixed2(std::string& buf, double v) {
  char tmp[64];
  const int n = std::snprintf(tmp, sizeof tmp, "%.2f", v);
  buf.append(tmp, size_t(std::max(n, 0)));
}

void appendImagePlacement(std::string& c, const geometry& g) {
  // q and Q confine the matrix to the image, so text operators appended afterwards still use page
  // coordinates.
  c += "q\n";
  appendFixed2(c, g.drawW);
  c += " 0 0 ";
  appendFixed2(c, g.drawH);
  c += ' ';
  appendFixed2(c, g.x);
  c += ' ';
  appendFixed2(c, g.y);
  c += " cm\n/Im0 Do\nQ\n";
}

geometry layout(int width, int height, bool fit) {
  const double W = width, H = height;
  if (fit) {
    const double pageH = H * kA4Width / W;
    return {kA4Width, pageH, kA4Width, pageH, 0, 0};
  }
  const bool portrait = H >= W;
  const double pw = portrait ? kA4Width : kA4Height, ph = portrait ? kA4Height : kA4Width;
  // The tighter side decides: 1000 x 2000 pixels gives min(0.575, 0.411), so the image is 410.95 x
  // 821.89 at x 92.17, y 10.
  const double s = std::min((pw - 2 * kMargin) / W, (ph - 2 * kMargin) / H);
  const double dw = W * s, dh = s * H;
  return {pw, ph, dw, dh, (pw - dw) * 0.5, (ph - dh) * 0.5};
}

}  // namespace pelorix::pdf
