// The PDF writer: byte-exact layout, offsets, both layout modes, and files that real PDF
// tools accept.
#include "pdf/pdf.h"

#include "imgproc/imgproc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <jpeglib.h>

namespace pelorix::pdf {
namespace {

namespace fs = std::filesystem;
using imgproc::Image;

// Makes a test picture with bands in three shades, shade plus 0, 40 or 80, so the default 90 gives
// 90, 130 and 170. A shade above 175 would overflow the byte. A failed encoding aborts the
// program, since no test could go on without its input.
std::string jpegOf(int w, int h, int channels, uint8_t shade = 90) {
  Image img(w, h, channels);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w * channels; x++) img.Row(y)[x] = uint8_t(shade + ((x / 37 + y / 41) % 3) * 40);
  auto r = imgproc::encodeJPEG(img, 80);
  if (!r) std::abort();
  return *r;
}

// A reference assembly of the file, written out plainly: every piece of text is literal
// and the offsets are taken while the pieces are appended.
struct Reference {
  std::string file = std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  // The entry for object 0, the head of the free list, is there from the start, so an object's
  // number equals its index in this list.
  std::vector<size_t> offsets{0};
  void object(const std::string& body) {
    // Taken before the text is appended, so the offset is that of the "N 0 obj" line itself.
    offsets.push_back(file.size());
    file += std::to_string(offsets.size() - 1) + " 0 obj\n" + body + "\nendobj\n";
  }
  // Adds the three objects of page j, counted from 0: the page 3j+3, its commands 3j+4 and its
  // image 3j+5, so page 1 has 6, 7 and 8. The numbers hold only when the catalog and the page tree
  // were added first and the pages follow in order.
  void page(int j, const std::string& mediaBox, const std::string& commands, int w, int h, const char* cs,
            const std::string& jpeg) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [" + mediaBox + "] /Resources << /XObject << /Im0 " +
           std::to_string(3 * j + 5) + " 0 R >> >> /Contents " + std::to_string(3 * j + 4) + " 0 R >>");
    // The commands end with their own line break, so "endstream" follows directly; the image data
    // below has none and gets one that its /Length does not count.
    object("<< /Length " + std::to_string(commands.size()) + " >>\nstream\n" + commands + "endstream");
    object("<< /Type /XObject /Subtype /Image /Width " + std::to_string(w) + " /Height " + std::to_string(h) +
           " /ColorSpace " + cs + " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(jpeg.size()) +
           " >>\nstream\n" + jpeg + "\nendstream");
  }
  std::string finish() {
    const size_t xref = file.size();
    file += "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n";
    for (size_t k = 1; k < offsets.size(); k++) {
      char line[32];
      // Each entry is exactly 20 bytes, 10 digits for the offset, 5 for the generation, "n",
      // blanks and the line break. Readers find an entry by multiplication, as
      // expectConsistentXref does.
      std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[k]);
      file += line;
    }
    file += "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root 1 0 R >>\nstartxref\n" +
            std::to_string(xref) + "\n%%EOF\n";
    return file;
  }
};

// Builds in memory and records a test failure when the writer reports an error. The text written
// so far is returned even then, so callers go on with their own checks.
std::string build(const std::vector<std::string>& blocks, std::string_view mode) {
  std::ostringstream out;
  const core::Status st = BuildFromJPEGs(blocks, mode, out);
  EXPECT_TRUE(st.ok()) << (st ? "" : st.error().Message());
  return out.str();
}

// Every xref entry points at its "N 0 obj" line and startxref at the "xref" keyword.
void expectConsistentXref(const std::string& pdf, size_t objects) {
  // Searches from the end, since image bytes earlier in the file could contain anything. The 10
  // added below is the length of "startxref\n".
  const size_t sx = pdf.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  const size_t xref = std::stoul(pdf.substr(sx + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  // The count includes object 0, so a file with one page, which has 5 objects, is checked with 6.
  const std::string head = "xref\n0 " + std::to_string(objects) + "\n0000000000 65535 f \n";
  ASSERT_EQ(pdf.compare(xref, head.size(), head), 0);
  for (size_t k = 1; k < objects; k++) {
    // Entry k starts (k - 1) * 20 bytes after the head: the entry for object 0 is part of the
    // head, and object 2 is at byte 20.
    const std::string entry = pdf.substr(xref + head.size() + (k - 1) * 20, 20);
    ASSERT_EQ(entry.substr(10), " 00000 n \n");
    const size_t off = std::stoul(entry.substr(0, 10));
    const std::string obj = std::to_string(k) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(off, obj.size(), obj), 0) << "object " << k;
  }
}

// qpdf --check and a pdftoppm rendering of the file; skipped when the tools are missing.
void expectToolsAccept(const std::string& pdf, int pages) {
  const bool haveQpdf = std::system("command -v qpdf >/dev/null 2>&1") == 0;
  const bool havePdftoppm = std::system("command -v pdftoppm >/dev/null 2>&1") == 0;
  if (!haveQpdf || !havePdftoppm) {
    std::fprintf(stderr, "qpdf or pdftoppm not installed: external PDF check skipped\n");
    return;
  }
  // A writable array, because mkdtemp replaces the X's in place with the name it chose.
  char tmpl[] = "/tmp/pelorix-pdf-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path file = dir / "doc.pdf";
  // The temporary stream is closed at the end of the statement, so the tools started below find
  // the complete file.
  std::ofstream(file, std::ios::binary).write(pdf.data(), std::streamsize(pdf.size()));
  const std::string q = "qpdf --check '" + file.string() + "' >'" + (dir / "qpdf.txt").string() + "' 2>&1";
  EXPECT_EQ(std::system(q.c_str()), 0) << std::ifstream(dir / "qpdf.txt").rdbuf();
  // 12 dots per inch gives tiny pictures, enough to count the pages. Errors go to render.txt,
  // which must stay empty even if the tool exits with 0.
  const std::string r = "pdftoppm -r 12 -png '" + file.string() + "' '" + (dir / "page").string() + "' 2>'" +
                        (dir / "render.txt").string() + "'";
  EXPECT_EQ(std::system(r.c_str()), 0);
  EXPECT_EQ(std::ifstream(dir / "render.txt").peek(), EOF) << "pdftoppm complained";
  int rendered = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") rendered++;
  EXPECT_EQ(rendered, pages);
  fs::remove_all(dir);
}

TEST(BuildFromJPEGs, OnePageGolden) {
  const std::string jpeg = jpegOf(2480, 3508, 3);
  Reference ref;
  // The header takes 15 bytes and this object 49 (8 for its first line, 33 for the body, 8 for the
  // end), so the second object starts at 64. The test looks for both offsets below.
  ref.object("<< /Type /Catalog /Pages 2 0 R >>");
  ref.object("<< /Type /Pages /Kids [ 3 0 R ] /Count 1 >>");
  // A4 mode leaves a margin of 10 points: 595.28 - 20 = 575.28 wide, which scales 3508 rows to
  // 575.28 * 3508 / 2480 = 813.74. Centring leaves (841.89 - 813.74) / 2, about 14.07, below the
  // image.
  ref.page(0, "0 0 595.28 841.89", "q\n575.28 0 0 813.74 10.00 14.07 cm\n/Im0 Do\nQ\n", 2480, 3508, "/DeviceRGB", jpeg);
  const std::string expected = ref.finish();

  const std::string pdf = build({jpeg}, "a4");
  EXPECT_EQ(pdf.size(), expected.size());
  EXPECT_TRUE(pdf == expected);
  EXPECT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
  EXPECT_NE(pdf.find("<< /Length 45 >>"), std::string::npos);
  EXPECT_NE(pdf.find("xref\n0 6\n"), std::string::npos);
  EXPECT_NE(pdf.find("/Size 6 "), std::string::npos);
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  // The first objects sit at fixed places.
  EXPECT_NE(pdf.find("0000000015 00000 n \n0000000064 00000 n \n"), std::string::npos);
  expectConsistentXref(pdf, 6);
  expectToolsAccept(pdf, 1);
}

TEST(BuildFromJPEGs, ThreePageGolden) {
  const std::string portrait = jpegOf(2480, 3508, 3), landscape = jpegOf(3508, 2480, 1), square = jpegOf(300, 300, 3);
  Reference ref;
  ref.object("<< /Type /Catalog /Pages 2 0 R >>");
  ref.object("<< /Type /Pages /Kids [ 3 0 R 6 0 R 9 0 R ] /Count 3 >>");
  ref.page(0, "0 0 595.28 841.89", "q\n575.28 0 0 813.74 10.00 14.07 cm\n/Im0 Do\nQ\n", 2480, 3508, "/DeviceRGB",
           portrait);
  // A picture wider than tall turns the page, so the media box, the scaled sizes and the margins
  // change places. The single channel makes it /DeviceGray.
  ref.page(1, "0 0 841.89 595.28", "q\n813.74 0 0 575.28 14.07 10.00 cm\n/Im0 Do\nQ\n", 3508, 2480, "/DeviceGray",
           landscape);
  // A square stays on an upright page: the width limits it to 575.28, and centring puts it (841.89
  // - 575.28) / 2, about 133.31, above the bottom edge.
  ref.page(2, "0 0 595.28 841.89", "q\n575.28 0 0 575.28 10.00 133.31 cm\n/Im0 Do\nQ\n", 300, 300, "/DeviceRGB",
           square);
  const std::string expected = ref.finish();

  const std::string pdf = build({portrait, landscape, square}, "a4");
  EXPECT_TRUE(pdf == expected);
  auto whole = buildPDF({portrait, landscape, square}, "a4");
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(*whole == expected);
  // Two objects for the catalog and page tree, three for each of 3 pages and the entry for object
  // 0 make 12.
  EXPECT_NE(pdf.find("xref\n0 12\n"), std::string::npos);
  EXPECT_NE(pdf.find("/Count 3"), std::string::npos);
  EXPECT_NE(pdf.find("/Size 12 "), std::string::npos);
  expectConsistentXref(pdf, 12);
  expectToolsAccept(pdf, 3);
}

TEST(BuildFromJPEGs, FitMode) {
  const std::string tall = jpegOf(2480, 3508, 3), wide = jpegOf(640, 480, 1);
  Reference ref;
  ref.object("<< /Type /Catalog /Pages 2 0 R >>");
  ref.object("<< /Type /Pages /Kids [ 3 0 R 6 0 R ] /Count 2 >>");
  // Fit mode keeps the width at 595.28 without margins and derives the page height from the
  // picture: 595.28 * 3508 / 2480 = 842.03, and 595.28 * 480 / 640 = 446.46 for the second page.
  ref.page(0, "0 0 595.28 842.03", "q\n595.28 0 0 842.03 0.00 0.00 cm\n/Im0 Do\nQ\n", 2480, 3508, "/DeviceRGB", tall);
  ref.page(1, "0 0 595.28 446.46", "q\n595.28 0 0 446.46 0.00 0.00 cm\n/Im0 Do\nQ\n", 640, 480, "/DeviceGray", wide);
  const std::string pdf = build({tall, wide}, "fit");
  EXPECT_TRUE(pdf == ref.finish());
  expectToolsAccept(pdf, 2);
}

TEST(BuildFromJPEGs, OnlyExactFitSelectsTheFittedLayout) {
  const std::vector<std::string> blocks{jpegOf(640, 480, 3)};
  const std::string a4 = build(blocks, "a4");
  EXPECT_NE(a4.find("/MediaBox [0 0 841.89 595.28]"), std::string::npos);
  // The comparison is exact, so case and a trailing blank matter, and an unknown or empty mode
  // falls back to A4 instead of being an error.
  for (const char* mode : {"A4", "letter", "", "FIT", "fit "}) EXPECT_EQ(build(blocks, mode), a4) << mode;
  EXPECT_NE(build(blocks, "fit"), a4);
}

TEST(BuildFromJPEGs, UnreadableBlocksAreLeftOut) {
  const std::string a = jpegOf(100, 140, 3), b = jpegOf(90, 60, 1);
  const std::string png = "\x89PNG\r\n\x1a\n0000000000000000";
  // Mixes empty, too short, foreign and cut-off blocks among two good ones. The result must equal
  // the file made from the good ones alone, so skipped blocks leave no gap in the object numbers.
  const std::string pdf = build({"", "123456789", a, "this is no jpeg at all", png, b, a.substr(0, 9)}, "a4");
  EXPECT_EQ(pdf, build({a, b}, "a4"));
  EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
  expectConsistentXref(pdf, 9);
}

TEST(BuildFromJPEGs, ErrorsWriteNothing) {
  std::ostringstream out;
  core::Status st = BuildFromJPEGs({}, "a4", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "нет страниц для создания PDF");
  // There are blocks this time but none can be decoded, which has its own message. Both calls
  // share one stream, so the last check covers both.
  st = BuildFromJPEGs({"", "short", std::string(100, 'x')}, "a4", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "не удалось декодировать JPEG-страницы для PDF");
  EXPECT_TRUE(out.str().empty());
}

// An output that refuses every byte.
struct failingBuf : std::streambuf {
  int writes = 0;
  // Taking 0 bytes makes the stream's write fail and sets its error state. The counter shows how
  // often the writer tried.
  std::streamsize xsputn(const char*, std::streamsize) override {
    writes++;
    return 0;
  }
  int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(BuildFromJPEGs, OutputErrorIsReportedAfterOneWrite) {
  failingBuf buf;
  std::ostream out(&buf);
  const core::Status st = BuildFromJPEGs({jpegOf(64, 64, 3)}, "a4", out);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Message().empty());
  // The writer must stop at the first failure instead of pushing the remaining pieces at a broken
  // output.
  EXPECT_EQ(buf.writes, 1);
}

// libjpeg writes an Adobe marker for CMYK, whose readers take the samples as inverted.
std::string cmykJPEG(int w, int h, const uint8_t cmyk[4]) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 4;
  // The input colour space has to be set before jpeg_set_defaults, which derives the file's colour
  // space and component settings from it.
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(size_t(w) * 4);
  // One row is filled with the colour and then written h times, as all rows are the same.
  for (int x = 0; x < w; x++) std::memcpy(&row[size_t(x) * 4], cmyk, 4);
  for (int y = 0; y < h; y++) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing flushes the last data and updates mem and size, so both may be read only afterwards.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(mem), size);
  // jpeg_mem_dest allocated this buffer with malloc and jpeg_destroy_compress does not release it,
  // so it is freed here, after the copy.
  std::free(mem);
  return out;
}

TEST(BuildFromJPEGs, CMYKPageIsDeclaredCMYK) {
  const uint8_t magenta[4] = {255, 0, 255, 255};  // inverted: no cyan, full magenta, no yellow, no black
  const std::string jpeg = cmykJPEG(64, 48, magenta);
  auto info = readJPEGInfo(jpeg);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->components, 4);
  const std::string pdf = build({jpeg}, "fit");
  // The Decode array maps each of the four components from 1 to 0, which undoes the inversion of
  // the stored samples.
  EXPECT_NE(pdf.find("/ColorSpace /DeviceCMYK /Decode [1 0 1 0 1 0 1 0] /BitsPerComponent 8"), std::string::npos);
  expectConsistentXref(pdf, 6);
  expectToolsAccept(pdf, 1);
  // The image processing reads the same samples as the same colour.
  auto img = imgproc::decodeJPEG(jpeg);
  ASSERT_TRUE(img.ok());
  // Magenta in RGB is strong red and blue with hardly any green; the wide limits allow for JPEG
  // loss and colour conversion.
  EXPECT_GT(img->Pixels[0], 200);
  EXPECT_LT(img->Pixels[1], 50);
  EXPECT_GT(img->Pixels[2], 200);
}

TEST(ReadJPEGInfo, SizeAndComponents) {
  auto g = readJPEGInfo(jpegOf(33, 17, 1));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->width, 33);
  EXPECT_EQ(g->height, 17);
  EXPECT_EQ(g->components, 1);
  EXPECT_FALSE(readJPEGInfo("garbage").ok());
  EXPECT_FALSE(readJPEGInfo("").ok());
}

// Whether the answer for the head of a file is the one the whole file would give.
TEST(ReadJPEGInfo, TellsWhenTheDataEndsBeforeTheHeader) {
  const std::string whole = jpegOf(64, 48, 3);
  // FF DA marks the start of the scan. For three components its header takes up to 14 bytes, so 64
  // bytes past the marker's start include it, while 4 bytes hold only the marker and the length
  // field.
  const size_t sos = whole.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  struct Case {
    size_t bytes;
    bool ok, ranOut;
  };
  for (const Case& c : {Case{whole.size(), true, false}, Case{sos + 64, true, false}, Case{sos + 4, false, true},
                        Case{sos, false, true}, Case{20, false, true}}) {
    // Starts as the opposite of the expected value, so the check passes only if the call really
    // sets it.
    bool ranOut = !c.ranOut;
    auto info = readJPEGInfo(std::string_view(whole).substr(0, c.bytes), &ranOut);
    EXPECT_EQ(info.ok(), c.ok) << c.bytes;
    EXPECT_EQ(ranOut, c.ranOut) << c.bytes;
    if (info) EXPECT_EQ(info->width, 64);
  }
  bool ranOut = true;
  EXPECT_FALSE(readJPEGInfo("this is no jpeg at all", &ranOut).ok());
  // More data could not turn this text into a JPEG, so the answer is final and must not be
  // reported as running out.
  EXPECT_FALSE(ranOut);
}

// Page by page, the writer gives the bytes of the whole-file writer, writes nothing before
// its first page and refuses to end a file that lacks a page it promised.
TEST(StreamWriter, MatchesTheWholeFileWriter) {
  const std::vector<std::string> blocks{jpegOf(120, 90, 3), jpegOf(50, 70, 1)};
  std::ostringstream out;
  // The page count is promised up front because the page tree, with its /Kids and /Count, comes
  // before the pages in the file.
  StreamWriter w(out, "a4", blocks.size());
  for (const std::string& b : blocks) {
    auto page = pageFromJPEG(b);
    ASSERT_TRUE(page.has_value());
    std::string copy = b;  // the bytes need to live only for the call
    page->jpegBytes = copy;
    ASSERT_TRUE(w.AddPage(*page).ok());
    // Overwrites the bytes after the call: if the writer still referred to them later, the output
    // would contain x's and differ from the whole-file result.
    copy.assign(copy.size(), 'x');
  }
  ASSERT_TRUE(w.Finish().ok());
  EXPECT_TRUE(out.str() == build(blocks, "a4"));
  EXPECT_EQ(w.Written(), out.str().size());

  std::ostringstream shortOut;
  StreamWriter missing(shortOut, "a4", 2);
  // With 0 of 2 pages the end is refused and nothing is written. The refusal does not spoil the
  // writer: the next page is still accepted, and 1 of 2 is refused again.
  EXPECT_FALSE(missing.Finish().ok());
  EXPECT_TRUE(shortOut.str().empty());
  ASSERT_TRUE(missing.AddPage(*pageFromJPEG(blocks[0])).ok());
  EXPECT_FALSE(missing.Finish().ok());
  EXPECT_FALSE(pageFromJPEG("123456789").has_value());
  // The head of a real JPEG that stops too early gives no page at all, rather than one with
  // partial data.
  EXPECT_FALSE(pageFromJPEG(blocks[0].substr(0, 200)).has_value());
}

}  // namespace
}  // namespace pelorix::pdf
