// PNG decoding a row at a time, so a delivered page need not be whole in memory to be stored.
#pragma once

#include "imgproc/imgproc.h"

#include <functional>
#include <memory>
#include <string_view>

namespace pelorix::imgproc {

// Interlaced (Adam7) pages cannot be read a row at a time: each pass spreads its pixels over
// the whole page, so the whole raster is held. They are allowed only up to this size (A4 at
// 600 dpi is 35 million pixels); scanners send plain PNGs, and every larger page then costs at
// most that raster.
inline constexpr uint64_t kMaxInterlacedPixels = uint64_t(40) * 1000 * 1000;

struct pngSession;

// The rows are those libpng's simplified reader gives for the same file (8 bits a sample,
// 16-bit samples taken as linear light and brought to sRGB, palettes and transparency
// expanded), with transparency composed over black as the rest of the pipeline sees it:
// one channel for a grey page without transparency, three otherwise.
class pngRowReader {
 public:
  pngRowReader();
  ~pngRowReader();
  pngRowReader(const pngRowReader&) = delete;
  pngRowReader& operator=(const pngRowReader&) = delete;

  // Reads the header and refuses a page above the decoder's pixel limit.
  core::Status Open(std::string_view data);
  int Width() const;
  int Height() const;
  int Channels() const;  // of the rows handed out: 1 or 3
  bool Interlaced() const;
  // Every row in order, top first, Width() x Channels() bytes, to row; its error ends the read.
  core::Status ReadRows(const std::function<core::Status(const uint8_t*)>& row);

 private:
  std::unique_ptr<pngSession> s_;
};

}  // namespace pelorix::imgproc
