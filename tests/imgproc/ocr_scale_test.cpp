// A page scanned finer than the engine reads best is read from a reduced decode: the same words
// as at 300 dpi, their boxes back on the page's own pixels.
#include "imgproc/jpeg_codec.h"
#include "imgproc/ocr.h"

#include "imgproc/page_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pelorix::imgproc {
namespace {

using testing::PageFixture;

struct EighthsCase {
  int width, height, dpi, eighths;
};

TEST(ReadingScale, LargePagesAreReadNearTheEnginesBestResolution) {
  const EighthsCase cases[] = {
      {2480, 3508, 300, 8},     // A4 at 300 dpi: as scanned
      {3307, 4677, 400, 8},     // the top of the engine's range, still as scanned
      {3720, 5262, 450, 7},     // 394 dpi
      {4960, 7016, 600, 5},     // 375 dpi
      {9921, 14031, 1200, 2},   // A4 at 1200 dpi: 300 dpi, 8.7 million pixels
      {12000, 12000, 300, 4},   // a poster at 300 dpi: the pixel cap, not the dpi, decides
      {9921, 14031, 0, 4},      // no resolution known: only the cap, 34.8 million pixels
      {6000, 6000, 0, 8},       // 36 million pixels: under the cap
      {20000, 60000, 2400, 1},  // too large even at an eighth: the smallest scale
  };
  for (const EighthsCase& c : cases)
    EXPECT_EQ(ocr::ReadingEighths(c.width, c.height, c.dpi), c.eighths)
        << c.width << " x " << c.height << " at " << c.dpi << " dpi";
}

// The page at factor times its size, each pixel interpolated between its neighbours as a
// finer scan would have it, written a row at a time so the large one is never whole here.
std::string upscaled(const Image& page, int factor) {
  const int w = page.Width * factor, h = page.Height * factor, ch = page.Channels;
  jpegRowEncoder enc;
  EXPECT_TRUE(enc.Start(w, h, ch, 90, size_t(w) * h / 8).ok());
  std::vector<uint8_t> row(size_t(w) * ch);
  auto sample = [&](int y, int x, int k) { return page.Pixels[(size_t(y) * page.Width + x) * ch + k]; };
  for (int y = 0; y < h; y++) {
    const double sy = std::clamp((y + 0.5) / factor - 0.5, 0.0, page.Height - 1.0);
    const int y0 = int(sy), y1 = std::min(y0 + 1, page.Height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < w; x++) {
      const double sx = std::clamp((x + 0.5) / factor - 0.5, 0.0, page.Width - 1.0);
      const int x0 = int(sx), x1 = std::min(x0 + 1, page.Width - 1);
      const double fx = sx - x0;
      for (int k = 0; k < ch; k++) {
        const double top = sample(y0, x0, k) * (1 - fx) + sample(y0, x1, k) * fx;
        const double bottom = sample(y1, x0, k) * (1 - fx) + sample(y1, x1, k) * fx;
        row[size_t(x) * ch + k] = uint8_t(std::lround(top * (1 - fy) + bottom * fy));
      }
    }
    EXPECT_TRUE(enc.Write(row.data()).ok());
  }
  auto out = enc.Finish();
  EXPECT_TRUE(out.ok());
  return out.ok() ? *out : std::string();
}

struct ScaleCase {
  const char* fixture;
  int factor;     // of the 300 dpi fixture
  int tolerance;  // of a box edge, in pixels at 300 dpi
};

class FinerScans : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(FinerScans, ReadTheWordsOfThe300DpiPageInTheirPlaces) {
  const ScaleCase c = GetParam();
  ASSERT_TRUE(ocr::Available()) << ocr::UnavailableReason();
  const std::string original = PageFixture(c.fixture);
  auto page = decodeJPEG(original);
  ASSERT_TRUE(page.ok());
  auto want = ocr::Recognize(*page, 300, {});
  ASSERT_TRUE(want.ok()) << want.error().Message();
  ASSERT_GT(want->Words.size(), 20u);

  const std::string scan = c.factor == 1 ? original : upscaled(*page, c.factor);
  auto got = ocr::RecognizeJPEG(scan, 300 * c.factor, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Width, page->Width * c.factor);
  EXPECT_EQ(got->Height, page->Height * c.factor);
  ASSERT_EQ(got->Plain(), want->Plain()) << "at " << 300 * c.factor << " dpi";
  ASSERT_EQ(got->Words.size(), want->Words.size());
  for (size_t i = 0; i < want->Words.size(); i++) {
    const RecognizedWord &g = got->Words[i], &w = want->Words[i];
    SCOPED_TRACE(w.Text + " at " + std::to_string(300 * c.factor) + " dpi");
    const double f = c.factor;
    EXPECT_NEAR(g.Left / f, w.Left, c.tolerance);
    EXPECT_NEAR(g.Top / f, w.Top, c.tolerance);
    EXPECT_NEAR(g.Right / f, w.Right, c.tolerance);
    EXPECT_NEAR(g.Bottom / f, w.Bottom, c.tolerance);
    EXPECT_EQ(g.LineStart, w.LineStart);
    EXPECT_EQ(g.ParagraphStart, w.ParagraphStart);
    EXPECT_EQ(g.BlockStart, w.BlockStart);
  }
}

// At 300 dpi the stored page is read exactly as it always was: the same boxes to the pixel.
INSTANTIATE_TEST_SUITE_P(Fixtures, FinerScans,
                         ::testing::Values(ScaleCase{"ocr_letter.jpg", 1, 0}, ScaleCase{"ocr_letter.jpg", 2, 3},
                                           ScaleCase{"ocr_letter.jpg", 4, 3}),
                         [](const auto& info) {
                           return "At" + std::to_string(300 * info.param.factor) + "Dpi";
                         });

TEST(FinerScans, BoxesOfAReducedReadLandOnThePagesPixels) {
  RecognizedText t;
  t.Width = 2480;
  t.Height = 3508;
  t.Words = {{"a", 0, 0, 10, 20}, {"b", 1240, 1754, 2480, 3508}, {"c", 333, 777, 1001, 1003}};
  ocr::MapToPage(t, 9921, 14031);
  EXPECT_EQ(t.Width, 9921);
  EXPECT_EQ(t.Height, 14031);
  const int want[][4] = {{0, 0, 40, 80}, {4961, 7016, 9921, 14031}, {1332, 3108, 4004, 4012}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(t.Words[i].Left, want[i][0]) << i;
    EXPECT_EQ(t.Words[i].Top, want[i][1]) << i;
    EXPECT_EQ(t.Words[i].Right, want[i][2]) << i;
    EXPECT_EQ(t.Words[i].Bottom, want[i][3]) << i;
  }
}

}  // namespace
}  // namespace pelorix::imgproc
