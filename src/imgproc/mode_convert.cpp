// Colour modes the hub makes itself when a scanner lacks them: a device without a 1-bit mode
// scans in grey and the hub draws the black-and-white page; a device without a grey mode
// scans in colour and the hub drops the colour.
#include "imgproc/imgproc.h"

namespace pelorix::imgproc {

namespace {

core::Result<Image> decodeAny(std::string_view data) {
  auto d = decodeImage(data);
  if (!d) {
    // Scanner JPEG streams with a wrong frame height decode only through the repair.
    auto repaired = repairScannerJPEG(data);
    if (!repaired) return d.error();
    return std::move(*repaired);
  }
  return std::move(d->Img);
}

// One channel from the "bw" or "grayscale" filter, which always renders three equal channels.
Image firstChannel(const Image& rgb) {
  Image out(rgb.Width, rgb.Height, 1);
  const size_t n = size_t(rgb.Width) * size_t(rgb.Height);
  for (size_t i = 0; i < n; i++) out.Pixels[i] = rgb.Pixels[i * 3];
  return out;
}

}  // namespace

core::Result<std::string> ToBlackAndWhite(std::string_view data) {
  auto img = decodeAny(data);
  if (!img) return img.error();
  // The page editor's "bw" curve decides: whatever that filter renders as the darker half
  // becomes black, so a page scanned this way looks like the same page filtered in the inbox.
  Image grey = firstChannel(applyFilter(*img, "bw"));
  for (uint8_t& p : grey.Pixels) p = p < 128 ? 0 : 255;
  return encodeJPEG(grey, kPageQuality);
}

core::Result<std::string> ToGrayscale(std::string_view data) {
  auto img = decodeAny(data);
  if (!img) return img.error();
  if (img->Channels == 1) return encodeJPEG(*img, kPageQuality);
  return encodeJPEG(firstChannel(applyFilter(*img, "grayscale")), kPageQuality);
}

}  // namespace pelorix::imgproc
