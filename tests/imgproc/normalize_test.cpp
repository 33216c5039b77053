// The two public operations: normalising a delivered page and rendering an edit.
#include "imgproc/fixtures.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace pelorix::imgproc {
namespace {

using namespace testing;

// An unreadable header is recorded as a non-fatal failure and an empty JPEGHeader comes back, so
// callers can read the fields without checking and their own comparisons still run.
JPEGHeader header(const std::string& jpeg) {
  auto h = readJPEGHeader(jpeg);
  EXPECT_TRUE(h.ok()) << (h ? "" : h.error().Message());
  return h ? *h : JPEGHeader{};
}

TEST(NormalizeToJPEG, DecodableJPEGIsKeptByteForByte) {
  const std::string jpeg = mustEncode(patternImage(640, 480, 3), 75);
  auto r = NormalizeToJPEG(jpeg, kThumbLimit);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->PageJPEG, jpeg);
  EXPECT_EQ(r->Width, 640);
  EXPECT_EQ(r->Height, 480);
  // The longer side comes down to 420 and the other follows the ratio: 480 * 420 / 640 = 315.
  const JPEGHeader t = header(r->ThumbJPEG);
  EXPECT_EQ(t.Width, 420);
  EXPECT_EQ(t.Height, 315);
  EXPECT_EQ(t.Components, 3);
}

TEST(NormalizeToJPEG, ThumbnailSizes) {
  // w, h and channels describe the source; tw, th and tc are the thumbnail's expected width,
  // height and component count. For 2480x3508 the width is 2480 * 420 / 3508 = 296.9, rounded to
  // 297. For 1x5000 the width would be 0.08 and is held at 1. At 421x421 a single pixel over the
  // limit is enough to scale the image, which turns grey into three components.
  struct Case {
    int w, h, channels;
    int tw, th, tc;
  };
  // A scaled thumbnail is a colour raster; one that fits keeps the decoded image, grey or not.
  for (const Case c : {Case{2480, 3508, 3, 297, 420, 3}, Case{2480, 3508, 1, 297, 420, 3}, Case{300, 400, 3, 300, 400, 3},
                       Case{300, 400, 1, 300, 400, 1}, Case{1, 5000, 3, 1, 420, 3}, Case{1000, 1400, 3, 300, 420, 3},
                       Case{421, 421, 1, 420, 420, 3}}) {
    const std::string jpeg = mustEncode(gradientImage(c.w, c.h, c.channels));
    auto r = NormalizeToJPEG(jpeg, kThumbLimit);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->PageJPEG, jpeg);
    EXPECT_EQ(r->Width, c.w);
    EXPECT_EQ(r->Height, c.h);
    const JPEGHeader t = header(r->ThumbJPEG);
    EXPECT_EQ(t.Width, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(t.Height, c.th) << c.w << "x" << c.h;
    EXPECT_EQ(t.Components, c.tc) << c.w << "x" << c.h;
    // Width 300 picks out the two cases that fit within the limit, one colour and one grey.
    if (c.w == 300) {
      // Not scaled, but still a fresh encoding at thumbnail quality.
      EXPECT_NE(r->ThumbJPEG, jpeg);
      // Comparing bytes works because the same raster at the same quality encodes identically, so
      // this also shows that no resize took place.
      EXPECT_EQ(r->ThumbJPEG, mustEncode(*decodeJPEG(jpeg), kThumbQuality));
    }
  }
}

TEST(NormalizeToJPEG, ReducedScaleThumbnailLooksLikeTheNearestNeighbourFit) {
  const std::string jpeg = mustEncode(gradientImage(2480, 3508, 3));
  auto r = NormalizeToJPEG(jpeg, kThumbLimit);
  ASSERT_TRUE(r.ok());
  auto fast = decodeJPEG(r->ThumbJPEG);
  auto full = decodeJPEG(jpeg);
  ASSERT_TRUE(fast.ok() && full.ok());
  // The reference takes the long way: full decode, resizeFit, then the same thumbnail encoding and
  // decoding. Both sides therefore carry similar JPEG loss, and the difference left comes mainly
  // from the scaling.
  auto reference = decodeJPEG(mustEncode(resizeFit(*full, kThumbLimit), kThumbQuality));
  ASSERT_TRUE(reference.ok());
  // The limit is an average of two levels out of 255 per sample. Images of different shape also
  // fail here, since meanAbsDiff returns 1e9 for them.
  EXPECT_LT(meanAbsDiff(*fast, *reference), 2.0);
}

TEST(NormalizeToJPEG, PNGIsReencoded) {
  for (int channels : {1, 3}) {
    const Image src = gradientImage(200, 100, channels);
    // PNG is lossless, so the decoded raster equals src and the expected files can be made by
    // encoding src directly. At 200x100 the thumbnail is not scaled, so page and thumbnail differ
    // in quality alone.
    auto r = NormalizeToJPEG(encodePNG(src), kThumbLimit);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Width, 200);
    EXPECT_EQ(r->Height, 100);
    const JPEGHeader h = header(r->PageJPEG);
    EXPECT_EQ(h.Components, channels);  // a grey PNG becomes a one-component JPEG
    EXPECT_EQ(r->PageJPEG, mustEncode(src, kPageQuality));
    EXPECT_EQ(r->ThumbJPEG, mustEncode(src, kThumbQuality));
  }
}

TEST(NormalizeToJPEG, TransparentPNGIsPremultiplied) {
  Image src(16, 16, 3);
  for (size_t i = 0; i < src.Pixels.size(); i += 3) src.Pixels[i] = 200, src.Pixels[i + 1] = 100, src.Pixels[i + 2] = 50;
  // Half-transparent pixels come back darkened, with the alpha channel dropped. For 200: 200 * 257
  // * 128 / 255 = 25800, and 25800 >> 8 = 100. For 50: 6450 >> 8 = 25.
  auto dec = decodeImage(encodePNG(src, true, 128));
  ASSERT_TRUE(dec.ok()) << dec.error().Message();
  EXPECT_EQ(dec->Format, "png");
  ASSERT_EQ(dec->Img.Channels, 3);
  // (v * 0x101 * 128 / 0xFF) >> 8
  EXPECT_EQ(dec->Img.Pixels[0], 100);
  EXPECT_EQ(dec->Img.Pixels[1], 50);
  EXPECT_EQ(dec->Img.Pixels[2], 25);
}

TEST(NormalizeToJPEG, UndecodableInput) {
  const std::string png = encodePNG(gradientImage(20, 20, 3));
  // Four ways to fail: no image signature, no bytes at all, a PNG cut in half, and a JPEG start
  // marker with nothing after it.
  for (const std::string& d : {std::string("hello world, not an image"), std::string(), png.substr(0, png.size() / 2),
                               std::string("\xFF\xD8", 2)}) {
    auto r = NormalizeToJPEG(d, kThumbLimit);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Message().starts_with("ошибка декодирования изображения: ")) << r.error().Message();
    // This has to be an ASSERT, because the next line dereferences the cause. The outer message
    // must be the prefix followed by the cause's full text.
    ASSERT_NE(r.error().Cause(), nullptr);
    EXPECT_EQ(r.error().Message(), "ошибка декодирования изображения: " + r.error().Cause()->Message());
  }
}

TEST(NormalizeToJPEG, TruncatedStreamIsAFailureNotGreyFill) {
  const std::string jpeg = mustEncode(patternImage(320, 320, 3));
  // Both a stream cut in half and one lacking just its two-byte end marker must be refused. The
  // intact stream is decoded last as a control, so the refusals can be put down to the missing
  // bytes.
  EXPECT_FALSE(decodeJPEG(jpeg.substr(0, jpeg.size() / 2)).ok());
  EXPECT_FALSE(decodeJPEG(withoutEOI(jpeg)).ok());
  EXPECT_TRUE(decodeJPEG(jpeg).ok());
}

TEST(DecompressionBomb, HugeDeclaredSizeFailsCleanly) {
  const std::string small = mustEncode(patternImage(64, 64, 3));
  // Only the two 16-bit size fields of the frame header change, so a tiny stream now declares
  // 60000 * 60000 = 3.6 billion pixels.
  const std::string jpegBomb = withFrameWidth(withFrameHeight(small, 60000), 60000);
  auto d = decodeJPEG(jpegBomb);
  ASSERT_FALSE(d.ok());
  // Checking the text shows that the size was the reason for the refusal; the stream is also far
  // too short for its frame, and would fail for that later.
  EXPECT_NE(d.error().Message().find("слишком большое"), std::string::npos) << d.error().Message();
  auto r = NormalizeToJPEG(jpegBomb, kThumbLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ошибка декодирования изображения: " + d.error().Message());
  EXPECT_FALSE(RenderEdit(jpegBomb, 90, "bw", kThumbLimit).ok());

  // Height 0 and a very wide frame: the repair path must not crop its way to success either.
  EXPECT_FALSE(NormalizeToJPEG(withFrameWidth(withFrameHeight(small, 0), 65000), kThumbLimit).ok());
  // A declared page above the limit, even with real data behind it, is not cropped to fit.
  EXPECT_FALSE(repairScannerJPEG(withoutEOI(withFrameWidth(withFrameHeight(small, 65000), 65000))).ok());

  // withPNGSize recomputes the IHDR checksum, so the header stays valid and the declared 900
  // million pixels are what gets judged.
  const std::string pngBomb = withPNGSize(encodePNG(gradientImage(8, 8, 3)), 30000, 30000);
  auto p = decodePNG(pngBomb);
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("слишком большое"), std::string::npos) << p.error().Message();
  EXPECT_FALSE(NormalizeToJPEG(pngBomb, kThumbLimit).ok());
  // Few pixels, absurd width: libpng refuses it by its own width cap.
  EXPECT_FALSE(decodePNG(withPNGSize(encodePNG(gradientImage(8, 8, 3)), 2000000, 1)).ok());
}

// On Linux ru_maxrss is in kilobytes, hence the division. It is the peak of the whole process and
// never goes down, so memory used by tests that ran earlier in the same process counts too.
long maxRSSMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

TEST(DecompressionBomb, ShortStreamUnderTheLimitTouchesLittleMemory) {
  // 19000 x 19000 is allowed, but a few kilobytes cannot fill it: the decode must fail having
  // committed only the rows that arrived, not the 1 GB raster.
  const std::string small = mustEncode(patternImage(64, 64, 3));
  // A full colour raster here would take 19000 * 19000 * 3 bytes, about 1083 million.
  const std::string jpeg = withFrameWidth(withFrameHeight(small, 19000), 19000);
  const std::string png = withPNGSize(encodePNG(gradientImage(8, 8, 3)), 19000, 19000);
  EXPECT_FALSE(decodeJPEG(jpeg).ok());
  EXPECT_FALSE(decodePNG(png).ok());
  EXPECT_FALSE(NormalizeToJPEG(jpeg, kThumbLimit).ok());
  EXPECT_FALSE(RenderEdit(png, 0, "", kThumbLimit).ok());
  // Read after all four attempts, so one peak covers both formats and both public operations. The
  // bound is well below the size of one full raster.
  EXPECT_LT(maxRSSMegabytes(), 300);
}

TEST(EncodeJPEG, SideOfJPEGLimitIsTheEncodersError) {
  // JPEG stores each side in 16 bits, so 70000 cannot be expressed, although the raster itself is
  // only 70000 bytes.
  auto r = encodeJPEG(Image(70000, 1, 1), kPageQuality);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().Message().empty());
  // Through the page operation the encoder's error comes back unwrapped.
  auto n = NormalizeToJPEG(encodePNG(Image(70000, 1, 1)), kThumbLimit);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), r.error().Message());
}

// A page with a red block in the top-left quarter, to see where a rotation puts it.
Image quadrantImage(int w, int h) {
  Image img(w, h, 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.Row(y) + x * 3;
      const bool red = x < w / 2 && y < h / 2;
      // Red is 230 inside the block and 20 outside, far enough apart for redAt to tell them apart
      // after lossy encoding.
      p[0] = red ? 230 : 20, p[1] = 20, p[2] = red ? 20 : 220;
    }
  return img;
}

// Looks at the first channel alone; 128 lies about midway between the two red values that
// quadrantImage paints.
bool redAt(const Image& img, int x, int y) { return img.Row(y)[x * img.Channels] > 128; }

TEST(RenderEdit, RotationsAndFilters) {
  const std::string orig = mustEncode(quadrantImage(96, 64), 95);
  struct Case {
    int rotation;
    int w, h;
    int redX, redY;  // a point inside the red block after the turn
  };
  // Positive angles turn clockwise. After 90 degrees the 48x32 block covers x 32 to 63 and y 0 to
  // 47, so (54, 10) is inside it. Angles wrap at 360: 450 acts as 90, and 270 as -90. An angle
  // that is not a quarter turn, such as 45, leaves the page unturned.
  for (const Case c : {Case{0, 96, 64, 10, 10}, Case{90, 64, 96, 54, 10}, Case{-90, 64, 96, 10, 86},
                       Case{270, 64, 96, 10, 86}, Case{450, 64, 96, 54, 10}, Case{180, 96, 64, 86, 54},
                       Case{360, 96, 64, 10, 10}, Case{45, 96, 64, 10, 10}}) {
    auto r = RenderEdit(orig, c.rotation, "", kThumbLimit);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->Width, c.w) << c.rotation;
    EXPECT_EQ(r->Height, c.h) << c.rotation;
    EXPECT_NE(r->PageJPEG, orig);  // always a fresh encoding at quality 92
    auto img = decodeJPEG(r->PageJPEG);
    ASSERT_TRUE(img.ok());
    EXPECT_TRUE(redAt(*img, c.redX, c.redY)) << c.rotation;
    EXPECT_EQ(header(r->ThumbJPEG).Width, c.w);  // fits: unscaled thumbnail
  }
  auto plain = RenderEdit(orig, 0, "original", kThumbLimit);
  ASSERT_TRUE(plain.ok());
  // With no turn and no filter the edit is just a decode and an encode at page quality. An empty
  // or unknown filter name must give the very same bytes.
  EXPECT_EQ(plain->PageJPEG, mustEncode(*decodeJPEG(orig), kPageQuality));
  EXPECT_EQ(plain->PageJPEG, RenderEdit(orig, 0, "", kThumbLimit)->PageJPEG);
  EXPECT_EQ(plain->PageJPEG, RenderEdit(orig, 0, "no-such-filter", kThumbLimit)->PageJPEG);
}

TEST(RenderEdit, ComponentCounts) {
  const std::string grey = mustEncode(gradientImage(100, 80, 1));
  struct Case {
    int rotation;
    const char* filter;
    int components;
  };
  // A grey page keeps its single component only when nothing is applied: an empty or "original"
  // filter and no effective turn, which includes 360 and 45. A real turn or another filter name
  // gives three components. That holds even for an unknown name, which leaves the pixels of a
  // colour page unchanged.
  for (const Case c : {Case{0, "", 1}, Case{0, "original", 1}, Case{360, "original", 1}, Case{45, "", 1},
                       Case{90, "", 3}, Case{180, "original", 3}, Case{0, "grayscale", 3}, Case{0, "bw", 3},
                       Case{0, "document", 3}, Case{0, "unknown", 3}}) {
    auto r = RenderEdit(grey, c.rotation, c.filter, kThumbLimit);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(header(r->PageJPEG).Components, c.components) << c.rotation << " " << c.filter;
  }
  // The grey filters give equal channels.
  auto colour = RenderEdit(mustEncode(patternImage(64, 64, 3)), 0, "grayscale", kThumbLimit);
  ASSERT_TRUE(colour.ok());
  auto img = decodeJPEG(colour->PageJPEG);
  ASSERT_TRUE(img.ok());
  // Equal channels survive the JPEG round trip exactly because their chroma is neutral, so no
  // tolerance is needed.
  for (size_t i = 0; i < img->Pixels.size(); i += 3) {
    ASSERT_EQ(img->Pixels[i], img->Pixels[i + 1]);
    ASSERT_EQ(img->Pixels[i], img->Pixels[i + 2]);
  }
}

TEST(RenderEdit, LargePageThumbnailAndErrors) {
  const std::string page = mustEncode(gradientImage(2480, 3508, 3));
  auto r = RenderEdit(page, 90, "document", kThumbLimit);
  ASSERT_TRUE(r.ok());
  // The quarter turn swaps the sides, and the thumbnail is measured on the turned page: 2480 * 420
  // / 3508 rounds to 297, now as the height.
  EXPECT_EQ(r->Width, 3508);
  EXPECT_EQ(r->Height, 2480);
  EXPECT_EQ(header(r->ThumbJPEG).Width, 420);
  EXPECT_EQ(header(r->ThumbJPEG).Height, 297);

  // Undecodable bytes: the decoder's own error, not wrapped and not repaired.
  auto bad = RenderEdit(withoutEOI(page), 0, "", kThumbLimit);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Message().starts_with("ошибка декодирования"));
  // A null cause confirms that the error is the decoder's own and was not wrapped, unlike the one
  // NormalizeToJPEG returns.
  EXPECT_EQ(bad.error().Cause(), nullptr);
  EXPECT_FALSE(RenderEdit("garbage", 0, "", kThumbLimit).ok());
}

}  // namespace
}  // namespace pelorix::imgproc
