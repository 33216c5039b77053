// Filters, quarter turns, the thumbnail fit and the demo page, against exact numbers.
#include "imgproc/fixtures.h"

#include <gtest/gtest.h>

#include <array>

namespace pelorix::imgproc {
namespace {

using namespace testing;

// The assignment replaces the whole pixel buffer, so the three values have to match the 1x1x3 size
// given to the constructor.
Image onePixel(uint8_t r, uint8_t g, uint8_t b) {
  Image img(1, 1, 3);
  img.Pixels = {r, g, b};
  return img;
}

// Expected bytes follow from two formulas. "document" maps each channel by (v - 128) * 1.32 + 146:
// 150 gives 175.04, so 175, while 0 gives -22.96 and is held at 0. "bw" first takes L = 0.299 R +
// 0.587 G + 0.114 B, then 2.8 * (L - 128) + 160: pure red has L 76.245, which gives 15.09, so 15.
// Results are cut down, not rounded. An unknown or empty filter name leaves the pixels as they
// were.
TEST(ApplyFilter, NumericExamples) {
  struct Case {
    const char* filter;
    std::array<uint8_t, 3> in, out;
  };
  const Case cases[] = {
      {"grayscale", {255, 0, 0}, {76, 76, 76}},
      {"bw", {255, 0, 0}, {15, 15, 15}},
      {"document", {255, 255, 255}, {255, 255, 255}},
      {"document", {0, 0, 0}, {0, 0, 0}},
      {"document", {100, 150, 200}, {109, 175, 241}},
      // L of mid grey comes out a hair below 128, so the stretch gives 159.99..., truncated.
      {"bw", {128, 128, 128}, {159, 159, 159}},
      // The contrast stretch reaches 0 at L of about 70.9 and 255 at about 161.9.
      {"bw", {70, 70, 70}, {0, 0, 0}},
      {"bw", {71, 71, 71}, {0, 0, 0}},  // 2.8 * (71 - 128) + 160 = 0.4
      {"bw", {72, 72, 72}, {3, 3, 3}},
      {"bw", {161, 161, 161}, {252, 252, 252}},
      {"bw", {162, 162, 162}, {255, 255, 255}},  // 255.19...
      {"grayscale", {10, 200, 30}, {123, 123, 123}},  // 2.99 + 117.4 + 3.42 = 123.81
      {"sepia", {10, 200, 30}, {10, 200, 30}},
      {"", {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    const Image out = applyFilter(onePixel(c.in[0], c.in[1], c.in[2]), c.filter);
    ASSERT_EQ(out.Channels, 3);
    // The expected array is turned into a vector so that both sides have the type of Pixels and
    // the length is compared too.
    EXPECT_EQ(out.Pixels, std::vector<uint8_t>(c.out.begin(), c.out.end()))
        << c.filter << " of " << int(c.in[0]) << "," << int(c.in[1]) << "," << int(c.in[2]);
  }
}

// Two grey bytes must become six. White shows the upper clamp, since (255 - 128) * 1.32 + 146 is
// 313.64 and has to stop at 255.
TEST(ApplyFilter, GreySourceGivesColourRasterWithEqualChannels) {
  Image g(2, 1, 1);
  g.Pixels = {255, 100};
  const Image out = applyFilter(g, "document");
  ASSERT_EQ(out.Channels, 3);
  // (100 - 128) * 1.32 + 146 = 109.04
  EXPECT_EQ(out.Pixels, (std::vector<uint8_t>{255, 255, 255, 109, 109, 109}));
}

TEST(RotateImage, MapsPixelsAsQuarterTurns) {
  // 3 wide, 2 high; pixel value encodes its source position.
  Image src(3, 2, 3);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) {
      uint8_t* p = src.Row(y) + x * 3;
      // Red holds the column and green the row, so a turned pixel tells where it came from. Blue
      // is constant, and only the whole-image comparisons at the end look at it.
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7;
    }
  auto at = [](const Image& img, int x, int y) {
    const uint8_t* p = img.Row(y) + x * 3;
    return std::pair<int, int>(p[0], p[1]);
  };
  // Turns are clockwise: source (0,0) of the 3x2 image lands at (1,0) after 90 degrees, the top
  // right corner, at (2,1) after 180 and at (0,2) after 270.
  const Image r90 = rotateImage(src, 90), r180 = rotateImage(src, 180), r270 = rotateImage(src, 270);
  EXPECT_EQ(r90.Width, 2);
  EXPECT_EQ(r90.Height, 3);
  EXPECT_EQ(r180.Width, 3);
  EXPECT_EQ(r270.Width, 2);
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 3; x++) {
      EXPECT_EQ(at(r90, 2 - 1 - y, x), std::make_pair(x, y));
      EXPECT_EQ(at(r180, 3 - 1 - x, 2 - 1 - y), std::make_pair(x, y));
      EXPECT_EQ(at(r270, y, 3 - 1 - x), std::make_pair(x, y));
    }
  // Angles that are not a quarter turn, and 0, hand back an equal image instead of failing. The
  // source already has three channels, so equality holds for the channel count as well.
  EXPECT_EQ(rotateImage(src, 45), src);
  EXPECT_EQ(rotateImage(src, 0), src);
}

// Source pixel (x, y) of the 131x70 grey image belongs in column 69 - y of row x. The + 1 reads
// the green byte, which must equal the single grey value.
TEST(RotateImage, LargeImageAcrossTiles) {
  const Image src = patternImage(131, 70, 1);
  const Image r = rotateImage(src, 90);
  ASSERT_EQ(r.Channels, 3);
  for (int y = 0; y < 70; y += 3)
    for (int x = 0; x < 131; x += 5) ASSERT_EQ(r.Row(x)[(69 - y) * 3 + 1], src.Row(y)[x]);
  // Four quarter turns must add up to the original. This part starts from a colour image because
  // turning gives three channels, so a grey source could not compare equal.
  EXPECT_EQ(rotateImage(rotateImage(rotateImage(rotateImage(patternImage(131, 70, 3), 90), 90), 90), 90),
            patternImage(131, 70, 3));
}

// Every turn of grey and colour sources, with sides that are not multiples of the tile size
// and strips one pixel thin, against the mapping applied pixel by pixel.
TEST(RotateImage, EveryTurnMatchesThePixelMapping) {
  const std::array<std::pair<int, int>, 5> sizes{{{131, 70}, {70, 131}, {1, 37}, {37, 1}, {64, 32}}};
  for (auto [w, h] : sizes)
    for (int ch : {1, 3}) {
      const Image src = patternImage(w, h, ch);
      for (int deg : {90, 180, 270}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h << " ch " << ch << " deg " << deg);
        const Image r = rotateImage(src, deg);
        ASSERT_EQ(r.Channels, 3);
        // Only the half turn keeps the sides; 90 and 270 swap them, so 131x70 becomes 70x131.
        ASSERT_EQ(r.Width, deg == 180 ? w : h);
        ASSERT_EQ(r.Height, deg == 180 ? h : w);
        // The exact byte count also rules out padding at the end of rows.
        ASSERT_EQ(r.Pixels.size(), size_t(w) * h * 3);
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++) {
            // Destination of source pixel (x, y), worked out apart from rotateImage. For 131x70 at
            // 90 degrees the source corner (130, 69) goes to dx = 70 - 1 - 69 = 0, dy = 130.
            int dx = x, dy = y;
            if (deg == 90) dx = h - 1 - y, dy = x;
            if (deg == 180) dx = w - 1 - x, dy = h - 1 - y;
            if (deg == 270) dx = y, dy = w - 1 - x;
            const uint8_t* s = src.Row(y) + size_t(x) * ch;
            const uint8_t* d = r.Row(dy) + size_t(dx) * 3;
            // A grey source has one byte to compare with all three output channels. ASSERT stops
            // at the first wrong byte, where EXPECT could print thousands of lines.
            for (int c = 0; c < 3; c++) ASSERT_EQ(d[c], s[ch == 1 ? 0 : c]) << "source " << x << "," << y;
          }
      }
    }
}

// Whole turns are added or removed until the angle lies in 0 to 359. The negative inputs matter
// because % keeps the sign in C++: -90 % 360 is -90 and still needs 360 added, while -720 must
// give 0 and not 360. Angles such as 45 are kept, not snapped to a quarter turn.
TEST(NormalizeRotation, Examples) {
  const std::pair<int, int> cases[] = {{-90, 270}, {450, 90}, {360, 0}, {45, 45}, {-720, 0}, {0, 0}, {-1, 359}};
  for (auto [in, out] : cases) EXPECT_EQ(normalizeRotation(in), out) << in;
}

// The longer side becomes the limit and the other follows, rounded: 2480 * 420 / 3508 is 296.9, so
// 297. A 1x5000 strip would shrink to 0.084 pixels, so a side is held at 1 or more. Images within
// the limit are not enlarged, and a limit of 0 or below turns resizing off.
TEST(ResizeFit, Sizes) {
  struct Case {
    int w, h, limit, ow, oh;
  };
  for (const Case c : {Case{2480, 3508, 420, 297, 420}, Case{3508, 2480, 420, 420, 297}, Case{300, 400, 420, 300, 400},
                       Case{1, 5000, 420, 1, 420}, Case{5000, 1, 420, 420, 1}, Case{900, 900, 0, 900, 900},
                       Case{900, 900, -5, 900, 900}, Case{421, 10, 420, 420, 10}}) {
    const Image out = resizeFit(Image(c.w, c.h, 1), c.limit);
    EXPECT_EQ(out.Width, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(out.Height, c.oh) << c.w << "x" << c.h;
  }
}

TEST(ResizeFit, NearestNeighbourAndColourOutput) {
  Image src(10, 4, 1);
  // Each of the 40 pixels gets its own value, 0 to 39, so a sample taken from the wrong place
  // shows.
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 10; x++) src.Row(y)[x] = uint8_t(10 * y + x);
  const Image out = resizeFit(src, 5);  // s = 0.5
  ASSERT_EQ(out.Width, 5);
  ASSERT_EQ(out.Height, 2);
  ASSERT_EQ(out.Channels, 3);
  // Output (x, y) must be exactly source (2x, 2y): output (3, 1) is 10 * 2 + 6 = 26. Averaging the
  // 2x2 block there would give 31.5 instead.
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 5; x++)
      for (int c = 0; c < 3; c++) EXPECT_EQ(out.Row(y)[x * 3 + c], 10 * (2 * y) + 2 * x);
  // Unchanged means unchanged: a grey image that fits stays grey.
  EXPECT_EQ(resizeFit(src, 10), src);
}

TEST(DemoPage, Raster) {
  const Image img = demoScanImage(1);
  ASSERT_EQ(img.Width, 840);
  ASSERT_EQ(img.Height, 1188);
  ASSERT_EQ(img.Channels, 3);
  auto px = [&](int x, int y) {
    const uint8_t* p = img.Row(y) + x * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // The probes below sit on both sides of each edge. The bar, for instance, fills columns 60 to
  // 779 and rows 48 to 95, so (779, 95) is bar while (780, 95) and (60, 96) are background.
  const std::array<int, 3> bg{250, 251, 253}, bar{26, 115, 232}, ink{45, 58, 78}, stamp{0, 145, 200};
  EXPECT_EQ(px(0, 0), bg);
  EXPECT_EQ(px(839, 1187), bg);
  EXPECT_EQ(px(60, 48), bar);
  EXPECT_EQ(px(779, 95), bar);
  EXPECT_EQ(px(780, 95), bg);
  EXPECT_EQ(px(60, 96), bg);
  // Text lines are 12 rows high and start every 36 rows, the last at 150 + 36 * 25 = 1050.
  for (int i = 0; i < 26; i++) {
    const int right = 760 - ((53 * i + 37 * 1) % 180);
    EXPECT_EQ(px(60, 150 + 36 * i), ink);
    EXPECT_EQ(px(right - 1, 161 + 36 * i), ink) << i;
    EXPECT_EQ(px(right, 150 + 36 * i), bg) << i;
    EXPECT_EQ(px(59, 150 + 36 * i), bg);
    EXPECT_EQ(px(100, 162 + 36 * i), bg);
  }
  // Frame: 6 wide left and top, 5 wide right and bottom, empty inside.
  EXPECT_EQ(px(600, 1008), stamp);
  // Lines 24 and 25 run into the frame (drawn before it); row 1040 lies between them.
  EXPECT_EQ(px(605, 1040), stamp);
  EXPECT_EQ(px(606, 1040), bg);
  EXPECT_EQ(px(740, 1013), stamp);
  EXPECT_EQ(px(740, 1014), bg);
  EXPECT_EQ(px(700, 1014), ink);
  EXPECT_EQ(px(764, 1040), bg);
  EXPECT_EQ(px(765, 1050), stamp);
  EXPECT_EQ(px(769, 1097), stamp);
  EXPECT_EQ(px(770, 1097), bg);
  EXPECT_EQ(px(700, 1092), bg);
  EXPECT_EQ(px(700, 1093), stamp);
  EXPECT_EQ(px(700, 1098), bg);
}

TEST(DemoPage, JPEG) {
  const std::string p1 = GenerateDemoScanJPEG(1), p2 = GenerateDemoScanJPEG(2);
  // Generating the same page again must give identical bytes, so nothing such as the time may
  // enter the output.
  EXPECT_EQ(p1, GenerateDemoScanJPEG(1));
  EXPECT_NE(p1, p2);
  EXPECT_NE(demoScanImage(1), demoScanImage(2));
  auto h = readJPEGHeader(p1);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Width, 840);
  EXPECT_EQ(h->Height, 1188);
  EXPECT_EQ(h->Components, 3);
  auto dec = decodeJPEG(p1);
  ASSERT_TRUE(dec.ok());
  // JPEG is lossy, so the decoded page is held to a small mean difference instead of equality.
  EXPECT_LT(meanAbsDiff(*dec, demoScanImage(1)), 2.0);
  // The quality is 86: re-encoding the raster at 86 gives the same bytes.
  EXPECT_EQ(p1, mustEncode(demoScanImage(1), 86));
}

}  // namespace
}  // namespace pelorix::imgproc
