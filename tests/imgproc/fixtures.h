// Test images made on the spot: rasters, their JPEG encodings, and the byte surgery that
// turns a good stream into the broken ones scanners send.
#pragma once

#include "imgproc/imgproc.h"

#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pelorix::imgproc::testing {

// A busy pattern, so that the entropy-coded data has real content in every MCU row.
inline Image patternImage(int w, int h, int channels) {
  Image img(w, h, channels);
  for (int y = 0; y < h; y++) {
    uint8_t* p = img.Row(y);
    for (int x = 0; x < w; x++) {
      const uint32_t v = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u;
      const uint8_t base = uint8_t(((x / 24 + y / 24) & 1) ? 200 : 60);
      for (int c = 0; c < channels; c++) *p++ = uint8_t(base + ((v >> (8 * c)) & 31) + 20 * c);
    }
  }
  return img;
}

// A smooth gradient, for comparing resampling methods.
inline Image gradientImage(int w, int h, int channels) {
  Image img(w, h, channels);
  for (int y = 0; y < h; y++) {
    uint8_t* p = img.Row(y);
    for (int x = 0; x < w; x++)
      for (int c = 0; c < channels; c++) *p++ = uint8_t((c == 0 ? x * 255 / w : c == 1 ? y * 255 / h : 128));
  }
  return img;
}

inline std::string mustEncode(const Image& img, int quality = 90) {
  auto r = encodeJPEG(img, quality);
  if (!r) std::abort();
  return *r;
}

inline std::string withoutEOI(std::string jpeg) {
  if (jpeg.size() >= 2 && uint8_t(jpeg[jpeg.size() - 2]) == 0xFF && uint8_t(jpeg.back()) == 0xD9)
    jpeg.resize(jpeg.size() - 2);
  return jpeg;
}

inline std::string withFrameHeight(std::string jpeg, int height) {
  const SOFInfo sof = parseJPEGSOF(jpeg);
  if (!sof.found) std::abort();
  jpeg[size_t(sof.sofPos) + 5] = char(height >> 8);
  jpeg[size_t(sof.sofPos) + 6] = char(height & 0xFF);
  return jpeg;
}

inline std::string withFrameWidth(std::string jpeg, int width) {
  const SOFInfo sof = parseJPEGSOF(jpeg);
  if (!sof.found) std::abort();
  jpeg[size_t(sof.sofPos) + 7] = char(width >> 8);
  jpeg[size_t(sof.sofPos) + 8] = char(width & 0xFF);
  return jpeg;
}

// Height 0 in the frame and the real line count in a DNL segment after the scan data.
inline std::string withDNL(const std::string& jpeg, int lines) {
  std::string s = withFrameHeight(withoutEOI(jpeg), 0);
  s += std::string("\xFF\xDC\x00\x04", 4);
  s += char(lines >> 8);
  s += char(lines & 0xFF);
  s += "\xFF\xD9";
  return s;
}

inline std::string encodePNG(const Image& img, bool alpha = false, uint8_t alphaValue = 255) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = png_uint_32(img.Width);
  p.height = png_uint_32(img.Height);
  std::vector<uint8_t> px;
  if (alpha) {
    p.format = PNG_FORMAT_RGBA;
    for (size_t i = 0; i < size_t(img.Width) * img.Height; i++) {
      for (int c = 0; c < 3; c++) px.push_back(img.Pixels[i * img.Channels + (img.Channels == 1 ? 0 : c)]);
      px.push_back(alphaValue);
    }
  } else {
    p.format = img.Channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    px = img.Pixels;
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, px.data(), 0, nullptr)) std::abort();
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p, out.data(), &size, 0, px.data(), 0, nullptr)) std::abort();
  out.resize(size);
  return out;
}

inline uint32_t crc32(std::string_view d) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : d) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// The PNG with its IHDR size replaced (and the chunk CRC made valid again).
inline std::string withPNGSize(std::string png, uint32_t w, uint32_t h) {
  auto put32 = [&](size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) png[at + k] = char((v >> (24 - 8 * k)) & 0xFF);
  };
  put32(16, w);
  put32(20, h);
  put32(29, crc32(std::string_view(png).substr(12, 17)));
  return png;
}

inline double meanAbsDiff(const Image& a, const Image& b) {
  if (a.Width != b.Width || a.Height != b.Height || a.Channels != b.Channels) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.Pixels.size(); i++) sum += std::abs(int(a.Pixels[i]) - int(b.Pixels[i]));
  return sum / double(a.Pixels.size());
}

}  // namespace pelorix::imgproc::testing
