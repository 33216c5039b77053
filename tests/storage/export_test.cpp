#include "storage/store.h"

#include "imgproc/imgproc.h"
#include "pdf/pdf.h"
#include "storage/test_util.h"
#include "storage/zip_writer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace pelorix::storage {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunCommand;
using testing::ShellQuote;
using testing::TempDir;
using testing::WriteFile;

std::shared_ptr<Store> Open(const std::string& dir) {
  auto s = NewStore(dir);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : nullptr;
}

std::string JPEG(int w, int h, int shade) {
  imgproc::Image img(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.Row(y)[x * 3 + c] = static_cast<uint8_t>((x + y * 2 + c * 60 + shade) % 256);
  auto j = imgproc::encodeJPEG(img, 90);
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : std::string();
}

protocol::ScannedPage Scanned(std::string data) {
  protocol::ScannedPage p;
  p.Data = std::move(data);
  p.DPI = 300;
  p.UsedProtocol = "escl";
  return p;
}

// Structure check with qpdf and a rendering with pdftoppm; returns the page count.
int CheckPDF(const TempDir& dir, const std::string& pdf) {
  std::string path = dir / "check.pdf";
  WriteFile(path, pdf);
  auto check = RunCommand("qpdf --check " + ShellQuote(path));
  EXPECT_EQ(check.exitCode, 0) << check.output;
  auto render = RunCommand("pdftoppm -r 8 -png " + ShellQuote(path) + " " + ShellQuote(dir / "render"));
  EXPECT_EQ(render.exitCode, 0) << render.output;
  EXPECT_EQ(render.output, "");  // no warnings about the embedded images
  auto pages = RunCommand("qpdf --show-npages " + ShellQuote(path));
  return std::atoi(pages.output.c_str());
}

struct ThreePages {
  TempDir dir;
  std::shared_ptr<Store> store;
  Document doc;
  std::vector<PageMeta> pages;

  explicit ThreePages(std::string title) {
    store = Open(dir.path());
    doc = store->CreateDocument(title, "", "", "");
    for (int i = 0; i < 3; ++i) pages.push_back(*store->AddPage(doc.ID, Scanned(JPEG(120 + i * 10, 160, i * 40))));
  }
  std::string file(const PageMeta& p) const { return dir / ("docs/" + doc.ID + "/" + p.EditFile); }
};

TEST(PdfExportTest, ExportsCurrentRenderingsAndSkipsUnreadablePages) {
  ThreePages t("Отчёт: март");
  ASSERT_TRUE(t.store->EditPage(t.doc.ID, t.pages[0].ID, 90, "grayscale").ok());
  std::ostringstream out;
  auto name = t.store->WriteDocumentPDF(t.doc.ID, "a4", out);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "Отчёт_ март.pdf");
  EXPECT_EQ(CheckPDF(t.dir, out.str()), 3);
  // The edited rendering is what is exported, unchanged.
  EXPECT_NE(out.str().find(ReadFile(t.file(t.pages[0]))), std::string::npos);

  fs::remove(t.file(t.pages[1]));
  std::ostringstream two;
  ASSERT_TRUE(t.store->WriteDocumentPDF(t.doc.ID, "fit", two).ok());
  EXPECT_EQ(CheckPDF(t.dir, two.str()), 2);
}

TEST(PdfExportTest, RefusalsWriteNothing) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  std::ostringstream out;
  EXPECT_EQ(store->WriteDocumentPDF(d.ID, "a4", out).error().Message(), "в документе нет страниц");
  EXPECT_EQ(store->WriteDocumentPDF("doc_x", "a4", out).error().Message(), "документ не найден");
  EXPECT_TRUE(out.str().empty());
}

TEST(ZipExportPagesTest, ArchiveOfRenderingsPassesUnzip) {
  ThreePages t("Скан");
  fs::remove(t.file(t.pages[1]));
  std::ostringstream out;
  auto name = t.store->WriteDocumentZIP(t.doc.ID, out);
  ASSERT_TRUE(name.ok());
  WriteFile(t.dir / "out.zip", out.str());
  auto test = RunCommand("unzip -t " + ShellQuote(t.dir / "out.zip"));
  EXPECT_EQ(test.exitCode, 0) << test.output;
  auto list = RunCommand("unzip -Z1 " + ShellQuote(t.dir / "out.zip"));
  EXPECT_EQ(list.output, "Скан_page_01.jpg\nСкан_page_03.jpg\n");
  // Entries have no time of their own; their date is the format's earliest valid one, in the
  // local headers and in the central directory alike (Python reads the latter).
  auto dates = RunCommand("python3 -c 'import sys, zipfile\n"
                          "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.date_time)' " +
                          ShellQuote(t.dir / "out.zip"));
  EXPECT_EQ(dates.output, "(1980, 1, 1, 0, 0, 0)\n(1980, 1, 1, 0, 0, 0)\n");
  // The pages are JPEG: Deflate's stored blocks, 5 bytes over their size for each 65535.
  auto packing = RunCommand("python3 -c 'import sys, zipfile\n"
                            "for i in zipfile.ZipFile(sys.argv[1]).infolist():"
                            " print(i.compress_type, i.compress_size - i.file_size - 5 * max(1, -(-i.file_size // 65535)))' " +
                            ShellQuote(t.dir / "out.zip"));
  EXPECT_EQ(packing.output, "8 0\n8 0\n");
  const std::string zip = out.str();
  ASSERT_GT(zip.size(), 14u);
  EXPECT_EQ(zip.substr(10, 4), std::string("\x00\x00\x21\x00", 4)) << "first local header: time 0, date 0x0021";
}

// JPEG entries go as stored Deflate blocks (still method 8) and everything else compressed, and
// both kinds pass unzip and Python's zipfile with their bytes intact, around the stored
// block's 65535-byte limit as well.
TEST(ZipExportPagesTest, JpegEntriesGoAsStoredBlocksOthersCompressed) {
  TempDir dir;
  const std::string jpeg = JPEG(600, 400, 7);
  auto sized = [&](size_t n) {
    std::string s = jpeg;
    while (s.size() < n) s += jpeg.substr(2);  // SOI first, the rest filler of JPEG bytes
    return s.substr(0, n);
  };
  struct Case {
    std::string name, data;
    bool stored;
  };
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += fmt::format("строка {}\n", i);
  const std::vector<Case> cases = {
      {"small.jpg", jpeg, true},           {"exact.jpg", sized(65535), true}, {"over.jpg", sized(65536), true},
      {"big.jpg", sized(300000), true},    {"text.txt", text, false},         {"empty.bin", "", false},
      {"soi-only.jpg", "\xFF\xD8\xFF", true},
  };
  std::ostringstream out;
  {
    ZipWriter zip(out);
    for (const auto& c : cases) ASSERT_TRUE(zip.Add(c.name, c.data, ZipWriter::PackingFor(c.data)).ok()) << c.name;
    ASSERT_TRUE(zip.Finish().ok());
  }
  WriteFile(dir / "t.zip", out.str());
  auto test = RunCommand("unzip -t " + ShellQuote(dir / "t.zip"));
  EXPECT_EQ(test.exitCode, 0) << test.output;
  // Per entry: method, compressed size, size, and whether the bytes read back are the ones put in.
  WriteFile(dir / "check.py",
            "import sys, zipfile\n"
            "z = zipfile.ZipFile(sys.argv[1])\n"
            "assert z.testzip() is None\n"
            "for i in z.infolist():\n"
            "    d = z.read(i)\n"
            "    print(i.filename, i.compress_type, i.compress_size, i.file_size, open(sys.argv[2] + '/' + i.filename, 'rb').read() == d)\n");
  for (const auto& c : cases) WriteFile(dir / c.name, c.data);
  auto py = RunCommand("python3 " + ShellQuote(dir / "check.py") + " " + ShellQuote(dir / "t.zip") + " " + ShellQuote(dir.path()));
  ASSERT_EQ(py.exitCode, 0) << py.output;
  std::istringstream lines(py.output);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name, same;
    int method = 0;
    size_t compressed = 0, size = 0;
    lines >> name >> method >> compressed >> size >> same;
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(method, 8);
    EXPECT_EQ(size, c.data.size());
    EXPECT_EQ(same, "True");
    size_t blocks = std::max<size_t>(1, (c.data.size() + 65534) / 65535);
    if (c.stored) EXPECT_EQ(compressed, c.data.size() + 5 * blocks) << "stored blocks: 5 bytes of header each";
    else if (!c.data.empty()) EXPECT_LT(compressed * 4, c.data.size()) << "compressed";
  }
}

// An output that runs a step at its first write, while the export is between its pages, and
// counts the descriptors the process has open at every write.
struct hookedBuf : std::stringbuf {
  std::function<void()> atFirstWrite;
  bool fired = false;
  size_t mostOpen = 0;
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!fired) {
      fired = true;
      if (atFirstWrite) atFirstWrite();
    }
    mostOpen = std::max(mostOpen, OpenDescriptors());
    return std::stringbuf::xsputn(s, n);
  }
  static size_t OpenDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  }
};

// A page is read only when its turn comes, so what happens to the later pages while the
// export is under way decides what it writes: an edit (even one that turns the page) is
// taken as it stands, a page whose file is gone fails the export instead of leaving the page
// tree promising a page that is not there.
TEST(PdfExportTest, PagesChangedDuringTheExport) {
  struct Case {
    const char* name;
    std::function<void(ThreePages&)> step;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"nothing happens", [](ThreePages&) {}, true},
      {"last page turned", [](ThreePages& t) { ASSERT_TRUE(t.store->EditPage(t.doc.ID, t.pages[2].ID, 90, "").ok()); },
       true},
      {"last page deleted", [](ThreePages& t) { ASSERT_TRUE(t.store->DeletePage(t.doc.ID, t.pages[2].ID).ok()); },
       false},
      {"document deleted", [](ThreePages& t) { ASSERT_TRUE(t.store->DeleteDocument(t.doc.ID).ok()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThreePages t("Скан");
    hookedBuf buf;
    buf.atFirstWrite = [&] { c.step(t); };
    std::ostream out(&buf);
    auto name = t.store->WriteDocumentPDF(t.doc.ID, "a4", out);
    ASSERT_TRUE(buf.fired);
    EXPECT_EQ(name.ok(), c.ok) << (name.ok() ? "" : name.error().Message());
    if (!c.ok) continue;
    const std::string pdf = buf.str();
    EXPECT_EQ(CheckPDF(t.dir, pdf), 3);
    // The last page is embedded as its file stands after the step, turned or not.
    const std::string last = ReadFile(t.file(t.pages[2]));
    EXPECT_NE(pdf.find(last), std::string::npos);
    const auto info = pdf::readJPEGInfo(last);
    ASSERT_TRUE(info.ok());
    EXPECT_NE(pdf.find(fmt::format("/Width {} /Height {}", info->width, info->height)), std::string::npos);
  }
}

// However long the document, the export has at most one page file open, and none while it
// writes.
TEST(PdfExportTest, LongDocumentKeepsNoPageFilesOpen) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  const std::string jpeg = JPEG(40, 56, 0);
  constexpr int kPages = 60;
  for (int i = 0; i < kPages; ++i) ASSERT_TRUE(store->AddPage(d.ID, Scanned(jpeg)).ok());
  hookedBuf buf;
  std::ostream out(&buf);
  const size_t before = hookedBuf::OpenDescriptors();
  ASSERT_TRUE(store->WriteDocumentPDF(d.ID, "fit", out).ok());
  EXPECT_LE(buf.mostOpen, before);
  EXPECT_EQ(CheckPDF(dir, buf.str()), kPages);
}

// A stream whose header does not fit in the head read first (a large application segment
// before the frame) is still a page, read further until its header ends.
TEST(PdfExportTest, PageWithALargeHeaderIsKept) {
  ThreePages t("Скан");
  const std::string plain = ReadFile(t.file(t.pages[1]));
  const std::string segment(60000, 'x');
  std::string big = plain.substr(0, 2) + "\xFF\xE1" + char(uint8_t((segment.size() + 2) >> 8)) +
                    char(uint8_t((segment.size() + 2) & 0xFF)) + segment + plain.substr(2);
  WriteFile(t.file(t.pages[1]), big);
  std::ostringstream out;
  ASSERT_TRUE(t.store->WriteDocumentPDF(t.doc.ID, "a4", out).ok());
  EXPECT_EQ(CheckPDF(t.dir, out.str()), 3);
  EXPECT_NE(out.str().find(big), std::string::npos);
}

// Every JPEG embedded in a PDF of this writer, by its stream length.
std::vector<std::string> EmbeddedJPEGs(const std::string& pdf) {
  std::vector<std::string> out;
  const std::string key = "/Filter /DCTDecode /Length ";
  for (size_t at = pdf.find(key); at != std::string::npos; at = pdf.find(key, at + 1)) {
    size_t len = std::stoul(pdf.substr(at + key.size(), 20));
    size_t start = pdf.find("stream\n", at);
    if (start == std::string::npos) break;
    out.push_back(pdf.substr(start + 7, len));
  }
  return out;
}

// An export that runs while the same page is edited again and again sees each page either
// before or after an edit, never a half-written rendering.
TEST(ConcurrencyTest, EditingAndExportingTheSamePageNeverBreaksThePDF) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  std::string jpeg = JPEG(900, 1200, 0);
  PageMeta p = *store->AddPage(d.ID, Scanned(jpeg));
  std::set<std::string> valid = {jpeg};
  for (int r : {0, 90, 180, 270}) valid.insert(imgproc::RenderEdit(jpeg, r, "document", 420)->PageJPEG);

  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int i = 0; i < 24; ++i) EXPECT_TRUE(store->EditPage(d.ID, p.ID, (i % 4) * 90, "document").ok());
    done = true;
  });
  // Several exporters for as long as the edits go on, so that many exports overlap a file
  // write; a rendering written in place is caught in most runs this way.
  constexpr int kExporters = 3;
  std::atomic<int> exports{0}, torn{0}, failed{0};
  std::vector<std::string> samples;
  std::vector<std::thread> exporters;
  for (int t = 0; t < kExporters; ++t) {
    exporters.emplace_back([&, t] {
      int mine = 0;
      do {
        std::ostringstream out;
        bool ok = store->WriteDocumentPDF(d.ID, "a4", out).ok();
        std::vector<std::string> images = EmbeddedJPEGs(out.str());
        if (!ok || images.size() != 1) {
          ++failed;
          return;
        }
        if (!valid.count(images[0])) ++torn;
        ++exports;
        if (t == 0 && mine++ % 50 == 0 && samples.size() < 4) samples.push_back(out.str());
      } while (!done);
    });
  }
  editor.join();
  for (auto& e : exporters) e.join();
  EXPECT_EQ(failed, 0) << "exports that failed or lost the page";
  EXPECT_EQ(torn, 0) << "of " << exports << " exports";
  ASSERT_FALSE(samples.empty());
  for (const auto& pdf : samples) EXPECT_EQ(CheckPDF(dir, pdf), 1);
}

}  // namespace
}  // namespace pelorix::storage
