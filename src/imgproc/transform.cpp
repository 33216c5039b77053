// Quarter turns, turns by any angle, the four named filters and the nearest-neighbour thumbnail fit. Every image
// made here is an opaque colour raster (three channels), even from a grey source, so that
// only an untouched grey page stays a one-component JPEG.
#include "imgproc/jpeg_codec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelorix::imgproc {

namespace {

// Copies one pixel of src (grey or RGB) to an RGB destination.
inline void putRGB(uint8_t* dst, const uint8_t* src, int channels) {
  if (channels == 1) {
    dst[0] = dst[1] = dst[2] = src[0];
  } else {
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
  }
}

inline uint8_t clampTrunc(double v) {
  if (v < 0) return 0;
  if (v > 255) return 255;
  return uint8_t(v);
}

inline double luminance(int r, int g, int b) { return 0.299 * r + 0.587 * g + 0.114 * b; }

template <int CH>
void rotateQuarter(const Image& img, Image& out, bool clockwise) {
  // Destination rows are written in order, the source is walked down (or up) a column; tiles
  // keep those column reads inside the cache.
  constexpr int kTile = 32;
  const int W = img.Width, H = img.Height;
  const ptrdiff_t stride = ptrdiff_t(img.Stride());
  for (int ty = 0; ty < out.Height; ty += kTile) {
    const int yEnd = std::min(out.Height, ty + kTile);
    for (int tx = 0; tx < out.Width; tx += kTile) {
      const int xEnd = std::min(out.Width, tx + kTile);
      for (int dy = ty; dy < yEnd; dy++) {
        // 90: destination (dx, dy) is source (dy, H-1-dx); 270: source (W-1-dy, dx).
        const uint8_t* src = clockwise ? img.Row(H - 1 - tx) + size_t(dy) * CH : img.Row(tx) + size_t(W - 1 - dy) * CH;
        const ptrdiff_t step = clockwise ? -stride : stride;
        uint8_t* dst = out.Row(dy) + size_t(tx) * 3;
        for (int dx = tx; dx < xEnd; dx++, src += step, dst += 3) putRGB(dst, src, CH);
      }
    }
  }
}

template <int CH>
void rotateHalf(const Image& img, Image& out) {
  const int W = img.Width, H = img.Height;
  for (int y = 0; y < H; y++) {
    const uint8_t* src = img.Row(H - 1 - y) + size_t(W - 1) * CH;
    uint8_t* dst = out.Row(y);
    for (int x = 0; x < W; x++, src -= CH, dst += 3) putRGB(dst, src, CH);
  }
}

// One pixel near the source's edge: neighbours outside the source count as fill.
template <int IN>
[[gnu::noinline]] void fineTurnEdge(const Image& img, uint8_t fill, int x0, int y0, int fx, int fy, uint8_t* dst) {
  auto at = [&img, fill](int x, int y, int k) -> int {
    if (x < 0 || y < 0 || x >= img.Width || y >= img.Height) return fill;
    return img.Row(y)[size_t(x) * IN + (IN == 1 ? 0 : k)];
  };
  for (int k = 0; k < (IN == 1 ? 1 : 3); k++)
    dst[k] = uint8_t((at(x0, y0, k) * (256 - fx) * (256 - fy) + at(x0 + 1, y0, k) * fx * (256 - fy) +
                      at(x0, y0 + 1, k) * (256 - fx) * fy + at(x0 + 1, y0 + 1, k) * fx * fy + 32768) >>
                     16);
}

#if defined(__SSE2__)
// The three channels of one colour pixel at once, in 16-bit lanes: across with the 8-bit
// fraction fx, then down with fy, exactly as the scalar mix.
inline void mixSSE2(const uint8_t* p, const uint8_t* q, int fx, int fy, uint8_t* dst) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i wx = _mm_set1_epi32((fx << 16) | (256 - fx));
  const __m128i p16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero);
  const __m128i q16 = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  // Each channel beside its right-hand neighbour, three lanes on: p0 p3 p1 p4 p2 p5.
  const __m128i top = _mm_madd_epi16(_mm_unpacklo_epi16(p16, _mm_srli_si128(p16, 6)), wx);
  const __m128i bottom = _mm_madd_epi16(_mm_unpacklo_epi16(q16, _mm_srli_si128(q16, 6)), wx);
  // Down: top * 256 + (bottom - top) * fy. top and bottom reach 65280, past 16-bit lanes, so
  // the product is taken on 32-bit lanes: mul_epu32 on the even and the odd lanes, of the
  // difference's magnitude (its sign put back afterwards).
  const __m128i diff = _mm_sub_epi32(bottom, top);
  const __m128i fy32 = _mm_set1_epi32(fy);
  const __m128i neg = _mm_srai_epi32(diff, 31);
  const __m128i mag = _mm_sub_epi32(_mm_xor_si128(diff, neg), neg);
  const __m128i even = _mm_mul_epu32(mag, fy32);
  const __m128i odd = _mm_mul_epu32(_mm_srli_si128(mag, 4), fy32);
  __m128i prod = _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                    _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
  prod = _mm_sub_epi32(_mm_xor_si128(prod, neg), neg);
  __m128i v = _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(top, 8), prod), _mm_set1_epi32(32768));
  v = _mm_srli_epi32(v, 16);
  v = _mm_packs_epi32(v, v);
  v = _mm_packus_epi16(v, v);
  const uint32_t rgb = uint32_t(_mm_cvtsi128_si32(v));
  dst[0] = uint8_t(rgb);
  dst[1] = uint8_t(rgb >> 8);
  dst[2] = uint8_t(rgb >> 16);
}
#endif

// One row of a fine turn. Source positions are 16.16 fixed point, stepped along the row;
// fractions are 8 bits, so a pixel is three multiplies per channel in 32 bits. Where all four
// neighbours lie inside the source (nearly everywhere) the pixel is read without checks.
template <int IN, int OUT>
void fineTurnRow(const Image& img, uint8_t fill, int64_t sx, int64_t sy, int64_t stepX, int64_t stepY,
                 uint8_t* __restrict dst, int count) {
  const int W = img.Width, H = img.Height;
  const size_t stride = img.Stride();
  const uint8_t* __restrict base = img.Pixels.data();
  for (int i = 0; i < count; i++, sx += stepX, sy += stepY, dst += OUT) {
    const int x0 = int(sx >> 16), y0 = int(sy >> 16);
    const int fx = int((sx >> 8) & 255), fy = int((sy >> 8) & 255);
    if (unsigned(x0) < unsigned(W - 1) && unsigned(y0) < unsigned(H - 1)) {
      const uint8_t* p = base + size_t(y0) * stride + size_t(x0) * IN;
      const uint8_t* q = p + stride;
      // Across, then down: the same sum as the four weights (p0 (256-fx) + p1 fx) (256-fy) +
      // (q0 (256-fx) + q1 fx) fy, in three multiplies a channel instead of four and no weights.
      auto mix = [fx, fy](int p0, int p1, int q0, int q1) {
        const int top = (p0 << 8) + (p1 - p0) * fx, bottom = (q0 << 8) + (q1 - q0) * fx;
        return uint8_t(((top << 8) + (bottom - top) * fy + 32768) >> 16);
      };
      if constexpr (IN == 3) {
#if defined(__SSE2__)
        // Eight bytes are read from each row: past the sixth they belong to the next pixel or
        // row, which exists everywhere but at the very end of the image.
        if (y0 < H - 2 || x0 < W - 3) {
          mixSSE2(p, q, fx, fy, dst);
          continue;
        }
#endif
        const uint8_t r = mix(p[0], p[3], q[0], q[3]), g = mix(p[1], p[4], q[1], q[4]), b = mix(p[2], p[5], q[2], q[5]);
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
      } else {
        dst[0] = mix(p[0], p[1], q[0], q[1]);
      }
    } else if (x0 < -1 || y0 < -1 || x0 >= W || y0 >= H) {
      for (int k = 0; k < OUT; k++) dst[k] = fill;
      continue;
    } else {
      fineTurnEdge<IN>(img, fill, x0, y0, fx, fy, dst);
    }
    if constexpr (IN == 1 && OUT == 3) dst[1] = dst[2] = dst[0];
  }
}

template <int IN, int OUT>
void fineTurn(const Image& img, Image& out, double degrees, uint8_t fill, const FineWindow& w, int canvasW,
              int canvasH) {
  const double th = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(th), s = std::sin(th);
  const double cx = (img.Width - 1) / 2.0, cy = (img.Height - 1) / 2.0;
  const double ocx = (canvasW - 1) / 2.0, ocy = (canvasH - 1) / 2.0;
  const int64_t stepX = std::llround(c * 65536.0), stepY = std::llround(-s * 65536.0);
  // A destination row crosses the source on a slant, through dozens of source rows over a
  // page's width; tiles keep the source rows they read in the cache for the rows below.
  constexpr int kTileW = 256, kTileH = 32;
  for (int ty = 0; ty < out.Height; ty += kTileH) {
    const int yEnd = std::min(out.Height, ty + kTileH);
    for (int tx = 0; tx < out.Width; tx += kTileW) {
      const int n = std::min(kTileW, out.Width - tx);
      for (int y = ty; y < yEnd; y++) {
        // The inverse turn: which source point lands on the piece's first pixel. Each piece
        // starts afresh from doubles, so rounding in the steps never adds up over the page.
        const double dx = w.X + tx - ocx, dy = w.Y + y - ocy;
        const double sx = dx * c + dy * s + cx, sy = -dx * s + dy * c + cy;
        fineTurnRow<IN, OUT>(img, fill, std::llround(sx * 65536.0), std::llround(sy * 65536.0), stepX, stepY,
                             out.Row(y) + size_t(tx) * OUT, n);
      }
    }
  }
}

}  // namespace

int normalizeRotation(int degrees) { return ((degrees % 360) + 360) % 360; }

Image rotateImage(const Image& img, int degrees) {
  if (degrees != 90 && degrees != 180 && degrees != 270) return img;
  const bool quarter = degrees != 180;
  Image out(quarter ? img.Height : img.Width, quarter ? img.Width : img.Height, 3);
  if (img.Empty()) return out;
  const bool grey = img.Channels == 1;
  if (degrees == 180)
    grey ? rotateHalf<1>(img, out) : rotateHalf<3>(img, out);
  else
    grey ? rotateQuarter<1>(img, out, degrees == 90) : rotateQuarter<3>(img, out, degrees == 90);
  return out;
}

void fineTurnCanvas(int width, int height, double degrees, int& outWidth, int& outHeight) {
  const double th = degrees * std::numbers::pi / 180.0;
  const double c = std::abs(std::cos(th)), s = std::abs(std::sin(th));
  outWidth = std::max(1, int(std::ceil(width * c + height * s - 1e-6)));
  outHeight = std::max(1, int(std::ceil(width * s + height * c - 1e-6)));
}

Image rotateFineWindow(const Image& img, double degrees, uint8_t fill, const FineWindow& window, int channels) {
  int ow = 0, oh = 0;
  fineTurnCanvas(img.Width, img.Height, degrees, ow, oh);
  FineWindow w = window;
  if (w.Width < 0 || w.Height < 0) w = FineWindow{0, 0, ow, oh};
  const bool grey = img.Channels == 1;
  const int outCh = grey && channels == 1 ? 1 : 3;
  Image out(std::max(w.Width, 1), std::max(w.Height, 1), outCh);
  if (img.Empty()) {
    std::fill(out.Pixels.begin(), out.Pixels.end(), fill);
    return out;
  }
  if (!grey)
    fineTurn<3, 3>(img, out, degrees, fill, w, ow, oh);
  else if (outCh == 1)
    fineTurn<1, 1>(img, out, degrees, fill, w, ow, oh);
  else
    fineTurn<1, 3>(img, out, degrees, fill, w, ow, oh);
  return out;
}

Image rotateFine(const Image& img, double degrees, uint8_t fill) {
  return rotateFineWindow(img, degrees, fill, FineWindow{});
}

void filterPixels(const uint8_t* src, int ch, size_t n, std::string_view filter, uint8_t* dst) {
  auto each = [&](auto&& f) {
    for (size_t i = 0; i < n; i++, src += ch, dst += 3) {
      const int r = src[0], g = ch == 1 ? src[0] : src[1], b = ch == 1 ? src[0] : src[2];
      f(r, g, b, dst);
    }
  };
  if (filter == "bw") {
    each([](int r, int g, int b, uint8_t* d) {
      const double l = luminance(r, g, b);
      d[0] = d[1] = d[2] = clampTrunc(2.8 * (l - 128) + 128 + 32);
    });
  } else if (filter == "grayscale") {
    each([](int r, int g, int b, uint8_t* d) { d[0] = d[1] = d[2] = clampTrunc(luminance(r, g, b)); });
  } else if (filter == "document") {
    // The same per-channel formula for every value, computed once per possible input.
    std::array<uint8_t, 256> lut{};
    for (int v = 0; v < 256; v++) lut[v] = clampTrunc((double(v) - 128) * 1.32 + 128 + 18);
    each([&lut](int r, int g, int b, uint8_t* d) {
      d[0] = lut[r];
      d[1] = lut[g];
      d[2] = lut[b];
    });
  } else {
    each([](int r, int g, int b, uint8_t* d) {
      d[0] = uint8_t(r);
      d[1] = uint8_t(g);
      d[2] = uint8_t(b);
    });
  }
}

Image applyFilter(const Image& img, std::string_view filter) {
  Image out(img.Width, img.Height, 3);
  filterPixels(img.Pixels.data(), img.Channels, size_t(img.Width) * size_t(img.Height), filter, out.Pixels.data());
  return out;
}

Image resizeFit(const Image& img, int limit) {
  if (limit <= 0 || (img.Width <= limit && img.Height <= limit)) return img;
  const double s = std::min(double(limit) / img.Width, double(limit) / img.Height);
  int nw = 0, nh = 0;
  fitSize(img.Width, img.Height, limit, nw, nh);
  Image out(nw, nh, 3);
  std::vector<int> srcX(static_cast<size_t>(nw));
  for (int x = 0; x < nw; x++) srcX[size_t(x)] = std::min(int(x / s), img.Width - 1);
  const int ch = img.Channels;
  for (int y = 0; y < nh; y++) {
    const uint8_t* row = img.Row(std::min(int(y / s), img.Height - 1));
    uint8_t* dst = out.Row(y);
    for (int x = 0; x < nw; x++, dst += 3) putRGB(dst, row + size_t(srcX[size_t(x)]) * ch, ch);
  }
  return out;
}

}  // namespace pelorix::imgproc
