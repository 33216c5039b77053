// libjpeg plumbing shared by the decoders, the repair search and the ingest path.
#pragma once

#include "imgproc/imgproc.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace pelorix::imgproc {

struct jpegDecodeOptions {
  // 1, 2, 4 or 8: decode at 1/scaleDenom of the size. The whole scan is still entropy-decoded,
  // so a broken stream fails exactly as it does at full size.
  int scaleDenom = 1;
  // When > 0, choose the smallest scale whose output still covers the resizeFit size for
  // this limit (overrides scaleDenom).
  int thumbLimit = 0;
  // true: read on to the end-of-image marker, as a complete decode must. false: stop after the
  // last row (a repair trial, where the rest of the stream is deliberately left unread).
  bool finish = true;
  // false: rows are decoded into a scratch line and dropped (only success matters).
  bool keepPixels = true;
  // With keepPixels false: each row (grey or RGB, at the decoded scale) is handed here as it
  // is decoded; an error ends the decode with it.
  std::function<core::Status(const uint8_t*)> onRow;
};

struct jpegDecoded {
  Image img;            // at the decoded scale; empty when keepPixels is false
  int fullWidth = 0;    // frame size at full scale
  int fullHeight = 0;
  int scaleDenom = 1;   // the scale actually used
};

core::Result<jpegDecoded> decodeJPEGWith(std::string_view data, const jpegDecodeOptions& opt);

// A baseline JPEG written a row at a time, so a page need never be whole in memory to be
// encoded. The bytes are those encodeJPEG gives for the same rows.
struct encodeSession;
class jpegRowEncoder {
 public:
  jpegRowEncoder();
  ~jpegRowEncoder();
  jpegRowEncoder(const jpegRowEncoder&) = delete;
  jpegRowEncoder& operator=(const jpegRowEncoder&) = delete;
  // sizeHint: the output buffer's first size (it doubles as needed).
  core::Status Start(int width, int height, int channels, int quality, size_t sizeHint);
  // Rows in order, top first, width x channels bytes each.
  core::Status Write(const uint8_t* row);
  core::Result<std::string> Finish();

 private:
  std::unique_ptr<encodeSession> s_;
};

// A scanner stream with a zero or wrong frame height, made decodable as repairScannerJPEG
// decides (decoded with finish false, it gives the repaired image), without decoding it whole.
core::Result<std::string> repairedScannerStream(std::string_view data);

// applyFilter over n pixels of channels 1 or 3 at src, three channels each to dst.
void filterPixels(const uint8_t* src, int channels, size_t n, std::string_view filter, uint8_t* dst);

// Size of resizeFit's result for a width x height image (the input size when it fits).
void fitSize(int width, int height, int limit, int& outWidth, int& outHeight);

}  // namespace pelorix::imgproc
