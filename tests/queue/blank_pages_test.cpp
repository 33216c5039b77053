// Feeder jobs that drop the empty backs of one-sided sheets, on the real store.
#include "protocol/logger.h"
#include "queue/shared_queue.h"
#include "queue/store_adapter.h"
#include "queue/temp_dir.h"
#include "storage/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace pelorix::queue {
namespace {

using namespace std::chrono_literals;

// The root comes from the environment and falls back to the working directory. A file that cannot
// be opened raises nothing here: the result is an empty string, which then travels on as page
// data.
std::string Fixture(const std::string& name) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  std::ifstream in(std::string(src ? src : ".") + "/tests/testdata/pages/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct BlankCase {
  std::vector<std::string> pages;
  bool skip;
  int stored;   // pages in the document (-1: no document made)
  int dropped;
};

class BlankPageJobs : public ::testing::TestWithParam<BlankCase> {};

TEST_P(BlankPageJobs, DropOnlyWhatIsEmptyAndOnlyWhenAsked) {
  const BlankCase& c = GetParam();
  qtest::TempDir dir;
  auto store = *storage::NewStore(dir.path());
  protocol::ScannerInfo p;
  p.ID = "prof_1";
  p.Name = "МФУ";
  store->SaveProfile(p);
  auto log = protocol::NewLogger(100);
  // Stands in for the scanner driver: it hands the named images to OnPage in order and stops at
  // the first refusal, passing that error back as the scan's result.
  ScanExecutor exec = [&](const core::Context&, const protocol::ScannerInfo&, const protocol::ProgressCallbacks& cb,
                          protocol::Logger*, const protocol::ScanSettings&) {
    protocol::ScanResult r;
    for (const auto& name : c.pages) {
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
  req.Settings.SkipBlankPages = c.skip;
  auto job = q->Enqueue(req);
  ASSERT_TRUE(job.ok());
  Job done;
  // Polls the single job for at most 400 x 25 ms, about 10 seconds. On a timeout the last snapshot
  // is still active, so the status check below fails instead of hanging.
  for (int i = 0; i < 400; i++) {
    done = q->Snapshot().front();
    if (!done.Active()) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(done.Status, kStatusCompleted) << done.Error;
  EXPECT_EQ(done.BlankPagesSkipped, c.dropped);
  // When the whole job is blank, no document may be left behind, neither in the store nor as an id
  // on the job.
  if (c.stored < 0) {
    EXPECT_TRUE(done.TargetDocID.empty());
    EXPECT_TRUE(store->ListDocuments().empty());
  } else {
    auto doc = store->GetDocument(done.TargetDocID);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(int(doc->Pages.size()), c.stored);
  }
  // The summary line must appear exactly when something was dropped. With zero drops the search
  // looks for the text ending in 0, which must be absent.
  bool logged = false;
  for (const auto& line : log->Lines())
    logged = logged || line.find(fmt::format("пропущено пустых страниц: {}", c.dropped)) != std::string::npos;
  EXPECT_EQ(logged, c.dropped > 0);
  q->Close();
}

// The first two cases feed the same four pages and differ only in the skip flag: 4 pages minus 2
// blanks leaves 2, while without the flag the 4 are stored.
INSTANTIATE_TEST_SUITE_P(
    Feeder, BlankPageJobs,
    ::testing::Values(
        BlankCase{{"keep_short_line.jpg", "blank_noise.jpg", "keep_signature.jpg", "blank_bleed.jpg"}, true, 2, 2},
        BlankCase{{"keep_short_line.jpg", "blank_noise.jpg", "keep_signature.jpg", "blank_bleed.jpg"}, false, 4, 0},
        BlankCase{{"blank_holes.jpg", "ocr_russian.jpg"}, true, 1, 1},
        BlankCase{{"blank_noise.jpg", "blank_holes.jpg"}, true, -1, 2}));

}  // namespace
}  // namespace pelorix::queue
