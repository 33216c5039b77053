// Pages decoded a row at a time (PNG pages, repaired scanner streams): the PNG rows equal what
// libpng's simplified reader (the whole decode pages went through before) gives for every kind
// of PNG, and a page made from rows is stored, thumbnailed and measured exactly as the whole
// raster would be.
#include "imgproc/fixtures.h"
#include "imgproc/page_analysis.h"
#include "imgproc/page_fixtures.h"
#include "imgproc/png_codec.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace pelorix::imgproc {
namespace {

using namespace testing;

// A PNG of any colour type, depth and interlacing through libpng's writer, the samples a
// pattern that uses every value the depth has.
struct PngKind {
  const char* name;
  int colourType;
  int depth;
  bool interlaced = false;
  double gamma = 0;  // a gAMA chunk when > 0
  bool srgb = false;
  bool trns = false;  // a tRNS chunk (palette, grey, colour)
};

void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

std::string writePNG(const PngKind& k, int w, int h) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(png, &out, appendBytes, nullptr);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), k.depth, k.colourType,
               k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  const int maxv = (1 << k.depth) - 1;
  std::vector<png_color> palette;
  if (k.colourType == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i <= maxv; i++)
      palette.push_back(png_color{png_byte(i * 37), png_byte(255 - i * 11), png_byte(i * 90)});
    png_set_PLTE(png, info, palette.data(), int(palette.size()));
  }
  std::vector<png_byte> alphas;
  png_color_16 trnsColour{};
  if (k.trns) {
    if (k.colourType == PNG_COLOR_TYPE_PALETTE) {
      for (int i = 0; i <= maxv; i++) alphas.push_back(png_byte(i * 255 / std::max(1, maxv)));
      png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
    } else {
      trnsColour.gray = png_uint_16(maxv / 2);
      trnsColour.red = trnsColour.green = trnsColour.blue = png_uint_16(maxv / 3);
      png_set_tRNS(png, info, nullptr, 0, &trnsColour);
    }
  }
  if (k.gamma > 0) png_set_gAMA(png, info, k.gamma);
  if (k.srgb) png_set_sRGB(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  if (k.depth == 16) png_set_swap(png);  // rows below are written little-endian
  const int channels = png_get_channels(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(h), std::vector<png_byte>(rowBytes));
  for (int y = 0; y < h; y++) {
    std::vector<png_byte>& r = rows[size_t(y)];
    for (int x = 0; x < w; x++)
      for (int c = 0; c < channels; c++) {
        const int v = (x * 7 + y * 13 + c * 29 + (x * y) % 17) % (maxv + 1);
        const int i = x * channels + c;
        if (k.depth == 16) {
          const int v16 = (x * 977 + y * 331 + c * 12345) % 65536;
          r[size_t(i) * 2] = png_byte(v16 & 0xFF);
          r[size_t(i) * 2 + 1] = png_byte(v16 >> 8);
        } else if (k.depth == 8) {
          r[size_t(i)] = png_byte(v);
        } else {
          const int perByte = 8 / k.depth, bit = (perByte - 1 - i % perByte) * k.depth;
          r[size_t(i / perByte)] |= png_byte(v << bit);
        }
      }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// What the hub's pages were decoded with before: the simplified reader, to grey, RGB or RGBA
// after the file's own kind, transparency composed over black.
Image referenceDecode(const std::string& data) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, data.data(), data.size())) std::abort();
  const bool colour = (p.format & PNG_FORMAT_FLAG_COLOR) != 0, alpha = (p.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  p.format = alpha ? PNG_FORMAT_RGBA : colour ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
  const int ch = alpha ? 4 : colour ? 3 : 1;
  std::vector<uint8_t> raw(size_t(p.width) * p.height * size_t(ch));
  if (!png_image_finish_read(&p, nullptr, raw.data(), 0, nullptr)) std::abort();
  Image img(int(p.width), int(p.height), ch == 1 ? 1 : 3);
  if (ch != 4) {
    img.Pixels = raw;
    return img;
  }
  for (size_t i = 0; i < size_t(p.width) * p.height; i++)
    for (int k = 0; k < 3; k++)
      img.Pixels[i * 3 + k] = uint8_t(((uint32_t(raw[i * 4 + k]) * 0x101u * raw[i * 4 + 3]) / 0xFFu) >> 8);
  return img;
}

TEST(PNGRows, EqualTheSimplifiedReaderForEveryKind) {
  const std::vector<PngKind> kinds = {
      {"grey 1", PNG_COLOR_TYPE_GRAY, 1},
      {"grey 2", PNG_COLOR_TYPE_GRAY, 2},
      {"grey 4", PNG_COLOR_TYPE_GRAY, 4},
      {"grey 8", PNG_COLOR_TYPE_GRAY, 8},
      {"grey 16", PNG_COLOR_TYPE_GRAY, 16},
      {"grey 8 tRNS", PNG_COLOR_TYPE_GRAY, 8, false, 0, false, true},
      {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"grey+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"rgb 8", PNG_COLOR_TYPE_RGB, 8},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16},
      {"rgb 16 sRGB", PNG_COLOR_TYPE_RGB, 16, false, 0, true},
      {"rgb 8 tRNS", PNG_COLOR_TYPE_RGB, 8, false, 0, false, true},
      {"rgba 8", PNG_COLOR_TYPE_RGBA, 8},
      {"rgba 16", PNG_COLOR_TYPE_RGBA, 16},
      {"palette 1", PNG_COLOR_TYPE_PALETTE, 1},
      {"palette 4", PNG_COLOR_TYPE_PALETTE, 4},
      {"palette 8", PNG_COLOR_TYPE_PALETTE, 8},
      {"palette 8 tRNS", PNG_COLOR_TYPE_PALETTE, 8, false, 0, false, true},
      {"rgb 8 gamma 1.0", PNG_COLOR_TYPE_RGB, 8, false, 1.0},
      {"grey 8 gamma 0.45455", PNG_COLOR_TYPE_GRAY, 8, false, 0.45455},
      {"rgba 8 gamma 0.8", PNG_COLOR_TYPE_RGBA, 8, false, 0.8},
      {"grey 16 gamma 0.45455", PNG_COLOR_TYPE_GRAY, 16, false, 0.45455},
      {"rgb 8 interlaced", PNG_COLOR_TYPE_RGB, 8, true},
      {"grey+alpha 16 interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true},
      {"palette 2 interlaced", PNG_COLOR_TYPE_PALETTE, 2, true},
  };
  for (const PngKind& k : kinds) {
    for (const auto& [w, h] : {std::pair{1, 1}, std::pair{37, 23}, std::pair{3, 70}}) {
      const std::string png = writePNG(k, w, h);
      // An interlaced file holds the same raster as its plain twin. The twin is the reference:
      // libpng 1.6.39's simplified reader composes interlaced 16-bit grey with alpha wrongly
      // (grey 0 under alpha 12345 of 65535 came out 155; ImageMagick and the raw samples say 0).
      PngKind plain = k;
      plain.interlaced = false;
      const Image want = referenceDecode(k.interlaced ? writePNG(plain, w, h) : png);
      auto got = decodePNG(png);
      ASSERT_TRUE(got.ok()) << k.name << ": " << got.error().Message();
      EXPECT_EQ(got->Channels, want.Channels) << k.name;
      EXPECT_TRUE(*got == want) << k.name << " " << w << "x" << h;
      if (!(*got == want) && got->Pixels.size() == want.Pixels.size())
        for (size_t i = 0; i < want.Pixels.size(); i++)
          if (got->Pixels[i] != want.Pixels[i]) {
            ADD_FAILURE() << "first difference at byte " << i << ": " << int(got->Pixels[i]) << " instead of "
                          << int(want.Pixels[i]);
            break;
          }

    }
  }
}

// The page a whole raster gives: its JPEG, its thumbnail, the blank test and the straightening
// plan, each from the building blocks.
void expectPageOfRaster(const Image& img, const std::string& delivered, const std::string& what) {
  auto r = NormalizeToJPEG(delivered, kThumbLimit, true);
  ASSERT_TRUE(r.ok()) << what << ": " << r.error().Message();
  EXPECT_FALSE(r->AsDelivered);
  EXPECT_EQ(r->Width, img.Width) << what;
  EXPECT_EQ(r->Height, img.Height) << what;
  EXPECT_TRUE(r->PageJPEG == mustEncode(img, kPageQuality)) << what << ": page JPEG differs";
  EXPECT_TRUE(r->ThumbJPEG == mustEncode(resizeFit(img, kThumbLimit), kThumbQuality)) << what << ": thumbnail differs";
  const PageLook look = lookAtPage(img, true);
  EXPECT_EQ(r->Blank, look.Content.Blank()) << what;
  EXPECT_EQ(r->InkPixels, look.Content.InkPixels) << what;
  ASSERT_TRUE(look.Plan.has_value());
  EXPECT_EQ(r->Skew, look.Plan->Skew) << what;
  EXPECT_EQ(r->Crooked, look.Plan->Changes) << what;
}

TEST(PNGRows, PagesOfTheFixturesAreStoredAndMeasuredAsWholeRasters) {
  for (const char* file : {"blank_noise.jpg", "blank_holes.jpg", "blank_dust.jpg", "keep_page_number.jpg",
                           "keep_tick.jpg", "skew_white_-7.5.jpg", "skew_black_6.jpg", "skew_grey85_2.7.jpg"}) {
    auto img = decodeJPEG(PageFixture(file));
    ASSERT_TRUE(img.ok()) << file;
    expectPageOfRaster(*img, encodePNG(*img), file);
    // The same page in grey, and with transparency (composed over black).
    Image grey(img->Width, img->Height, 1);
    for (size_t i = 0; i < grey.Pixels.size(); i++)
      grey.Pixels[i] = img->Channels == 1 ? img->Pixels[i] : img->Pixels[i * 3 + 1];
    expectPageOfRaster(grey, encodePNG(grey), std::string(file) + " grey");
  }
}

TEST(PNGRows, OddSizesAndBlockEdges) {
  // Sizes around the reduced copies' blocks (640 and 1000 on the longer side), strips thinner
  // than a block in either direction, and pages that fit the thumbnail.
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{420, 420}, std::pair{421, 300}, std::pair{641, 97},
                            std::pair{5000, 3}, std::pair{2, 4001}, std::pair{1999, 1281}, std::pair{1280, 2003}}) {
    for (int channels : {1, 3}) {
      const Image img = patternImage(w, h, channels);
      expectPageOfRaster(img, encodePNG(img), std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(channels));
    }
  }
}

// Scanner JPEG streams the repair makes decodable take the same road from their rows.
TEST(RepairRows, RepairedScannerStreamsAreStoredAsTheirWholeRepairedImage) {
  for (int channels : {1, 3}) {
    const std::string good = mustEncode(patternImage(1203, 1707, channels), 85);
    for (const auto& [what, broken] : {std::pair{"DNL", withDNL(good, 1707)}, std::pair{"height 0", withFrameHeight(withoutEOI(good), 0)},
                                       std::pair{"short", withFrameHeight(good.substr(0, good.size() * 2 / 3), 1707)}}) {
      auto whole = repairScannerJPEG(broken);
      ASSERT_TRUE(whole.ok()) << what << ": " << whole.error().Message();
      expectPageOfRaster(*whole, broken, std::string(what) + " " + std::to_string(channels));
    }
  }
}

// The colour reductions a driver makes for a device without the mode, as they were made from
// whole rasters: the filter's curve on the decoded (or repaired) page, one channel kept.
std::string wholeReduction(const std::string& data, bool bw) {
  auto d = decodeImage(data);
  Image img;
  if (d) {
    img = d->Img;
  } else {
    auto r = repairScannerJPEG(data);
    if (!r) return "error: " + d.error().Message();
    img = *r;
  }
  if (!bw && img.Channels == 1) return mustEncode(img, kPageQuality);
  const Image f = applyFilter(img, bw ? "bw" : "grayscale");
  Image grey(img.Width, img.Height, 1);
  for (size_t i = 0; i < grey.Pixels.size(); i++) {
    const uint8_t v = f.Pixels[i * 3];
    grey.Pixels[i] = bw ? (v < 128 ? 0 : 255) : v;
  }
  return mustEncode(grey, kPageQuality);
}

TEST(ReductionRows, BlackAndWhiteAndGreyAsFromTheWholeRaster) {
  auto fixture = decodeJPEG(PageFixture("keep_signature.jpg"));
  ASSERT_TRUE(fixture.ok());
  const std::string colour = mustEncode(patternImage(611, 433, 3), 88), grey = mustEncode(patternImage(500, 301, 1), 88);
  const std::string png = encodePNG(gradientImage(300, 200, 3));
  for (const auto& [what, data] : {std::pair{"colour JPEG", colour}, std::pair{"grey JPEG", grey},
                                   std::pair{"page", mustEncode(*fixture, 90)}, std::pair{"colour PNG", png},
                                   std::pair{"grey PNG", encodePNG(patternImage(99, 71, 1))},
                                   std::pair{"transparent PNG", encodePNG(patternImage(64, 40, 3), true, 100)},
                                   std::pair{"DNL JPEG", withDNL(colour, 433)},
                                   std::pair{"short JPEG", withFrameHeight(colour.substr(0, colour.size() * 2 / 3), 433)},
                                   std::pair{"no image", std::string("not an image at all")},
                                   std::pair{"cut PNG", png.substr(0, png.size() / 2)}}) {
    for (bool bw : {true, false}) {
      auto r = bw ? ToBlackAndWhite(data) : ToGrayscale(data);
      const std::string got = r ? *r : "error: " + r.error().Message();
      EXPECT_TRUE(got == wholeReduction(data, bw)) << what << (bw ? " bw: " : " grey: ") << got.substr(0, 120);
      if (r) {
        auto h = readJPEGHeader(*r);
        ASSERT_TRUE(h.ok());
        EXPECT_EQ(h->Components, 1) << what;
      }
    }
  }
}

TEST(PNGRows, GreyCopyOfStripsThinnerThanABlockKeepsTheirTone) {
  // A strip lower or narrower than one block of the reduced copy is averaged over what it has.
  for (const auto& [w, h] : {std::pair{5000, 3}, std::pair{3, 5000}, std::pair{7000, 1}, std::pair{641, 641}}) {
    Image img(w, h, 3);
    std::fill(img.Pixels.begin(), img.Pixels.end(), uint8_t(100));
    const Image g = greyReduced(img, 640);
    ASSERT_FALSE(g.Empty());
    EXPECT_EQ(*std::min_element(g.Pixels.begin(), g.Pixels.end()), 100) << w << "x" << h;
    EXPECT_EQ(*std::max_element(g.Pixels.begin(), g.Pixels.end()), 100) << w << "x" << h;
  }
}

TEST(PNGRows, BrokenStreamsFailAsTheWholeDecodeDid) {
  const std::string png = encodePNG(patternImage(300, 200, 3));
  for (const size_t cut : {size_t(40), png.size() / 3, png.size() - 20}) {
    auto r = NormalizeToJPEG(png.substr(0, cut), kThumbLimit);
    ASSERT_FALSE(r.ok()) << cut;
    EXPECT_TRUE(r.error().Message().starts_with("ошибка декодирования изображения: ")) << r.error().Message();
  }
}

TEST(PNGRows, InterlacedPagesAreBoundedByTheirOwnLimit) {
  const PngKind interlaced{"rgb 8 interlaced", PNG_COLOR_TYPE_RGB, 8, true};
  const std::string small = writePNG(interlaced, 64, 48);
  expectPageOfRaster(referenceDecode(small), small, "interlaced");
  // Above the limit for interlaced pages, below the general one: refused from the header.
  const std::string big = withPNGSize(small, 8000, 6000);
  auto r = NormalizeToJPEG(big, kThumbLimit);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("чересстрочное изображение PNG слишком большое: 8000x6000"), std::string::npos)
      << r.error().Message();
  // The same size not interlaced gets as far as its (missing) data.
  auto plain = NormalizeToJPEG(withPNGSize(encodePNG(patternImage(64, 48, 3)), 8000, 6000), kThumbLimit);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message().find("чересстрочное"), std::string::npos) << plain.error().Message();
}

}  // namespace
}  // namespace pelorix::imgproc
