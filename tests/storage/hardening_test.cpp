// The store under bad luck: a disk that is full, a process killed in the middle of a write,
// and names far longer than anybody types.
#include "storage/store.h"

#include "core/json.h"
#include "imgproc/imgproc.h"
#include "queue/store_adapter.h"
#include "storage/file_commit.h"
#include "storage/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <filesystem>
#include <fmt/format.h>
#include <sys/wait.h>
#include <cstdlib>
#include <csignal>
#include <set>

namespace pelorix::storage {
namespace {

namespace fs = std::filesystem;
using testing::InSmallFilesystem;
using testing::LeaveRoom;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::HasSubstr;

std::string SmallJPEG(int w, int h) {
  imgproc::Image img(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.Row(y)[x * 3 + c] = static_cast<uint8_t>((x * 5 + y * 11 + c * 70) % 256);
  return imgproc::encodeJPEG(img, 90).value();
}

protocol::ScannedPage Page(std::string data) {
  protocol::ScannedPage p;
  p.Data = std::move(data);
  p.DPI = 300;
  p.UsedProtocol = "escl";
  return p;
}

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// On a disk with no room left, every change is refused with its Russian cause, memory keeps
// what it had, and a restart finds what was there before; once room returns, changes work.
TEST(FullDisk, ChangesThatCannotBeWrittenAreRefusedAndNotApplied) {
  TempDir dir;
  std::string jpeg = SmallJPEG(120, 80);
  std::string msg = InSmallFilesystem(dir.path(), [&]() -> std::string {
    auto s = NewStore(dir.path());
    if (!s.ok()) return "open failed";
    Store& st = **s;
    Document d = st.CreateDocument("Акт", "Анна", "prof_1", "S");
    auto p1 = st.AddPage(d.ID, Page(jpeg));
    auto p2 = st.AddPage(d.ID, Page(jpeg));
    if (!p1.ok() || !p2.ok()) return "AddPage failed";
    Document before = *st.GetDocument(d.ID);
    if (!LeaveRoom(dir.path(), 0)) return "SKIP";

    auto refused = [](const core::Status& r, const char* what) -> std::string {
      if (r.ok()) return std::string(what) + " succeeded on a full disk";
      if (!r.error().Is(core::ErrorKind::Storage)) return std::string(what) + ": not a storage error: " + r.error().Message();
      if (r.error().Message().find("на диске нет места") == std::string::npos)
        return std::string(what) + ": cause not named: " + r.error().Message();
      return "";
    };
    auto set = st.UpdateHubSettingsFull("Новое имя", "2468", true, "", false, 12, std::nullopt);
    if (auto e = refused(set.ok() ? core::OK() : core::Status(set.error()), "settings"); !e.empty()) return e;
    if (!st.GetConfig().AccessPIN.empty() || st.GetConfig().HubName == "Новое имя") return "settings applied in memory";
    if (auto e = refused(st.RenameDocument(d.ID, "Другое"), "rename"); !e.empty()) return e;
    if (auto e = refused(st.MovePage(d.ID, p1->ID, 1), "move"); !e.empty()) return e;
    if (auto e = refused(st.DeletePage(d.ID, p1->ID), "page delete"); !e.empty()) return e;
    auto ed = st.EditPage(d.ID, p1->ID, 90, "bw");
    if (auto e = refused(ed.ok() ? core::OK() : core::Status(ed.error()), "edit"); !e.empty()) return e;
    if (*st.GetDocument(d.ID) != before) return "document changed in memory";

    auto again = NewStore(dir.path());
    if (!again.ok()) return "reopen failed";
    if (!(*again)->GetConfig().AccessPIN.empty()) return "PIN came back after restart";
    if (*(*again)->GetDocument(d.ID) != before) return "document changed on disk";
    std::string folder = dir / ("docs/" + d.ID);
    for (const auto& f : FilesIn(folder))
      if (IsTempFileName(f) || f == kCommitJournal) return "left behind: " + f;

    if (!LeaveRoom(dir.path(), 4096)) return "cannot grow";
    if (!st.UpdateHubSettingsFull("", "2468", true, "", false, -1, std::nullopt).ok()) return "settings after room";
    if (!st.RenameDocument(d.ID, "Другое").ok()) return "rename after room";
    if (!st.EditPage(d.ID, p1->ID, 90, "bw").ok()) return "edit after room";
    auto third = NewStore(dir.path());
    if ((*third)->GetConfig().AccessPIN.empty() || (*third)->GetDocument(d.ID)->Title != "Другое")
      return "changes after room lost";
    return "";
  });
  if (msg == "SKIP") GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(msg, "");
}

// A job whose first page the disk refuses leaves no empty document behind.
TEST(FullDisk, JobFailingBeforeItsFirstPageLeavesNoDocument) {
  TempDir dir;
  std::string jpeg = SmallJPEG(300, 300);
  std::string msg = InSmallFilesystem(dir.path(), [&]() -> std::string {
    auto s = NewStore(dir.path());
    if (!s.ok()) return "open failed";
    queue::StoreAdapter jobs(*s);
    if (!LeaveRoom(dir.path(), 1)) return "SKIP";
    std::string id = jobs.CreateDocument("Скан", "Анна", "prof_1", "S");
    if (jobs.AddPage(id, Page(jpeg)).ok()) return "AddPage succeeded on a full disk";
    if (!(*s)->ListDocuments().empty()) return "empty document kept";
    if (!FilesIn(dir / "docs").empty()) return "folder kept";
    return "";
  });
  if (msg == "SKIP") GTEST_SKIP() << "no mount namespace";
  EXPECT_EQ(msg, "");
}

// A page edit is cut at each point of its commit; after a restart the record and the files
// agree, showing either the whole edit or none of it.
struct CutCase {
  const char* name;
  bool journal;       // the commit's journal reached the disk
  int renamedBefore;  // how many of the three renames happened before the kill
  bool editShows;     // the restarted store shows the edit
};

class EditCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(EditCutTest, RestartShowsAllOrNothing) {
  const CutCase& c = GetParam();
  TempDir dir;
  Document d;
  PageMeta p;
  {
    auto s = NewStore(dir.path()).value();
    d = s->CreateDocument("Акт", "", "", "");
    p = s->AddPage(d.ID, Page(SmallJPEG(120, 80))).value();
    d = *s->GetDocument(d.ID);
  }
  std::string folder = dir / ("docs/" + d.ID);
  std::string oldEdit = ReadFile(folder + "/" + p.EditFile), oldThumb = ReadFile(folder + "/" + p.ThumbFile);
  Document edited = d;
  edited.Pages[0].RotationDeg = 90;
  edited.Pages[0].Width = 80;
  edited.Pages[0].Height = 120;
  edited.Pages[0].Version = 2;
  const std::string newEdit = SmallJPEG(80, 120), newThumb = SmallJPEG(40, 60);
  // What the commit would write: three temporary files, then the journal, then the renames.
  std::vector<FileSwap> swaps = {{".e.tmp-0000000a", p.EditFile}, {".t.tmp-0000000b", p.ThumbFile},
                                 {".m.tmp-0000000c", "meta.json"}};
  WriteFile(folder + "/" + swaps[0].tempName, newEdit);
  WriteFile(folder + "/" + swaps[1].tempName, newThumb);
  WriteFile(folder + "/" + swaps[2].tempName, core::DumpIndented(ToJson(edited)));
  if (c.journal) {
    std::string j;
    for (const auto& s : swaps) j += s.tempName + "\t" + s.finalName + "\n";
    WriteFile(folder + "/" + kCommitJournal, j);
  }
  for (int i = 0; i < c.renamedBefore; ++i) fs::rename(folder + "/" + swaps[i].tempName, folder + "/" + swaps[i].finalName);

  auto s = NewStore(dir.path()).value();
  auto got = s->GetDocument(d.ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, c.editShows ? edited : d);
  EXPECT_EQ(ReadFile(folder + "/" + p.EditFile), c.editShows ? newEdit : oldEdit);
  EXPECT_EQ(ReadFile(folder + "/" + p.ThumbFile), c.editShows ? newThumb : oldThumb);
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"meta.json", p.OrigFile, p.EditFile, p.ThumbFile}));
}

INSTANTIATE_TEST_SUITE_P(Cases, EditCutTest,
                         ::testing::Values(CutCase{"temporaries_only", false, 0, false},
                                           CutCase{"journal_written", true, 0, true},
                                           CutCase{"edit_renamed", true, 1, true},
                                           CutCase{"edit_and_thumb_renamed", true, 2, true},
                                           CutCase{"all_renamed", true, 3, true}),
                         [](const auto& i) { return std::string(i.param.name); });

// An edit made through the store leaves no journal or temporary file and agrees with its files.
TEST(EditCommit, EditLeavesOnlyThePageFiles) {
  TempDir dir;
  auto s = NewStore(dir.path()).value();
  Document d = s->CreateDocument("", "", "", "");
  PageMeta p = s->AddPage(d.ID, Page(SmallJPEG(120, 80))).value();
  PageMeta e = s->EditPage(d.ID, p.ID, 90, "grayscale").value();
  EXPECT_EQ(e.Width, 80);
  EXPECT_EQ(e.Version, 2);
  std::string folder = dir / ("docs/" + d.ID);
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"meta.json", p.OrigFile, p.EditFile, p.ThumbFile}));
  auto again = NewStore(dir.path()).value();
  EXPECT_EQ(again->GetDocument(d.ID)->Pages.at(0), e);
}

// A real edit killed at each rename it makes (strace stops the process at the k-th rename
// call): the restarted store shows the edit whole, with its rendering, thumbnail and record
// agreeing, or not at all. Files replaced one by one would let a kill pair a turned image with
// the record of the unturned one.
TEST(EditCommit, KilledAtEachRenameShowsAllOrNothing) {
  if (const char* child = std::getenv("PELORIX_EDIT_CHILD")) {  // the process that is killed
    auto s = NewStore(child).value();
    auto docs = s->ListDocuments();
    (void)s->EditPage(docs.at(0).ID, docs.at(0).Pages.at(0).ID, 90, "bw");
    std::_Exit(0);
  }
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto size = [](const std::string& jpeg) {
    auto img = imgproc::decodeImage(jpeg);
    return img ? std::pair{img->Img.Width, img->Img.Height} : std::pair{0, 0};
  };
  bool finished = false;
  for (int k = 1; k <= 8 && !finished; ++k) {
    TempDir dir;
    Document d;
    {
      auto s = NewStore(dir.path()).value();
      d = s->CreateDocument("Акт", "", "", "");
      ASSERT_TRUE(s->AddPage(d.ID, Page(SmallJPEG(120, 80))).ok());
    }
    std::string cmd = fmt::format(
        "PELORIX_EDIT_CHILD='{}' strace -f -qq -o /dev/null -e trace=rename,renameat,renameat2 "
        "-e inject=rename,renameat,renameat2:signal=KILL:when={} '{}' "
        "--gtest_filter=EditCommit.KilledAtEachRenameShowsAllOrNothing >/dev/null 2>&1",
        dir.path(), k, self);
    int rc = std::system(cmd.c_str());
    if (k == 1 && rc != 0 && WIFEXITED(rc) && WEXITSTATUS(rc) != 128 + SIGKILL && WEXITSTATUS(rc) != 0)
      GTEST_SKIP() << "strace cannot trace here (exit " << WEXITSTATUS(rc) << ")";
    finished = rc == 0;  // past the edit's last rename: nothing left to interrupt

    auto s = NewStore(dir.path()).value();
    PageMeta p = s->GetDocument(d.ID)->Pages.at(0);
    std::string folder = dir / ("docs/" + d.ID);
    bool edited = p.Version == 2;
    EXPECT_TRUE(p.Version == 1 || edited) << "rename " << k;
    EXPECT_EQ(p.RotationDeg, edited ? 90 : 0) << "rename " << k;
    const std::pair<int, int> want = edited ? std::pair{80, 120} : std::pair{120, 80};
    EXPECT_EQ(std::pair(p.Width, p.Height), want) << "rename " << k;
    EXPECT_EQ(size(ReadFile(folder + "/" + p.EditFile)), std::pair(p.Width, p.Height)) << "rename " << k;
    auto thumb = size(ReadFile(folder + "/" + p.ThumbFile));
    EXPECT_EQ(thumb.first < thumb.second, p.Width < p.Height) << "thumbnail of the other turn, rename " << k;
    EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"meta.json", p.OrigFile, p.EditFile, p.ThumbFile}))
        << "rename " << k;
  }
  EXPECT_TRUE(finished) << "the edit never got past its renames";
}

// Edits read their page under the shared lock before rendering it, while the state snapshot
// merges its document list under the same shared lock: the read must leave the list's
// bookkeeping alone (it once took the changing lookup, and a snapshot freed the names another
// was sorting). The sanitizer stages see any overlap; here the lists must stay whole.
TEST(ConcurrentReads, EditsWhileSnapshotsListTheDocuments) {
  TempDir dir;
  auto s = NewStore(dir.path()).value();
  std::vector<std::pair<std::string, std::string>> pages;
  for (int i = 0; i < 4; ++i) {
    Document d = s->CreateDocument(fmt::format("Документ {}", i), "", "", "");
    pages.emplace_back(d.ID, s->AddPage(d.ID, Page(SmallJPEG(40, 30))).value().ID);
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        auto list = s->SharedDocuments();
        if (list->size() != pages.size()) ++bad;
        for (const auto& ref : *list)
          if (ref.Doc->Title.rfind("Документ ", 0) != 0) ++bad;
      }
    });
  std::vector<std::thread> editors;
  for (int e = 0; e < 2; ++e)
    editors.emplace_back([&, e] {
      for (int i = 0; i < 60; ++i) {
        const auto& [doc, page] = pages[(i + e) % pages.size()];
        EXPECT_TRUE(s->EditPage(doc, page, 90 * (i % 4), i % 2 ? "bw" : "grayscale").ok());
      }
    });
  for (auto& t : editors) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  int versions = 0;
  for (const auto& d : s->ListDocuments()) versions += d.Pages.at(0).Version;
  EXPECT_EQ(versions, 4 + 120);
}

// What interrupted writes and deletes leave is removed at start; what the hub did not make stays.
TEST(StartupCleanup, RemovesLeftoversOfInterruptedWritesAndDeletes) {
  TempDir dir;
  Document d;
  PageMeta p;
  {
    auto s = NewStore(dir.path()).value();
    d = s->CreateDocument("Акт", "", "", "");
    p = s->AddPage(d.ID, Page(SmallJPEG(60, 40))).value();
  }
  std::string docs = dir / "docs";
  std::string folder = docs + "/" + d.ID;
  WriteFile(folder + "/.meta.json.tmp-1234abcd", "{");
  WriteFile(folder + "/pg_1_aaaaa_orig.jpg", "orphan");  // a page never recorded
  WriteFile(folder + "/notes.txt", "mine");              // not the hub's: stays
  WriteFile(docs + "/.trash-doc_1_abcdef-00000000/meta.json", "{}");
  fs::create_directories(docs + "/doc_2_empty");
  WriteFile(docs + "/doc_3_temps/.meta.json.tmp-deadbeef", "{");
  WriteFile(docs + "/foreign/readme", "x");  // no meta.json, but someone's files: stays
  WriteFile(dir / ".config.json.tmp-0badf00d", "{");

  auto s = NewStore(dir.path()).value();
  EXPECT_EQ(FilesIn(folder), (std::set<std::string>{"meta.json", p.OrigFile, p.EditFile, p.ThumbFile, "notes.txt"}));
  EXPECT_EQ(FilesIn(docs), (std::set<std::string>{d.ID, "foreign"}));
  EXPECT_FALSE(fs::exists(dir / ".config.json.tmp-0badf00d"));
  EXPECT_EQ(s->ListDocuments().size(), 1u);
}

// A deleted document's folder disappears in one step: no half-deleted document is ever seen.
TEST(StartupCleanup, DeleteLeavesNothing) {
  TempDir dir;
  auto s = NewStore(dir.path()).value();
  Document d = s->CreateDocument("", "", "", "");
  ASSERT_TRUE(s->AddPage(d.ID, Page(SmallJPEG(60, 40))).ok());
  ASSERT_TRUE(s->DeleteDocument(d.ID).ok());
  EXPECT_TRUE(FilesIn(dir / "docs").empty());
}

TEST(NameLimits, LongNamesAreRefusedWithAClearError) {
  TempDir dir;
  auto s = NewStore(dir.path()).value();
  Document d = s->CreateDocument("Акт", "", "", "");
  std::string ok(kMaxNameChars - 1, 'x');
  ok += "я";  // the limit counts characters, not bytes
  std::string tooLong = ok + "ю";
  EXPECT_TRUE(s->RenameDocument(d.ID, ok).ok());
  core::Status r = s->RenameDocument(d.ID, tooLong);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Название документа слишком длинное: допускается не больше 200 символов");
  EXPECT_EQ(s->GetDocument(d.ID)->Title, ok);
  auto hub = s->UpdateHubSettingsFull(std::string(70000, 'h'), "", false, "", false, -1, std::nullopt);
  ASSERT_FALSE(hub.ok());
  EXPECT_THAT(hub.error().Message(), HasSubstr("Название хаба слишком длинное"));
  // A caller that did not check is cut short rather than storing kilobytes.
  Document big = s->CreateDocument(std::string(300, 'a'), std::string(300, 'b'), "", "");
  EXPECT_EQ(big.Title.size(), kMaxNameChars);
  EXPECT_EQ(big.Author.size(), kMaxNameChars);
}

}  // namespace
}  // namespace pelorix::storage
