/*
 * Builds searchable PDFs from blank JPEG pages and hand-placed words, then checks what external
 * command-line tools read back from them. A typical test makes page images, passes them with their
 * word boxes through build, saves the bytes with Tools and runs pdftotext, pdffonts, pdfinfo or
 * qpdf on the saved file. The last two tests need no tools: they look at the output bytes or at
 * the returned status.
 */
#include "pdf/text_pdf.h"

#include "imgproc/imgproc.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pelorix::pdf {
namespace {

namespace fs = std::filesystem;

// Near-white page with one channel, so any text a tool finds must come from the text layer and not
// from the picture.
std::string whitePage(int w, int h) {
  imgproc::Image img(w, h, 1);
  std::fill(img.Pixels.begin(), img.Pixels.end(), 250);
  return *imgproc::encodeJPEG(img, 80);
}

// A temporary directory for one test, removed with its contents on destruction. The status member
// holds the result of the latest run only, so check it before running the next command.
struct Tools {
  fs::path dir;
  Tools() {
    char tmpl[] = "/tmp/pelorix-textpdf-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Tools() { fs::remove_all(dir); }
  std::string run(const std::string& cmd) {
    // Error output is merged into the returned text, so a failed expectation can print the tool's
    // own message.
    FILE* f = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    status = pclose(f);
    return out;
  }
  std::string save(const std::string& pdf) {
    const fs::path p = dir / "doc.pdf";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before a tool opens the path. A second save in the same Tools overwrites the first.
    std::ofstream(p, std::ios::binary).write(pdf.data(), std::streamsize(pdf.size()));
    return p.string();
  }
  int status = 0;
};

std::string build(const std::vector<std::string>& pages, const std::vector<PageText>& texts, std::string_view mode) {
  std::ostringstream out;
  core::Status st = BuildSearchablePDF(pages, texts, mode, out);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return out.str();
}

// Two lines of three words, with boxes as left, top, right, bottom in pixels of a 2480 by 3508
// page. No word says where a line or block starts.
PageText sampleText() {
  PageText t;
  t.Width = 2480;
  t.Height = 3508;
  t.Words = {{"Договор", 250, 360, 600, 410}, {"поставки", 630, 360, 1000, 410}, {"№17", 1030, 360, 1180, 410},
             {"Invoice", 250, 660, 480, 700}, {"total:", 500, 660, 660, 700}, {"1250", 680, 660, 800, 700}};
  return t;
}

TEST(SearchablePDF, TextComesBackOutAndQpdfAccepts) {
  Tools tools;
  const std::string pdf = build({whitePage(2480, 3508), whitePage(2480, 3508)}, {sampleText(), PageText{}}, "a4");
  const std::string file = tools.save(pdf);
  const std::string check = tools.run("qpdf --check '" + file + "'");
  EXPECT_EQ(tools.status, 0) << check;
  const std::string text = tools.run("pdftotext -layout '" + file + "' -");
  ASSERT_EQ(tools.status, 0) << text;
  EXPECT_NE(text.find("Договор поставки №17"), std::string::npos) << text;
  EXPECT_NE(text.find("Invoice total: 1250"), std::string::npos) << text;
  EXPECT_TRUE(RE2::PartialMatch(tools.run("pdfinfo '" + file + "'"), R"(Pages:\s+2\n)"));
}

TEST(SearchablePDF, WordsSitWhereTheyWereRead) {
  Tools tools;
  const std::string file = tools.save(build({whitePage(2480, 3508)}, {sampleText()}, "a4"));
  const std::string html = tools.run("pdftotext -bbox '" + file + "' -");
  // "Invoice" spans pixels 250..480 of 2480 on a page drawn 575.28 points wide from x = 10.
  double xMin = 0, xMax = 0;
  ASSERT_TRUE(RE2::PartialMatch(html, R"re(xMin="([0-9.]+)" yMin="[0-9.]+" xMax="([0-9.]+)" yMax="[0-9.]+">Invoice<)re", &xMin,
                                &xMax))
      << html;
  // Points per pixel, about 0.232: the left edge 250 lands near 68.0 and the right edge 480 near
  // 121.3.
  const double s = 575.28 / 2480;
  EXPECT_NEAR(xMin, 10 + 250 * s, 2.0);
  EXPECT_NEAR(xMax, 10 + 480 * s, 3.0);
}

TEST(SearchablePDF, ManyDistinctCharactersSpreadOverSeveralFonts) {
  Tools tools;
  PageText t;
  t.Width = 1000;
  t.Height = 1000;
  std::string line;
  // 300 different characters exceed the 256 codes a Type 3 font can address, so one font cannot
  // hold them all.
  for (char32_t cp = 0x4E00; cp < 0x4E00 + 300; cp++) {
    // U+4E00.. as UTF-8 (three bytes each).
    line += char(0xE0 | (cp >> 12));
    line += char(0x80 | ((cp >> 6) & 0x3F));
    line += char(0x80 | (cp & 0x3F));
  }
  // 450 bytes are exactly 150 three-byte characters, so the cut never splits one.
  t.Words = {{line.substr(0, 450), 10, 10, 990, 40}, {line.substr(450), 10, 60, 990, 90}};
  const std::string file = tools.save(build({whitePage(1000, 1000)}, {t}, "fit"));
  const std::string fonts = tools.run("pdffonts '" + file + "'");
  EXPECT_NE(fonts.find("Type 3"), std::string::npos) << fonts;
  const std::string text = tools.run("pdftotext '" + file + "' -");
  std::string flat;
  // Drops the separators pdftotext adds between words, lines and pages, leaving the characters to
  // be compared in order.
  for (char c : text)
    if (c != '\n' && c != ' ' && c != '\f') flat += c;
  EXPECT_EQ(flat, line);
  tools.run("qpdf --check '" + file + "'");
  EXPECT_EQ(tools.status, 0);
}

// Words as close as a recogniser may find them (a one-letter word a couple of pixels from its
// neighbour, boxes that touch) still come out as words of their own: the space between them is
// a character of the text layer, not only a gap a reader must guess from.
TEST(SearchablePDF, CloseWordsStaySeparate) {
  struct Case {
    int gap;
    const char* want;
  };
  for (const Case c : {Case{0, "отпуск с 12"}, Case{2, "отпуск с 12"}, Case{6, "отпуск с 12"}}) {
    Tools tools;
    PageText t;
    t.Width = 2480;
    t.Height = 3508;
    // With a gap of 2, the middle word spans 472 to 494 and the last starts at 496; with 0 the
    // boxes share their edges.
    const int a = 250 + 220 + c.gap, b = a + 22 + c.gap;
    t.Words = {{"отпуск", 250, 600, 470, 652, WordStart::Block}, {"с", a, 612, a + 22, 640}, {"12", b, 600, b + 50, 640}};
    const std::string file = tools.save(build({whitePage(2480, 3508)}, {t}, "a4"));
    for (const char* flags : {"", "-layout "}) {
      const std::string text = tools.run(std::string("pdftotext ") + flags + "'" + file + "' -");
      EXPECT_NE(text.find(c.want), std::string::npos) << "gap " << c.gap << " " << flags << ":\n" << text;
    }
  }
}

// Text stored without its structure is laid out by where the words sit: each line of the
// page is a line of the text, in order.
TEST(SearchablePDF, WordsWithoutStructureFindTheirLines) {
  Tools tools;
  const std::string file = tools.save(build({whitePage(2480, 3508)}, {sampleText()}, "a4"));
  const std::string text = tools.run("pdftotext '" + file + "' -");
  // The newline right after the third word shows that the line ends there.
  EXPECT_NE(text.find("Договор поставки №17\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Invoice total: 1250"), std::string::npos) << text;
  EXPECT_LT(text.find("Договор"), text.find("Invoice")) << text;
}

TEST(SearchablePDF, PagesWithoutTextAreImagesOnly) {
  const std::string pdf = build({whitePage(100, 100)}, {}, "fit");
  EXPECT_EQ(pdf.find("/Font"), std::string::npos);
  EXPECT_NE(pdf.find("/Count 1"), std::string::npos);
}

// Both calls share one stream, which must stay empty: a failed build may not leave a partial PDF
// behind.
TEST(SearchablePDF, NothingReadableIsAnError) {
  std::ostringstream out;
  EXPECT_FALSE(BuildSearchablePDF({}, {}, "a4", out).ok());
  EXPECT_FALSE(BuildSearchablePDF({"not a jpeg at all"}, {}, "a4", out).ok());
  EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace pelorix::pdf
