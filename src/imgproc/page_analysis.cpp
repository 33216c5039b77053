#include "imgproc/page_analysis.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

namespace pelorix::imgproc {

namespace {

inline int greyOf(const uint8_t* p, int ch) {
  if (ch == 1) return p[0];
  return (77 * p[0] + 150 * p[1] + 29 * p[2]) >> 8;
}

// Grey value below which the given share of the pixels in [x0,x1) x [y0,y1) lie.
int percentile(const Image& g, int x0, int y0, int x1, int y1, double share) {
  std::array<int, 256> hist{};
  int n = 0;
  for (int y = y0; y < y1; y++) {
    const uint8_t* row = g.Row(y);
    for (int x = x0; x < x1; x++) hist[row[x]]++, n++;
  }
  if (n == 0) return 255;
  const int want = int(share * n);
  int acc = 0;
  for (int v = 0; v < 256; v++) {
    acc += hist[size_t(v)];
    if (acc > want) return v;
  }
  return 255;
}

double meanOf(const Image& g, int x0, int y0, int x1, int y1) {
  double sum = 0;
  long n = 0;
  for (int y = y0; y < y1; y++) {
    const uint8_t* row = g.Row(y);
    for (int x = x0; x < x1; x++) sum += row[x], n++;
  }
  return n ? sum / double(n) : 255.0;
}

// Mean grey of the outermost band: what the scanner shows where there is no sheet.
double frameLevel(const Image& g) {
  const int bw = std::max(1, g.Width / 60), bh = std::max(1, g.Height / 60);
  double sum = meanOf(g, 0, 0, g.Width, bh) + meanOf(g, 0, g.Height - bh, g.Width, g.Height) +
               meanOf(g, 0, 0, bw, g.Height) + meanOf(g, g.Width - bw, 0, g.Width, g.Height);
  return sum / 4;
}

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool Valid() const { return x1 - x0 > 0 && y1 - y0 > 0; }
};

// The sheet's rectangle in a grey copy when the scanner's background is clearly darker than
// the paper (a black feeder backing); none when both look alike, as with a white lid.
std::optional<Box> sheetBox(const Image& g) {
  const int paper = percentile(g, 0, 0, g.Width, g.Height, 0.9);
  const double frame = frameLevel(g);
  if (paper - frame < 60) return std::nullopt;
  const int thr = int((frame + paper) / 2);
  auto rowIsSheet = [&](int y) {
    const uint8_t* row = g.Row(y);
    int n = 0;
    for (int x = 0; x < g.Width; x++) n += row[x] > thr;
    return n > g.Width * 4 / 10;
  };
  auto colIsSheet = [&](int x) {
    int n = 0;
    for (int y = 0; y < g.Height; y++) n += g.Row(y)[x] > thr;
    return n > g.Height * 4 / 10;
  };
  Box b{0, 0, g.Width, g.Height};
  while (b.y0 < b.y1 && !rowIsSheet(b.y0)) b.y0++;
  while (b.y1 > b.y0 && !rowIsSheet(b.y1 - 1)) b.y1--;
  while (b.x0 < b.x1 && !colIsSheet(b.x0)) b.x0++;
  while (b.x1 > b.x0 && !colIsSheet(b.x1 - 1)) b.x1--;
  if (!b.Valid()) return std::nullopt;
  return b;
}

// Score of one shear: how sharply the ink gathers into rows. Straight text lines put all
// their ink into few rows, so the sum of squared row counts peaks at the right angle.
double shearScore(const std::vector<std::pair<float, float>>& pts, double degrees, int height,
                  std::vector<int>& bins) {
  const double t = std::tan(degrees * std::numbers::pi / 180.0);
  const int pad = int(std::ceil(std::abs(t) * 4000)) + 2;
  bins.assign(size_t(height + 2 * pad), 0);
  for (const auto& [x, y] : pts) {
    const int r = int(std::lround(y - x * t)) + pad;
    if (r >= 0 && r < int(bins.size())) bins[size_t(r)]++;
  }
  double s = 0;
  for (int v : bins) s += double(v) * v;
  return s;
}

}  // namespace

Image greyReduced(const Image& img, int maxSide) {
  if (img.Empty()) return Image();
  const int k = std::max(1, (std::max(img.Width, img.Height) + maxSide - 1) / maxSide);
  const int w = std::max(1, img.Width / k), h = std::max(1, img.Height / k);
  Image out(w, h, 1);
  const int ch = img.Channels;
  std::vector<int> acc(static_cast<size_t>(w));
  for (int oy = 0; oy < h; oy++) {
    std::fill(acc.begin(), acc.end(), 0);
    const int yEnd = std::min(img.Height, (oy + 1) * k);
    int rows = 0;
    for (int y = oy * k; y < yEnd; y++, rows++) {
      const uint8_t* row = img.Row(y);
      for (int ox = 0; ox < w; ox++) {
        const uint8_t* p = row + size_t(ox) * k * ch;
        int s = 0;
        for (int i = 0; i < k; i++, p += ch) s += greyOf(p, ch);
        acc[size_t(ox)] += s;
      }
    }
    uint8_t* dst = out.Row(oy);
    const int n = rows * k;
    for (int ox = 0; ox < w; ox++) dst[ox] = uint8_t(acc[size_t(ox)] / n);
  }
  return out;
}

// Thresholds found on scans of empty backs (scanner noise, dust, bleed-through from a
// printed front, punch holes) and of nearly empty fronts that must stay (one short line, a
// signature): see the page fixtures of the tests. Bleed-through darkens by at most about 25
// grey levels, a pen or toner line by well over 60 even after the block averaging above.
namespace {
constexpr int kInkDrop = 45;
constexpr double kBlankShare = 1.2e-4;
constexpr double kBorderShare = 0.08;
}  // namespace

bool ContentMeasure::Blank() const { return Counted > 0 && double(InkPixels) < kBlankShare * double(Counted); }

ContentMeasure measureContent(const Image& page) {
  ContentMeasure m;
  if (page.Empty()) return m;
  const Image g = greyReduced(page, 640);
  const int bx = int(g.Width * kBorderShare), by = int(g.Height * kBorderShare);
  const int x0 = bx, x1 = g.Width - bx, y0 = by, y1 = g.Height - by;
  if (x1 - x0 < 3 || y1 - y0 < 3) return m;
  m.PaperLevel = percentile(g, x0, y0, x1, y1, 0.9);
  const int thr = m.PaperLevel - kInkDrop;
  auto dark = [&](int x, int y) { return g.Row(y)[x] < thr; };
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      if (!dark(x, y)) continue;
      // A lone dark pixel is a speck of dust or a noise burst, not writing.
      bool touches = false;
      for (int dy = -1; dy <= 1 && !touches; dy++)
        for (int dx = -1; dx <= 1 && !touches; dx++)
          if ((dx || dy) && x + dx >= x0 && x + dx < x1 && y + dy >= y0 && y + dy < y1 && dark(x + dx, y + dy))
            touches = true;
      m.InkPixels += touches;
    }
  }
  m.Counted = (x1 - x0) * (y1 - y0);
  return m;
}

double detectSkew(const Image& page) {
  if (page.Empty()) return 0;
  const Image g = greyReduced(page, 1000);
  Box area{0, 0, g.Width, g.Height};
  if (auto sheet = sheetBox(g)) area = *sheet;
  // Stay clear of the sheet's own edge and of what lies beyond it.
  const int mx = (area.x1 - area.x0) / 30, my = (area.y1 - area.y0) / 30;
  area = Box{area.x0 + mx, area.y0 + my, area.x1 - mx, area.y1 - my};
  if (!area.Valid()) return 0;
  const int paper = percentile(g, area.x0, area.y0, area.x1, area.y1, 0.9);
  const int thr = paper - 60;
  std::vector<std::pair<float, float>> pts;
  for (int y = area.y0; y < area.y1; y++) {
    const uint8_t* row = g.Row(y);
    for (int x = area.x0; x < area.x1; x++)
      if (row[x] < thr) pts.emplace_back(float(x), float(y));
  }
  if (pts.size() < 200) return 0;
  if (pts.size() > 150000) {
    // An even thinning keeps the row structure while bounding the work per angle.
    const size_t step = pts.size() / 150000 + 1;
    std::vector<std::pair<float, float>> thin;
    for (size_t i = 0; i < pts.size(); i += step) thin.push_back(pts[i]);
    pts.swap(thin);
  }
  std::vector<int> bins;
  auto best = [&](double from, double to, double step) {
    double bestA = from, bestS = -1;
    for (double a = from; a <= to + 1e-9; a += step) {
      const double s = shearScore(pts, a, g.Height, bins);
      if (s > bestS) bestS = s, bestA = a;
    }
    return bestA;
  };
  double a = best(-10.0, 10.0, 0.5);
  a = best(a - 0.5, a + 0.5, 0.05);
  a = best(a - 0.05, a + 0.05, 0.01);
  return a;
}

Image rotateFine(const Image& img, double degrees, uint8_t fill) {
  const double th = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(th), s = std::sin(th);
  const int W = img.Width, H = img.Height, ch = img.Channels;
  const int ow = int(std::ceil(std::abs(W * c) + std::abs(H * s) - 1e-6));
  const int oh = int(std::ceil(std::abs(W * s) + std::abs(H * c) - 1e-6));
  Image out(std::max(ow, 1), std::max(oh, 1), 3);
  const double cx = (W - 1) / 2.0, cy = (H - 1) / 2.0, ocx = (out.Width - 1) / 2.0, ocy = (out.Height - 1) / 2.0;
  auto px = [&](int x, int y, int k) -> double {
    if (x < 0 || y < 0 || x >= W || y >= H) return fill;
    const uint8_t* p = img.Row(y) + size_t(x) * ch;
    return ch == 1 ? p[0] : p[k];
  };
  for (int y = 0; y < out.Height; y++) {
    uint8_t* dst = out.Row(y);
    const double dy = y - ocy;
    for (int x = 0; x < out.Width; x++, dst += 3) {
      const double dx = x - ocx;
      // The inverse turn: which source point lands here.
      const double sx = dx * c + dy * s + cx, sy = -dx * s + dy * c + cy;
      const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      if (x0 < -1 || y0 < -1 || x0 >= W || y0 >= H) {
        dst[0] = dst[1] = dst[2] = fill;
        continue;
      }
      for (int k = 0; k < 3; k++) {
        const double v = (px(x0, y0, k) * (1 - fx) + px(x0 + 1, y0, k) * fx) * (1 - fy) +
                         (px(x0, y0 + 1, k) * (1 - fx) + px(x0 + 1, y0 + 1, k) * fx) * fy;
        dst[k] = uint8_t(std::clamp(v + 0.5, 0.0, 255.0));
      }
    }
  }
  return out;
}

namespace {

Image cropTo(const Image& img, int x0, int y0, int x1, int y1) {
  x0 = std::clamp(x0, 0, img.Width - 1);
  y0 = std::clamp(y0, 0, img.Height - 1);
  x1 = std::clamp(x1, x0 + 1, img.Width);
  y1 = std::clamp(y1, y0 + 1, img.Height);
  Image out(x1 - x0, y1 - y0, 3);
  for (int y = y0; y < y1; y++) {
    const uint8_t* src = img.Row(y) + size_t(x0) * img.Channels;
    uint8_t* dst = out.Row(y - y0);
    for (int x = x0; x < x1; x++, src += img.Channels, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[img.Channels == 1 ? 0 : 1];
      dst[2] = src[img.Channels == 1 ? 0 : 2];
    }
  }
  return out;
}

}  // namespace

Image straightenPage(const Image& page) {
  if (page.Empty()) return cropTo(page, 0, 0, 1, 1);
  const Image g = greyReduced(page, 1000);
  const bool darkBackdrop = sheetBox(g).has_value();
  const uint8_t fill = uint8_t(darkBackdrop ? frameLevel(g) : percentile(g, 0, 0, g.Width, g.Height, 0.9));
  const double skew = detectSkew(page);
  Image turned = std::abs(skew) >= 0.05 ? rotateFine(page, -skew, fill) : cropTo(page, 0, 0, page.Width, page.Height);
  if (darkBackdrop) {
    const Image tg = greyReduced(turned, 1000);
    if (auto b = sheetBox(tg)) {
      const double k = double(turned.Width) / tg.Width;
      // One reduced pixel inside, so the blurred edge of the backing does not stay as a rim.
      return cropTo(turned, int((b->x0 + 1) * k), int((b->y0 + 1) * k), int((b->x1 - 1) * k), int((b->y1 - 1) * k));
    }
  }
  // Without a visible backing the sheet fills the scan: keep the page's own size.
  const int x0 = (turned.Width - page.Width) / 2, y0 = (turned.Height - page.Height) / 2;
  return cropTo(turned, x0, y0, x0 + page.Width, y0 + page.Height);
}

}  // namespace pelorix::imgproc
