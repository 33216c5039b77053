#include "imgproc/ocr.h"

#include "imgproc/page_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pelorix::imgproc {
namespace {

using testing::PageFixture;

TEST(TextRecognition, ReadsARussianPageWithItsWordsInPlace) {
  ASSERT_TRUE(ocr::Available()) << ocr::UnavailableReason();
  auto img = decodeJPEG(PageFixture("ocr_russian.jpg"));
  ASSERT_TRUE(img.ok());
  auto text = ocr::Recognize(*img, 300, {});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  const std::string plain = text->Plain();
  for (const char* word : {"Договор", "поставки", "покупателю", "приложении", "Invoice", "1250"})
    EXPECT_NE(plain.find(word), std::string::npos) << word << " not in:\n" << plain;
  // The title was drawn at x = 250 with its baseline at y = 400, 40 points high.
  const RecognizedWord* title = nullptr;
  for (const auto& w : text->Words)
    if (w.Text == "Договор") title = &w;
  ASSERT_NE(title, nullptr);
  EXPECT_NEAR(title->Left, 252, 12);
  EXPECT_NEAR(title->Bottom, 400, 15);
  EXPECT_TRUE(title->LineStart);
  EXPECT_EQ(text->Width, img->Width);
}

TEST(TextRecognition, APictureWithoutTextGivesNoWords) {
  Image photo(600, 400, 1);
  for (int y = 0; y < photo.Height; y++)
    for (int x = 0; x < photo.Width; x++) photo.Row(y)[x] = uint8_t(128 + 100 * ((x / 150 + y / 100) % 2 ? 1 : -1));
  auto text = ocr::Recognize(photo, 300, {});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_LE(text->Words.size(), 1u);
}

// Each thread keeps an engine of its own, which goes when the thread ends: threads that read a
// page and end, one after another, must leave a working process (the Windows build once
// crashed there, freeing an engine whose slot was already gone).
TEST(TextRecognition, ThreadsThatReadAPageAndEndLeaveTheProcessWorking) {
  auto img = decodeJPEG(PageFixture("ocr_russian.jpg"));
  ASSERT_TRUE(img.ok());
  for (int i = 0; i < 2; i++) {
    std::string plain;
    std::thread reader([&] {
      auto text = ocr::Recognize(*img, 300, {});
      if (text.ok()) plain = text->Plain();
    });
    reader.join();
    EXPECT_NE(plain.find("Договор"), std::string::npos) << "read " << i << ": " << plain;
  }
}

TEST(TextRecognition, CancelledReadEndsWithCancellation) {
  auto img = decodeJPEG(PageFixture("ocr_russian.jpg"));
  ASSERT_TRUE(img.ok());
  auto text = ocr::Recognize(*img, 300, [] { return true; });
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(core::ErrorKind::Canceled));
}

}  // namespace
}  // namespace pelorix::imgproc

namespace pelorix::imgproc {
namespace {

struct TurnCase {
  const char* file;
  int turn;  // clockwise, to bring the text upright
};

class UprightTurns : public ::testing::TestWithParam<TurnCase> {};

// The letter as ImageMagick turned it clockwise by 90, 180 and 270 degrees; pages without
// text stay as they are, whatever the engine guesses for them.
TEST_P(UprightTurns, TextSaysWhichWayIsUp) {
  const TurnCase& c = GetParam();
  auto img = decodeJPEG(PageFixture(c.file));
  ASSERT_TRUE(img.ok());
#ifdef _WIN32
  // The Windows build leaves out the legacy engine that orientation needs: it says so and
  // turns nothing.
  EXPECT_FALSE(ocr::OrientationAvailable());
  EXPECT_FALSE(ocr::UprightTurn(*img, 300).ok());
  return;
#endif
  ASSERT_TRUE(ocr::OrientationAvailable()) << "tesseract-ocr-osd is not installed";
  auto turn = ocr::UprightTurn(*img, 300);
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  EXPECT_EQ(*turn, c.turn) << c.file;
  // Turned as told, the page reads upright.
  auto again = ocr::UprightTurn(rotateImage(*img, *turn), 300);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0) << c.file;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, UprightTurns,
                         ::testing::Values(TurnCase{"ocr_letter.jpg", 0}, TurnCase{"ocr_letter_90.jpg", 270},
                                           TurnCase{"ocr_letter_180.jpg", 180}, TurnCase{"ocr_letter_270.jpg", 90},
                                           TurnCase{"blank_noise.jpg", 0}, TurnCase{"keep_signature.jpg", 0},
                                           TurnCase{"keep_page_number.jpg", 0}));

}  // namespace
}  // namespace pelorix::imgproc
