// Colour modes the hub makes itself when a scanner lacks them: a device without a 1-bit mode
// scans in grey and the hub draws the black-and-white page; a device without a grey mode
// scans in colour and the hub drops the colour. The page goes from its decoder's rows through
// the filter into the new JPEG, so a large page is never whole in memory.
#include "imgproc/imgproc.h"

#include "imgproc/jpeg_codec.h"
#include "imgproc/png_codec.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace pelorix::imgproc {

namespace {

bool looksPNG(std::string_view d) { return d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

// One decoded row (channels 1 or 3) to one grey row; rgb is scratch room for three channels.
using Reduce = std::function<void(const uint8_t* src, int channels, int width, uint8_t* rgb, uint8_t* dst)>;

// The page's rows through reduce into a one-component JPEG at page quality. writing tells
// whether a failure was the encoder's (then no repair can help).
core::Result<std::string> reduceRows(std::string_view data, bool repaired, const Reduce& reduce, bool& writing) {
  writing = false;
  jpegRowEncoder enc;
  std::vector<uint8_t> grey, rgb;
  int width = 0;
  auto start = [&](int w, int h) -> core::Status {
    width = w;
    grey.resize(size_t(std::max(w, 0)));
    rgb.resize(grey.size() * 3);
    core::Status st = enc.Start(w, h, 1, kPageQuality, size_t(std::max(w, 0)) * size_t(std::max(h, 0)) / 8);
    writing = !st;
    return st;
  };
  int channels = 1;
  auto row = [&](const uint8_t* r) -> core::Status {
    reduce(r, channels, width, rgb.data(), grey.data());
    core::Status st = enc.Write(grey.data());
    writing = !st;
    return st;
  };
  if (!repaired && looksPNG(data)) {
    pngRowReader reader;
    if (core::Status st = reader.Open(data); !st) return st.error();
    channels = reader.Channels();
    if (core::Status st = start(reader.Width(), reader.Height()); !st) return st.error();
    if (core::Status st = reader.ReadRows(row); !st) return st.error();
    return enc.Finish();
  }
  if (!LooksJPEG(data)) return core::Error("неизвестный формат изображения");
  auto h = readJPEGHeader(data);
  if (!h) return h.error();
  channels = h->Components == 1 ? 1 : 3;
  if (core::Status st = start(h->Width, h->Height); !st) return st.error();
  jpegDecodeOptions opt;
  opt.keepPixels = false;
  opt.finish = !repaired;  // the repair cut the stream's height, so its end is left unread
  opt.onRow = row;
  if (auto d = decodeJPEGWith(data, opt); !d) return d.error();
  return enc.Finish();
}

// The plain decode first; a scanner JPEG stream with a wrong frame height decodes only
// through the repair, and a page the repair cannot save reports the plain decode's error.
core::Result<std::string> reducePage(std::string_view data, const Reduce& reduce) {
  bool writing = false;
  auto plain = reduceRows(data, false, reduce, writing);
  if (plain || writing) return plain;
  auto stream = repairedScannerStream(data);
  if (!stream) return plain.error();
  auto fixed = reduceRows(*stream, true, reduce, writing);
  if (!fixed && !writing) return plain.error();
  return fixed;
}

// The filter's three equal channels of each pixel, one kept.
void filteredGrey(const uint8_t* src, int channels, int width, std::string_view filter, uint8_t* rgb, uint8_t* dst) {
  filterPixels(src, channels, size_t(width), filter, rgb);
  for (int x = 0; x < width; x++) dst[x] = rgb[size_t(x) * 3];
}

}  // namespace

core::Result<std::string> ToBlackAndWhite(std::string_view data) {
  // The page editor's "bw" curve decides: whatever that filter renders as the darker half
  // becomes black, so a page scanned this way looks like the same page filtered in the inbox.
  return reducePage(data, [](const uint8_t* src, int channels, int width, uint8_t* rgb, uint8_t* dst) {
    filteredGrey(src, channels, width, "bw", rgb, dst);
    for (int x = 0; x < width; x++) dst[x] = dst[x] < 128 ? 0 : 255;
  });
}

core::Result<std::string> ToGrayscale(std::string_view data) {
  return reducePage(data, [](const uint8_t* src, int channels, int width, uint8_t* rgb, uint8_t* dst) {
    // A grey page stays as it is: the filter would only round it.
    if (channels == 1)
      std::copy(src, src + width, dst);
    else
      filteredGrey(src, channels, width, "grayscale", rgb, dst);
  });
}

}  // namespace pelorix::imgproc
