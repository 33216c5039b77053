// A stored page goes to the engine at the resolution it reads best, not the one it was scanned
// at: the decode itself shrinks the page (libjpeg's DCT scaling), so a 1200 dpi page costs
// about what a 300 dpi one does, and its words are put back on the page's own pixels.
#include "imgproc/jpeg_codec.h"
#include "imgproc/ocr.h"

#include <algorithm>
#include <cstdint>

namespace pelorix::imgproc::ocr {

namespace {

// Above this the engine gains nothing and the raster only grows.
constexpr int kBestDpi = 400;
// Whatever the page says of its resolution: about A4 at 600 dpi, some 120 MB in colour at the
// engine's side (our copy, its grey copy and its own thresholded ones).
constexpr int64_t kMaxReadPixels = 40'000'000;

// libjpeg's output size at M/8: the input size times M/8, rounded up.
int64_t scaledSide(int side, int eighths) { return (int64_t(side) * eighths + 7) / 8; }

int mapCoordinate(int v, int from, int to) {
  if (from <= 0 || from == to) return v;
  const int64_t m = (int64_t(v) * to + from / 2) / from;
  return int(std::clamp<int64_t>(m, 0, to));
}

}  // namespace

int ReadingEighths(int width, int height, int dpi) {
  for (int m = 8; m > 1; m--) {
    const bool dpiFits = dpi <= 0 || int64_t(dpi) * m <= int64_t(kBestDpi) * 8;
    const bool pixelsFit = scaledSide(width, m) * scaledSide(height, m) <= kMaxReadPixels;
    if (dpiFits && pixelsFit) return m;
  }
  return 1;
}

void MapToPage(RecognizedText& text, int width, int height) {
  const int fromW = text.Width, fromH = text.Height;
  if (fromW != width || fromH != height) {
    for (RecognizedWord& w : text.Words) {
      w.Left = mapCoordinate(w.Left, fromW, width);
      w.Right = mapCoordinate(w.Right, fromW, width);
      w.Top = mapCoordinate(w.Top, fromH, height);
      w.Bottom = mapCoordinate(w.Bottom, fromH, height);
    }
  }
  text.Width = width;
  text.Height = height;
}

core::Result<RecognizedText> RecognizeJPEG(std::string_view jpeg, int dpi, const std::function<bool()>& cancelled) {
  core::Result<JPEGHeader> head = readJPEGHeader(jpeg);
  if (!head) return head.error();
  const int eighths = ReadingEighths(head->Width, head->Height, dpi);
  jpegDecodeOptions opt;
  if (eighths < 8) {  // a page read at full size decodes exactly as it always has
    opt.scaleNum = eighths;
    opt.scaleDenom = 8;
  }
  core::Result<jpegDecoded> page = decodeJPEGWith(jpeg, opt);
  if (!page) return page.error();
  // The resolution the engine is told is the copy's, so its sense of type sizes holds.
  const int readDpi = dpi > 0 ? std::max(1, dpi * eighths / 8) : 0;
  core::Result<RecognizedText> text = Recognize(page->img, readDpi, cancelled);
  if (!text) return text.error();
  if (page->img.Empty()) return text;
  MapToPage(*text, page->fullWidth, page->fullHeight);
  return text;
}

}  // namespace pelorix::imgproc::ocr
