/*
 * Checks how a store takes in, edits and deletes pages, looking both at the returned records and
 * at the exact set of files left on disk. Most cases open a store on a fresh temporary directory,
 * create a document, add a generated JPEG and compare the folder with the names in the page's
 * record. Where a case opens a second store on the same directory, what it sees comes from disk
 * and not from the first store's memory. The full-disk cases run in a small filesystem and hand
 * back their verdict as text, empty for success.
 */
#include "storage/store.h"

#include "imgproc/imgproc.h"
#include "storage/test_util.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <set>
#include <thread>

namespace pelorix::storage {
namespace {

namespace fs = std::filesystem;
using testing::InSmallFilesystem;
using testing::LeaveRoom;
using testing::PagesOf;
using testing::ReadFile;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// A failed open is recorded as a test failure and comes back as null; it does not stop the calling
// test by itself.
std::shared_ptr<Store> Open(const std::string& dir) {
  auto s = NewStore(dir);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : nullptr;
}

// A small colour page with some structure, so rotations and filters change its bytes.
imgproc::Image TestImage(int w, int h, int channels = 3) {
  imgproc::Image img(w, h, channels);
  // The channels are 80 apart, so a colour page is not secretly grey: pixel x=1, y=2 gets 7 + 6 =
  // 13, then 93 and 173. Sums past 255 wrap.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) img.Row(y)[x * channels + c] = static_cast<uint8_t>((x * 7 + y * 3 + c * 80) % 256);
  return img;
}

std::string JPEG(int w, int h, int channels = 3) {
  auto j = imgproc::encodeJPEG(TestImage(w, h, channels), 90);
  EXPECT_TRUE(j.ok());
  return j.ok() ? *j : std::string();
}

protocol::ScannedPage Scanned(std::string data, int dpi = 300, std::string proto = "escl") {
  protocol::ScannedPage p;
  p.Data = std::move(data);
  p.MimeType = "image/jpeg";
  p.PageNumber = 7;
  p.DPI = dpi;
  p.UsedProtocol = std::move(proto);
  return p;
}

// Lists names only, without going into subfolders. The error_code form makes a directory that
// cannot be opened give an empty set instead of throwing.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

TEST(AddPageTest, JPEGIsStoredByteForByte) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("Скан", "Анна", "prof_1", "S");
  std::string jpeg = JPEG(64, 48);
  auto p = store->AddPage(d.ID, Scanned(jpeg, 200, "wsd"));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The prefix is followed by exactly 13 decimal digits and 5 lowercase hex digits; the three file
  // names are then built from this ID.
  EXPECT_THAT(p->ID, MatchesRegex("pg_[0-9]{13}_[0-9a-f]{5}"));
  EXPECT_EQ(p->OrigFile, p->ID + "_orig.jpg");
  EXPECT_EQ(p->EditFile, p->ID + "_edit.jpg");
  EXPECT_EQ(p->ThumbFile, p->ID + "_thumb.jpg");
  EXPECT_EQ(p->Width, 64);
  EXPECT_EQ(p->Height, 48);
  EXPECT_EQ(p->DPI, 200);
  EXPECT_EQ(p->Protocol, "wsd");
  EXPECT_EQ(p->RotationDeg, 0);
  EXPECT_EQ(p->Filter, "original");
  EXPECT_EQ(p->Version, 1);
  std::string folder = dir / ("docs/" + d.ID);
  EXPECT_EQ(ReadFile(folder + "/" + p->OrigFile), jpeg);
  EXPECT_EQ(ReadFile(folder + "/" + p->EditFile), jpeg);
  // The thumbnail is made by the encoder, so only the JPEG start marker is checked here, not its
  // bytes.
  EXPECT_EQ(ReadFile(folder + "/" + p->ThumbFile).substr(0, 2), "\xFF\xD8");
  // Comparing the whole set, not just looking for the expected names, also catches a leftover
  // temporary file or a stray journal.
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"meta.json", p->OrigFile, p->EditFile, p->ThumbFile}));
  // A second store has to read the page back from disk, so this fails if the record lived only in
  // the first store's memory.
  auto doc = Open(dir.path())->GetDocument(d.ID);
  ASSERT_EQ(doc->Pages.size(), 1u);
  EXPECT_EQ(doc->Pages[0], *p);
  EXPECT_GE(doc->UpdatedAt, d.UpdatedAt);
}

TEST(AddPageTest, PNGBecomesJPEGOriginal) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  // A 2 x 1 grey PNG.
  const unsigned char png[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0xD1, 0x49, 0x20, 0x56, 0x00, 0x00, 0x00,
      0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0xF8, 0x0F, 0x00, 0x01, 0x02, 0x01, 0x00, 0x42, 0xBE,
      0xBC, 0x68, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // Scanned labels these bytes image/jpeg although they are a PNG, so the page cannot be handled
  // by its declared type alone.
  auto p = store->AddPage(d.ID, Scanned(std::string(reinterpret_cast<const char*>(png), sizeof png)));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->Width, 2);
  EXPECT_EQ(p->Height, 1);
  std::string orig = ReadFile(dir / ("docs/" + d.ID + "/" + p->OrigFile));
  EXPECT_EQ(orig.substr(0, 2), "\xFF\xD8");
}

TEST(AddPageTest, UnknownDocumentWritesNothing) {
  TempDir dir;
  auto store = Open(dir.path());
  auto p = store->AddPage("doc_missing", Scanned(JPEG(16, 16)));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "документ doc_missing не найден");
  // Neither a folder for the unknown document nor a staged page may remain, although the JPEG
  // itself was good.
  EXPECT_TRUE(FilesIn(dir / "docs").empty());
}

TEST(AddPageTest, UndecodableBytesStoreNothing) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  auto p = store->AddPage(d.ID, Scanned("not an image at all"));
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().Message(), ::testing::StartsWith("ошибка декодирования изображения: "));
  // CreateDocument already wrote meta.json, so anything beside it would come from the failed page.
  EXPECT_EQ(FilesIn(dir / ("docs/" + d.ID)), std::set<std::string>{"meta.json"});
  EXPECT_TRUE(store->GetDocument(d.ID)->Pages.empty());
}

// The first two fields are what the caller asks for and the next two what the record must show
// afterwards. turned says whether width and height swap, which happens for a quarter turn either
// way but not for 0 or 180 degrees.
struct EditCase {
  int rotation;
  const char* filter;
  int wantRotation;
  const char* wantFilter;
  bool turned;
};

class EditPageTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditPageTest, RotationAndFilterAreAbsolute) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  std::string jpeg = JPEG(40, 30);
  PageMeta p = *store->AddPage(d.ID, Scanned(jpeg));
  const auto& c = GetParam();
  // Twice: every edit starts again from the original.
  for (int round = 1; round <= 2; ++round) {
    auto e = store->EditPage(d.ID, p.ID, c.rotation, c.filter);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    EXPECT_EQ(e->RotationDeg, c.wantRotation);
    EXPECT_EQ(e->Filter, c.wantFilter);
    // Both rounds ask for the same turn. Were the second applied to the first one's result, 90
    // degrees would become 180 and the page would be 40 x 30 again instead of 30 x 40.
    EXPECT_EQ(e->Width, c.turned ? 30 : 40);
    EXPECT_EQ(e->Height, c.turned ? 40 : 30);
    // A new page has version 1, so the rounds give 2 and 3: the number rises even when the edit
    // asks for nothing new.
    EXPECT_EQ(e->Version, 1 + round);
  }
  std::string folder = dir / ("docs/" + d.ID);
  EXPECT_EQ(ReadFile(folder + "/" + p.OrigFile), jpeg);
  // Rendered straight from the delivered bytes with the caller's raw rotation. The byte
  // comparisons below hold only while the store renders with the same 420 and the encoder gives
  // the same output for the same input.
  auto want = imgproc::RenderEdit(jpeg, c.rotation, c.filter, 420);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(ReadFile(folder + "/" + p.EditFile), want->PageJPEG);
  EXPECT_EQ(ReadFile(folder + "/" + p.ThumbFile), want->ThumbJPEG);
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"meta.json", p.OrigFile, p.EditFile, p.ThumbFile}));
  EXPECT_EQ(Open(dir.path())->GetDocument(d.ID)->Pages.at(0).RotationDeg, c.wantRotation);
}

// Rotations are brought into 0 to 359: -90 + 360 = 270, 450 - 360 = 90, and 360 becomes 0. An
// empty filter is recorded as "original".
INSTANTIATE_TEST_SUITE_P(Cases, EditPageTest,
                         ::testing::Values(EditCase{90, "bw", 90, "bw", true}, EditCase{-90, "", 270, "original", true},
                                           EditCase{450, "grayscale", 90, "grayscale", true},
                                           EditCase{180, "document", 180, "document", false},
                                           EditCase{360, "original", 0, "original", false}));

TEST(EditPageTest, Errors) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  PageMeta p = *store->AddPage(d.ID, Scanned(JPEG(8, 8)));
  EXPECT_EQ(store->EditPage("doc_x", p.ID, 90, "").error().Message(), "документ не найден");
  EXPECT_EQ(store->EditPage(d.ID, "pg_x", 90, "").error().Message(), "страница не найдена");
  // Edits are rendered from the original, so without it the edit has no source. The failed call
  // must leave the whole record equal to p, version included.
  fs::remove(dir / ("docs/" + d.ID + "/" + p.OrigFile));
  EXPECT_FALSE(store->EditPage(d.ID, p.ID, 90, "").ok());
  EXPECT_EQ(store->GetDocument(d.ID)->Pages.at(0), p);
}

// With room for the original and the edit file but not the thumbnail, AddPage fails and
// takes back the two files it wrote.
TEST(AddPageTest, FailedWriteLeavesNoFiles) {
  TempDir dir;
  std::string jpeg = JPEG(600, 800);
  // Rendered beforehand to learn how much space the thumbnail will need; the room left on the disk
  // is worked out from it.
  auto norm = imgproc::NormalizeToJPEG(jpeg, 420);
  ASSERT_TRUE(norm.ok());
  // With two blocks or more, the thumbnail still gets part of its space, so its write breaks off
  // midway. A thumbnail of 3 blocks would find room for 2.
  ASSERT_GT(PagesOf(norm->ThumbJPEG.size()), 1u);
  // The body returns text instead of asserting: empty means success, "SKIP" that the room could
  // not be arranged, and anything else names what went wrong.
  std::string msg = InSmallFilesystem(dir.path(), [&]() -> std::string {
    auto s = NewStore(dir.path());
    if (!s.ok()) return "open failed";
    Document d = (*s)->CreateDocument("", "", "", "");
    std::string folder = dir / ("docs/" + d.ID);
    // The page is written once (its edit is a second name of the original): room for the
    // page and all but one block of its thumbnail.
    if (!LeaveRoom(dir.path(), PagesOf(jpeg.size()) + PagesOf(norm->ThumbJPEG.size()) - 1)) return "SKIP";
    auto p = (*s)->AddPage(d.ID, Scanned(jpeg));
    if (p.ok()) return "AddPage succeeded on a full disk";
    if (FilesIn(folder) != std::set<std::string>{"meta.json"}) return "files left behind";
    // Staged pages lie directly in docs, beside the document folders, so the check of the
    // document's own folder would not see one.
    if (FilesIn(dir / "docs") != std::set<std::string>{d.ID}) return "a staged page left behind";
    if (!(*s)->GetDocument(d.ID)->Pages.empty()) return "page recorded";
    return "";
  });
  if (msg == "SKIP") GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(msg, "");
}

// With room for the new rendering but not its thumbnail, EditPage fails and the page's files
// and record stay as they were.
TEST(EditPageTest, FailedWriteLeavesPageAsItWas) {
  TempDir dir;
  std::string jpeg = JPEG(600, 800);
  // Uses the same rotation and filter as the edit below, so these sizes are the ones EditPage will
  // need.
  auto rendered = imgproc::RenderEdit(jpeg, 90, "bw", 420);
  ASSERT_TRUE(rendered.ok());
  ASSERT_GT(PagesOf(rendered->ThumbJPEG.size()), 1u);
  std::string msg = InSmallFilesystem(dir.path(), [&]() -> std::string {
    auto s = NewStore(dir.path());
    if (!s.ok()) return "open failed";
    Document d = (*s)->CreateDocument("", "", "", "");
    auto p = (*s)->AddPage(d.ID, Scanned(jpeg));
    if (!p.ok()) return "AddPage: " + p.error().Message();
    std::string folder = dir / ("docs/" + d.ID);
    // Taken before the edit as the state to compare with. The bytes matter, since a half-finished
    // edit could leave the right names with new contents.
    std::string edit = ReadFile(folder + "/" + p->EditFile), thumb = ReadFile(folder + "/" + p->ThumbFile);
    // The old edit and thumbnail must survive a failure, so their space does not count as free:
    // the room covers both new files in full, less one block.
    if (!LeaveRoom(dir.path(), PagesOf(rendered->PageJPEG.size()) + PagesOf(rendered->ThumbJPEG.size()) - 1))
      return "SKIP";
    auto e = (*s)->EditPage(d.ID, p->ID, 90, "bw");
    if (e.ok()) return "EditPage succeeded on a full disk";
    if (ReadFile(folder + "/" + p->EditFile) != edit) return "edit file changed";
    if (ReadFile(folder + "/" + p->ThumbFile) != thumb) return "thumbnail changed";
    if (FilesIn(folder) != std::set<std::string>{"meta.json", p->OrigFile, p->EditFile, p->ThumbFile})
      return "temporary files left behind";
    // Compares every field the record's equality covers, so a raised version or a changed rotation
    // would show even with the files intact.
    if ((*s)->GetDocument(d.ID)->Pages.at(0) != *p) return "record changed";
    return "";
  });
  if (msg == "SKIP") GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(msg, "");
}

// An edit whose page is deleted while it renders must not bring the page's files back.
TEST(EditPageTest, PageDeletedDuringEditLeavesNoFiles) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  std::string jpeg = JPEG(200, 200);
  for (int round = 0; round < 10; ++round) {
    PageMeta p = *store->AddPage(d.ID, Scanned(jpeg));
    // Counts finished edits to vary when the deletion comes: round 3 waits for 3 % 3 = 0 edits,
    // round 4 for one and round 5 for two. The editor keeps going meanwhile, so the deletion can
    // fall anywhere within a later edit.
    std::atomic<int> edits{0};
    std::thread editor([&] {
      // The loop has no bound of its own; it ends when EditPage fails, which the deletion brings
      // about. The rotation grows by 90 each time, so successive edits differ.
      for (int r = 0;; r += 90) {
        if (!store->EditPage(d.ID, p.ID, r, "bw").ok()) return;
        ++edits;
      }
    });
    while (edits.load() < round % 3) std::this_thread::yield();
    ASSERT_TRUE(store->DeletePage(d.ID, p.ID).ok());
    // The folder may be listed only after the editor has stopped, as an edit still rendering could
    // put its files there after the check.
    editor.join();
    EXPECT_EQ(FilesIn(dir / ("docs/" + d.ID)), std::set<std::string>{"meta.json"}) << "round " << round;
  }
}

// The edit begins as the original's second name, so a page is written once; every edit puts a
// new file in the edit's place, so the original stays the page as delivered.
TEST(AddPageTest, EditStartsAsTheOriginalAndEditsLeaveTheOriginalAlone) {
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  const std::string jpeg = JPEG(120, 80);
  auto p = store->AddPage(d.ID, Scanned(jpeg));
  ASSERT_TRUE(p.ok()) << p.error().Message();
  const fs::path folder = dir / ("docs/" + d.ID);
  // equivalent is true only if both names lead to the same file on disk; equal contents would not
  // prove that the page was written once.
  EXPECT_TRUE(fs::equivalent(folder / p->OrigFile, folder / p->EditFile)) << "the page was written twice";

  auto e = store->EditPage(d.ID, p->ID, 90, "grayscale");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // Both names shared one file until this edit, so writing through the edit's name in place would
  // have changed the original too.
  EXPECT_TRUE(ReadFile(folder / p->OrigFile) == jpeg) << "the edit changed the original";
  EXPECT_TRUE(ReadFile(folder / p->EditFile) != jpeg) << "the edit was not written";
  EXPECT_EQ(e->Width, 80);
  // Going back to no rotation and no filter is an edit like the others, and must not touch the
  // original either.
  auto back = store->EditPage(d.ID, p->ID, 0, "original");
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(ReadFile(folder / p->OrigFile) == jpeg) << "the edit changed the original";
  EXPECT_EQ(store->DeletePage(d.ID, p->ID).ok(), true);
  EXPECT_EQ(FilesIn(folder.string()), std::set<std::string>{"meta.json"});
}

// A delivered JPEG is written while it decodes, before its document is known; whatever becomes
// of the page, no staged file stays in the documents folder.
struct StagingCase {
  const char* name;
  // A function rather than a string, so the image is encoded when the test runs and not while the
  // cases are being registered.
  std::function<std::string()> data;
  bool stored;        // AddPage succeeds
  bool asDelivered;   // the stored original is the input byte for byte
};

std::string ShortPage() {
  // Declares twice the lines it carries: decodes only through the scanner-stream repair.
  std::string j = JPEG(64, 48);
  // The frame header holds the height as two bytes, high byte first, at offsets 5 and 6 from its
  // marker. Writing 0 and 96 declares 0 * 256 + 96 = 96 lines over data for 48.
  const auto sof = imgproc::parseJPEGSOF(j);
  j[size_t(sof.sofPos) + 5] = char(0);
  j[size_t(sof.sofPos) + 6] = char(96);
  return j;
}

class StagingTest : public ::testing::TestWithParam<StagingCase> {};

TEST_P(StagingTest, NothingStagedStaysBehind) {
  const StagingCase& c = GetParam();
  TempDir dir;
  auto store = Open(dir.path());
  Document d = store->CreateDocument("", "", "", "");
  const std::string data = c.data();
  {
    // Prepared and dropped, as the queue drops a blank page.
    auto dropped = store->PreparePage(Scanned(data), false);
    // Preparing needs no document and already tells whether the bytes decode, so its result
    // matches what AddPage gives for the same data. The prepared page goes out of scope at the
    // brace below, before the folder is listed.
    EXPECT_EQ(dropped.ok(), c.stored);
  }
  EXPECT_EQ(FilesIn(dir / "docs"), std::set<std::string>{d.ID});
  auto p = store->AddPage(d.ID, Scanned(data));
  ASSERT_EQ(p.ok(), c.stored);
  EXPECT_EQ(FilesIn(dir / "docs"), std::set<std::string>{d.ID});
  if (!c.stored) return;
  const std::string orig = ReadFile(dir / ("docs/" + d.ID + "/" + p->OrigFile));
  // A repaired page is stored in its mended form, so its original must differ from the input;
  // pages that decode as they are stay byte for byte, the single-channel one included.
  EXPECT_EQ(orig == data, c.asDelivered);
  EXPECT_EQ(orig.substr(0, 2), "\xFF\xD8");
  // The edit starts out as the stored original, not as the input, which matters for the repaired
  // page.
  EXPECT_EQ(ReadFile(dir / ("docs/" + d.ID + "/" + p->EditFile)), orig);
}

// BrokenJPEG begins with a real JPEG start marker, so it gets further than plain text would before
// failing. The last argument names each case after its name field in the test output.
INSTANTIATE_TEST_SUITE_P(
    Pages, StagingTest,
    ::testing::Values(StagingCase{"PlainJPEG", [] { return JPEG(64, 48); }, true, true},
                      StagingCase{"RepairedJPEG", ShortPage, true, false},
                      StagingCase{"BrokenJPEG", [] { return std::string("\xFF\xD8\xFF\xE0 not a stream"); }, false, false},
                      StagingCase{"GreyJPEG", [] { return JPEG(40, 30, 1); }, true, true}),
    [](const ::testing::TestParamInfo<StagingCase>& i) { return std::string(i.param.name); });

// A hub killed between staging a page and placing it leaves the staged file; the next start
// removes it and nothing else of the documents folder.
TEST(AddPageTest, StartRemovesPagesStagedByAKilledHub) {
  // Opening a store once creates the docs folder; an ofstream does not make missing directories,
  // so the two files below could not be written without it.
  TempDir dir;
  { ASSERT_NE(Open(dir.path()), nullptr); }
  const fs::path docs = dir / "docs";
  { std::ofstream(docs / ".incoming.jpg.tmp-0123abcd") << "\xFF\xD8 half a page"; }
  { std::ofstream(docs / "notes.txt") << "not ours"; }
  // The staged file must be gone by the time the store is open, while notes.txt shows that the
  // cleanup goes by name and does not sweep the folder.
  auto store = Open(dir.path());
  EXPECT_EQ(FilesIn(docs.string()), std::set<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace pelorix::storage
