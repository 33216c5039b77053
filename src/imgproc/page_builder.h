// The stored original, the thumbnail and the ingest checks of a page made from its rows as
// they are decoded, so a page that must be re-encoded is never whole in memory: what stays is
// the JPEG being written and the small copies the thumbnail and the checks are made from.
#pragma once

#include "imgproc/jpeg_codec.h"
#include "imgproc/page_analysis.h"

#include <optional>
#include <vector>

namespace pelorix::imgproc {

class pageBuilder {
 public:
  // look: measure the blank test (and with straighten the straightening plan) as ingest does.
  pageBuilder(int width, int height, int channels, int thumbLimit, bool look, bool straighten);
  // sizeHint: the first size of the page JPEG's buffer.
  core::Status Start(size_t sizeHint);
  // Rows in order, top first, width x channels bytes each.
  core::Status Add(const uint8_t* row);
  // The same page JPEG, thumbnail and measures as the whole image would give.
  core::Result<PageImages> Finish();

 private:
  int width_, height_, channels_, y_ = 0;
  jpegRowEncoder page_;
  // resizeFit's result, filled as the rows it samples arrive.
  Image thumb_;
  bool thumbWhole_ = false;
  double scale_ = 1;
  std::vector<int> thumbX_;
  int thumbY_ = 0;
  std::optional<pageLooker> look_;
};

// A whole image through the builder (a rendering, a repaired scanner stream).
core::Result<PageImages> buildPage(const Image& img, int thumbLimit, bool look, bool straighten);

}  // namespace pelorix::imgproc
