// Frame scan and the repair of scanner streams with a zero or wrong frame height. Every
// broken stream is made here from a real JPEG, so the expected height is known exactly.
#include "imgproc/fixtures.h"

#include <gtest/gtest.h>

namespace pelorix::imgproc {
namespace {

using namespace testing;

TEST(ParseJPEGSOF, ReadsFrameOfEncodedImage) {
  struct Case {
    int channels, w, h, mcu;
  };
  for (const Case c : {Case{3, 333, 222, 16}, Case{1, 200, 77, 8}}) {
    const std::string jpeg = mustEncode(patternImage(c.w, c.h, c.channels));
    const SOFInfo sof = parseJPEGSOF(jpeg);
    ASSERT_TRUE(sof.found);
    EXPECT_EQ(uint8_t(jpeg[size_t(sof.sofPos)]), 0xFF);
    EXPECT_EQ(uint8_t(jpeg[size_t(sof.sofPos) + 1]), 0xC0);
    EXPECT_EQ(sof.width, c.w);
    EXPECT_EQ(sof.height, c.h);
    EXPECT_EQ(sof.mcuHeight, c.mcu);
    // The scan data starts right after the SOS segment.
    const size_t sos = jpeg.find("\xFF\xDA");
    ASSERT_NE(sos, std::string::npos);
    const size_t len = (size_t(uint8_t(jpeg[sos + 2])) << 8) | uint8_t(jpeg[sos + 3]);
    EXPECT_EQ(sof.scanStart, sos + 2 + len);
  }
}

TEST(ParseJPEGSOF, NothingFound) {
  const std::string good = mustEncode(patternImage(32, 32, 3));
  const SOFInfo empty;
  for (const std::string& d : {std::string("\xFF\xD8\xFF\xC0", 4), std::string(30, '\0'),
                               good.substr(0, good.find("\xFF\xDA"))}) {
    const SOFInfo s = parseJPEGSOF(d);
    EXPECT_FALSE(s.found);
    if (d.size() < 20 || d[0] != '\xFF') {
      EXPECT_EQ(s.sofPos, empty.sofPos);
      EXPECT_EQ(s.height, 0);
      EXPECT_EQ(s.width, 0);
      EXPECT_EQ(s.mcuHeight, 8);
      EXPECT_EQ(s.scanStart, 0u);
    }
  }
}

TEST(ParseJPEGSOF, HandBuiltSegments) {
  // SOI, stray bytes, a progressive frame overridden by a later baseline frame whose vertical
  // factor 5 is ignored (at most 4 counts), then SOS.
  std::string d = "\xFF\xD8";
  d += "\x12\x34";
  d += std::string("\xFF\xC2\x00\x0B\x08\x00\x10\x00\x20\x01\x01\x22\x00", 13);
  const size_t second = d.size();
  d += std::string("\xFF\xFF\xC0\x00\x11\x08\x01\x00\x02\x00\x03\x01\x15\x00\x02\x13\x00\x03\x11\x00", 20);
  const size_t sos = d.size();
  d += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  d += std::string(16, '\x55');
  const SOFInfo s = parseJPEGSOF(d);
  ASSERT_TRUE(s.found);
  EXPECT_EQ(s.sofPos, (long long)second + 1);  // the last 0xFF of the run
  EXPECT_EQ(s.height, 256);
  EXPECT_EQ(s.width, 512);
  EXPECT_EQ(s.mcuHeight, 24);  // factors 5 (ignored), 3, 1
  EXPECT_EQ(s.scanStart, sos + 10);
}

struct RepairCase {
  const char* name;
  int channels, width, dataHeight;   // the lines actually present in the stream
  int frameHeight;                   // written into the frame; -1 keeps it
  int dnl;                           // DNL line count appended; -1 for none
  bool dropEOI;
  int expectHeight;
};

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, RecoversTheLinesPresent) {
  const RepairCase& c = GetParam();
  const Image src = patternImage(c.width, c.dataHeight, c.channels);
  const std::string good = mustEncode(src);
  std::string broken = c.dnl >= 0 ? withDNL(good, c.dnl) : good;
  if (c.frameHeight >= 0) broken = withFrameHeight(broken, c.frameHeight);
  if (c.dropEOI) broken = withoutEOI(broken);

  ASSERT_FALSE(decodeJPEG(broken).ok()) << "the broken stream must not decode as it is";
  auto img = repairScannerJPEG(broken);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->Width, c.width);
  EXPECT_EQ(img->Height, c.expectHeight);
  EXPECT_EQ(img->Channels, c.channels);

  // The recovered rows are the rows of the stream. Near the bottom the chroma upsampling
  // sees a different neighbour, so the last MCU row is left out of the comparison.
  auto full = decodeJPEG(good);
  ASSERT_TRUE(full.ok());
  const int rows = std::min(img->Height, c.dataHeight) - 16;
  for (int y = 0; y < rows; y += 7)
    ASSERT_EQ(0, std::memcmp(img->Row(y), full->Row(y), img->Stride())) << "row " << y;

  // Through the public operation: repaired pages are re-encoded at page quality.
  auto page = NormalizeToJPEG(broken, kThumbLimit);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->Width, c.width);
  EXPECT_EQ(page->Height, c.expectHeight);
  EXPECT_NE(page->PageJPEG, broken);
  auto hdr = readJPEGHeader(page->PageJPEG);
  ASSERT_TRUE(hdr.ok());
  EXPECT_EQ(hdr->Height, c.expectHeight);
  EXPECT_EQ(hdr->Components, c.channels);
  EXPECT_TRUE(decodeJPEG(page->PageJPEG).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Scanner, RepairTable,
    ::testing::Values(
        // Height 0 in the frame, real count in DNL.
        RepairCase{"dnl_colour", 3, 320, 3508, -1, 3508, false, 3508},
        RepairCase{"dnl_grey", 1, 320, 3508, -1, 3508, false, 3508},
        // Height 0 and no DNL: whole MCU rows that decode (16 lines for 4:2:0, 8 for grey).
        RepairCase{"zero_colour", 3, 320, 800, 0, -1, false, 800},
        RepairCase{"zero_colour_partial_row", 3, 320, 808, 0, -1, false, 816},
        RepairCase{"zero_grey_partial_row", 1, 320, 804, 0, -1, false, 808},
        // Out-of-range DNL counts are ignored and the search takes over.
        RepairCase{"dnl_zero_ignored", 3, 320, 800, -1, 0, false, 800},
        RepairCase{"dnl_32001_ignored", 3, 320, 800, -1, 32001, false, 800},
        // A full page declared, about 2000 lines sent, no end marker.
        RepairCase{"short_colour", 3, 640, 2000, 3508, -1, true, 2000},
        RepairCase{"short_grey", 1, 640, 2000, 3508, -1, true, 2000},
        // Everything there but the final FF D9.
        RepairCase{"no_eoi", 3, 640, 480, -1, -1, true, 480},
        // A declared height that is not a multiple of the MCU caps the last trial.
        RepairCase{"no_eoi_odd_height", 3, 100, 75, -1, -1, true, 75}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Repair, CutInsideTheScanKeepsWholeMCURowsBelowTheDeclaredHeight) {
  const std::string good = mustEncode(patternImage(640, 3508, 3));
  const SOFInfo sof = parseJPEGSOF(good);
  const size_t cut = sof.scanStart + (good.size() - sof.scanStart) * 57 / 100;
  auto img = repairScannerJPEG(good.substr(0, cut));
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->Height % 16, 0);
  EXPECT_GT(img->Height, 3508 * 50 / 100);
  EXPECT_LT(img->Height, 3508 * 64 / 100);
}

TEST(Repair, Failures) {
  EXPECT_EQ(repairScannerJPEG("not a jpeg at all, just text").error().Message(), "SOF header not found");
  const std::string good = mustEncode(patternImage(64, 64, 3));
  // Not one MCU row of data after the scan header: the probe's decoder error.
  const SOFInfo sof = parseJPEGSOF(good);
  auto r = repairScannerJPEG(good.substr(0, sof.scanStart));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message(), "SOF header not found");
}

TEST(Repair, ShortDataIsNotRepaired) {
  auto r = NormalizeToJPEG(std::string("\xFF\xD8\xFF\xD9", 4), kThumbLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().starts_with("ошибка декодирования изображения: ")) << r.error().Message();
  ASSERT_NE(r.error().Cause(), nullptr);
}

}  // namespace
}  // namespace pelorix::imgproc
