// The hub's document workers as one list: the order of their events, and the hub's own list on
// the real store and recogniser, where a searchable delivery waits for the text worker's word.
#include "storage/store.h"
#include "storage/test_util.h"
#include "workers/worker_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace pelorix::workers {
namespace {

using storage::testing::ReadFile;
using storage::testing::RunCommand;
using storage::testing::TempDir;

struct Recorder : DocumentWorker {
  std::string name;
  std::vector<std::string>* log;
  Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void Start() override { log->push_back(name + ".start"); }
  void Stop() override { log->push_back(name + ".stop"); }
  void DocumentChanged(const std::string& id) override { log->push_back(name + ".changed " + id); }
  void JobEnded(const std::string& id, const std::string& profile) override {
    log->push_back(name + ".ended " + id + " " + profile);
  }
};

TEST(WorkerList, StartsAndTellsInOrderAndStopsInReverseOnce) {
  std::vector<std::string> log;
  {
    WorkerList list;
    list.Add(std::make_unique<Recorder>("a", &log));
    list.Add(std::make_unique<Recorder>("b", &log));
    list.Start();
    list.DocumentChanged("d1");
    list.JobEnded("d1", "МФУ");
    list.Stop();
  }  // the destructor stops nothing twice
  EXPECT_EQ(log, (std::vector<std::string>{"a.start", "b.start", "a.changed d1", "b.changed d1", "a.ended d1 МФУ",
                                           "b.ended d1 МФУ", "b.stop", "a.stop"}));
}

TEST(WorkerList, ANeverStartedListStopsNothing) {
  std::vector<std::string> log;
  {
    WorkerList list;
    list.Add(std::make_unique<Recorder>("a", &log));
  }
  EXPECT_TRUE(log.empty());
}

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  return ReadFile(std::string(src ? src : ".") + "/tests/testdata/pages/" + name);
}

// Recognition takes seconds per page; the delivery must be written as soon as the text is
// there, not a quarter of an hour later when its longest wait runs out.
TEST(DocumentWorkers, ASearchableDeliveryIsWrittenOnceItsTextIsRead) {
  TempDir dir;
  TempDir out;
  auto store = *storage::NewStore(dir.path());
  ASSERT_TRUE(store->UpdateDocumentSettings(true, out.path(), "{title}", "pdf-text").ok());
  std::atomic<int> outcomes{0};
  auto list = NewDocumentWorkers(store, nullptr, [&] { outcomes++; }, false);
  store->SetDocumentObserver([&](const std::string& id) { list->DocumentChanged(id); });
  list->Start();
  storage::Document doc = store->CreateDocument("Договор", "", "p", "МФУ");
  protocol::ScannedPage page;
  page.Data = Fixture("ocr_russian.jpg");
  page.DPI = 300;
  page.UsedProtocol = "escl";
  ASSERT_TRUE(store->AddPage(doc.ID, page).ok());
  list->JobEnded(doc.ID, "МФУ");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (outcomes == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  list->Stop();
  store->SetDocumentObserver(nullptr);
  ASSERT_EQ(outcomes.load(), 1);
  EXPECT_EQ(store->GetDocument(doc.ID)->DeliveredFile, "Договор.pdf");
  auto text = RunCommand("pdftotext '" + out / "Договор.pdf" + "' -");
  EXPECT_NE(text.output.find("Договор поставки"), std::string::npos) << text.output;
}

}  // namespace
}  // namespace pelorix::workers
