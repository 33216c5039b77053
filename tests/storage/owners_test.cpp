// The store's three owners keep their locks apart: the settings are read and changed while a
// document write is held up on its disk, document writers go on while the search texts' lock
// is held, and the settings are read while a change of them is being written. Each case holds
// one lock for as long as the test likes (a page journal that is a FIFO nobody reads yet; the
// text index's lock; the settings' change lock) and asks for other work with a generous limit,
// so a wait on the held lock ends the case red instead of hanging it.
#include "storage/store.h"

#include "imgproc/imgproc.h"
#include "storage/test_util.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::storage {

// Holds the text index's lock (a friend of the index).
struct TextIndexLockHolder {
  explicit TextIndexLockHolder(const TextIndex& index) : lock(index.mu_) {}
  std::unique_lock<std::mutex> lock;
};

// Holds the settings' change lock, as a change does while config.json is written and flushed.
struct SettingsChangeLockHolder {
  explicit SettingsChangeLockHolder(SettingsStore& settings) : lock(settings.changeMu_) {}
  std::unique_lock<std::mutex> lock;
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Long enough for any loaded machine to finish the work it guards; a lock wait never ends
// by itself, so only a wait runs into it.
constexpr auto kLimit = 20s;

protocol::ScannedPage SmallPage() {
  static const std::string jpeg = [] {
    imgproc::Image img(64, 48, 3);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64 * 3; ++x) img.Row(y)[x] = static_cast<uint8_t>(x * 7 + y * 5);
    return imgproc::encodeJPEG(img, 85).value();
  }();
  protocol::ScannedPage p;
  p.Data = jpeg;
  p.MimeType = "image/jpeg";
  p.DPI = 200;
  p.UsedProtocol = "escl";
  return p;
}

// Work run on a thread of its own, so that a caller blocked on a lock stays countable.
struct Pending {
  std::string name;
  std::future<void> done;
};

Pending Start(std::string name, std::function<void()> work) {
  return {std::move(name), std::async(std::launch::async, std::move(work))};
}

bool FinishedBy(Pending& p, std::chrono::steady_clock::time_point deadline) {
  return p.done.wait_until(deadline) == std::future_status::ready;
}

std::chrono::steady_clock::time_point InLimit() { return std::chrono::steady_clock::now() + kLimit; }

// A page journal nobody reads: the next page of its document opens it for writing under the
// documents' write lock, and the open waits until the test opens the other end.
class StalledJournal {
 public:
  explicit StalledJournal(std::string path) : path_(std::move(path)) {
    fs::remove(path_);
    ok_ = ::mkfifo(path_.c_str(), 0644) == 0;
  }
  bool ok() const { return ok_; }
  // Lets the write through: the journal's flush then fails on the FIFO and the page goes
  // into meta.json whole, as after any failed journal write.
  void Release() {
    if (reader_ < 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // Closed only after the writer is done: a write into a FIFO with no reader would raise
  // SIGPIPE.
  ~StalledJournal() {
    if (reader_ >= 0) ::close(reader_);
  }

 private:
  std::string path_;
  bool ok_ = false;
  int reader_ = -1;
};

// Waits until a reader of the documents is kept waiting: only the write lock does that.
bool DocumentsWriteLockHeld(Store& store, const std::string& docID, std::vector<Pending>& probes) {
  const auto giveUp = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < giveUp) {
    probes.push_back(Start("probe", [&store, docID] { (void)store.GetDocument(docID); }));
    if (probes.back().done.wait_for(200ms) != std::future_status::ready) return true;
  }
  return false;
}

TEST(StoreOwners, SettingsAndPINsNeverWaitForADocumentWrite) {
  TempDir dir;
  auto store = *NewStore(dir.path());
  Document doc = store->CreateDocument("Длинный договор", "", "p", "МФУ");
  // A long document takes its next pages into its journal; the first journaled page makes
  // the file, which the FIFO then replaces.
  for (int i = 0; i < 17; ++i) ASSERT_TRUE(store->AddPage(doc.ID, SmallPage()).ok());
  const std::string journal = dir.path() + "/docs/" + doc.ID + "/meta.journal";
  ASSERT_TRUE(fs::exists(journal));
  StalledJournal stalled(journal);
  ASSERT_TRUE(stalled.ok());

  Pending scan = Start("page", [&] { EXPECT_TRUE(store->AddPage(doc.ID, SmallPage()).ok()); });
  std::vector<Pending> probes;
  const bool held = DocumentsWriteLockHeld(*store, doc.ID, probes);
  EXPECT_TRUE(held) << "the page never held the documents' lock";

  protocol::ScannerInfo profile;
  profile.ID = "prof_owners";
  profile.IP = "127.0.4.7";
  std::vector<Pending> settings;
  if (held) {
    settings.push_back(Start("shared settings", [&] { EXPECT_FALSE(store->Settings()->HubName.empty()); }));
    settings.push_back(Start("PIN forms", [&] {
      const std::string access = store->GetPINForms().Access;
      EXPECT_TRUE(access.empty() || access.starts_with(kPINPrefix)) << access;
    }));
    settings.push_back(Start("new access PIN", [&] {
      EXPECT_TRUE(store->UpdateHubSettingsFull("Приёмная", "2468", true, "", false, 48, std::nullopt).ok());
      EXPECT_TRUE(VerifyPIN(store->GetPINForms().Access, "2468"));
    }));
    settings.push_back(Start("profile", [&] {
      store->SaveProfile(profile);
      EXPECT_TRUE(store->GetScanner("prof_owners").has_value());
      EXPECT_EQ(store->ListScanners().size(), 1u);
    }));
    settings.push_back(Start("document settings", [&] {
      EXPECT_TRUE(store->UpdateDocumentSettings(true, "", "", "pdf-text").ok());
    }));
    settings.push_back(Start("eSCL switches", [&] { EXPECT_TRUE(store->UpdateESCLSettings(true, false, false).ok()); }));
    settings.push_back(Start("change counter", [&] { (void)store->Version(); }));
    const auto deadline = InLimit();
    for (Pending& p : settings) EXPECT_TRUE(FinishedBy(p, deadline)) << p.name << " waited for the page's write";
    EXPECT_FALSE(FinishedBy(scan, std::chrono::steady_clock::now())) << "the page was written meanwhile: nothing was held";
  }

  stalled.Release();
  const auto deadline = InLimit();
  EXPECT_TRUE(FinishedBy(scan, deadline));
  for (Pending& p : probes) EXPECT_TRUE(FinishedBy(p, deadline));
  for (Pending& p : settings) p.done.wait();
  scan.done.wait();
  EXPECT_EQ(store->GetDocument(doc.ID)->Pages.size(), 18u);
  if (held) {
    // What changed meanwhile is on disk, as after any change.
    auto reopened = *NewStore(dir.path());
    EXPECT_EQ(reopened->Settings()->HubName, "Приёмная");
    EXPECT_TRUE(VerifyPIN(reopened->GetPINForms().Access, "2468"));
    EXPECT_TRUE(reopened->GetScanner("prof_owners").has_value());
    EXPECT_EQ(reopened->Settings()->DeliveryFormat, "pdf-text");
    EXPECT_TRUE(reopened->Settings()->ESCLServer);
    EXPECT_EQ(reopened->GetDocument(doc.ID)->Pages.size(), 18u);
  }
}

TEST(StoreOwners, DocumentWritersNeverWaitForTheSearchTexts) {
  TempDir dir;
  auto store = *NewStore(dir.path());
  Document gone = store->CreateDocument("Старый счёт", "", "p", "МФУ");
  Document kept = store->CreateDocument("Акт", "", "p", "МФУ");
  PageMeta page = *store->AddPage(gone.ID, SmallPage());
  ASSERT_TRUE(store->AddPage(kept.ID, SmallPage()).ok());
  store->IndexPageText(gone.ID, page.ID, "накладная поставщика");
  ASSERT_EQ(store->SearchDocuments("накладная"), std::vector<std::string>{gone.ID});

  std::vector<Pending> work;
  {
    // Held as the longest search snapshot would hold it. The deletions forget texts, which
    // the index takes in later; the rest never touch it.
    TextIndexLockHolder texts(store->Texts());
    work.push_back(Start("deletion", [&] { EXPECT_TRUE(store->DeleteDocument(gone.ID).ok()); }));
    work.push_back(Start("record gone", [&] {
      while (store->GetDocument(gone.ID)) std::this_thread::sleep_for(1ms);
    }));
    work.push_back(Start("rename", [&] { EXPECT_TRUE(store->RenameDocument(kept.ID, "Акт сверки").ok()); }));
    work.push_back(Start("page", [&] { EXPECT_TRUE(store->AddPage(kept.ID, SmallPage()).ok()); }));
    work.push_back(Start("new document", [&] { store->CreateDocument("Новый", "", "p", "МФУ"); }));
    work.push_back(Start("page removed", [&] {
      Document d = *store->GetDocument(kept.ID);
      EXPECT_TRUE(store->DeletePage(kept.ID, d.Pages.front().ID).ok());
    }));
    const auto deadline = InLimit();
    for (Pending& p : work) EXPECT_TRUE(FinishedBy(p, deadline)) << p.name << " waited for the search texts";
  }
  for (Pending& p : work) p.done.wait();
  EXPECT_TRUE(store->SearchDocuments("накладная").empty());
  EXPECT_EQ(store->SearchDocuments("сверки"), std::vector<std::string>{kept.ID});
}

// Every request reads the PIN forms and most read the settings: a change being written (a
// slow flush of config.json) must hold back only the next change.
TEST(StoreOwners, SettingsReadersNeverWaitForASettingsChange) {
  TempDir dir;
  auto store = *NewStore(dir.path());
  protocol::ScannerInfo profile;
  profile.ID = "prof_read";
  profile.IP = "127.0.4.8";
  store->SaveProfile(profile);
  ASSERT_TRUE(store->UpdateHubSettingsFull("Бухгалтерия", "1357", true, "", false, -1, std::nullopt).ok());

  std::vector<Pending> reads;
  Pending next;
  {
    SettingsChangeLockHolder change(*store);
    next = Start("next change", [&] {
      EXPECT_TRUE(store->UpdateHubSettingsFull("Склад", "", false, "", false, -1, std::nullopt).ok());
    });
    reads.push_back(Start("shared settings", [&] { EXPECT_EQ(store->Settings()->HubName, "Бухгалтерия"); }));
    reads.push_back(Start("PIN check", [&] { EXPECT_TRUE(VerifyPIN(store->GetPINForms().Access, "1357")); }));
    reads.push_back(Start("profile", [&] { EXPECT_TRUE(store->GetScanner("prof_read").has_value()); }));
    reads.push_back(Start("profiles", [&] { EXPECT_EQ(store->ListScanners().size(), 1u); }));
    reads.push_back(Start("documents", [&] { store->CreateDocument("Во время записи настроек", "", "p", "p"); }));
    const auto deadline = InLimit();
    for (Pending& p : reads) EXPECT_TRUE(FinishedBy(p, deadline)) << p.name << " waited for the settings change";
    EXPECT_FALSE(FinishedBy(next, std::chrono::steady_clock::now())) << "a change went ahead of the one being written";
  }
  EXPECT_TRUE(FinishedBy(next, InLimit()));
  for (Pending& p : reads) p.done.wait();
  next.done.wait();
  EXPECT_EQ(store->Settings()->HubName, "Склад");
}

}  // namespace
}  // namespace pelorix::storage
