/*
 * Loads one queue from many threads that enqueue, cancel, pause and take snapshots at once, then
 * checks each job against the pages its executor counted. A unique tag links the three sides: it
 * travels in the job's settings, fixes how the scan behaves and is written into the page data.
 * While the threads run, a checker looks for two running jobs on one scanner and for finished jobs
 * that change. The totals are compared only after the threads are joined and the queue is closed,
 * when nothing moves any more.
 */
#include "queue/shared_queue.h"
#include "queue_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

using namespace pelorix;
using namespace pelorix::queue;
using namespace pelorix::queue::qtest;

namespace {

// Each job carries a unique tag in its settings (MaxPages, which nothing normalises); the
// executor derives its behaviour from the tag and counts the pages the queue accepted.
class StressExecutor {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive the queue
  // that calls it.
  ScanExecutor Func() {
    return [this](const core::Context& ctx, const protocol::ScannerInfo& info, const protocol::ProgressCallbacks& cb,
                  protocol::Logger*, const protocol::ScanSettings& settings) -> protocol::ScanResult {
      const int tag = settings.MaxPages;
      {
        std::lock_guard lk(mu_);
        // A count already above zero means another scan is using this scanner. The lock is
        // released before scan runs, because scan takes it again and because holding it would
        // serialise the scanners and hide an overlap.
        if (busy_[info.ID]++ > 0) overlap_ = true;
      }
      protocol::ScanResult r = scan(ctx, cb, tag);
      {
        std::lock_guard lk(mu_);
        --busy_[info.ID];
      }
      return r;
    };
  }
  // A tag without accepted pages has no entry yet; the lookup creates one with zero.
  int Delivered(int tag) {
    std::lock_guard lk(mu_);
    return delivered_[tag];
  }
  int TotalDelivered() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [t, c] : delivered_) n += c;
    return n;
  }
  bool Overlapped() {
    std::lock_guard lk(mu_);
    return overlap_;
  }

 private:
  // The tag modulo 4 gives the page count, and a remainder of 3 modulo 7 makes the scan fail after
  // its pages. Tag 10 delivers 2 pages and fails, tag 24 fails with none, tag 7 delivers 3 and
  // succeeds.
  protocol::ScanResult scan(const core::Context& ctx, const protocol::ProgressCallbacks& cb, int tag) {
    const int pages = tag % 4;
    int done = 0;
    for (int i = 1; i <= pages; ++i) {
      cb.OnStatus("страница " + std::to_string(i));
      // A little work per page, so that cancels and snapshots meet running jobs.
      if (!ctx.SleepFor(std::chrono::milliseconds(2))) return {done, core::CanceledError()};
      protocol::ScannedPage p;
      p.Data = "tag" + std::to_string(tag) + "-" + std::to_string(i);
      p.PageNumber = i;
      core::Status st = cb.OnPage(p);
      if (!st.ok()) return {done, st.error()};
      // Counted only once the queue has accepted the page, so the count can be compared with the
      // job's own. The lock is taken after the callback, never around it.
      ++done;
      std::lock_guard lk(mu_);
      ++delivered_[tag];
    }
    if (tag % 7 == 3) return {done, core::Error("сбой стресс-теста")};
    return {done, std::nullopt};
  }

  std::mutex mu_;
  std::map<std::string, int> busy_;
  std::map<int, int> delivered_;
  // Never reset, so a brief overlap is still visible at the end.
  bool overlap_ = false;
};

TEST(QueueStress, ConcurrentEnqueueCancelSnapshotPause) {
  auto store = std::make_shared<FakeStore>();
  const std::vector<std::string> scanners = {"s1", "s2", "s3", "s4"};
  for (const auto& s : scanners) store->PutScanner(Profile(s, "Сканер " + s));
  // Declared before the queue, so it is destroyed after it.
  StressExecutor exec;
  auto q = SharedQueue::Create(store, protocol::NewLogger(400), exec.Func());
  Watcher watch;
  watch.Attach(*q);

  constexpr int kThreads = 4, kPerThread = 18;  // 72 jobs: below the history trim
  std::atomic<int> nextTag{1};
  std::mutex idsMu;
  // Written under idsMu while the producers run; read without it only after they are joined.
  std::map<std::string, int> tagOf;
  std::atomic<bool> producing{true};
  std::atomic<int> producersLeft{kThreads};
  std::atomic<bool> violation{false};
  std::string violationText;
  // Keeps the first reason and drops later ones. It locks idsMu, so a caller must not hold that
  // mutex already.
  auto fail = [&](std::string why) {
    std::lock_guard lk(idsMu);
    if (!violation.exchange(true)) violationText = std::move(why);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds repeat each thread's choices; how the threads interleave still differs between
      // runs.
      std::mt19937 rng(t);
      for (int i = 0; i < kPerThread; ++i) {
        EnqueueRequest r;
        r.ScannerID = scanners[rng() % scanners.size()];
        r.Author = "поток " + std::to_string(t);
        r.Priority = rng() % 3 == 0 ? 1 : 0;
        r.Settings.MaxPages = nextTag++;
        auto j = q->Enqueue(r);
        if (!j.ok()) {
          fail("enqueue refused: " + j.error().Message());
          continue;
        }
        std::lock_guard lk(idsMu);
        tagOf[j->ID] = r.Settings.MaxPages;
      }
      // The decrement is atomic, so exactly one producer sees zero and ends the production phase.
      if (--producersLeft == 0) producing = false;
    });
  }
  std::atomic<bool> allDone{false};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(100 + t);
      // A bounded number of cancels, half of them aimed at running jobs, paced so that the
      // jobs get a chance to run.
      for (int n = 0; n < 12 && !allDone; ++n) {
        auto snap = q->Snapshot();
        std::vector<std::string> running, queued;
        for (const auto& j : snap) {
          if (j.Status == kStatusRunning) running.push_back(j.ID);
          if (j.Status == kStatusQueued) queued.push_back(j.ID);
        }
        // Half the time a running job is chosen if there is one; without queued jobs the running
        // list is taken, even when it is empty, which the next check handles.
        auto& pool = (rng() % 2 == 0 && !running.empty()) || queued.empty() ? running : queued;
        if (!pool.empty()) {
          auto st = q->Cancel(pool[rng() % pool.size()]);
          // The job may have finished since the snapshot, but cancelling a finished job succeeds,
          // so a refusal here is a real violation.
          if (!st.ok()) fail("cancel refused: " + st.error().Message());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 6 && producing; ++i) {
      q->SetPaused(i % 2 == 0);
      std::this_thread::yield();
    }
    // The loop may stop right after a pause; without this, queued jobs would never start.
    q->SetPaused(false);
  });
  // Snapshots: at most one running job per scanner, and a finished job never changes.
  std::map<std::string, Job> finished;
  threads.emplace_back([&] {
    // Bounded, so that a job that never ends fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (producing || !violation) {
      if (std::chrono::steady_clock::now() > deadline) {
        fail("jobs still active after 60 s");
        allDone = true;
        break;
      }
      auto snap = q->Snapshot();
      std::set<std::string> runningScanners;
      bool anyActive = false;
      for (const auto& j : snap) {
        if (j.Status == kStatusRunning && !runningScanners.insert(j.ScannerID).second)
          fail("two running jobs on " + j.ScannerID);
        if (j.Active()) {
          anyActive = true;
          continue;
        }
        // The first finished copy seen is kept, and each later snapshot is compared with it.
        auto [it, fresh] = finished.emplace(j.ID, j);
        if (!fresh && !(it->second == j)) fail("finished job changed: " + j.ID);
      }
      if (!producing && !anyActive) {
        // Releases the cancelling threads from their remaining rounds.
        allDone = true;
        break;
      }
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_FALSE(violation) << violationText;

  ASSERT_TRUE(watch.Wait([&] {
    for (const auto& j : q->Snapshot())
      if (j.Active()) return false;
    return true;
  }, std::chrono::seconds(60)));
  // Waits for running tasks, so the overlap flag and the snapshot below are final.
  q->Close();
  EXPECT_FALSE(exec.Overlapped());

  auto snap = q->Snapshot();
  ASSERT_EQ(snap.size(), static_cast<size_t>(kThreads * kPerThread));
  int stored = 0;
  std::set<std::string> docs;
  std::map<std::string, int> outcomes;  // how the jobs ended, for the record
  for (const auto& j : snap) {
    SCOPED_TRACE(j.ID + " " + j.Status + " " + j.StatusMessage);
    // A start time of zero tells a job cancelled in the queue from one cancelled during its scan.
    ++outcomes[j.Status == kStatusCancelled && j.StartedAt == 0 ? "cancelled_queued"
               : j.Status == kStatusCancelled                  ? (j.PagesScanned > 0 ? "cancelled_with_pages" : "cancelled_running")
                                                               : j.Status];
    ASSERT_TRUE(tagOf.count(j.ID));
    const int delivered = exec.Delivered(tagOf[j.ID]);
    EXPECT_GT(j.FinishedAt, 0);
    // Holds for every outcome: cancelled and failed jobs keep the pages accepted before they
    // ended.
    EXPECT_EQ(j.PagesScanned, delivered);
    if (j.Status == kStatusCompleted) {
      EXPECT_EQ(j.StatusMessage, fmt::format("Готово ({} стр.)", delivered));
      EXPECT_EQ(j.Error, "");
    } else if (j.Status == kStatusFailed) {
      EXPECT_EQ(j.Error, "сбой стресс-теста");
    } else {
      ASSERT_EQ(j.Status, kStatusCancelled);
      EXPECT_TRUE(j.StatusMessage == "Отменено пользователем" || j.StatusMessage == "Отменено в очереди");
    }
    if (delivered == 0) {
      EXPECT_EQ(j.TargetDocID, "");
      continue;
    }
    auto doc = store->Document(j.TargetDocID);
    ASSERT_TRUE(doc);
    // A failed insert would mean that two jobs wrote into the same document.
    EXPECT_TRUE(docs.insert(j.TargetDocID).second);
    ASSERT_EQ(doc->pages.size(), static_cast<size_t>(delivered));
    for (int i = 0; i < delivered; ++i)
      EXPECT_EQ(doc->pages[i].Data, "tag" + std::to_string(tagOf[j.ID]) + "-" + std::to_string(i + 1));
    stored += delivered;
  }
  // Together with the per-job checks this shows that no accepted page was lost; the document count
  // below rules out documents no job points to.
  EXPECT_EQ(stored, exec.TotalDelivered());

  EXPECT_EQ(store->DocumentCount(), docs.size());
  for (const auto& [how, n] : outcomes) RecordProperty(how, n);
}

}  // namespace
