// Where a page image sits on its PDF page, shared by the plain and the text-layer writers so
// that both place every image at exactly the same spot.
#pragma once

#include <string>

namespace pelorix::pdf {

struct geometry {
  double pageW, pageH, drawW, drawH, x, y;
};

// "fit": the page takes the image's proportions; otherwise the image is centred on A4.
geometry layout(int width, int height, bool fit);

// "%.2f" as C formats it: correctly rounded from the binary value.
void appendFixed2(std::string& buf, double v);

// The content that draws the page's image (/Im0) where layout put it.
void appendImagePlacement(std::string& content, const geometry& g);

}  // namespace pelorix::pdf
