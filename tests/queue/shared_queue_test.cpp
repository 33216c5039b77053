/*
 * Drives the shared scan queue with a fake store and a scripted executor, so that a test decides
 * when a scan delivers a page, ends or fails. Start builds the queue and attaches the watcher, Add
 * enqueues, and the executor hands out its sessions by start order. What a session reports travels
 * through the queue's callbacks into the job and the store, where the tests read it back. Start
 * must come before the helpers that touch the queue. Scans run beside the test, so WaitStatus or
 * WaitSession has to come before a check that depends on their progress.
 */
#include "queue/shared_queue.h"
#include "queue_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace pelorix;
using namespace pelorix::queue;
using namespace pelorix::queue::qtest;

namespace {

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<FakeStore>();
    store->PutScanner(Profile("s1", "Бухгалтерия"));
    // The blank name is deliberate: jobs on s2 must fall back to the model for their scanner name.
    store->PutScanner(Profile("s2", "  ", "HP M428"));
    log = protocol::NewLogger(400);
  }
  // Close comes first, so running jobs end while the executor and the watcher still exist. The
  // callback is then detached because watch is destroyed before q. A test that never called Start
  // has no queue to close.
  void TearDown() override {
    if (!q) return;
    q->Close();
    q->SetOnChange(nullptr);
  }
  // With returnOnCancel false a session stays open after a cancel until the test finishes it,
  // which opens a window for checks on a job that is being cancelled.
  void Start(QueueOptions opts = {}, bool returnOnCancel = true) {
    exec = std::make_unique<ScriptedExecutor>(returnOnCancel);
    q = SharedQueue::Create(store, log, exec->Func(), std::move(opts));
    watch.Attach(*q);
  }
  // Returns the job as it was at enqueue time; later state has to be read with Get. A refusal is
  // recorded as a non-fatal failure and yields an empty Job, so the test goes on.
  Job Add(const std::string& scanner, int priority = 0, std::string append = "") {
    EnqueueRequest r;
    r.ScannerID = scanner;
    r.Author = "Иван";
    r.Priority = priority;
    r.AppendDocID = std::move(append);
    auto j = q->Enqueue(r);
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : Job{};
  }
  Job Get(const std::string& id) {
    auto j = FindJob(q->Snapshot(), id);
    EXPECT_TRUE(j.has_value()) << id;
    return j.value_or(Job{});
  }
  // Takes a new snapshot at each evaluation, and a missing job counts as not there yet. A status
  // that passes quickly could slip between two evaluations, so the tests wait for ones that last
  // until they act.
  bool WaitStatus(const std::string& id, std::string_view status) {
    return watch.Wait([&] {
      auto j = FindJob(q->Snapshot(), id);
      return j && j->Status == status;
    });
  }
  // Looks for the text anywhere in a line, so callers need not spell out the whole line.
  bool HasLine(const std::string& text) {
    for (const auto& l : log->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Members are destroyed from the bottom up: the watcher, then this reference to the queue, then
  // the executor it calls, then the log and the store. Keep q below exec.
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<protocol::Logger> log;
  std::unique_ptr<ScriptedExecutor> exec;
  std::shared_ptr<SharedQueue> q;
  Watcher watch;
};

TEST_F(QueueTest, EnqueueFillsTheJob) {
  Start();
  // Paused, so both jobs stay queued and the position and the final count do not depend on timing.
  q->SetPaused(true);
  EnqueueRequest r;
  r.ScannerID = "s2";
  r.Author = "  ";
  r.DocTitle = "";
  r.ClientHost = "127.0.0.9";
  // Priority has two levels: -3 becomes 0 here, and 5 becomes 1 in the second request. A DPI of
  // 5000 is likewise replaced, by 300, instead of being refused.
  r.Priority = -3;
  r.Settings.DPI = 5000;
  auto j = q->Enqueue(r);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->ID.substr(0, 4), "job_");
  EXPECT_EQ(j->ID.size(), 4u + 13u + 1u + 5u);
  EXPECT_EQ(j->Author, "Пользователь");
  EXPECT_EQ(j->ScannerName, "HP M428");  // blank name: the model
  EXPECT_EQ(j->ClientHost, "127.0.0.9");
  EXPECT_EQ(j->Priority, 0);
  EXPECT_EQ(j->Settings.DPI, 300);
  EXPECT_EQ(j->Settings.Protocol, "auto");
  EXPECT_EQ(j->Status, "queued");
  EXPECT_EQ(j->StatusMessage, "В общей очереди...");
  EXPECT_EQ(j->Position, 1);
  // "Пользователь_HH-MM-SS"
  std::string prefix = "Пользователь_";
  // Sizes are in bytes: in UTF-8 the 12 Cyrillic letters and the underscore make 25, and the clock
  // part after them adds 8. The assertion also guards the substr below, which throws when the
  // title is shorter than the prefix.
  ASSERT_EQ(j->DocTitle.substr(0, prefix.size()), prefix);
  std::string clock = j->DocTitle.substr(prefix.size());
  ASSERT_EQ(clock.size(), 8u);
  EXPECT_EQ(clock[2], '-');
  EXPECT_EQ(clock[5], '-');
  EXPECT_TRUE(HasLine("[INFO] [QUEUE] Добавлено задание " + j->ID + ": автор=Пользователь сканер=HP M428 приоритет=0"));

  // The request is reused, so fields not set again keep their values from the first job.
  r.ScannerID = "s1";
  r.Author = " Анна ";
  r.DocTitle = "  Счета  ";
  r.Priority = 5;
  auto k = q->Enqueue(r);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->Author, "Анна");
  EXPECT_EQ(k->DocTitle, "Счета");
  EXPECT_EQ(k->ScannerName, "Бухгалтерия");
  EXPECT_EQ(k->Priority, 1);

  // A refused request must leave no trace: the count stays at the two jobs accepted before.
  r.ScannerID = "nope";
  auto bad = q->Enqueue(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "сканер не найден (сначала выберите или добавьте сканер)");
  EXPECT_EQ(q->Snapshot().size(), 2u);
}

TEST_F(QueueTest, SecondJobOfAScannerWaitsThenStartsByItself) {
  Start();
  Job a = Add("s1");
  Job b = Add("s1");
  auto sa = exec->WaitSession(0);
  ASSERT_TRUE(sa);
  ASSERT_TRUE(WaitStatus(a.ID, "running"));
  // Positions number the waiting jobs only, so the running job reports 0 and the one behind it 1.
  Job running = Get(a.ID);
  EXPECT_EQ(running.StatusMessage, "Подготовка сканера...");
  EXPECT_EQ(running.Position, 0);
  EXPECT_GT(running.StartedAt, 0);
  EXPECT_EQ(Get(b.ID).Status, "queued");
  EXPECT_EQ(Get(b.ID).Position, 1);
  EXPECT_EQ(q->RunningJobOf("s1"), a.ID);

  // Ending the first scan is the only trigger given; the queue must start the second job without
  // another call.
  sa->Finish(0);
  auto sb = exec->WaitSession(1);
  ASSERT_TRUE(sb);
  ASSERT_TRUE(WaitStatus(b.ID, "running"));
  // No wait is needed: the second job can run only once the first has left the scanner, so its
  // final status is already set.
  EXPECT_EQ(Get(a.ID).Status, "completed");
  sb->Finish(0);
  ASSERT_TRUE(WaitStatus(b.ID, "completed"));
}

TEST_F(QueueTest, TwoScannersRunAtTheSameTime) {
  Start();
  Add("s1");
  Add("s2");
  auto x = exec->WaitSession(0);
  auto y = exec->WaitSession(1);
  // Both sessions exist before either is finished, which is what proves the overlap. Their start
  // order is not fixed, so only the difference of scanners is checked.
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->ScannerID(), y->ScannerID());
  x->Finish(0);
  y->Finish(0);
}

TEST_F(QueueTest, UrgentJobOvertakesNormalOnes) {
  Start();
  Job first = Add("s1");
  // Waits until the first job occupies the scanner; otherwise it would still be counted among the
  // waiting ones.
  auto s0 = exec->WaitSession(0);
  ASSERT_TRUE(s0);
  Job n1 = Add("s1"), n2 = Add("s1"), n3 = Add("s1");
  // Priority 5 is stored as 1 and puts the job ahead of the three normal ones, which move from
  // positions 1, 2, 3 to 2, 3, 4.
  Job urgent = Add("s1", 5);
  EXPECT_EQ(urgent.Priority, 1);
  EXPECT_EQ(urgent.Position, 1);
  EXPECT_EQ(Get(n1.ID).Position, 2);
  EXPECT_EQ(Get(n2.ID).Position, 3);
  EXPECT_EQ(Get(n3.ID).Position, 4);

  // Sessions are numbered by start, so the expected order is 0 for the first job, 1 for the urgent
  // one, then 2, 3 and 4 for n1, n2 and n3. As each job starts, those behind it move up by one.
  s0->Finish(0);
  ASSERT_TRUE(WaitStatus(urgent.ID, "running"));
  EXPECT_EQ(Get(n1.ID).Position, 1);
  EXPECT_EQ(Get(n3.ID).Position, 3);
  // Equal priority: enqueue order.
  exec->WaitSession(1)->Finish(0);
  ASSERT_TRUE(WaitStatus(n1.ID, "running"));
  EXPECT_EQ(Get(n2.ID).Status, "queued");
  exec->WaitSession(2)->Finish(0);
  ASSERT_TRUE(WaitStatus(n2.ID, "running"));
  exec->WaitSession(3)->Finish(0);
  ASSERT_TRUE(WaitStatus(n3.ID, "running"));
  exec->WaitSession(4)->Finish(0);
}

TEST_F(QueueTest, PauseKeepsJobsQueuedUntilResumed) {
  Start(QueueOptions{[] { return int64_t{1700000000}; }});  // every job in the same second
  q->SetPaused(true);
  EXPECT_TRUE(q->IsPaused());
  EXPECT_TRUE(HasLine("[INFO] [QUEUE] Общая очередь: paused=true"));
  Job a = Add("s1"), b = Add("s1"), c = Add("s2");
  // Nothing is allowed to start while paused; give the dispatcher a moment to misbehave.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(exec->Count(), 0u);
  for (const auto& j : q->Snapshot()) EXPECT_EQ(j.Status, "queued");

  q->SetPaused(false);
  EXPECT_TRUE(HasLine("[INFO] [QUEUE] Общая очередь: paused=false"));
  // The clock is constant, so a going before b rests on enqueue order and not on their times.
  ASSERT_TRUE(WaitStatus(a.ID, "running"));
  ASSERT_TRUE(WaitStatus(c.ID, "running"));
  EXPECT_EQ(Get(b.ID).Status, "queued");
  EXPECT_EQ(Get(b.ID).Position, 1);

  // Pausing does not stop running jobs.
  q->SetPaused(true);
  // Which of the two scanners got session 0 is open, so both are finished without asking whose
  // they are.
  auto first = exec->WaitSession(0), second = exec->WaitSession(1);
  first->Finish(0);
  second->Finish(0);
  ASSERT_TRUE(WaitStatus(a.ID, "completed"));
  ASSERT_TRUE(WaitStatus(c.ID, "completed"));
  // The scanner is free now, so only the pause holds this job back.
  EXPECT_EQ(Get(b.ID).Status, "queued");
  q->SetPaused(false);
  ASSERT_TRUE(WaitStatus(b.ID, "running"));
  exec->WaitSession(2)->Finish(0);
}

TEST_F(QueueTest, CancelQueuedJobRenumbers) {
  Start();
  Job a = Add("s1");
  // With the first job already running, b and c take positions 1 and 2, and the cancel of b must
  // move c from 2 to 1.
  auto sa = exec->WaitSession(0);
  Job b = Add("s1"), c = Add("s1");
  EXPECT_EQ(Get(c.ID).Position, 2);
  ASSERT_TRUE(q->Cancel(b.ID).ok());
  Job cb = Get(b.ID);
  EXPECT_EQ(cb.Status, "cancelled");
  EXPECT_EQ(cb.StatusMessage, "Отменено в очереди");
  EXPECT_GT(cb.FinishedAt, 0);
  EXPECT_EQ(cb.Position, 0);
  EXPECT_EQ(Get(c.ID).Position, 1);
  EXPECT_TRUE(HasLine("[INFO] [QUEUE] Отменено задание в очереди: " + b.ID));

  // A finished job is left alone; unknown jobs are errors.
  EXPECT_TRUE(q->Cancel(b.ID).ok());
  // The copy was taken after the first cancel, so this fails if the second one stamps a new finish
  // time or message.
  EXPECT_EQ(Get(b.ID), cb);
  auto unknown = q->Cancel("job_0_zzzzz");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "задание не найдено");
  sa->Finish(0);
  ASSERT_TRUE(WaitStatus(c.ID, "running"));
  exec->WaitSession(1)->Finish(0);
}

TEST_F(QueueTest, CancelRunningJobKeepsStoredPages) {
  Start({}, /*returnOnCancel=*/false);
  Job a = Add("s1");
  auto s = exec->WaitSession(0);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Page(1).ok());
  Job mid = Get(a.ID);
  EXPECT_EQ(mid.PagesScanned, 1);
  EXPECT_EQ(mid.StatusMessage, "Получено страниц: 1");
  // The target document is assigned with the first stored page, not at the end of the job.
  ASSERT_FALSE(mid.TargetDocID.empty());

  ASSERT_TRUE(q->Cancel(a.ID).ok());
  EXPECT_TRUE(s->Cancelled());
  // The executor has not returned yet: the job is still running and says so.
  s->Status("Сканирование страницы 2...");
  // A late status from the executor must not overwrite the cancelling message, or the user would
  // see the scan apparently going on.
  Job cancelling = Get(a.ID);
  EXPECT_EQ(cancelling.Status, "running");
  EXPECT_EQ(cancelling.StatusMessage, "Отмена сканирования...");

  s->Finish(1);  // even a successful return counts as cancelled
  ASSERT_TRUE(WaitStatus(a.ID, "cancelled"));
  Job done = Get(a.ID);
  EXPECT_EQ(done.StatusMessage, "Отменено пользователем");
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.PagesScanned, 1);
  EXPECT_GT(done.FinishedAt, 0);
  // Cancelling discards nothing already stored: the page delivered before it stays in the document
  // the job points to.
  auto doc = store->Document(done.TargetDocID);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->pages.size(), 1u);
  // The scanner is released once the executor has returned, so an empty ID is expected here.
  EXPECT_EQ(q->RunningJobOf("s1"), "");
}

TEST_F(QueueTest, CancelBeforeTheExecutorStartsStopsTheJob) {
  Start();
  // The pause keeps the job from starting until the hold on lookups is in place.
  q->SetPaused(true);
  Job a = Add("s1");
  // Hold the job's task at its profile lookup, after the job is marked running.
  store->HoldLookups(true);
  q->SetPaused(false);
  ASSERT_TRUE(store->WaitBlocked(1));
  ASSERT_TRUE(WaitStatus(a.ID, "running"));
  // No session exists yet to receive the cancel, so the queue has to remember it and act on it
  // once the lookup returns.
  ASSERT_TRUE(q->Cancel(a.ID).ok());
  EXPECT_EQ(Get(a.ID).StatusMessage, "Отмена сканирования...");
  store->HoldLookups(false);
  ASSERT_TRUE(WaitStatus(a.ID, "cancelled"));
  EXPECT_EQ(Get(a.ID).StatusMessage, "Отменено пользователем");
  EXPECT_EQ(exec->Count(), 0u);  // the device was never touched
}

TEST_F(QueueTest, JobWithoutPagesMakesNoDocument) {
  Start();
  Job a = Add("s1");
  exec->WaitSession(0)->Finish(0);
  ASSERT_TRUE(WaitStatus(a.ID, "completed"));
  Job done = Get(a.ID);
  EXPECT_EQ(done.StatusMessage, "Готово (0 стр.)");
  // A document is created only when a page arrives, so a scan of zero pages leaves the ID empty
  // and the JSON without that key.
  EXPECT_EQ(done.TargetDocID, "");
  EXPECT_FALSE(ToJson(done).contains("targetDocId"));
  EXPECT_EQ(store->DocumentCount(), 0u);
  EXPECT_TRUE(HasLine("[INFO] [QUEUE] Задание " + a.ID + " завершено: 0 стр. -> "));
}

TEST_F(QueueTest, PagesGoToANewDocumentWithTheJobsData) {
  Start();
  EnqueueRequest r;
  r.ScannerID = "s1";
  r.Author = "Иван";
  r.DocTitle = "Акты";
  Job a = *q->Enqueue(r);
  auto s = exec->WaitSession(0);
  ASSERT_TRUE(s->Page(1).ok());
  ASSERT_TRUE(s->Page(2).ok());
  s->Finish(2);
  ASSERT_TRUE(WaitStatus(a.ID, "completed"));
  Job done = Get(a.ID);
  EXPECT_EQ(done.StatusMessage, "Готово (2 стр.)");
  EXPECT_EQ(done.PagesScanned, 2);
  // Title and author come from the request and the scanner name from the profile; the executor
  // supplies only the pages.
  auto doc = store->Document(done.TargetDocID);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->title, "Акты");
  EXPECT_EQ(doc->author, "Иван");
  EXPECT_EQ(doc->scannerId, "s1");
  EXPECT_EQ(doc->scannerName, "Бухгалтерия");
  ASSERT_EQ(doc->pages.size(), 2u);
  // Pages keep their delivery order, so index 1 holds the second page.
  EXPECT_EQ(doc->pages[1].Data, "page-2");
  EXPECT_TRUE(HasLine("[INFO] [QUEUE] Задание " + a.ID + " завершено: 2 стр. -> " + done.TargetDocID));
}

TEST_F(QueueTest, AppendToExistingAndToDeletedDocument) {
  Start();
  store->PutDocument("doc_keep", 2);
  Job a = Add("s1", 0, "doc_keep");
  auto s = exec->WaitSession(0);
  ASSERT_TRUE(s->Page(1).ok());
  s->Finish(1);
  ASSERT_TRUE(WaitStatus(a.ID, "completed"));
  EXPECT_EQ(Get(a.ID).TargetDocID, "doc_keep");
  // Two pages were there and one is added, making 3; the document count of 1 shows that no new
  // document was created.
  EXPECT_EQ(store->Document("doc_keep")->pages.size(), 3u);
  EXPECT_EQ(store->DocumentCount(), 1u);

  store->PutDocument("doc_gone", 1);
  Job b = Add("s1", 0, "doc_gone");
  // The session must be open before the deletion, so that the document disappears during the scan
  // and not before it.
  auto sb = exec->WaitSession(1);
  store->DeleteDocument("doc_gone");
  ASSERT_TRUE(sb->Page(1).ok());
  sb->Finish(1);
  ASSERT_TRUE(WaitStatus(b.ID, "completed"));
  Job done = Get(b.ID);
  // AppendDocID keeps what was asked for, while TargetDocID tells where the pages went: a new
  // document holding only the new page.
  EXPECT_EQ(done.AppendDocID, "doc_gone");
  EXPECT_NE(done.TargetDocID, "doc_gone");
  EXPECT_EQ(store->Document(done.TargetDocID)->pages.size(), 1u);
}

TEST_F(QueueTest, FailuresEndTheJobFailed) {
  Start();
  // Executor error.
  Job a = Add("s1");
  exec->WaitSession(0)->Fail("WSD: устройство занято");
  ASSERT_TRUE(WaitStatus(a.ID, "failed"));
  Job fa = Get(a.ID);
  EXPECT_EQ(fa.StatusMessage, "Ошибка сканирования");
  EXPECT_EQ(fa.Error, "WSD: устройство занято");
  EXPECT_TRUE(HasLine("[ERR] [QUEUE] Задание " + a.ID + " завершилось ошибкой: WSD: устройство занято"));

  // A page that cannot be stored: the error goes back to the executor, the count stays.
  Job b = Add("s1");
  auto sb = exec->WaitSession(1);
  store->FailPages("диск заполнен");
  core::Status st = sb->Page(1);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "диск заполнен");
  EXPECT_EQ(Get(b.ID).PagesScanned, 0);
  EXPECT_EQ(Get(b.ID).StatusMessage, "Подготовка сканера...");
  // The executor passes the storage error back as its own result, and that result is what fails
  // the job.
  sb->Finish(protocol::ScanResult{0, st.error()});
  ASSERT_TRUE(WaitStatus(b.ID, "failed"));
  EXPECT_EQ(Get(b.ID).Error, "диск заполнен");
  store->FailPages("");

  // Profile removed between enqueue and start.
  q->SetPaused(true);
  Job c = Add("s2");
  store->RemoveScanner("s2");
  q->SetPaused(false);
  ASSERT_TRUE(WaitStatus(c.ID, "failed"));
  EXPECT_EQ(Get(c.ID).StatusMessage, "Сканер удалён из списка");
  EXPECT_EQ(Get(c.ID).Error, "сканер не найден");
  // Still the two sessions from above: a job whose profile is gone fails before the executor is
  // called.
  EXPECT_EQ(exec->Count(), 2u);
}

TEST_F(QueueTest, StatusCallbackUpdatesMessage) {
  Start();
  Job a = Add("s1");
  auto s = exec->WaitSession(0);
  s->Status("Прогрев лампы...");
  // Read without waiting, since the status callback updates the job before it returns.
  EXPECT_EQ(Get(a.ID).StatusMessage, "Прогрев лампы...");
  s->Finish(0);
}

TEST_F(QueueTest, HistoryTrimDropsOnlyTheOldestFinished) {
  Start();
  q->SetPaused(true);
  std::vector<std::string> ids;
  // Jobs alternate between the scanners, s2 for even indexes and s1 for odd ones, and the index in
  // ids gives their age for the checks below.
  for (int i = 0; i < 80; ++i) ids.push_back(Add(i % 2 ? "s1" : "s2").ID);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(q->Cancel(ids[i]).ok());
  EXPECT_EQ(q->Snapshot().size(), 80u);
  // Of 80 jobs, 60 are finished and 20 wait; the cancels alone trim nothing. The 81st makes the
  // queue drop the 10 oldest finished ones, leaving 50 finished and 21 waiting, 71 in all. Waiting
  // jobs must never be dropped.
  ids.push_back(Add("s1").ID);  // the 81st
  auto snap = q->Snapshot();
  ASSERT_EQ(snap.size(), 71u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(FindJob(snap, ids[i])) << i;
  for (int i = 10; i < 81; ++i) EXPECT_TRUE(FindJob(snap, ids[i])) << i;
  // Positions per scanner still count from 1.
  int s1First = 0;
  for (const auto& j : snap)
    if (j.ScannerID == "s1" && j.Position == 1) ++s1First;
  EXPECT_EQ(s1First, 1);
  EXPECT_EQ(q->ClearFinished(), 50);
  EXPECT_EQ(q->Snapshot().size(), 21u);
}

TEST_F(QueueTest, SnapshotDisplayOrder) {
  // Atomic because the queue may read the clock from its own threads while the test moves it.
  std::atomic<int64_t> clock{100};
  Start(QueueOptions{[&] { return clock.load(); }});
  q->SetPaused(true);
  clock = 90;
  Job f90 = Add("s1");
  clock = 95;
  Job f95 = Add("s1");
  // Both are cancelled while the clock reads 95, so the finish time cannot separate them; the one
  // enqueued later is expected first.
  ASSERT_TRUE(q->Cancel(f90.ID).ok());
  ASSERT_TRUE(q->Cancel(f95.ID).ok());
  clock = 100;
  Job x = Add("s1");
  q->SetPaused(false);
  ASSERT_TRUE(WaitStatus(x.ID, "running"));
  clock = 101;
  Job q1 = Add("s1");
  clock = 102;
  Job q2 = Add("s1", 1);
  clock = 103;
  Job y = Add("s2");
  ASSERT_TRUE(WaitStatus(y.ID, "running"));
  auto snap = q->Snapshot();
  std::vector<std::string> order;
  for (const auto& j : snap) order.push_back(j.ID);
  // Running jobs come first, the latest started on top (103 before 100). Waiting ones follow in
  // the order they will run, so the urgent q2 precedes the older q1. Finished ones close the list.
  EXPECT_EQ(order, (std::vector<std::string>{y.ID, x.ID, q2.ID, q1.ID, f95.ID, f90.ID}));
  exec->WaitSession(0)->Finish(0);
  exec->WaitSession(1)->Finish(0);
  ASSERT_TRUE(WaitStatus(q2.ID, "running"));
  // The scanner is now free for q1, which gets no Finish of its own; closing the queue ends it if
  // it has started.
  exec->WaitSession(2)->Finish(0);
  // The queue's clock reads this test's local: the queue must be closed while it lives.
  q->Close();
}

TEST_F(QueueTest, RetryOfARunningJobQueuesBehindIt) {
  Start();
  Job a = Add("s1", 1, "doc_x");
  auto s = exec->WaitSession(0);
  ASSERT_TRUE(WaitStatus(a.ID, "running"));
  // Retry works on a job that has not finished: it copies the request under a new ID and leaves
  // the original running.
  auto r = q->Retry(a.ID);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->ID, a.ID);
  EXPECT_EQ(r->Status, "queued");
  EXPECT_EQ(r->Position, 1);
  EXPECT_EQ(r->ScannerID, "s1");
  EXPECT_EQ(r->Author, a.Author);
  EXPECT_EQ(r->DocTitle, a.DocTitle);
  // The document need not exist here, because no page is delivered in this test.
  EXPECT_EQ(r->AppendDocID, "doc_x");
  EXPECT_EQ(r->Priority, 1);
  EXPECT_EQ(r->Settings, a.Settings);
  EXPECT_EQ(Get(a.ID).Status, "running");
  s->Finish(0);
  ASSERT_TRUE(WaitStatus(r->ID, "running"));
  exec->WaitSession(1)->Finish(0);
  auto unknown = q->Retry("job_0_00000");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "задание не найдено");
}

TEST_F(QueueTest, CloseCancelsRunningAndLeavesQueued) {
  Start();
  Job a = Add("s1");
  Job b = Add("s1");
  auto s = exec->WaitSession(0);
  ASSERT_TRUE(s);
  q->Close();
  // Close waits for the running job's task, which ends as soon as its executor returns.
  EXPECT_EQ(Get(a.ID).Status, "cancelled");
  EXPECT_EQ(Get(a.ID).StatusMessage, "Отменено пользователем");
  // The first job's end frees the scanner, but a closing queue must not start the next one.
  EXPECT_EQ(Get(b.ID).Status, "queued");
  // Closing again is allowed, and TearDown relies on that. A job added afterwards is accepted but
  // stays queued, so the session count remains 1.
  q->Close();
  Job c = Add("s2");
  EXPECT_EQ(Get(c.ID).Status, "queued");
  EXPECT_EQ(exec->Count(), 1u);
}

TEST_F(QueueTest, ChangeCallbackMayCallBackIntoTheQueue) {
  Start();
  // Atomic because the queue may announce changes from its own threads.
  std::atomic<int> calls{0};
  watch.Attach(*q, [&] {
    (void)q->Snapshot();
    (void)q->IsPaused();
    ++calls;
  });
  Job a = Add("s1");
  auto s = exec->WaitSession(0);
  ASSERT_TRUE(s->Page(1).ok());
  s->Finish(1);
  ASSERT_TRUE(WaitStatus(a.ID, "completed"));
  // Enqueue, start, page, end: every one announced, none deadlocked. The last announcement
  // follows the final status, outside the queue's lock, so it is awaited rather than assumed.
  EXPECT_TRUE(watch.Wait([&] { return calls.load() >= 4; }));
}


// Readers compare the version to tell an unchanged queue from a changed one: every change of
// the jobs or the pause flag moves it, reads never do.
TEST_F(QueueTest, VersionMovesWithEveryChangeOnly) {
  Start();
  q->SetPaused(true);
  std::string first = Add("s1").ID;
  std::string second = Add("s1").ID;
  // The steps run in this order and build on each other: the cancel leaves the one finished job
  // that the clearing step counts, and the resume starts the jobs that remain, one per scanner.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"enqueue", [&] { Add("s2", 1); }},
      {"cancel queued", [&] { ASSERT_TRUE(q->Cancel(first).ok()); }},
      {"clear finished", [&] { EXPECT_EQ(q->ClearFinished(), 1); }},
      {"resume, both jobs start", [&] {
         // Waiting for the second session keeps a late start from moving the version during the
         // next step's reads.
         q->SetPaused(false);
         ASSERT_NE(exec->WaitSession(1), nullptr);  // both scans have begun; nothing moves now
       }},
      {"job finished", [&] {
         ASSERT_TRUE(q->Cancel(second).ok());
         ASSERT_TRUE(WaitStatus(second, kStatusCancelled));
       }},
  };
  // A failed ASSERT inside a step returns only from that step, so the loop goes on to the next
  // one.
  for (const auto& [name, change] : changes) {
    uint64_t v = q->Version();
    q->Snapshot();
    q->IsPaused();
    q->RunningJobOf("s1");
    EXPECT_EQ(q->Version(), v) << name << ": reads leave it";
    change();
    // Greater, not exactly one more: a single step may contain several changes, such as two jobs
    // starting.
    EXPECT_GT(q->Version(), v) << name;
  }
}

}  // namespace
