// Searches of a big inbox never hold writers back: four clients searching 10,000 documents
// with text in a loop once kept a rename waiting for 18.7 s and a scan from storing any page,
// because each search held the store's shared lock while it read every text, and the lock lets
// new readers in ahead of a waiting writer.
#include "storage/store.h"
#include "storage/test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace pelorix::storage {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

constexpr int kDocs = 10000;
constexpr int kPages = 2;

std::string pageID(int d, int p) { return fmt::format("pg_{:06}_{}", d, p); }

// meta.json files as a hub leaves them, without page files: the search and a rename read
// records only.
void writeInbox(const std::string& dir) {
  fs::create_directories(fs::path(dir) / "docs");
  for (int d = 0; d < kDocs; ++d) {
    Document doc;
    doc.ID = fmt::format("doc_{:06}", d);
    doc.Title = fmt::format("Скан {}", d);
    doc.CreatedAt = doc.UpdatedAt = 1767000000 - d;
    for (int p = 0; p < kPages; ++p) {
      PageMeta m;
      m.ID = pageID(d, p);
      m.OrigFile = m.ID + "_orig.jpg";
      m.EditFile = m.ID + "_edit.jpg";
      m.ThumbFile = m.ID + "_thumb.jpg";
      m.Version = 1;
      doc.Pages.push_back(m);
    }
    fs::create_directories(fs::path(dir) / "docs" / doc.ID);
    std::ofstream(fs::path(dir) / "docs" / doc.ID / "meta.json") << core::DumpIndented(ToJson(doc));
  }
}

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  return testing::ReadFile(std::string(src ? src : ".") + "/tests/testdata/pages/" + name);
}

struct Writes {
  Clock::duration slowestRename{};
  Clock::duration pages{};
};

Writes write(Store& store, const std::string& docID, int round) {
  Writes w;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    EXPECT_TRUE(store.RenameDocument("doc_000500", fmt::format("Акт сверки {} {}", round, i)).ok());
    w.slowestRename = std::max(w.slowestRename, Clock::now() - t0);
  }
  protocol::ScannedPage page;
  page.Data = Fixture("keep_short_line.jpg");
  page.DPI = 300;
  page.UsedProtocol = "escl";
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store.AddPage(docID, page).ok());
  w.pages = Clock::now() - t0;
  return w;
}

TEST(SearchLiveness, FourSearchersHoldNoWriterBack) {
  TempDir dir;
  writeInbox(dir.path());
  auto store = *NewStore(dir.path());
  const std::string text(600, 'x');
  for (int d = 0; d < kDocs; ++d)
    for (int p = 0; p < kPages; ++p)
      store->IndexPageText(fmt::format("doc_{:06}", d), pageID(d, p),
                           d == 4321 && p == 1 ? "накладная поставщика" : "счёт договор " + text);
  ASSERT_EQ(store->SearchDocuments("накладная"), std::vector<std::string>{"doc_004321"});
  Document scan = store->CreateDocument("Новый скан", "", "p", "МФУ");

  const Writes alone = write(*store, scan.ID, 0);

  // The searchers stop by themselves at the latest, so a starved writer ends the test red
  // instead of hanging it.
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  std::vector<std::thread> searchers;
  for (int i = 0; i < 4; ++i)
    searchers.emplace_back([&] {
      while (!stop && Clock::now() < giveUp) {
        (void)store->SearchDocuments("договор накладная");
        searches++;
      }
    });
  while (searches < 8 && Clock::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const Writes busy = write(*store, scan.ID, 1);
  stop = true;
  for (auto& t : searchers) t.join();

  using std::chrono::duration_cast;
  using ms = std::chrono::milliseconds;
  EXPECT_LT(duration_cast<ms>(busy.slowestRename).count(), 500)
      << "alone the slowest rename took " << duration_cast<ms>(alone.slowestRename).count() << " ms";
  EXPECT_LT(busy.pages, 4 * alone.pages + std::chrono::seconds(1))
      << "three pages took " << duration_cast<ms>(busy.pages).count() << " ms, alone "
      << duration_cast<ms>(alone.pages).count() << " ms";
  EXPECT_EQ(store->GetDocument(scan.ID)->Pages.size(), 6u);
  EXPECT_EQ(store->SearchDocuments("сверки"), std::vector<std::string>{"doc_000500"});
}

}  // namespace
}  // namespace pelorix::storage
