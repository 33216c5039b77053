// The text layer read back by poppler's pdftotext, in both its reading-order and its layout
// mode, against what the recogniser stored for the same page: whatever the stored text finds
// of the printed words, the PDF must give back too, column by column and word by word.
#include "pdf/text_pdf.h"

#include "imgproc/imgproc.h"
#include "imgproc/ocr.h"
#include "imgproc/page_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace pelorix::pdf {
namespace {

namespace fs = std::filesystem;

// The printed words of a page, as its fixture script typed them: columns in reading order,
// lines as printed. A word cut at a line's end ("be-" / "side") counts as read when either
// the whole word or both halves come back.
struct PrintedWord {
  std::string whole, head, tail;
};

std::vector<std::string> tokens(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string t;
  static const std::string kPunct = ".,;:!?\"()«»";
  while (in >> t) {
    size_t b = 0, e = t.size();
    while (b < e && kPunct.find(t[b]) != std::string::npos) b++;
    while (e > b && (kPunct.find(t[e - 1]) != std::string::npos || t[e - 1] == '-')) e--;
    if (e > b) out.push_back(t.substr(b, e - b));
  }
  return out;
}

std::vector<PrintedWord> printedWords(const std::vector<std::vector<std::string>>& columns) {
  std::vector<PrintedWord> out;
  for (const auto& lines : columns) {
    std::string carry;
    for (const std::string& line : lines) {
      std::vector<std::string> ws;
      std::istringstream in(line);
      for (std::string w; in >> w;) ws.push_back(w);
      for (size_t i = 0; i < ws.size(); i++) {
        std::string w = ws[i];
        const bool cut = i + 1 == ws.size() && w.size() > 1 && w.back() == '-';
        if (!carry.empty()) {
          const std::string tail = tokens(w).empty() ? w : tokens(w)[0];
          out.push_back({carry + tail, carry, tail});
          carry.clear();
          continue;
        }
        if (cut) {
          carry = w.substr(0, w.size() - 1);
          continue;
        }
        for (const std::string& t : tokens(w)) out.push_back({t, "", ""});
      }
    }
  }
  return out;
}

double recall(const std::vector<PrintedWord>& printed, const std::string& text) {
  std::map<std::string, int> have;
  for (const std::string& t : tokens(text)) have[t]++;
  int found = 0;
  for (const PrintedWord& w : printed) {
    if (have[w.whole] > 0) {
      have[w.whole]--, found++;
    } else if (!w.head.empty() && have[w.head] > 0 && have[w.tail] > 0) {
      have[w.head]--, have[w.tail]--, found++;
    }
  }
  return printed.empty() ? 0 : double(found) / double(printed.size());
}

struct ReadBack {
  std::string stored;  // the recogniser's own text, as the store keeps it
  std::string plain;   // pdftotext
  std::string layout;  // pdftotext -layout
};

std::string run(const std::string& cmd, int& status) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  status = pclose(f);
  return out;
}

ReadBack readBack(const std::string& fixture) {
  ReadBack r;
  const std::string jpeg = imgproc::testing::PageFixture(fixture);
  auto img = imgproc::decodeJPEG(jpeg);
  EXPECT_TRUE(img.ok());
  if (!img.ok()) return r;
  auto text = imgproc::ocr::Recognize(*img, 300, {});
  EXPECT_TRUE(text.ok()) << text.error().Message();
  if (!text.ok()) return r;
  r.stored = text->Plain();
  std::ostringstream pdf;
  EXPECT_TRUE(BuildSearchablePDF({jpeg}, {TextLayerOf(*text)}, "a4", pdf).ok());
  char tmpl[] = "/tmp/pelorix-textlayer-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const fs::path file = dir / "page.pdf";
  std::ofstream(file, std::ios::binary) << pdf.str();
  int st = 0;
  r.plain = run("pdftotext '" + file.string() + "' -", st);
  EXPECT_EQ(st, 0) << r.plain;
  r.layout = run("pdftotext -layout '" + file.string() + "' -", st);
  EXPECT_EQ(st, 0) << r.layout;
  run("qpdf --check '" + file.string() + "'", st);
  EXPECT_EQ(st, 0) << "qpdf refuses the file";
  fs::remove_all(dir);
  return r;
}

struct PageCase {
  const char* name;
  const char* fixture;
  std::vector<std::vector<std::string>> columns;
};

// Both fixtures are drawn by tests/testdata/pages/make-fixtures.sh from these very lines.
const PageCase kColumns{
    "TwoColumns", "ocr_columns.jpg",
    {{"The river town of Ashford grew", "slowly through the long winter. Its", "merchants kept their shops open be-",
      "side the frozen harbour, and each", "morning the bakers sold warm bread", "to fishermen who waited for the ice",
      "to break. When spring finally came,", "the whole community gathered near", "the old stone bridge to celebrate",
      "the return of the boats and the", "first fresh catch of the season."},
     {"Visitors who travel there today", "find a quiet harbour with painted", "houses and narrow streets. The mu-",
      "seum near the market describes the", "history of the fishing fleet, and a", "small library keeps letters written",
      "by sailors to their families. Most", "guests stay for a weekend, walking", "along the coast and tasting the fa-",
      "mous smoked fish sold at the pier", "every Saturday before noon."}}};
const PageCase kLetter{"RussianLetter", "ocr_letter.jpg",
                       {{"Директору ООО «Северный ветер»", "Кузнецову А. В.", "от бухгалтера Смирновой Е. П.",
                         "Заявление", "Прошу предоставить мне ежегодный оплачиваемый",
                         "отпуск с 12 июля 2027 г. на 14 календарных дней.", "5 июля 2027 г. Смирнова"}}};

class TextLayerReadsBack : public ::testing::TestWithParam<PageCase> {};

TEST_P(TextLayerReadsBack, AsManyWordsAsTheStoredText) {
  ASSERT_TRUE(imgproc::ocr::Available()) << imgproc::ocr::UnavailableReason();
  const PageCase& c = GetParam();
  const std::vector<PrintedWord> printed = printedWords(c.columns);
  const ReadBack r = readBack(c.fixture);
  const double stored = recall(printed, r.stored);
  ASSERT_GT(stored, 0.9) << r.stored;
  EXPECT_GE(recall(printed, r.plain), stored - 0.002) << "pdftotext:\n" << r.plain << "\nstored:\n" << r.stored;
  EXPECT_GE(recall(printed, r.layout), stored - 0.002) << "pdftotext -layout:\n" << r.layout;
  std::printf("%s: recall stored %.4f, pdftotext %.4f, -layout %.4f\n", c.fixture, stored, recall(printed, r.plain),
              recall(printed, r.layout));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, TextLayerReadsBack, ::testing::Values(kColumns, kLetter),
                         [](const auto& info) { return std::string(info.param.name); });

// Each column comes out whole and in order: the lines of the left column, then the right.
TEST(TextLayerReadsBack, ColumnsComeOutOneAfterTheOther) {
  ASSERT_TRUE(imgproc::ocr::Available());
  const ReadBack r = readBack(kColumns.fixture);
  size_t at = 0;
  for (const char* line : {"The river town", "slowly through", "morning the bakers", "first fresh catch",
                           "Visitors who travel", "find a quiet", "every Saturday"}) {
    const size_t p = r.plain.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << " not after offset " << at << " in:\n" << r.plain;
    at = p;
  }
  // In the layout mode the two columns stay side by side, each line beside its neighbour.
  EXPECT_NE(r.layout.find("The river town of Ashford grew"), std::string::npos) << r.layout;
  EXPECT_NE(r.layout.find("Visitors who travel there today"), std::string::npos) << r.layout;
}

// A one-letter word next to its neighbour stays a word of its own.
TEST(TextLayerReadsBack, ShortRussianWordsStaySeparate) {
  ASSERT_TRUE(imgproc::ocr::Available());
  const ReadBack r = readBack(kLetter.fixture);
  ASSERT_NE(r.stored.find("отпуск с 12"), std::string::npos) << r.stored;
  EXPECT_NE(r.plain.find("отпуск с 12 июля"), std::string::npos) << r.plain;
  EXPECT_NE(r.layout.find("отпуск с 12 июля"), std::string::npos) << r.layout;
}

}  // namespace
}  // namespace pelorix::pdf
