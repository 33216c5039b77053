#include "imgproc/page_analysis.h"

#include "imgproc/imgproc.h"
#include "imgproc/page_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>

namespace pelorix::imgproc {
namespace {

using testing::PageFixture;

struct BlankCase {
  const char* file;
  bool blank;
};

class BlankPages : public ::testing::TestWithParam<BlankCase> {};

// Measured the way ingest measures: on the reduced decode made for the thumbnail.
TEST_P(BlankPages, VerdictOnIngest) {
  const BlankCase& c = GetParam();
  auto r = NormalizeToJPEG(PageFixture(c.file), kThumbLimit);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Blank, c.blank) << c.file << ": ink " << r->InkPixels;
}

// And on the full decode, which PNG pages and repaired streams go through.
TEST_P(BlankPages, VerdictOnFullPage) {
  const BlankCase& c = GetParam();
  auto img = decodeJPEG(PageFixture(c.file));
  ASSERT_TRUE(img.ok());
  const ContentMeasure m = measureContent(*img);
  EXPECT_EQ(m.Blank(), c.blank) << c.file << ": ink " << m.InkPixels << " of " << m.Counted;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BlankPages,
                         ::testing::Values(BlankCase{"blank_noise.jpg", true}, BlankCase{"blank_bleed.jpg", true},
                                           BlankCase{"blank_holes.jpg", true},
                                           BlankCase{"keep_short_line.jpg", false},
                                           BlankCase{"keep_signature.jpg", false},
                                           BlankCase{"skew_white_0.8.jpg", false},
                                           // Marks too few for their share of the page, yet a
                                           // compact group larger than dust: a reader's page.
                                           BlankCase{"keep_page_number.jpg", false},
                                           BlankCase{"keep_date_stamp.jpg", false},
                                           BlankCase{"keep_tick.jpg", false},
                                           // Specks spread apart and the lid's shadow.
                                           BlankCase{"blank_dust.jpg", true}, BlankCase{"blank_shadow.jpg", true},
                                           BlankCase{"ocr_russian.jpg", false}));

TEST(BlankPages, DarkPhotoIsNotBlank) {
  Image photo(400, 560, 3);
  for (int y = 0; y < photo.Height; y++)
    for (int x = 0; x < photo.Width; x++)
      for (int k = 0; k < 3; k++) photo.Row(y)[x * 3 + k] = uint8_t((x * 7 + y * 3 + k * 40) % 200);
  EXPECT_FALSE(measureContent(photo).Blank());
}

struct SkewCase {
  const char* file;
  double degrees;
};

class Skew : public ::testing::TestWithParam<SkewCase> {};

TEST_P(Skew, DetectedWithinAThirdOfADegree) {
  const SkewCase& c = GetParam();
  auto img = decodeJPEG(PageFixture(c.file));
  ASSERT_TRUE(img.ok());
  EXPECT_NEAR(detectSkew(*img), c.degrees, 0.3) << c.file;
}

TEST_P(Skew, StraightenedPageReadsAsStraight) {
  const SkewCase& c = GetParam();
  auto img = decodeJPEG(PageFixture(c.file));
  ASSERT_TRUE(img.ok());
  const Image straight = straightenPage(*img);
  EXPECT_NEAR(detectSkew(straight), 0.0, 0.3) << c.file;
}

// Ingest measures on the reduced decode it makes for the thumbnail (about 310 x 440 here)
// and so decides, without a decode of its own, whether the page needs turning at all.
TEST_P(Skew, FoundOnTheIngestDecode) {
  const SkewCase& c = GetParam();
  auto r = NormalizeToJPEG(PageFixture(c.file), kThumbLimit, true);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NEAR(r->Skew, c.degrees, 0.3) << c.file;
  EXPECT_TRUE(r->Crooked) << c.file;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Skew,
                         ::testing::Values(SkewCase{"skew_white_-7.5.jpg", -7.5}, SkewCase{"skew_white_-2.jpg", -2},
                                           SkewCase{"skew_white_0.8.jpg", 0.8}, SkewCase{"skew_white_4.3.jpg", 4.3},
                                           SkewCase{"skew_white_9.jpg", 9}, SkewCase{"skew_black_-3.2.jpg", -3.2},
                                           SkewCase{"skew_black_6.jpg", 6},
                                           // Up to 15 degrees of total skew: printed 1.65 off,
                                           // fed 9 askew; and turned further still.
                                           SkewCase{"skew_black_10.65.jpg", 10.65},
                                           SkewCase{"skew_white_12.5.jpg", 12.5},
                                           SkewCase{"skew_white_-14.6.jpg", -14.6},
                                           // Grey backings, from a mid-grey feeder to a lid
                                           // almost as light as the paper.
                                           SkewCase{"skew_grey50_-13.3.jpg", -13.3},
                                           SkewCase{"skew_grey65_-6.4.jpg", -6.4},
                                           SkewCase{"skew_grey78_11.3.jpg", 11.3},
                                           SkewCase{"skew_grey85_2.7.jpg", 2.7},
                                           // The sheet's edge casts a dark line on a light lid
                                           // at 9 degrees, its text stands at 10.65.
                                           SkewCase{"skew_greyedge85_10.65.jpg", 10.65}));

TEST(Straighten, CutsTheBlackBackingAway) {
  auto img = decodeJPEG(PageFixture("skew_black_6.jpg"));
  ASSERT_TRUE(img.ok());
  const Image out = straightenPage(*img);
  // The sheet is 1240 x 1754; turned back and cut free, it is about that again.
  EXPECT_NEAR(out.Width, 1240, 40);
  EXPECT_NEAR(out.Height, 1754, 40);
  // No black corner is left: every corner of the result is paper.
  for (auto [x, y] : {std::pair{3, 3}, {out.Width - 4, 3}, {3, out.Height - 4}, {out.Width - 4, out.Height - 4}})
    EXPECT_GT(out.Row(y)[x * 3], 200) << x << "," << y;
}

TEST(Straighten, WhiteLidKeepsThePageSize) {
  auto img = decodeJPEG(PageFixture("skew_white_4.3.jpg"));
  ASSERT_TRUE(img.ok());
  const Image out = straightenPage(*img);
  EXPECT_EQ(out.Width, img->Width);
  EXPECT_EQ(out.Height, img->Height);
  EXPECT_EQ(out.Channels, 3);
}

TEST(Straighten, EmptyPageStaysAsItIs) {
  auto img = decodeJPEG(PageFixture("blank_noise.jpg"));
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(detectSkew(*img), 0.0);
}

TEST(Straighten, StraightOrEmptyPagesNeedNoTurn) {
  for (const char* file : {"blank_noise.jpg", "blank_holes.jpg"}) {
    auto r = NormalizeToJPEG(PageFixture(file), kThumbLimit, true);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->Crooked) << file << ": skew " << r->Skew;
  }
  // Nothing is measured unless asked for.
  auto plain = NormalizeToJPEG(PageFixture("skew_white_4.3.jpg"), kThumbLimit);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->Crooked);
  EXPECT_EQ(plain->Skew, 0.0);
}

// The fixed-point turn against the same turn computed in doubles, on a grey and a colour
// image; and a window of the canvas is that part of the whole canvas (to a level: each row
// starts its fixed-point walk where the window starts).
TEST(RotateFine, MatchesTheTurnInDoublesAndWindowsCutTheCanvas) {
  for (int ch : {1, 3}) {
    Image img(97, 61, ch);
    for (size_t i = 0; i < img.Pixels.size(); i++) img.Pixels[i] = uint8_t((i * 2654435761u) >> 24);
    for (double deg : {-9.7, -0.3, 2.25, 10.0}) {
      const Image fine = rotateFine(img, deg, 200);
      const double th = deg * std::numbers::pi / 180, c = std::cos(th), s = std::sin(th);
      const double cx = (img.Width - 1) / 2.0, cy = (img.Height - 1) / 2.0;
      const double ocx = (fine.Width - 1) / 2.0, ocy = (fine.Height - 1) / 2.0;
      auto px = [&](int x, int y, int k) -> double {
        if (x < 0 || y < 0 || x >= img.Width || y >= img.Height) return 200;
        return img.Row(y)[x * ch + (ch == 1 ? 0 : k)];
      };
      int worst = 0;
      for (int y = 0; y < fine.Height; y++)
        for (int x = 0; x < fine.Width; x++) {
          const double sx = (x - ocx) * c + (y - ocy) * s + cx, sy = -(x - ocx) * s + (y - ocy) * c + cy;
          const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
          const double fx = sx - x0, fy = sy - y0;
          for (int k = 0; k < 3; k++) {
            double v = 200;
            if (!(x0 < -1 || y0 < -1 || x0 >= img.Width || y0 >= img.Height))
              v = (px(x0, y0, k) * (1 - fx) + px(x0 + 1, y0, k) * fx) * (1 - fy) +
                  (px(x0, y0 + 1, k) * (1 - fx) + px(x0 + 1, y0 + 1, k) * fx) * fy;
            worst = std::max(worst, std::abs(int(std::lround(v)) - fine.Row(y)[x * 3 + k]));
          }
        }
      // 8-bit weights: within a couple of levels of the exact bilinear value.
      EXPECT_LE(worst, 2) << ch << " channels, " << deg << " degrees";
      const FineWindow w{7, 5, fine.Width / 2, fine.Height / 3};
      const Image part = rotateFineWindow(img, deg, 200, w);
      ASSERT_EQ(part.Width, w.Width);
      ASSERT_EQ(part.Height, w.Height);
      int apart = 0;
      for (int y = 0; y < part.Height; y++)
        for (int x = 0; x < part.Width * 3; x++)
          apart = std::max(apart, std::abs(int(part.Row(y)[x]) - int(fine.Row(w.Y + y)[w.X * 3 + x])));
      EXPECT_LE(apart, 1) << ch << " channels, " << deg << " degrees";
    }
  }
}

TEST(RotateFine, QuarterTurnMatchesTheExactTurn) {
  Image img(40, 20, 1);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 40; x++) img.Row(y)[x] = uint8_t(x * 6);
  const Image fine = rotateFine(img, 90, 255);
  const Image exact = rotateImage(img, 90);
  ASSERT_EQ(fine.Width, exact.Width);
  ASSERT_EQ(fine.Height, exact.Height);
  for (int y = 1; y < fine.Height - 1; y++)
    for (int x = 1; x < fine.Width - 1; x++) EXPECT_NEAR(fine.Row(y)[x * 3], exact.Row(y)[x * 3], 1) << x << "," << y;
}

TEST(RenderEdit, StraightenStacksWithRotationAndFilter) {
  const std::string orig = PageFixture("skew_white_4.3.jpg");
  auto plain = RenderEdit(orig, 90, "grayscale", kThumbLimit, false);
  auto straight = RenderEdit(orig, 90, "grayscale", kThumbLimit, true);
  ASSERT_TRUE(plain.ok() && straight.ok());
  // A quarter turn swaps the sides either way; the straightened one differs in its pixels.
  EXPECT_EQ(straight->Width, plain->Width);
  EXPECT_EQ(straight->Height, plain->Height);
  EXPECT_NE(straight->PageJPEG, plain->PageJPEG);
  auto img = decodeJPEG(straight->PageJPEG);
  ASSERT_TRUE(img.ok());
  EXPECT_NEAR(detectSkew(rotateImage(*img, 270)), 0.0, 0.3);
}

// Strips narrower or lower than one block of the reduction: each block averages only the
// pixels the page has (a device may send such a page; one once read past the raster's end).
TEST(PageAnalysis, StripsThinnerThanABlockAreReadWithinThePage) {
  struct Case { int w, h, ch; };
  for (const Case c : {Case{1, 5000, 1}, Case{3, 7000, 3}, Case{5000, 1, 1}, Case{7000, 2, 3}, Case{1, 1, 3}}) {
    Image white(c.w, c.h, c.ch);
    std::fill(white.Pixels.begin(), white.Pixels.end(), uint8_t(255));
    white.Pixels.shrink_to_fit();
    const Image g = greyReduced(white, 440);
    ASSERT_FALSE(g.Empty()) << c.w << "x" << c.h;
    for (uint8_t v : g.Pixels) ASSERT_EQ(v, 255) << c.w << "x" << c.h;
    // Measured without reading past the raster (the sanitizer build sees any stray read).
    EXPECT_EQ(lookAtPage(white, true).Content.InkPixels, 0) << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace pelorix::imgproc

