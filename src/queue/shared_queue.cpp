/*
 * Runs scan jobs for many clients, one at a time per scanner, and keeps their records. Enqueue
 * adds a job and wakes the dispatcher thread, which marks startable jobs as running and launches a
 * detached task for each. The task gets the profile, runs the executor, stores the pages and ends
 * the job, which wakes the dispatcher again. The list, flags and callbacks are guarded by mu_, and
 * methods ending in Locked expect it held. Store calls, token cancels and client callbacks run
 * without it.
 */
#include "queue/shared_queue.h"

#include "queue/page_bounds.h"

#include "core/local_time.h"
#include "core/text.h"
#include "core/uuid.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <set>
#include <system_error>

namespace pelorix::queue {

namespace {

constexpr size_t kTrimAbove = 80;       // the history is trimmed when the list grows past this
constexpr size_t kKeepFinished = 50;    // finished jobs kept by a trim
constexpr char kQueue[] = "QUEUE";

// Set on the thread of a job task, so that a Close called from inside one (through the change
// callback) does not wait for itself.
thread_local const SharedQueue* tlsJobTaskOf = nullptr;

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t systemNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Formats the local time with dashes, so 9:05:07 becomes "09-05-07".
std::string localClock(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm = core::LocalTime(t);
  return fmt::format("{:02}-{:02}-{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Queue order: higher priority first, then the earlier second; ties keep list order (the
// callers sort stably).
bool queueBefore(const Job& a, const Job& b) {
  if (a.Priority != b.Priority) return a.Priority > b.Priority;
  return a.CreatedAt < b.CreatedAt;
}

// Running jobs come first, then queued, then finished. A cancelling job has the public status
// "running" and so stays in the first group.
int displayGroup(const Job& j) {
  if (!j.Active()) return 2;
  return j.Status == kStatusRunning ? 0 : 1;
}

bool displayBefore(const Job& a, const Job& b) {
  int ga = displayGroup(a), gb = displayGroup(b);
  if (ga != gb) return ga < gb;
  // Queued jobs are listed in the order the dispatcher considers them; the other two groups show
  // the newest first.
  if (ga == 1) return queueBefore(a, b);
  return a.CreatedAt > b.CreatedAt;
}

}  // namespace

std::shared_ptr<SharedQueue> SharedQueue::Create(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log,
                                                 ScanExecutor executor, QueueOptions opts) {
  // The thread starts only after a shared pointer owns the queue, because launch obtains its own
  // reference through weak_from_this, which is empty before that.
  std::shared_ptr<SharedQueue> q(new SharedQueue(std::move(store), std::move(log), std::move(executor), std::move(opts)));
  q->start();
  return q;
}

SharedQueue::SharedQueue(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log, ScanExecutor executor,
                         QueueOptions opts)
    : store_(std::move(store)), log_(std::move(log)), executor_(std::move(executor)), opts_(std::move(opts)) {}

SharedQueue::~SharedQueue() {
  Close();
  std::lock_guard lk(joinMu_);
  // Destroying a std::thread that is still joinable terminates the process, and a thread cannot
  // join itself, so the handle is either joined or detached here.
  if (dispatcher_.joinable()) {
    if (dispatcher_.get_id() == std::this_thread::get_id()) dispatcher_.detach();
    else dispatcher_.join();
  }
}

void SharedQueue::start() {
  dispatcher_ = std::thread([this] { dispatchLoop(); });
}

int64_t SharedQueue::now() const { return opts_.Now ? opts_.Now() : systemNow(); }

void SharedQueue::SetOnChange(std::function<void()> cb) {
  std::lock_guard lk(mu_);
  onChange_ = std::move(cb);
}

void SharedQueue::SetOnJobFinished(std::function<void(const Job&)> cb) {
  std::lock_guard lk(mu_);
  onJobFinished_ = std::move(cb);
}

void SharedQueue::SetPageTap(PageTap tap) {
  std::lock_guard lk(mu_);
  pageTap_ = std::move(tap);
}

std::optional<Job> SharedQueue::Find(const std::string& jobId) {
  std::lock_guard lk(mu_);
  if (Entry* e = findLocked(jobId)) return e->job;
  return std::nullopt;
}

void SharedQueue::broadcast() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    // The callback is copied under the lock and run after it, since it may call back into methods
    // such as Snapshot that take mu_ themselves.
    cb = onChange_;
  }
  if (cb) cb();
}

void SharedQueue::trigger() { wake_.Trigger(); }

// May run more than once, as the destructor calls it again: tokens of jobs still running are
// cancelled anew, and a dispatcher already joined is skipped.
void SharedQueue::Close() {
  std::vector<core::Context> tokens;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& e : jobs_)
      if (applyLocked(e, JobEvent::HubStop).cancelToken) tokens.push_back(e.token);
  }
  // Cancelling runs the drivers' interrupt hooks, so it happens outside the lock; no job can
  // be marked running after closed_ is set.
  for (const auto& t : tokens) t.Cancel();
  // This must come before the join, as it ends the wait in dispatchLoop.
  wake_.Stop();
  {
    std::lock_guard lk(joinMu_);
    if (dispatcher_.joinable() && dispatcher_.get_id() != std::this_thread::get_id()) dispatcher_.join();
  }
  if (tlsJobTaskOf == this) return;
  std::unique_lock lk(mu_);
  // The wait is bounded by CloseWait. A task still inside its executor after that carries on, with
  // the queue kept alive by the task's own reference.
  tasksEnded_.wait_for(lk, opts_.CloseWait, [this] { return liveTasks_ == 0; });
}

bool SharedQueue::IsPaused() {
  std::lock_guard lk(mu_);
  return paused_;
}

void SharedQueue::SetPaused(bool on) {
  {
    std::lock_guard lk(mu_);
    paused_ = on;
    changedLocked();
  }
  protocol::Logger::Info(log_.get(), kQueue, "Общая очередь: paused={}", on);
  // Wake-ups that arrive during a pause start nothing, so resuming has to wake the dispatcher for
  // the jobs left waiting.
  if (!on) trigger();
  broadcast();
}

// The pointer leads into jobs_ and holds only under the lock and until the list is changed. Job
// tasks therefore keep the identifier and look the entry up each time.
SharedQueue::Entry* SharedQueue::findLocked(const std::string& jobId) {
  for (auto& e : jobs_)
    if (e.job.ID == jobId) return &e;
  return nullptr;
}

// Stamps the time, applies the event and moves the change counter. A refused event yields empty
// effects, so callers take no further step for it.
JobEffects SharedQueue::applyLocked(Entry& e, JobEvent ev, JobEventData data) {
  if (EventTakesTime(ev)) data.now = now();
  auto fx = ApplyJobEvent(e.job, e.state, ev, data);
  if (!fx) {
    // Not reachable by design; the logger's lock is a leaf, so logging here cannot deadlock.
    protocol::Logger::Error(log_.get(), kQueue, "{}", fx.error().Message());
    return {};
  }
  if (fx->changed) changedLocked();
  return *fx;
}

std::string SharedQueue::newJobIdLocked() const {
  // Five hexadecimal digits collide now and then among jobs made in the same millisecond;
  // identifiers must be unique because cancel, retry and the token map go by them.
  for (;;) {
    // The milliseconds come from the system clock even when opts_.Now supplies the job's times.
    // The caller must keep the lock until the job is in the list, or another caller could pick the
    // same identifier.
    std::string id = fmt::format("job_{}_{}", systemNowMillis(), core::NewUUID().substr(0, 5));
    bool taken = std::any_of(jobs_.begin(), jobs_.end(), [&](const Entry& e) { return e.job.ID == id; });
    if (!taken) return id;
  }
}

void SharedQueue::recomputePositionsLocked() {
  std::vector<Job*> queued;
  for (auto& e : jobs_) {
    e.job.Position = 0;
    if (e.state == JobState::Queued) queued.push_back(&e.job);
  }
  std::stable_sort(queued.begin(), queued.end(), [](const Job* a, const Job* b) { return queueBefore(*a, *b); });
  std::map<std::string, int> next;
  // Each scanner counts from 1. Jobs added as A1 (scanner a), B1 (scanner b) and an urgent A2
  // (scanner a) sort as A2, A1, B1 and get positions 1, 2 and 1.
  for (Job* j : queued) j->Position = ++next[j->ScannerID];
}

void SharedQueue::trimHistoryLocked() {
  std::vector<Entry> kept;
  std::vector<Entry> finished;
  for (auto& e : jobs_) (IsActive(e.state) ? kept : finished).push_back(std::move(e));
  // With 21 active and 60 finished jobs, skip is 10: the first ten finished ones in list order go
  // and 71 entries remain. Active jobs are not dropped, so the list can stay above the limit.
  size_t skip = finished.size() > kKeepFinished ? finished.size() - kKeepFinished : 0;
  for (size_t i = 0; i < finished.size(); ++i) {
    if (i < skip && applyLocked(finished[i], JobEvent::Remove).remove) continue;
    kept.push_back(std::move(finished[i]));
  }
  jobs_ = std::move(kept);
}

core::Result<Job> SharedQueue::Enqueue(EnqueueRequest req) {
  // The store is asked before mu_ is taken, because JobStore must be called without the queue's
  // lock.
  auto profile = store_->GetScanner(req.ScannerID);
  if (!profile) return core::Error("сканер не найден (сначала выберите или добавьте сканер)", core::ErrorKind::NotFound);
  protocol::Normalize(req.Settings);

  Job job;
  job.CreatedAt = now();
  job.Author = std::string(core::TrimSpace(req.Author));
  if (job.Author.empty()) job.Author = "Пользователь";
  job.DocTitle = std::string(core::TrimSpace(req.DocTitle));
  // An author "Анна" enqueuing at 14:03:09 without a title gets "Анна_14-03-09".
  if (job.DocTitle.empty()) job.DocTitle = job.Author + "_" + localClock(job.CreatedAt);
  job.ScannerName = core::TrimSpace(profile->Name).empty() ? profile->Model : profile->Name;
  job.ScannerID = req.ScannerID;
  job.ClientHost = req.ClientHost;
  job.AppendDocID = req.AppendDocID;
  // Any positive request counts as 1, so priorities 5 and 1 rank alike and the earlier job goes
  // first.
  job.Priority = req.Priority > 0 ? 1 : 0;
  job.Settings = req.Settings;
  job.Status = std::string(PublicStatus(JobState::Queued));
  job.StatusMessage = "В общей очереди...";

  Job copy;
  {
    std::lock_guard lk(mu_);
    job.ID = newJobIdLocked();
    jobs_.push_back(Entry{job});
    if (jobs_.size() > kTrimAbove) trimHistoryLocked();
    recomputePositionsLocked();
    changedLocked();
    // The result is read back from the list because the position was set there, after the local
    // record had been copied in. The entry is sure to be found, since a trim keeps queued jobs.
    copy = findLocked(job.ID)->job;
  }
  protocol::Logger::Info(log_.get(), kQueue, "Добавлено задание {}: автор={} сканер={} приоритет={}", copy.ID,
                         copy.Author, copy.ScannerName, copy.Priority);
  trigger();
  broadcast();
  return copy;
}

core::Status SharedQueue::Cancel(const std::string& jobId) {
  std::unique_lock lk(mu_);
  Entry* e = findLocked(jobId);
  if (!e) return core::Error("задание не найдено", core::ErrorKind::NotFound);
  const bool wasQueued = e->state == JobState::Queued;
  // A queued job is finished by this call. A running one only becomes cancelling, and its task
  // ends it after the executor returns.
  JobEffects fx = applyLocked(*e, JobEvent::Cancel);
  if (wasQueued) recomputePositionsLocked();
  // The token is copied while locked, since the entry may move or vanish once the lock is
  // released.
  core::Context token = e->token;
  lk.unlock();
  if (wasQueued) protocol::Logger::Info(log_.get(), kQueue, "Отменено задание в очереди: {}", jobId);
  if (fx.cancelToken) token.Cancel();
  if (fx.changed) broadcast();
  return core::OK();
}

core::Result<Job> SharedQueue::Retry(const std::string& jobId) {
  EnqueueRequest req;
  {
    std::lock_guard lk(mu_);
    Entry* e = findLocked(jobId);
    if (!e) return core::Error("задание не найдено", core::ErrorKind::NotFound);
    // The event is legal in every state and changes nothing, so an active job can be retried as
    // well.
    applyLocked(*e, JobEvent::Retry);
    const Job* j = &e->job;
    req.ScannerID = j->ScannerID;
    req.Author = j->Author;
    req.ClientHost = j->ClientHost;
    req.DocTitle = j->DocTitle;
    // Only the document first asked for is carried over, not TargetDocID, so a job that made its
    // own document gets a new one on retry.
    req.AppendDocID = j->AppendDocID;
    req.Priority = j->Priority;
    req.Settings = j->Settings;
  }
  // Enqueue takes mu_ itself, so the lock above must be gone by now. It also looks the scanner up
  // again and fails if the profile has been deleted.
  return Enqueue(std::move(req));
}

int SharedQueue::ClearFinished() {
  int removed = 0;
  {
    std::lock_guard lk(mu_);
    std::vector<Entry> kept;
    for (auto& e : jobs_) {
      if (!IsActive(e.state) && applyLocked(e, JobEvent::Remove).remove) ++removed;
      else kept.push_back(std::move(e));
    }
    jobs_ = std::move(kept);
    recomputePositionsLocked();
    changedLocked();
  }
  broadcast();
  return removed;
}

std::vector<Job> SharedQueue::Snapshot() {
  std::vector<Job> out;
  {
    std::lock_guard lk(mu_);
    recomputePositionsLocked();
    out.reserve(jobs_.size());
    for (const auto& e : jobs_) out.push_back(e.job);
  }
  // Only the copy is sorted, outside the lock; the list keeps its own order, which breaks ties in
  // the queue.
  std::stable_sort(out.begin(), out.end(), displayBefore);
  return out;
}

// Returns an empty string when the scanner is free. A cancelling job still counts, as its executor
// has not returned.
std::string SharedQueue::RunningJobOf(const std::string& scannerId) {
  std::lock_guard lk(mu_);
  for (const auto& e : jobs_)
    if (OccupiesScanner(e.state) && e.job.ScannerID == scannerId) return e.job.ID;
  return {};
}

void SharedQueue::dispatchLoop() {
  tryStartAvailable();
  while (wake_.Wait()) tryStartAvailable();
}

void SharedQueue::tryStartAvailable() {
  std::vector<Started> started;
  {
    std::lock_guard lk(mu_);
    if (paused_ || closed_) return;
    recomputePositionsLocked();
    std::set<std::string> busy;  // scanners with a running job, also one started in this walk
    std::vector<Entry*> queued;
    for (auto& e : jobs_) {
      if (OccupiesScanner(e.state)) busy.insert(e.job.ScannerID);
      if (e.state == JobState::Queued) queued.push_back(&e);
    }
    std::stable_sort(queued.begin(), queued.end(),
                     [](const Entry* a, const Entry* b) { return queueBefore(a->job, b->job); });
    for (Entry* e : queued) {
      // A failed insert means the scanner is taken; a successful one also reserves it for the rest
      // of the walk. With two jobs for idle scanner a and one for idle b, the first a job and the
      // b job start and the other waits.
      if (!busy.insert(e->job.ScannerID).second) continue;
      if (!applyLocked(*e, JobEvent::Start).changed) continue;
      // The entry and the task each hold a copy of this token: Cancel and Close act through the
      // entry's, and the task checks its own.
      e->token = core::Context::Background();
      // Counted under the same lock that checked closed_, so a Close that follows waits for this
      // task even before its thread exists.
      ++liveTasks_;
      started.push_back({e->job.ID, e->token});
    }
    recomputePositionsLocked();
  }
  if (started.empty()) return;
  broadcast();
  // Launching happens after the lock is released, because a failed launch calls endJob, which
  // takes mu_.
  for (const auto& s : started) launch(s);
}

void SharedQueue::launch(const Started& s) {
  std::shared_ptr<SharedQueue> self = weak_from_this().lock();
  std::string failure = "очередь закрыта";
  if (self) {
    try {
      // The captured reference keeps the queue alive until the task is over, even if the owner has
      // let go of it.
      std::thread([self, s] {
        tlsJobTaskOf = self.get();
        self->runJob(s.jobId, s.ctx);
        {
          std::lock_guard lk(self->mu_);
          // Lowered only after runJob has ended the job and run its callbacks, so a Close that
          // sees zero finds no task still at work on a job.
          --self->liveTasks_;
        }
        self->tasksEnded_.notify_all();
        tlsJobTaskOf = nullptr;
      }).detach();
      return;
    } catch (const std::system_error& e) {
      failure = e.what();
    }
  }
  // No task could be started for the job: end it here so that its scanner is not blocked.
  endJob(s.jobId, s.ctx, JobEvent::DriverError, JobEventData::Text(failure));
  {
    std::lock_guard lk(mu_);
    // Balances the increment made in tryStartAvailable, since no task exists to do it.
    --liveTasks_;
  }
  tasksEnded_.notify_all();
}

void SharedQueue::runJob(const std::string& jobId, core::Context ctx) {
  Job job;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    if (Entry* e = findLocked(jobId)) {
      // The task works from this copy without the lock. The page tap receives it too and thus sees
      // the job as it was at the start, not its current page count.
      job = e->job;
      found = true;
    }
  }
  if (!found) {
    // Not reachable (active jobs are never dropped); announce and wake all the same.
    endJob(jobId, ctx, JobEvent::DriverError);
    return;
  }

  auto profile = store_->GetScanner(job.ScannerID);
  if (!profile) return endJob(jobId, ctx, JobEvent::ProfileMissing);

  // Progress of a job that has ended or was removed is refused by the lifecycle; the job task
  // itself is the only one to end its job, so that does not happen.
  auto onJob = [&](JobEvent ev, JobEventData data = {}) {
    {
      std::lock_guard lk(mu_);
      if (Entry* e = findLocked(jobId)) applyLocked(*e, ev, std::move(data));
    }
    broadcast();
  };
  std::string target;  // the document receiving the pages, found at the first page kept
  protocol::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& text) { onJob(JobEvent::Progress, JobEventData::Text(text)); };
  auto targetDoc = [&]() -> std::string {
    if (target.empty()) {
      // If the document to append to no longer exists, the pages go into a new one and the job
      // does not fail.
      if (!job.AppendDocID.empty() && store_->DocumentExists(job.AppendDocID)) target = job.AppendDocID;
      else target = store_->CreateDocument(job.DocTitle, job.Author, profile->ID, job.ScannerName);
      std::lock_guard lk(mu_);
      if (Entry* e = findLocked(jobId)) applyLocked(*e, JobEvent::DocumentChosen, JobEventData::Document(target));
    }
    return target;
  };
  int blankSkipped = 0;
  PageTap tap;
  {
    std::lock_guard lk(mu_);
    tap = pageTap_;
  }
  cb.OnPage = [&](protocol::ScannedPage page) -> core::Status {
    // Before any decode: a page larger than the device could make is refused unread.
    if (core::Status bounded = CheckPageBounds(page, *profile, job.Settings); !bounded) return bounded;
    // A tap that returns false takes the page over: it counts as stored, but the store is not
    // touched and no target document is chosen for it.
    if (tap && !tap(job, page)) {
      onJob(JobEvent::PageStored);
      return core::OK();
    }
    core::Result<bool> kept = store_->AddPageWith(targetDoc, page, job.Settings);
    // The error goes back to the executor, which decides how to end; the demo executor stops and
    // returns it as the scan's error.
    if (!kept.ok()) return kept.error();
    if (!*kept) {
      // A count beside the state, like the pages scanned: no move of the lifecycle.
      ++blankSkipped;
      protocol::Logger::Info(log_.get(), kQueue, "Задание {}: пустая страница пропущена", jobId);
      {
        std::lock_guard lk(mu_);
        if (Entry* e = findLocked(jobId)) {
          e->job.BlankPagesSkipped = blankSkipped;
          changedLocked();
        }
      }
      broadcast();
      return core::OK();
    }
    onJob(JobEvent::PageStored);
    return core::OK();
  };

  protocol::ScanResult res;
  // A job cancelled before its task got here does not touch the device at all.
  if (!ctx.Done()) {
    // An exception escaping a thread's function terminates the process, so those derived from
    // std::exception become the job's error instead.
    try {
      res = executor_(ctx, *profile, cb, log_.get(), job.Settings);
    } catch (const std::exception& e) {
      res.Err = core::Error(e.what());
    }
  }

  // The token is checked before the result, so a job whose executor returned an error or even
  // success after a cancel still ends as cancelled.
  if (ctx.Done()) return endJob(jobId, ctx, JobEvent::Stopped);
  if (res.Err) {
    protocol::Logger::Error(log_.get(), kQueue, "Задание {} завершилось ошибкой: {}", jobId, res.Err->Message());
    return endJob(jobId, ctx, JobEvent::DriverError, JobEventData::Text(res.Err->Message()));
  }
  if (blankSkipped > 0)
    protocol::Logger::Info(log_.get(), kQueue, "Задание {}: пропущено пустых страниц: {}", jobId, blankSkipped);
  protocol::Logger::Info(log_.get(), kQueue, "Задание {} завершено: {} стр. -> {}", jobId, res.Pages, target);
  // This is the executor's page count, which includes blank pages. If 3 are delivered and 1 is
  // dropped, the message says 3 while PagesScanned is 2 and BlankPagesSkipped is 1.
  endJob(jobId, ctx, JobEvent::Done, JobEventData::Pages(res.Pages));
}

void SharedQueue::endJob(const std::string& jobId, const core::Context& ctx, JobEvent ev, JobEventData data) {
  // The token is cancelled at every ending, success included, which is why runJob must test
  // ctx.Done() before it calls this.
  ctx.Cancel();
  std::optional<Job> ended;
  std::function<void(const Job&)> onEnd;
  {
    std::lock_guard lk(mu_);
    if (Entry* e = findLocked(jobId)) {
      applyLocked(*e, ev, std::move(data));
      // The finished entry gets a fresh token and lets go of the one the task used.
      e->token = core::Context::Background();
      ended = e->job;
    }
    onEnd = onJobFinished_;
    recomputePositionsLocked();
    changedLocked();
  }
  // The scanner is free now, and without this wake-up the next job queued for it would wait for
  // some unrelated change.
  trigger();
  broadcast();
  // Runs last, without the lock and on a copy, so the callback may use the queue and even remove
  // the job. It is skipped when the job was not in the list.
  if (ended && onEnd) onEnd(*ended);
}

}  // namespace pelorix::queue
