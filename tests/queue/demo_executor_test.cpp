/*
 * Exercises the demo scanner, which produces generated pages through the same callbacks and result
 * as a real scan. Most tests build it with a stub page generator and no delay, then compare the
 * returned result with what a Recorder collected. The source setting decides the page count, and a
 * status precedes the page it announces. Cancellation and a refused page both end the run early,
 * with the error in the result and the count of pages accepted so far.
 */
#include "queue/demo_executor.h"

#include "imgproc/imgproc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace pelorix;
using namespace pelorix::queue;
using namespace std::chrono_literals;

namespace {

// Collects what the executor reports. The callbacks capture this object's address, so it must stay
// in place and outlive the scan that uses them.
struct Recorder {
  std::vector<std::string> statuses;
  std::vector<protocol::ScannedPage> pages;
  std::function<core::Status(int)> onPage;  // optional override per page number
  protocol::ProgressCallbacks Callbacks() {
    protocol::ProgressCallbacks cb;
    cb.OnStatus = [this](const std::string& s) { statuses.push_back(s); };
    cb.OnPage = [this](protocol::ScannedPage p) -> core::Status {
      // The number is read before the page is moved away. A page is recorded even when onPage then
      // refuses it, so pages can hold one more entry than the result counts.
      int n = p.PageNumber;
      pages.push_back(std::move(p));
      return onPage ? onPage(n) : core::OK();
    };
    return cb;
  }
};

protocol::ScannerInfo Demo() {
  protocol::ScannerInfo p;
  p.ID = "demo_hp_escl";
  p.Model = "HP LaserJet Pro M428fdw";
  return p;
}

protocol::ScanSettings Source(std::string src, int dpi = 200) {
  protocol::ScanSettings s;
  s.Source = std::move(src);
  s.DPI = dpi;
  return s;
}

// The generator makes the page data predictable, jpeg-1, jpeg-2 and so on, and the zero delay
// keeps these tests quick.
protocol::ScanFunc Fast() {
  return MakeDemoExecutor([](int n) { return "jpeg-" + std::to_string(n); }, 0ms);
}

TEST(DemoExecutor, PageCountBySource) {
  // Source names are matched with their case: adf gives 3 pages, while ADF falls back to a single
  // page, as does an empty source.
  struct Case {
    const char* source;
    int pages;
  } cases[] = {{"platen", 1}, {"adf", 3}, {"adf_duplex", 3}, {"ADF", 1}, {"", 1}};
  for (const auto& c : cases) {
    Recorder rec;
    auto res = Fast()(core::Context::Background(), Demo(), rec.Callbacks(), nullptr, Source(c.source));
    EXPECT_EQ(res.Pages, c.pages) << c.source;
    EXPECT_FALSE(res.Err) << c.source;
    ASSERT_EQ(rec.pages.size(), static_cast<size_t>(c.pages)) << c.source;
  }
}

TEST(DemoExecutor, ReportsProgressAndDeliversMarkedPages) {
  Recorder rec;
  auto res = Fast()(core::Context::Background(), Demo(), rec.Callbacks(), nullptr, Source("adf_duplex", 150));
  ASSERT_EQ(res.Pages, 3);
  EXPECT_EQ(rec.statuses, (std::vector<std::string>{
                              "Демо-сканирование страницы 1 из 3 (HP LaserJet Pro M428fdw)...",
                              "Демо-сканирование страницы 2 из 3 (HP LaserJet Pro M428fdw)...",
                              "Демо-сканирование страницы 3 из 3 (HP LaserJet Pro M428fdw)...",
                          }));
  for (int i = 0; i < 3; ++i) {
    const auto& p = rec.pages[i];
    EXPECT_EQ(p.Data, "jpeg-" + std::to_string(i + 1));
    EXPECT_EQ(p.MimeType, "image/jpeg");
    EXPECT_EQ(p.PageNumber, i + 1);
    EXPECT_EQ(p.DPI, 150);
    EXPECT_EQ(p.UsedProtocol, "demo");
  }
}

TEST(DemoExecutor, CancelDuringTheWaitEndsItAtOnce) {
  auto ctx = core::Context::Background();
  std::mutex m;
  std::condition_variable cv;
  bool announced = false;
  protocol::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string&) {
    std::lock_guard lk(m);
    announced = true;
    cv.notify_all();
  };
  std::atomic<int> pages{0};
  cb.OnPage = [&](protocol::ScannedPage) -> core::Status {
    ++pages;
    return core::OK();
  };
  // The 60-second delay is far longer than the test may take, so the run can finish in time only
  // if cancelling interrupts the wait.
  auto exec = MakeDemoExecutor([](int) { return std::string("x"); }, 60s);
  protocol::ScanResult res;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { res = exec(ctx, Demo(), cb, nullptr, Source("adf")); });
  {
    std::unique_lock lk(m);
    // Waiting for the first status makes sure the scan has begun before the cancel. Otherwise this
    // could turn into the already-cancelled case.
    cv.wait(lk, [&] { return announced; });
  }
  ctx.Cancel();
  t.join();
  // The limit is half of the 60-second delay: loose enough for a slow machine, yet out of reach if
  // the delay ran to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(res.Pages, 0);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "context canceled");
  EXPECT_EQ(pages.load(), 0);
}

TEST(DemoExecutor, PageErrorStopsWithThatError) {
  Recorder rec;
  rec.onPage = [](int n) { return n == 2 ? core::Status(core::Error("документ doc_1 не найден")) : core::OK(); };
  auto res = Fast()(core::Context::Background(), Demo(), rec.Callbacks(), nullptr, Source("adf"));
  EXPECT_EQ(res.Pages, 1);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "документ doc_1 не найден");
  // Page 2 was offered and refused, so the recorder saw 2 pages while the result counts 1, and
  // page 3 was not attempted.
  EXPECT_EQ(rec.pages.size(), 2u);
}

// Callbacks left unset must be skipped, and undelivered pages still count towards the result.
TEST(DemoExecutor, WorksWithoutCallbacks) {
  auto res = Fast()(core::Context::Background(), Demo(), protocol::ProgressCallbacks{}, nullptr, Source("adf"));
  EXPECT_EQ(res.Pages, 3);
  EXPECT_FALSE(res.Err);
}

TEST(DemoExecutor, HubExecutorWaitsAndDeliversAJpeg) {
  Recorder rec;
  auto start = std::chrono::steady_clock::now();
  auto res = demoExecute(core::Context::Background(), Demo(), rec.Callbacks(), nullptr, Source("platen", 300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ASSERT_EQ(res.Pages, 1);
  ASSERT_EQ(rec.pages.size(), 1u);
  // Comparing whole images works only while the generator returns the same bytes for the same page
  // number.
  EXPECT_EQ(rec.pages[0].Data, imgproc::GenerateDemoScanJPEG(1));
  EXPECT_EQ(rec.pages[0].UsedProtocol, "demo");
  EXPECT_EQ(rec.pages[0].DPI, 300);
}

TEST(DemoExecutor, AlreadyCancelledDeliversNothing) {
  auto ctx = core::Context::Background();
  ctx.Cancel();
  Recorder rec;
  auto res = demoExecute(ctx, Demo(), rec.Callbacks(), nullptr, Source("adf"));
  EXPECT_EQ(res.Pages, 0);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->Message(), "context canceled");
  // The status for page 1 goes out before the cancelled context is noticed, hence one status and
  // no page.
  EXPECT_EQ(rec.statuses.size(), 1u);
  EXPECT_TRUE(rec.pages.empty());
}

}  // namespace
