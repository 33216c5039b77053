// Pages added to a long document go into a journal beside meta.json instead of a rewrite of
// the whole file; loading folds the journal in. A plain meta.json stays valid on its own, and
// a hub killed at any moment keeps every page it reported stored, each whole.
#include "storage/store.h"

#include "imgproc/imgproc.h"
#include "storage/store_internal.h"
#include "storage/test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace pelorix::storage {
namespace {

namespace fs = std::filesystem;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::shared_ptr<Store> Open(const std::string& dir) {
  auto s = NewStore(dir);
  EXPECT_TRUE(s.ok());
  return s.ok() ? *s : nullptr;
}

protocol::ScannedPage SmallPage() {
  static const std::string jpeg = [] {
    imgproc::Image img(64, 48, 3);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64 * 3; ++x) img.Row(y)[x] = static_cast<uint8_t>(x * 5 + y * 3);
    return imgproc::encodeJPEG(img, 85).value();
  }();
  protocol::ScannedPage p;
  p.Data = jpeg;
  p.MimeType = "image/jpeg";
  p.DPI = 200;
  p.UsedProtocol = "escl";
  return p;
}

Document MetaOnDisk(const std::string& dir, const std::string& id) {
  Document d;
  auto j = core::ParseJson(ReadFile(dir + "/docs/" + id + "/meta.json"));
  EXPECT_TRUE(j.ok());
  if (j.ok()) EXPECT_TRUE(FromJson(*j, d).ok());
  return d;
}

bool WholeJPEG(const std::string& path) {
  std::string b = ReadFile(path);
  return b.size() > 4 && b.compare(0, 2, "\xFF\xD8") == 0 && b.compare(b.size() - 2, 2, "\xFF\xD9") == 0;
}

TEST(JournalTest, LongDocumentTakesPagesIntoTheJournalAndLoadingFoldsThem) {
  TempDir dir;
  Document want;
  std::string id;
  bool sawJournal = false;
  {
    auto store = Open(dir.path());
    id = store->CreateDocument("Длинный", "Анна", "", "").ID;
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(store->AddPage(id, SmallPage()).ok());
      if (Exists(dir / ("docs/" + id + "/meta.journal"))) {
        sawJournal = true;
        // meta.json alone is a whole, valid document: the first pages of the real one.
        Document plain = MetaOnDisk(dir.path(), id);
        Document now = store->GetDocument(id).value();
        ASSERT_LT(plain.Pages.size(), now.Pages.size());
        for (size_t k = 0; k < plain.Pages.size(); ++k) EXPECT_EQ(plain.Pages[k], now.Pages[k]);
      }
    }
    want = store->GetDocument(id).value();
    ASSERT_TRUE(Exists(dir / ("docs/" + id + "/meta.journal"))) << "60 pages end inside a journal run";
  }
  EXPECT_TRUE(sawJournal);
  auto reopened = Open(dir.path());
  EXPECT_EQ(reopened->GetDocument(id).value(), want);
  EXPECT_FALSE(Exists(dir / ("docs/" + id + "/meta.journal"))) << "loading folds the journal into meta.json";
  EXPECT_EQ(MetaOnDisk(dir.path(), id), want);

  // Any other change writes meta.json whole and ends the journal; a deleted page stays gone.
  auto store = reopened;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->AddPage(id, SmallPage()).ok());
  ASSERT_TRUE(Exists(dir / ("docs/" + id + "/meta.journal")));
  std::string gone = store->GetDocument(id)->Pages.back().ID;
  ASSERT_TRUE(store->DeletePage(id, gone).ok());
  EXPECT_FALSE(Exists(dir / ("docs/" + id + "/meta.journal")));
  want = store->GetDocument(id).value();
  store.reset();
  reopened.reset();
  EXPECT_EQ(Open(dir.path())->GetDocument(id).value(), want);
}

TEST(JournalTest, FoldJournalsLeavesPlainMetaFiles) {
  TempDir dir;
  auto store = Open(dir.path());
  std::string id = store->CreateDocument("Длинный", "", "", "").ID;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->AddPage(id, SmallPage()).ok());
  ASSERT_TRUE(Exists(dir / ("docs/" + id + "/meta.journal")));
  store->FoldJournals();
  EXPECT_FALSE(Exists(dir / ("docs/" + id + "/meta.journal")));
  EXPECT_EQ(MetaOnDisk(dir.path(), id), store->GetDocument(id).value());
}

// What a journal can hold after a kill: pages meta.json already names (the kill came between
// writing meta.json whole and removing the journal), a page deleted since (its files are
// gone), a line cut short. Only the page that is really there and new is taken.
TEST(JournalTest, LoadingTakesOnlyNewPagesWhoseFilesAreThere) {
  TempDir dir;
  Document d;
  d.ID = "doc_j";
  d.Title = "Журнал";
  d.UpdatedAt = 100;
  auto page = [](const std::string& id) {
    PageMeta p;
    p.ID = id;
    p.OrigFile = id + "_orig.jpg";
    p.EditFile = id + "_edit.jpg";
    p.ThumbFile = id + "_thumb.jpg";
    p.Filter = "original";
    p.Version = 1;
    return p;
  };
  d.Pages = {page("pg_a")};
  const std::string meta = core::DumpIndented(ToJson(d));
  WriteFile(dir / "docs/doc_j/meta.json", meta);
  auto line = [](const PageMeta& p, int64_t at) {
    core::Json r = core::Json::object();
    r["page"] = ToJson(p);
    r["updatedAt"] = at;
    return core::DumpCompact(r) + "\n";
  };
  for (const char* id : {"pg_a", "pg_new"})
    for (const char* suffix : {"_orig.jpg", "_edit.jpg", "_thumb.jpg"}) WriteFile(dir / (std::string("docs/doc_j/") + id + suffix), "x");
  std::string cut = line(page("pg_cut"), 400);
  WriteFile(dir / "docs/doc_j/meta.journal",
            detail::journalHeaderFor(meta) + line(page("pg_a"), 150) + line(page("pg_deleted"), 200) + line(page("pg_new"), 300) + "not json\n" +
                cut.substr(0, cut.size() / 2));
  auto store = Open(dir.path());
  auto got = store->GetDocument("doc_j").value();
  ASSERT_EQ(got.Pages.size(), 2u);
  EXPECT_EQ(got.Pages[0].ID, "pg_a");
  EXPECT_EQ(got.Pages[1].ID, "pg_new");
  EXPECT_EQ(got.UpdatedAt, 300);
  EXPECT_FALSE(Exists(dir / "docs/doc_j/meta.journal"));
  EXPECT_EQ(MetaOnDisk(dir.path(), "doc_j"), got);
}

// A journal that continues another meta.json (a kill came after meta.json was written whole
// and before the journal went) adds nothing, even where its pages' files are there.
TEST(JournalTest, AJournalOfAnOlderMetaFileIsIgnored) {
  TempDir dir;
  Document d;
  d.ID = "doc_s";
  d.Title = "Новый";
  PageMeta p;
  p.ID = "pg_gone";
  p.OrigFile = "pg_gone_orig.jpg";
  p.EditFile = "pg_gone_edit.jpg";
  p.ThumbFile = "pg_gone_thumb.jpg";
  WriteFile(dir / "docs/doc_s/meta.json", core::DumpIndented(ToJson(d)));
  Document older = d;
  older.Title = "Старый";
  core::Json r = core::Json::object();
  r["page"] = ToJson(p);
  r["updatedAt"] = 5;
  for (const auto* f : {&p.OrigFile, &p.EditFile, &p.ThumbFile}) WriteFile(dir / ("docs/doc_s/" + *f), "x");
  WriteFile(dir / "docs/doc_s/meta.journal",
            detail::journalHeaderFor(core::DumpIndented(ToJson(older))) + core::DumpCompact(r) + "\n");
  auto store = Open(dir.path());
  EXPECT_TRUE(store->GetDocument("doc_s")->Pages.empty());
  EXPECT_FALSE(Exists(dir / "docs/doc_s/meta.journal"));
}

// A child adds pages to a long document and reports each one stored; it is killed at a
// random moment. Every page it reported is there after loading, and every page there is whole.
TEST(JournalTest, KilledWhileAddingPagesKeepsEveryStoredPageWhole) {
  TempDir dir;
  std::string id;
  {
    auto store = Open(dir.path());
    id = store->CreateDocument("Длинный", "", "", "").ID;
    for (int i = 0; i < 18; ++i) ASSERT_TRUE(store->AddPage(id, SmallPage()).ok());
  }
  std::mt19937 rng(4242);
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto s = NewStore(dir.path());
      if (!s.ok()) ::_exit(2);
      for (;;) {
        if (!(*s)->AddPage(id, SmallPage()).ok()) ::_exit(3);
        uint32_t n = static_cast<uint32_t>((*s)->GetDocument(id)->Pages.size());
        if (::write(fds[1], &n, sizeof n) != sizeof n) ::_exit(4);
      }
    }
    ::close(fds[1]);
    uint32_t reported = 0, n = 0;
    ASSERT_EQ(::read(fds[0], &reported, sizeof reported), static_cast<ssize_t>(sizeof reported));
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    ::kill(pid, SIGKILL);
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) reported = n;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    auto store = Open(dir.path());
    auto d = store->GetDocument(id);
    ASSERT_TRUE(d) << "round " << round;
    EXPECT_GE(d->Pages.size(), reported) << "round " << round << ": a page reported stored was lost";
    for (const auto& p : d->Pages)
      for (const auto* f : {&p.OrigFile, &p.EditFile, &p.ThumbFile})
        ASSERT_TRUE(WholeJPEG(dir / ("docs/" + id + "/" + *f))) << "round " << round << ": " << *f;
  }
}

}  // namespace
}  // namespace pelorix::storage
