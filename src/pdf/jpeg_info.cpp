// The PDF image dictionary's view of a JPEG header; the image processing reads it.
#include "imgproc/imgproc.h"
#include "pdf/pdf.h"

namespace pelorix::pdf {

core::Result<jpegInfo> readJPEGInfo(std::string_view data, bool* ranOut) {
  auto h = imgproc::readJPEGHeader(data, ranOut);
  if (!h) return h.error();
  return jpegInfo{h->Width, h->Height, h->Components, h->Adobe};
}

}  // namespace pelorix::pdf
