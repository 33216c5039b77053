// PNG decoding through libpng's simplified API (no setjmp needed there).
#include "imgproc/imgproc.h"

#include <png.h>

#include <cstring>
#include <memory>
#include <new>

namespace pelorix::imgproc {

namespace {

struct pngImage {
  png_image v{};
  pngImage() { v.version = PNG_IMAGE_VERSION; }
  ~pngImage() { png_image_free(&v); }
};

// Transparent pixels are composed the way the JPEG encoder sees them: alpha-premultiplied,
// i.e. over black, with the 8-bit value taken from the 16-bit premultiplied colour.
void premultiply(const uint8_t* src, uint8_t* dst, size_t pixels) {
  for (size_t i = 0; i < pixels; i++, src += 4, dst += 3) {
    const uint32_t a = src[3];
    for (int k = 0; k < 3; k++) dst[k] = uint8_t(((uint32_t(src[k]) * 0x101u * a) / 0xFFu) >> 8);
  }
}

}  // namespace

core::Result<Image> decodePNG(std::string_view data) {
  pngImage p;
  if (!png_image_begin_read_from_memory(&p.v, data.data(), data.size()))
    return core::Error(p.v.message[0] ? p.v.message : "PNG: invalid data");
  const uint64_t w = p.v.width, h = p.v.height;
  if (w * h > kMaxDecodePixels) return core::Error(fmt::format("изображение слишком большое: {}x{}", w, h));

  const bool colour = (p.v.format & PNG_FORMAT_FLAG_COLOR) != 0;
  const bool alpha = (p.v.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  int channels = 3;
  if (!colour && !alpha) {
    p.v.format = PNG_FORMAT_GRAY;
    channels = 1;
  } else if (!alpha) {
    p.v.format = PNG_FORMAT_RGB;
  } else {
    p.v.format = PNG_FORMAT_RGBA;
    channels = 4;
  }
  // libpng wants the whole raster at once. The buffer is left uninitialised, so a short
  // stream that declares a large image fails having touched only the rows it delivered; the
  // pixels move into the image once they are all there.
  const size_t pixels = size_t(w) * size_t(h);
  std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[pixels * size_t(channels)]);
  if (!raw) return core::Error("недостаточно памяти для декодирования PNG");
  if (!png_image_finish_read(&p.v, nullptr, raw.get(), 0, nullptr))
    return core::Error(p.v.message[0] ? p.v.message : "PNG: invalid data");
  Image img;
  img.Width = int(w);
  img.Height = int(h);
  img.Channels = channels == 1 ? 1 : 3;
  try {
    img.Pixels.resize(pixels * size_t(img.Channels));
  } catch (const std::bad_alloc&) {
    return core::Error("недостаточно памяти для декодирования PNG");
  }
  if (channels == 4)
    premultiply(raw.get(), img.Pixels.data(), pixels);
  else
    std::memcpy(img.Pixels.data(), raw.get(), img.Pixels.size());
  return img;
}

}  // namespace pelorix::imgproc
