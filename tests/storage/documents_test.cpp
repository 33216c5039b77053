/*
 * Exercises documents in Store against real folders: loading, creating, renaming, moving and
 * deleting pages, expiry, ZIP export and the version counter. Tests that need existing documents
 * write docs/<id> first, with a meta.json and page files, and then open a store so that it finds
 * them while loading. Changes go through the store and are checked in its answers, in the files,
 * or in a second store opened on the same folder, which shows that the change was saved. The ZIP
 * checks run unzip and python3, so both must be installed.
 */
#include "storage/store.h"

#include "core/json.h"
#include "storage/test_util.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <chrono>
#include <filesystem>
#include <sstream>

namespace pelorix::storage {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::MatchesRegex;

// Whole seconds since the epoch, the unit of CreatedAt and UpdatedAt, so the values can be
// compared directly.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
// reported to the caller as null.
std::shared_ptr<Store> Open(const std::string& dir) {
  auto s = NewStore(dir);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : nullptr;
}

// File names are derived from the identifier: p1 gives p1_orig.jpg, p1_edit.jpg and p1_thumb.jpg.
// The suffixes must match those Seed writes, or the metadata would point at files that do not
// exist.
PageMeta Page(const std::string& id) {
  PageMeta p;
  p.ID = id;
  p.OrigFile = id + "_orig.jpg";
  p.EditFile = id + "_edit.jpg";
  p.ThumbFile = id + "_thumb.jpg";
  p.Width = 10;
  p.Height = 20;
  p.DPI = 300;
  p.Protocol = "escl";
  p.Filter = "original";
  p.Version = 1;
  p.CreatedAt = 1700000000;
  return p;
}

// A document folder as an earlier run left it, with the page files holding their names.
Document Seed(const TempDir& dir, const std::string& id, int64_t updatedAt, std::vector<std::string> pageIDs) {
  Document d;
  d.ID = id;
  d.Title = "Документ " + id;
  d.Author = "Анна";
  d.ScannerID = "prof_x";
  d.ScannerName = "Сканер";
  d.CreatedAt = 1700000000;
  // Taken as given rather than from the clock, so tests can place a document at any age for
  // sorting and expiry.
  d.UpdatedAt = updatedAt;
  std::string folder = dir / ("docs/" + id);
  for (const auto& pid : pageIDs) {
    d.Pages.push_back(Page(pid));
    // Each file contains its own name, which makes its size predictable: p1_edit.jpg holds 11
    // bytes, the figure the ZIP test expects.
    for (const char* kind : {"_orig.jpg", "_edit.jpg", "_thumb.jpg"}) WriteFile(folder + "/" + pid + kind, pid + kind);
  }
  WriteFile(folder + "/meta.json", core::DumpIndented(ToJson(d)));
  return d;
}

std::vector<std::string> PageIDs(const Document& d) {
  std::vector<std::string> out;
  for (const auto& p : d.Pages) out.push_back(p.ID);
  return out;
}

TEST(DocumentTest, CreateWithBlankTitleAndAuthor) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("  ", " ", "prof_1", "Brother");
  // A blank title is replaced by one built from digits of date and time, so only its shape can be
  // checked.
  EXPECT_THAT(d.Title, MatchesRegex("Скан_[0-9]{8}_[0-9]{6}"));
  EXPECT_EQ(d.Author, "Гость");
  EXPECT_THAT(d.ID, MatchesRegex("doc_[0-9]{13}_[0-9a-f]{6}"));
  // Five seconds of slack let the clock tick between creation and this check.
  EXPECT_NEAR(static_cast<double>(d.CreatedAt), static_cast<double>(Now()), 5);
  EXPECT_EQ(d.CreatedAt, d.UpdatedAt);
  EXPECT_TRUE(d.Pages.empty());
  Document e = store->CreateDocument("  Счета  ", " Пётр ", "prof_1", "Brother");
  EXPECT_EQ(e.Title, "Счета");
  EXPECT_EQ(e.Author, "Пётр");
  EXPECT_EQ(store->GetDocument(d.ID), d);
  EXPECT_FALSE(store->GetDocument("doc_none").has_value());
  // A fresh store finds both again.
  EXPECT_EQ(Open(dir.path())->GetDocument(e.ID), e);
}

// meta.json byte for byte: two-space indentation, keys in table order, HTML characters
// escaped, an empty page list as [], no line break at the end.
TEST(DocumentTest, GoldenMeta) {
  TempDir dir;
  // The input differs from the expected output on purpose: the folder is d1 while the identifier
  // is doc_1, two keys are capitalised, and the page has an unknown key. The saved text shows that
  // key case is ignored on reading, that the unknown key is dropped, and that the other page
  // values survive.
  WriteFile(dir / "docs/d1/meta.json",
            R"({"ID":"doc_1","Title":"x","author":"Анна","scannerId":"prof_x","scannerName":"Сканер",)"
            R"("createdAt":1700000000,"updatedAt":1,"pages":[{"id":"pg_1","origFile":"pg_1_orig.jpg",)"
            R"("editFile":"pg_1_edit.jpg","thumbFile":"pg_1_thumb.jpg","width":2480,"height":3508,"dpi":300,)"
            R"("protocol":"wsd","rotationDeg":90,"filter":"bw","version":3,"createdAt":1700000001,"extra":true}]})");
  auto store = Open(dir.path());
  ASSERT_TRUE(store->RenameDocument("doc_1", "  Акт <1> & 2  ").ok());
  // The rename stamps the current time, so the value is read back and put into the expected text.
  int64_t updated = store->GetDocument("doc_1")->UpdatedAt;
  std::string want = fmt::format(R"({{
  "id": "doc_1",
  "title": "Акт \u003c1\u003e \u0026 2",
  "author": "Анна",
  "scannerId": "prof_x",
  "scannerName": "Сканер",
  "createdAt": 1700000000,
  "updatedAt": {},
  "pages": [
    {{
      "id": "pg_1",
      "origFile": "pg_1_orig.jpg",
      "editFile": "pg_1_edit.jpg",
      "thumbFile": "pg_1_thumb.jpg",
      "width": 2480,
      "height": 3508,
      "dpi": 300,
      "protocol": "wsd",
      "rotationDeg": 90,
      "filter": "bw",
      "version": 3,
      "createdAt": 1700000001
    }}
  ]
}})",
                                 updated);
  // The document is saved into the folder named by its identifier.
  EXPECT_EQ(ReadFile(dir / "docs/doc_1/meta.json"), want);

  // A document made by the store itself, not loaded, covers the empty page list.
  Document empty = store->CreateDocument("Пусто", "A", "s", "S");
  EXPECT_EQ(ReadFile(dir / ("docs/" + empty.ID + "/meta.json")),
            fmt::format(R"({{
  "id": "{}",
  "title": "Пусто",
  "author": "A",
  "scannerId": "s",
  "scannerName": "S",
  "createdAt": {},
  "updatedAt": {},
  "pages": []
}})",
                        empty.ID, empty.CreatedAt, empty.UpdatedAt));
}

// Of all these folders only doc_good and doc_np may load. A missing identifier, cut-off JSON, text
// where a number belongs, a folder without meta.json and a plain file are each passed over without
// making the open fail, while a null page list is read as an empty one.
TEST(DocumentTest, LoadSkipsWhatItCannotUseAndLeavesItOnDisk) {
  TempDir dir;
  Seed(dir, "doc_good", 100, {"pg_a"});
  WriteFile(dir / "docs/noid/meta.json", R"({"title": "без идентификатора"})");
  WriteFile(dir / "docs/broken/meta.json", R"({"id": "doc_broken", )");
  WriteFile(dir / "docs/wrongtype/meta.json", R"({"id": "doc_wt", "createdAt": "вчера"})");
  WriteFile(dir / "docs/nullpages/meta.json", R"({"id": "doc_np", "pages": null})");
  WriteFile(dir / "docs/nometa/page.jpg", "x");
  WriteFile(dir / "docs/plainfile", R"({"id": "doc_file"})");
  // Names that would lead outside the documents folder.
  WriteFile(dir / "docs/evil1/meta.json", R"({"id": ".."})");
  WriteFile(dir / "docs/evil2/meta.json", R"({"id": "../../victim"})");
  // A single page file name that leaves the folder is enough to reject the whole document, even
  // when its own identifier is fine.
  WriteFile(dir / "docs/evil3/meta.json",
            R"({"id": "doc_e3", "pages": [{"id": "p", "origFile": "../../victim/f", "editFile": "e", "thumbFile": "t"}]})");
  WriteFile(dir / "docs/evil4/meta.json",
            R"({"id": "doc_e4", "pages": [{"id": "p", "origFile": "o", "editFile": "/etc/passwd", "thumbFile": "t"}]})");
  // From docs/doc_e3 the name ../../victim/f leads exactly here, so following it during the purge
  // below would remove this file.
  WriteFile(dir / "victim/f", "keep me");

  auto store = Open(dir.path());
  std::vector<std::string> ids;
  for (const auto& d : store->ListDocuments()) ids.push_back(d.ID);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("doc_good", "doc_np"));
  EXPECT_TRUE(store->GetDocument("doc_np")->Pages.empty());
  EXPECT_TRUE(testing::Exists(dir / "docs/noid/meta.json"));
  EXPECT_FALSE(store->GetPageFilePath("doc_e4", "p", false).ok());

  // The sixth argument is the retention in hours. One hour is enough to expire everything loaded,
  // which makes the purge try each document it knows.
  EXPECT_TRUE(store->UpdateHubSettingsFull("", "", false, "", false, 1, std::nullopt).ok());
  // doc_np has no updatedAt at all and still counts as expired. Folders that were not loaded are
  // neither counted nor deleted.
  EXPECT_EQ(store->PurgeExpiredDocuments(), 2);  // both changed long ago
  EXPECT_EQ(ReadFile(dir / "victim/f"), "keep me");
  EXPECT_TRUE(testing::Exists(dir / "docs/noid/meta.json"));
}

TEST(DocumentTest, ListIsNewestChangeFirst) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {});
  Seed(dir, "doc_b", 300, {});
  Seed(dir, "doc_c", 200, {});
  auto store = Open(dir.path());
  std::vector<std::string> ids;
  for (const auto& d : store->ListDocuments()) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"doc_b", "doc_c", "doc_a"}));
  // Renaming stamps the current time, so the document with the oldest change moves to the front.
  ASSERT_TRUE(store->RenameDocument("doc_a", "новое").ok());
  EXPECT_EQ(store->ListDocuments().front().ID, "doc_a");
}

TEST(DocumentTest, RenameRules) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {});
  auto store = Open(dir.path());
  EXPECT_EQ(store->RenameDocument("doc_zz", "x").error().Message(), "документ не найден");
  // A title that is blank after trimming is accepted but changes nothing: the old title stays, and
  // so does the change time of 100.
  ASSERT_TRUE(store->RenameDocument("doc_a", "   ").ok());
  EXPECT_EQ(store->GetDocument("doc_a")->Title, "Документ doc_a");
  EXPECT_EQ(store->GetDocument("doc_a")->UpdatedAt, 100);
  ASSERT_TRUE(store->RenameDocument("doc_a", " Итог ").ok());
  // Read through a second store, so the trimmed title must have reached the disk.
  EXPECT_EQ(Open(dir.path())->GetDocument("doc_a")->Title, "Итог");
}

TEST(DocumentTest, DeleteRemovesFolder) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {"pg_1", "pg_2"});
  auto store = Open(dir.path());
  EXPECT_EQ(store->DeleteDocument("doc_zz").error().Message(), "документ не найден");
  ASSERT_TRUE(store->DeleteDocument("doc_a").ok());
  EXPECT_FALSE(testing::Exists(dir / "docs/doc_a"));
  EXPECT_FALSE(store->GetDocument("doc_a").has_value());
  // Deleting twice is an error the second time, since the first call also removed the document
  // from memory.
  EXPECT_EQ(store->DeleteDocument("doc_a").error().Message(), "документ не найден");
}

TEST(DocumentTest, PageFilePath) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {"pg_1"});
  auto store = Open(dir.path());
  // The flag chooses the file: false gives the edited image, true the thumbnail. Neither value
  // leads to the original.
  EXPECT_EQ(*store->GetPageFilePath("doc_a", "pg_1", false), dir / "docs/doc_a/pg_1_edit.jpg");
  EXPECT_EQ(*store->GetPageFilePath("doc_a", "pg_1", true), dir / "docs/doc_a/pg_1_thumb.jpg");
  EXPECT_EQ(store->GetPageFilePath("doc_b", "pg_1", true).error().Message(), "документ не найден");
  EXPECT_EQ(store->GetPageFilePath("doc_a", "pg_9", true).error().Message(), "страница не найдена");
}

// step is the signed distance from the page's current place, and want is the full page order
// afterwards.
struct MoveCase {
  const char* name;
  const char* page;
  int step;
  std::vector<std::string> want;
};

class MovePageTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MovePageTest, Moves) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {"p1", "p2", "p3"});
  auto store = Open(dir.path());
  ASSERT_TRUE(store->MovePage("doc_a", GetParam().page, GetParam().step).ok());
  EXPECT_EQ(PageIDs(*store->GetDocument("doc_a")), GetParam().want);
  // The order must be the same in memory and after loading again from disk.
  EXPECT_EQ(PageIDs(*Open(dir.path())->GetDocument("doc_a")), GetParam().want);
  // A step inside the list is a change even when it lands on the page itself.
  bool changed = GetParam().want != std::vector<std::string>{"p1", "p2", "p3"} || GetParam().step == 0;
  // The seeded time of 100 lies far in the past, so any other value means that the move stamped
  // the document.
  EXPECT_EQ(store->GetDocument("doc_a")->UpdatedAt != 100, changed);
}

// A move swaps the page with the one step places away and does not shift those between: p1 by 2
// gives p3, p2, p1, not p2, p3, p1. A target outside the list is a successful no-op. The extreme
// steps guard the range check against overflow, since index 1 plus 2147483647 does not fit in a
// 32-bit int. The smallest int is written as a subtraction because 2147483648 alone is not an int
// literal.
INSTANTIATE_TEST_SUITE_P(Cases, MovePageTest,
                         ::testing::Values(MoveCase{"FirstUpIsNoChange", "p1", -1, {"p1", "p2", "p3"}},
                                           MoveCase{"FirstDown", "p1", 1, {"p2", "p1", "p3"}},
                                           MoveCase{"FirstByTwoSwapsWithThird", "p1", 2, {"p3", "p2", "p1"}},
                                           MoveCase{"LastDownIsNoChange", "p3", 1, {"p1", "p2", "p3"}},
                                           MoveCase{"FarOutIsNoChange", "p2", 2147483647, {"p1", "p2", "p3"}},
                                           MoveCase{"FarOutBackIsNoChange", "p2", -2147483647 - 1, {"p1", "p2", "p3"}},
                                           MoveCase{"ZeroStep", "p2", 0, {"p1", "p2", "p3"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentTest, MovePageErrors) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {"p1"});
  auto store = Open(dir.path());
  EXPECT_EQ(store->MovePage("doc_b", "p1", 1).error().Message(), "документ не найден");
  // Unlike DeletePage, a move treats an unknown page as an error.
  EXPECT_EQ(store->MovePage("doc_a", "p9", 1).error().Message(), "страница не найдена");
}

TEST(DocumentTest, DeletePage) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {"p1", "p2"});
  auto store = Open(dir.path());
  EXPECT_EQ(store->DeletePage("doc_b", "p1").error().Message(), "документ не найден");
  // An unknown page is no error and still counts as a change.
  ASSERT_TRUE(store->DeletePage("doc_a", "p9").ok());
  EXPECT_NEAR(static_cast<double>(store->GetDocument("doc_a")->UpdatedAt), static_cast<double>(Now()), 5);
  ASSERT_TRUE(store->DeletePage("doc_a", "p1").ok());
  EXPECT_EQ(PageIDs(*store->GetDocument("doc_a")), std::vector<std::string>{"p2"});
  // All three files of the deleted page must go, while those of its neighbour in the same folder
  // stay.
  for (const char* kind : {"_orig.jpg", "_edit.jpg", "_thumb.jpg"}) {
    EXPECT_FALSE(testing::Exists(dir / (std::string("docs/doc_a/p1") + kind)));
    EXPECT_TRUE(testing::Exists(dir / (std::string("docs/doc_a/p2") + kind)));
  }
  // The last page goes; the document stays, empty.
  ASSERT_TRUE(store->DeletePage("doc_a", "p2").ok());
  auto reopened = Open(dir.path());
  ASSERT_TRUE(reopened->GetDocument("doc_a").has_value());
  EXPECT_TRUE(reopened->GetDocument("doc_a")->Pages.empty());
}

TEST(DocumentTest, PurgeByRetention) {
  TempDir dir;
  // The two ages lie one hour either side of the 24-hour limit set below, so the time the test
  // itself takes cannot change the outcome.
  Seed(dir, "doc_old", Now() - 25 * 3600, {"p1"});
  Seed(dir, "doc_new", Now() - 23 * 3600, {"p2"});
  auto store = Open(dir.path());
  EXPECT_EQ(store->PurgeExpiredDocuments(), 0);  // retention 0: for ever
  // The new retention applies to the next purge of the same store, with no need to open it again.
  EXPECT_TRUE(store->UpdateHubSettingsFull("", "", false, "", false, 24, std::nullopt).ok());
  EXPECT_EQ(store->PurgeExpiredDocuments(), 1);
  EXPECT_FALSE(store->GetDocument("doc_old").has_value());
  EXPECT_FALSE(testing::Exists(dir / "docs/doc_old"));
  EXPECT_TRUE(store->GetDocument("doc_new").has_value());
  // The expired document has left memory as well as disk, so it is not counted a second time.
  EXPECT_EQ(store->PurgeExpiredDocuments(), 0);
}

TEST(DocumentTest, NegativeRetentionNeverPurges) {
  TempDir dir;
  // Subtracting -5 hours from the current time would put the limit in the future and expire every
  // document. A negative value must therefore mean the same as 0, keeping documents for ever.
  WriteFile(dir / "config.json", R"({"retentionHours": -5})");
  Seed(dir, "doc_old", 1, {});
  auto store = Open(dir.path());
  EXPECT_EQ(store->PurgeExpiredDocuments(), 0);
  EXPECT_TRUE(store->GetDocument("doc_old").has_value());
}

// ---- ZIP ----

struct ZipListing {
  bool valid = false;
  std::vector<std::string> entries;  // "name method size"
  // Text from both tools, printed when a check fails.
  std::string output;
};

// Has two independent readers judge the archive: unzip tests it, then Python checks it again and
// lists the entries in archive order. Both must accept it for valid to be set.
ZipListing CheckZip(const std::string& path) {
  ZipListing z;
  auto unzip = testing::RunCommand("unzip -t " + testing::ShellQuote(path));
  z.output = unzip.output;
  // unzip returns a failure status for an archive without entries even when it is well formed, so
  // that case is recognised by its message.
  bool empty = unzip.output.find("zipfile is empty") != std::string::npos;
  // The path is passed as an argument and not pasted into the script, so it needs quoting only for
  // the shell. testzip returns None when every checksum matches; otherwise the assert gives a
  // non-zero exit code.
  auto py = testing::RunCommand(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist(): print(i.filename, i.compress_type, i.file_size)' " +
      testing::ShellQuote(path));
  z.output += py.output;
  z.valid = (unzip.exitCode == 0 || empty) && py.exitCode == 0;
  std::istringstream lines(py.output);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) z.entries.push_back(l);
  return z;
}

TEST(ZipExportTest, PagesInOrderWithGapForUnreadableFile) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {"p1", "p2", "p3"});
  // Replaces the seeded metadata to get a title with a colon, which must become an underscore in
  // both the archive name and the entry names.
  WriteFile(dir / "docs/doc_a/meta.json",
            R"({"id": "doc_a", "title": "Отчёт: март", "pages": [)"
            R"({"id": "p1", "origFile": "p1_orig.jpg", "editFile": "p1_edit.jpg", "thumbFile": "p1_thumb.jpg"},)"
            R"({"id": "p2", "origFile": "p2_orig.jpg", "editFile": "p2_edit.jpg", "thumbFile": "p2_thumb.jpg"},)"
            R"({"id": "p3", "origFile": "p3_orig.jpg", "editFile": "p3_edit.jpg", "thumbFile": "p3_thumb.jpg"}]})");
  // The page stays listed but its edited file is gone. The export must skip it and still succeed,
  // and the third page keeps its number 03 instead of moving up to 02.
  fs::remove(dir / "docs/doc_a/p2_edit.jpg");
  // About 3 MB of varying bytes, so that a lost, repeated or misplaced piece would show in the
  // comparison below. The multiplication is unsigned and may wrap without harm.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFile(dir / "docs/doc_a/p3_edit.jpg", big);
  auto store = Open(dir.path());
  std::ostringstream out;
  auto name = store->WriteDocumentZIP("doc_a", out);
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "Отчёт_ март.zip");
  WriteFile(dir / "out.zip", out.str());
  ZipListing z = CheckZip(dir / "out.zip");
  EXPECT_TRUE(z.valid) << z.output;
  // Method 8 is deflate, and 11 is the length of the text p1_edit.jpg that Seed stored in the
  // first page. The sizes are those before compression.
  EXPECT_EQ(z.entries, (std::vector<std::string>{"Отчёт_ март_page_01.jpg 8 11",
                                                 "Отчёт_ март_page_03.jpg 8 " + std::to_string(big.size())}));
  // Unpacks the large page and compares it byte for byte with its source, since a matching size
  // alone would not prove the content. The -o switch keeps unzip from stopping to ask about
  // overwriting.
  auto extracted = testing::RunCommand("cd " + testing::ShellQuote(dir.path()) + " && unzip -q -o out.zip -d x && cmp " +
                                testing::ShellQuote("x/Отчёт_ март_page_03.jpg") + " docs/doc_a/p3_edit.jpg");
  EXPECT_EQ(extracted.exitCode, 0) << extracted.output;
}

TEST(ZipExportTest, EmptyDocumentGivesValidEmptyArchive) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {});
  auto store = Open(dir.path());
  std::ostringstream out;
  auto name = store->WriteDocumentZIP("doc_a", out);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "Документ doc_a.zip");
  // Even without entries a ZIP file needs its closing directory record, so the output must be a
  // readable archive and not zero bytes.
  WriteFile(dir / "out.zip", out.str());
  ZipListing z = CheckZip(dir / "out.zip");
  EXPECT_TRUE(z.valid) << z.output;
  EXPECT_TRUE(z.entries.empty());
}

TEST(ZipExportTest, UnknownDocumentWritesNothing) {
  TempDir dir;
  auto store = Open(dir.path());
  std::ostringstream out;
  EXPECT_EQ(store->WriteDocumentZIP("doc_x", out).error().Message(), "документ не найден");
  // The document has to be looked up before the first byte goes out, so that a failed request
  // leaves the caller's stream untouched.
  EXPECT_TRUE(out.str().empty());
}

TEST(ZipExportTest, OutputErrorIsReported) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {"p1"});
  auto store = Open(dir.path());
  std::ostringstream out;
  // With badbit set, writes to the stream fail from the start. The export has to notice this and
  // return an error instead of a file name.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(store->WriteDocumentZIP("doc_a", out).ok());
}


// Readers compare the version to tell an unchanged store from a changed one: every write
// moves it, reads never do.
TEST(DocumentTest, VersionMovesWithEveryWriteOnly) {
  TempDir dir;
  Seed(dir, "doc_a", 100, {});
  auto store = Open(dir.path());
  // The entries run in this order on one store and build on each other: the profile is saved
  // before it is removed, and doc_a is renamed before it is deleted. An ASSERT inside a lambda
  // leaves only that lambda, so the loop goes on to the version check.
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"rename", [&] { ASSERT_TRUE(store->RenameDocument("doc_a", "Итог").ok()); }},
      {"create", [&] { store->CreateDocument("Новый", "", "", ""); }},
      {"settings", [&] { EXPECT_TRUE(store->UpdateHubSettingsFull("Склад", "", false, "", false, 24, std::nullopt).ok()); }},
      {"profile", [&] {
         protocol::ScannerInfo p;
         p.ID = "prof_v";
         store->SaveProfile(p);
       }},
      {"profile removed", [&] { store->RemoveScanner("prof_v"); }},
      {"delete", [&] { ASSERT_TRUE(store->DeleteDocument("doc_a").ok()); }},
  };
  for (const auto& [name, write] : writes) {
    // Taken afresh in each round, so each write is measured by itself. The reads run before the
    // write, where any movement they cause cannot be hidden by it.
    uint64_t v = store->Version();
    store->GetConfig();
    store->ListDocuments();
    store->GetDocument("doc_a");
    EXPECT_EQ(store->Version(), v) << name << ": reads leave it";
    write();
    // Only growth is required, so a write may raise the version by more than one.
    EXPECT_GT(store->Version(), v) << name;
  }
}

}  // namespace
}  // namespace pelorix::storage
