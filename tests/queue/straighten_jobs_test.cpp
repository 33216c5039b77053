// Jobs with the straighten option on the real store: pages are stored as delivered at once
// and turned straight in the background, and a hub that stops in between loses nothing.
#include "imgproc/page_analysis.h"
#include "protocol/logger.h"
#include "queue/shared_queue.h"
#include "queue/store_adapter.h"
#include "queue/temp_dir.h"
#include "storage/store.h"
#include "workers/straighten_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace pelorix::queue {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Fixture(const std::string& name) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  return ReadAll(std::string(src ? src : ".") + "/tests/testdata/pages/" + name);
}

const std::vector<std::string> kPages = {"skew_white_4.3.jpg", "skew_black_6.jpg", "blank_noise.jpg"};

// Runs one job with the straighten option over kPages; returns its document.
std::string ScanStraightened(const std::shared_ptr<storage::Store>& store) {
  protocol::ScannerInfo p;
  p.ID = "prof_1";
  p.Name = "МФУ";
  store->SaveProfile(p);
  auto log = protocol::NewLogger(100);
  ScanExecutor exec = [&](const core::Context&, const protocol::ScannerInfo&, const protocol::ProgressCallbacks& cb,
                          protocol::Logger*, const protocol::ScanSettings&) {
    protocol::ScanResult r;
    for (const auto& name : kPages) {
      protocol::ScannedPage page;
      page.Data = Fixture(name);
      page.DPI = 150;
      page.UsedProtocol = "escl";
      if (auto st = cb.OnPage(page); !st) {
        r.Err = st.error();
        return r;
      }
      r.Pages++;
    }
    return r;
  };
  auto q = NewSharedQueue(std::make_shared<StoreAdapter>(store), log, exec, false);
  EnqueueRequest req;
  req.ScannerID = "prof_1";
  req.Settings.Straighten = true;
  EXPECT_TRUE(q->Enqueue(req).ok());
  Job done;
  for (int i = 0; i < 1200; i++) {
    done = q->Snapshot().front();
    if (!done.Active()) break;
    std::this_thread::sleep_for(25ms);
  }
  q->Close();
  EXPECT_EQ(done.Status, kStatusCompleted) << done.Error;
  return done.TargetDocID;
}

std::string EditFile(const storage::Store& store, const std::string& docID, const storage::PageMeta& p) {
  return ReadAll(*store.GetPageFilePath(docID, p.ID, false));
}

// The two skewed pages end straight (the backing cut away), the empty one is left as it came.
void ExpectStraightened(const storage::Store& store, const std::string& docID) {
  auto doc = store.GetDocument(docID);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->Pages.size(), kPages.size());
  for (size_t i = 0; i < kPages.size(); i++) {
    const storage::PageMeta& p = doc->Pages[i];
    EXPECT_TRUE(p.Straighten) << kPages[i];
    EXPECT_FALSE(p.StraightenPending) << kPages[i];
    const std::string edit = EditFile(store, docID, p);
    if (kPages[i] == "blank_noise.jpg") {
      EXPECT_EQ(edit, Fixture(kPages[i])) << "an empty page is not turned nor re-encoded";
      EXPECT_EQ(p.Version, 1);
      continue;
    }
    auto img = imgproc::decodeJPEG(edit);
    ASSERT_TRUE(img.ok());
    EXPECT_NEAR(imgproc::detectSkew(*img), 0.0, 0.3) << kPages[i];
    EXPECT_EQ(p.Width, img->Width);
    EXPECT_EQ(p.Height, img->Height);
    // A new version gives the thumbnail a new address; the thumbnail is of the turned page.
    EXPECT_EQ(p.Version, 2) << kPages[i];
    auto thumb = imgproc::decodeJPEG(ReadAll(*store.GetPageFilePath(docID, p.ID, true)));
    ASSERT_TRUE(thumb.ok());
    EXPECT_NEAR(double(thumb->Width) / thumb->Height, double(img->Width) / img->Height, 0.02) << kPages[i];
    EXPECT_EQ(ReadAll(store.BaseDir() + "/docs/" + docID + "/" + p.OrigFile), Fixture(kPages[i]));
  }
}

TEST(StraightenJobs, PagesAreStoredAtOnceAndTurnedInTheBackground) {
  qtest::TempDir dir;
  auto store = *storage::NewStore(dir.path());
  workers::StraightenWorker worker(store, nullptr);
  store->SetDocumentObserver([&](const std::string& id) { worker.DocumentChanged(id); });
  worker.Start();
  const std::string docID = ScanStraightened(store);
  ASSERT_TRUE(worker.WaitIdle(120s));
  ExpectStraightened(*store, docID);
  store->SetDocumentObserver(nullptr);
  worker.Stop();
}

// The hub stops after the scan and before any turn: the pages are there as delivered, marked
// pending on disk, and the next start finishes them.
TEST(StraightenJobs, AHubStoppedBeforeTheTurnLosesNothing) {
  qtest::TempDir dir;
  std::string docID;
  {
    auto store = *storage::NewStore(dir.path());
    docID = ScanStraightened(store);
    auto doc = store->GetDocument(docID);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->Pages.size(), kPages.size());
    EXPECT_TRUE(doc->Pages[0].StraightenPending);
    EXPECT_TRUE(doc->Pages[1].StraightenPending);
    EXPECT_FALSE(doc->Pages[2].StraightenPending);
    for (size_t i = 0; i < kPages.size(); i++) EXPECT_EQ(EditFile(*store, docID, doc->Pages[i]), Fixture(kPages[i]));
  }
  auto store = *storage::NewStore(dir.path());
  auto doc = store->GetDocument(docID);
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(doc->Pages[0].StraightenPending);
  workers::StraightenWorker worker(store, nullptr);
  worker.Start();
  ASSERT_TRUE(worker.WaitIdle(120s));
  ExpectStraightened(*store, docID);
  EXPECT_EQ(ReadAll(dir.path() + "/docs/" + docID + "/meta.json").find("straightenPending"), std::string::npos);
  worker.Stop();
}

}  // namespace
}  // namespace pelorix::queue
