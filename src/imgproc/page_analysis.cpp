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

// Grey value below which the given share of the pixels in [x0,x1) x [y0,y1) lie; with step,
// counted on every step-th row and column only (the paper level of a page needs no more).
int percentile(const Image& g, int x0, int y0, int x1, int y1, double share, int step = 1) {
  std::array<int, 256> hist{};
  int n = 0;
  for (int y = y0; y < y1; y += step) {
    const uint8_t* row = g.Row(y);
    for (int x = x0; x < x1; x += step) hist[row[x]]++, n++;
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
  const int paper = percentile(g, 0, 0, g.Width, g.Height, 0.9, 2);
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

// A dark pixel of the grey copy, as the skew search sees it.
struct InkPoint {
  int16_t x, y;
};

// Score of one shear: how sharply the ink gathers into rows. Straight text lines put all
// their ink into few rows, so the sum of squared row counts peaks at the right angle. The
// shear is done in 16.16 fixed point; the copy is at most a few thousand pixels wide, so
// x * tan stays far inside 32 bits.
double shearScore(const std::vector<InkPoint>& pts, size_t stride, double degrees, int width, int height,
                  std::vector<int>& bins) {
  const double t = std::tan(degrees * std::numbers::pi / 180.0);
  const int tq = int(std::lround(t * 65536.0));
  const int pad = int(std::ceil(std::abs(t) * width)) + 2;
  bins.assign(size_t(height + 2 * pad), 0);
  int* b = bins.data() + pad;
  for (size_t i = 0; i < pts.size(); i += stride) b[pts[i].y - ((pts[i].x * tq + 32768) >> 16)]++;
  double s = 0;
  for (int v : bins) s += double(v) * v;
  return s;
}

// The best shear of [from, to] in steps of step, over every stride-th point.
double bestShear(const std::vector<InkPoint>& pts, size_t stride, double from, double to, double step, int width,
                 int height, std::vector<int>& bins) {
  double bestA = from, bestS = -1;
  const int n = int(std::lround((to - from) / step));
  for (int i = 0; i <= n; i++) {
    const double a = from + i * step;
    const double s = shearScore(pts, stride, a, width, height, bins);
    if (s > bestS) bestS = s, bestA = a;
  }
  return bestA;
}

// How far the search looks either way: a page printed a little off and then fed well askew
// adds both turns up.
constexpr double kMaxSkew = 15.0;

// The skew of a grey copy of the page (see detectSkew), given what sheetBox found on it.
double skewOfGrey(const Image& g, const std::optional<Box>& sheet) {
  Box area{0, 0, g.Width, g.Height};
  if (sheet) area = *sheet;
  // Stay clear of the sheet's own edge and of what lies beyond it.
  const int mx = (area.x1 - area.x0) / 30, my = (area.y1 - area.y0) / 30;
  area = Box{area.x0 + mx, area.y0 + my, area.x1 - mx, area.y1 - my};
  if (!area.Valid()) return 0;
  const int paper = percentile(g, area.x0, area.y0, area.x1, area.y1, 0.9, 2);
  const int thr = paper - 60;
  // Column by column: neighbours in the list then fall into different rows of the count, so
  // the increments of one sweep do not wait on each other.
  std::vector<InkPoint> pts;
  pts.reserve(size_t(area.x1 - area.x0) * size_t(area.y1 - area.y0) / 4);
  for (int x = area.x0; x < area.x1; x++)
    for (int y = area.y0; y < area.y1; y++)
      if (g.Row(y)[x] < thr) pts.push_back({int16_t(x), int16_t(y)});
  if (pts.size() < 200) return 0;
  // An even thinning keeps the row structure while bounding the work per angle: the wide
  // coarse sweep looks at fewer points than the two narrow ones that settle the angle.
  auto every = [&](size_t most) { return pts.size() / most + 1; };
  std::vector<int> bins;
  double a = bestShear(pts, every(2500), -kMaxSkew, kMaxSkew, 0.5, g.Width, g.Height, bins);
  a = bestShear(pts, every(6000), a - 0.5, a + 0.5, 0.1, g.Width, g.Height, bins);
  a = bestShear(pts, every(12000), a - 0.1, a + 0.1, 0.025, g.Width, g.Height, bins);
  return std::clamp(a, -kMaxSkew, kMaxSkew);
}

// Side of the grey copy the skew is searched on: text lines of a 10-point font are still
// a few pixels apart there, and the search costs a few milliseconds.
constexpr int kSkewSide = 1000;
// Below this a page is left as it is: the search on the reduced decode is good to about 0.15
// degrees, so a page measured straighter than that is within a third of a degree anyway, and a
// straight page is not turned (and re-encoded) by the noise of the measure.
constexpr double kMinTurn = 0.15;

}  // namespace

greyReducer::greyReducer(int width, int height, int channels, int maxSide)
    : width_(width), height_(height), channels_(channels), k_(1), kx_(1) {
  if (width <= 0 || height <= 0) return;
  k_ = std::max(1, (std::max(width, height) + maxSide - 1) / maxSide);
  // A page narrower than one block (a strip a device may well send) is averaged over the
  // columns it has: every block is whole otherwise, since the copy's width is rounded down.
  kx_ = std::min(k_, width);
  out_ = Image(std::max(1, width / k_), std::max(1, height / k_), 1);
  if (k_ > 1) acc_.assign(size_t(out_.Width), 0);
}

void greyReducer::Add(const uint8_t* row) {
  if (out_.Empty()) return;
  const int y = y_++;
  const int w = out_.Width, ch = channels_;
  if (k_ == 1) {
    // Already small (the reduced decode of ingest): only the conversion to grey.
    if (y >= out_.Height) return;
    uint8_t* dst = out_.Row(y);
    if (ch == 1)
      std::copy(row, row + w, dst);
    else
      for (int x = 0; x < w; x++, row += 3) dst[x] = uint8_t(greyOf(row, 3));
    return;
  }
  // Only whole blocks of k rows make the copy: rows below the last whole block are left out.
  const int oy = y / k_;
  if (oy >= out_.Height) return;
  for (int ox = 0; ox < w; ox++) {
    const uint8_t* p = row + size_t(ox) * k_ * ch;
    int s = 0;
    for (int i = 0; i < kx_; i++, p += ch) s += greyOf(p, ch);
    acc_[size_t(ox)] += s;
  }
  // A page lower than one block is averaged over the rows it has, like the narrow strip.
  rows_++;
  if (rows_ < k_ && y + 1 < height_) return;
  uint8_t* dst = out_.Row(oy);
  const int n = rows_ * kx_;
  for (int ox = 0; ox < w; ox++) dst[ox] = uint8_t(acc_[size_t(ox)] / n);
  std::fill(acc_.begin(), acc_.end(), 0);
  rows_ = 0;
}

Image greyReduced(const Image& img, int maxSide) {
  if (img.Empty()) return Image();
  greyReducer r(img.Width, img.Height, img.Channels, maxSide);
  for (int y = 0; y < img.Height; y++) r.Add(img.Row(y));
  return r.Take();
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

bool ContentMeasure::Blank() const {
  return Counted > 0 && double(InkPixels) < kBlankShare * double(Counted) && Marks == 0;
}

namespace {

// Side of the grey copy the blank test looks at.
constexpr int kContentSide = 640;

// What makes a group of dark pixels a mark. Lengths are in units of the copy: its longer
// side over 440, the reduced decode ingest looks at, where a printed page number ("7" in
// 11 points) is about three by four pixels. Pixels closer than kMarkReach belong to one group
// (the strokes of a digit, the figures of a date); a mark has at least kMarkInk pixels per
// unit over a span of kMarkSpan units or more (a speck of dust has a pixel or two) and at most
// kMarkMaxShare of the sheet (a shadow along an edge is long). A group wider than kSolidSpan
// units (a punch hole is about eight) covers at most kMarkFill of its box: holes and shadow
// bands are solid, writing is strokes; a digit that small is a solid blob at this size too.
// The rim the sheet's own edge darkens is left out.
constexpr double kMarkUnitSide = 440;
constexpr double kMarkReach = 1.5;
constexpr double kMarkInk = 5;
constexpr double kMarkSpan = 2.5;
constexpr double kMarkFill = 0.5;
constexpr double kSolidSpan = 5;
constexpr double kMarkMaxShare = 0.25;
constexpr double kRimShare = 0.02;

// The number of marks among the dark pixels of [x0,x1) x [y0,y1): dark and with a dark
// neighbour, as the ink count sees them.
int countMarks(const Image& g, int x0, int y0, int x1, int y1, int thr) {
  const int w = x1 - x0, h = y1 - y0;
  if (w < 3 || h < 3) return 0;
  std::vector<uint8_t> dark(size_t(w) * size_t(h), 0);
  for (int y = 0; y < h; y++) {
    const uint8_t* row = g.Row(y0 + y) + x0;
    for (int x = 0; x < w; x++) dark[size_t(y) * w + x] = row[x] < thr;
  }
  auto at = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && dark[size_t(y) * w + x]; };
  std::vector<std::pair<int, int>> ink;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      if (!dark[size_t(y) * w + x]) continue;
      bool lone = true;
      for (int dy = -1; dy <= 1 && lone; dy++)
        for (int dx = -1; dx <= 1 && lone; dx++) lone = (dx == 0 && dy == 0) || !at(x + dx, y + dy);
      if (!lone) ink.emplace_back(x, y);
    }
  // Ink is scarce here (the caller asks only then), so grouping by a walk over a lookup of
  // the ink pixels costs next to nothing.
  std::vector<int> index(size_t(w) * size_t(h), -1);
  for (size_t i = 0; i < ink.size(); i++) index[size_t(ink[i].second) * w + ink[i].first] = int(i);
  std::vector<uint8_t> seen(ink.size(), 0);
  std::vector<int> stack;
  const double unit = std::max(g.Width, g.Height) / kMarkUnitSide;
  const int reach = std::max(1, int(std::lround(kMarkReach * unit)));
  const int maxSpan = int(kMarkMaxShare * std::max(w, h));
  int marks = 0;
  for (size_t s = 0; s < ink.size(); s++) {
    if (seen[s]) continue;
    seen[s] = 1;
    stack.assign(1, int(s));
    int n = 0, gx0 = w, gy0 = h, gx1 = -1, gy1 = -1;
    while (!stack.empty()) {
      const auto [x, y] = ink[size_t(stack.back())];
      stack.pop_back();
      n++;
      gx0 = std::min(gx0, x), gy0 = std::min(gy0, y), gx1 = std::max(gx1, x), gy1 = std::max(gy1, y);
      for (int yy = std::max(0, y - reach); yy <= std::min(h - 1, y + reach); yy++)
        for (int xx = std::max(0, x - reach); xx <= std::min(w - 1, x + reach); xx++) {
          const int k = index[size_t(yy) * w + xx];
          if (k >= 0 && !seen[size_t(k)]) seen[size_t(k)] = 1, stack.push_back(k);
        }
    }
    const int bw = gx1 - gx0 + 1, bh = gy1 - gy0 + 1;
    const int span = std::max(bw, bh);
    const bool mark = n >= kMarkInk * unit && span >= kMarkSpan * unit && span <= maxSpan &&
                      (span <= kSolidSpan * unit || double(n) <= kMarkFill * double(bw) * double(bh));
    marks += mark;
  }
  return marks;
}

ContentMeasure contentOfGrey(const Image& g) {
  ContentMeasure m;
  const int bx = int(g.Width * kBorderShare), by = int(g.Height * kBorderShare);
  const int x0 = bx, x1 = g.Width - bx, y0 = by, y1 = g.Height - by;
  if (x1 - x0 < 3 || y1 - y0 < 3) return m;
  m.PaperLevel = percentile(g, x0, y0, x1, y1, 0.9);
  const int thr = m.PaperLevel - kInkDrop;
  // The dark pixels as a mask with an empty rim, so every neighbour test is a plain read.
  const int mw = x1 - x0 + 2, mh = y1 - y0 + 2;
  std::vector<uint8_t> dark(size_t(mw) * size_t(mh), 0);
  for (int y = y0; y < y1; y++) {
    const uint8_t* row = g.Row(y);
    uint8_t* d = dark.data() + size_t(y - y0 + 1) * mw + 1;
    for (int x = x0; x < x1; x++) d[x - x0] = row[x] < thr;
  }
  // A lone dark pixel is a speck of dust or a noise burst, not writing.
  for (int y = 1; y < mh - 1; y++) {
    const uint8_t* up = dark.data() + size_t(y - 1) * mw;
    const uint8_t* at = up + mw;
    const uint8_t* down = at + mw;
    int n = 0;
    for (int x = 1; x < mw - 1; x++)
      n += at[x] & (up[x - 1] | up[x] | up[x + 1] | at[x - 1] | at[x + 1] | down[x - 1] | down[x] | down[x + 1]);
    m.InkPixels += n;
  }
  m.Counted = (x1 - x0) * (y1 - y0);
  if (double(m.InkPixels) < kBlankShare * double(m.Counted)) {
    const int rx = int(g.Width * kRimShare), ry = int(g.Height * kRimShare);
    m.Marks = countMarks(g, rx, ry, g.Width - rx, g.Height - ry, thr);
  }
  return m;
}

StraightenPlan planOfGrey(const Image& g) {
  const std::optional<Box> sheet = sheetBox(g);
  StraightenPlan plan;
  plan.Skew = skewOfGrey(g, sheet);
  plan.Changes = std::abs(plan.Skew) >= kMinTurn || sheet.has_value();
  return plan;
}

}  // namespace

ContentMeasure measureContent(const Image& page) {
  if (page.Empty()) return {};
  return contentOfGrey(greyReduced(page, kContentSide));
}

pageLooker::pageLooker(int width, int height, int channels, bool straighten)
    : width_(width), height_(height), straighten_(straighten), content_(width, height, channels, kContentSide) {
  // The reduced decode of ingest is smaller than either copy: one grey copy serves both.
  if (straighten && std::max(width, height) > kContentSide) skew_.emplace(width, height, channels, kSkewSide);
}

void pageLooker::Add(const uint8_t* row) {
  content_.Add(row);
  if (skew_) skew_->Add(row);
}

PageLook pageLooker::Take() {
  PageLook look;
  if (width_ <= 0 || height_ <= 0) return look;
  const Image g = content_.Take();
  look.Content = contentOfGrey(g);
  if (straighten_) look.Plan = skew_ ? planOfGrey(skew_->Take()) : planOfGrey(g);
  return look;
}

PageLook lookAtPage(const Image& page, bool straighten) {
  pageLooker looker(page.Width, page.Height, page.Channels, straighten);
  for (int y = 0; y < page.Height; y++) looker.Add(page.Row(y));
  return looker.Take();
}

double detectSkew(const Image& page) {
  if (page.Empty()) return 0;
  const Image g = greyReduced(page, kSkewSide);
  return skewOfGrey(g, sheetBox(g));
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

StraightenPlan planStraighten(const Image& page) {
  if (page.Empty()) return {};
  return planOfGrey(greyReduced(page, kSkewSide));
}

Image straightenPage(const Image& page) {
  if (page.Empty()) return cropTo(page, 0, 0, 1, 1);
  // One grey copy serves the backing test, the fill, the skew and the sheet's outline.
  const Image g = greyReduced(page, kSkewSide);
  const std::optional<Box> sheet = sheetBox(g);
  const uint8_t fill = uint8_t(sheet ? frameLevel(g) : percentile(g, 0, 0, g.Width, g.Height, 0.9));
  const double skew = skewOfGrey(g, sheet);
  const double kx = double(page.Width) / g.Width, ky = double(page.Height) / g.Height;
  // One reduced pixel inside, so the blurred edge of the backing does not stay as a rim.
  auto inset = [&](const Box& b, double cx, double cy, double gcx, double gcy) {
    return Box{int(cx + (b.x0 + 1 - gcx) * kx), int(cy + (b.y0 + 1 - gcy) * ky), int(cx + (b.x1 - 1 - gcx) * kx),
               int(cy + (b.y1 - 1 - gcy) * ky)};
  };
  if (std::abs(skew) < kMinTurn) {
    if (!sheet) return cropTo(page, 0, 0, page.Width, page.Height);
    const Box b = inset(*sheet, 0, 0, 0, 0);
    return cropTo(page, b.x0, b.y0, b.x1, b.y1);
  }
  int ow = 0, oh = 0;
  fineTurnCanvas(page.Width, page.Height, -skew, ow, oh);
  if (sheet) {
    // The sheet's outline is found on the turned grey copy, so only the sheet itself of the
    // full page is ever turned.
    const Image tg = rotateFineWindow(g, -skew, fill, FineWindow{}, 1);
    if (auto b = sheetBox(tg)) {
      Box w = inset(*b, (ow - 1) / 2.0, (oh - 1) / 2.0, (tg.Width - 1) / 2.0, (tg.Height - 1) / 2.0);
      w = Box{std::clamp(w.x0, 0, ow - 1), std::clamp(w.y0, 0, oh - 1), std::min(w.x1, ow), std::min(w.y1, oh)};
      if (w.Valid()) return rotateFineWindow(page, -skew, fill, FineWindow{w.x0, w.y0, w.x1 - w.x0, w.y1 - w.y0});
    }
  }
  // Without a visible backing the sheet fills the scan: keep the page's own size.
  return rotateFineWindow(page, -skew, fill,
                          FineWindow{(ow - page.Width) / 2, (oh - page.Height) / 2, page.Width, page.Height});
}

}  // namespace pelorix::imgproc
