#include "queue/shared_queue.h"

#include "core/local_time.h"
#include "core/text.h"
#include "core/uuid.h"

#include <algorithm>
#include <ctime>
#include <exception>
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

int displayGroup(const Job& j) {
  if (j.Status == kStatusRunning) return 0;
  if (j.Status == kStatusQueued) return 1;
  return 2;
}

bool displayBefore(const Job& a, const Job& b) {
  int ga = displayGroup(a), gb = displayGroup(b);
  if (ga != gb) return ga < gb;
  if (ga == 1) return queueBefore(a, b);
  return a.CreatedAt > b.CreatedAt;
}

}  // namespace

std::shared_ptr<SharedQueue> SharedQueue::Create(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log,
                                                 ScanExecutor executor, QueueOptions opts) {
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

void SharedQueue::broadcast() {
  std::function<void()> cb;
  {
    std::lock_guard lk(mu_);
    cb = onChange_;
  }
  if (cb) cb();
}

void SharedQueue::trigger() { wake_.Trigger(); }

void SharedQueue::Close() {
  std::vector<core::Context> tokens;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, r] : cancels_) tokens.push_back(r.ctx);
  }
  // Cancelling runs the drivers' interrupt hooks, so it happens outside the lock; no job can
  // be marked running after closed_ is set.
  for (const auto& t : tokens) t.Cancel();
  wake_.Stop();
  {
    std::lock_guard lk(joinMu_);
    if (dispatcher_.joinable() && dispatcher_.get_id() != std::this_thread::get_id()) dispatcher_.join();
  }
  if (tlsJobTaskOf == this) return;
  std::unique_lock lk(mu_);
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
  if (!on) trigger();
  broadcast();
}

Job* SharedQueue::findLocked(const std::string& jobId) {
  for (auto& j : jobs_)
    if (j.ID == jobId) return &j;
  return nullptr;
}

std::string SharedQueue::newJobIdLocked() const {
  // Five hexadecimal digits collide now and then among jobs made in the same millisecond;
  // identifiers must be unique because cancel, retry and the token map go by them.
  for (;;) {
    std::string id = fmt::format("job_{}_{}", systemNowMillis(), core::NewUUID().substr(0, 5));
    bool taken = std::any_of(jobs_.begin(), jobs_.end(), [&](const Job& j) { return j.ID == id; });
    if (!taken) return id;
  }
}

void SharedQueue::recomputePositionsLocked() {
  std::vector<Job*> queued;
  for (auto& j : jobs_) {
    j.Position = 0;
    if (j.Status == kStatusQueued) queued.push_back(&j);
  }
  std::stable_sort(queued.begin(), queued.end(), [](const Job* a, const Job* b) { return queueBefore(*a, *b); });
  std::map<std::string, int> next;
  for (Job* j : queued) j->Position = ++next[j->ScannerID];
}

void SharedQueue::trimHistoryLocked() {
  std::vector<Job> kept;
  std::vector<Job> finished;
  for (auto& j : jobs_) (j.Active() ? kept : finished).push_back(std::move(j));
  size_t skip = finished.size() > kKeepFinished ? finished.size() - kKeepFinished : 0;
  for (size_t i = skip; i < finished.size(); ++i) kept.push_back(std::move(finished[i]));
  jobs_ = std::move(kept);
}

core::Result<Job> SharedQueue::Enqueue(EnqueueRequest req) {
  auto profile = store_->GetScanner(req.ScannerID);
  if (!profile) return core::Error("сканер не найден (сначала выберите или добавьте сканер)", core::ErrorKind::NotFound);
  protocol::Normalize(req.Settings);

  Job job;
  job.CreatedAt = now();
  job.Author = std::string(core::TrimSpace(req.Author));
  if (job.Author.empty()) job.Author = "Пользователь";
  job.DocTitle = std::string(core::TrimSpace(req.DocTitle));
  if (job.DocTitle.empty()) job.DocTitle = job.Author + "_" + localClock(job.CreatedAt);
  job.ScannerName = core::TrimSpace(profile->Name).empty() ? profile->Model : profile->Name;
  job.ScannerID = req.ScannerID;
  job.ClientHost = req.ClientHost;
  job.AppendDocID = req.AppendDocID;
  job.Priority = req.Priority > 0 ? 1 : 0;
  job.Settings = req.Settings;
  job.Status = kStatusQueued;
  job.StatusMessage = "В общей очереди...";

  Job copy;
  {
    std::lock_guard lk(mu_);
    job.ID = newJobIdLocked();
    jobs_.push_back(job);
    if (jobs_.size() > kTrimAbove) trimHistoryLocked();
    recomputePositionsLocked();
    changedLocked();
    copy = *findLocked(job.ID);
  }
  protocol::Logger::Info(log_.get(), kQueue, "Добавлено задание {}: автор={} сканер={} приоритет={}", copy.ID,
                         copy.Author, copy.ScannerName, copy.Priority);
  trigger();
  broadcast();
  return copy;
}

core::Status SharedQueue::Cancel(const std::string& jobId) {
  std::unique_lock lk(mu_);
  Job* j = findLocked(jobId);
  if (!j) return core::Error("задание не найдено", core::ErrorKind::NotFound);
  if (j->Status == kStatusQueued) {
    j->Status = kStatusCancelled;
    j->StatusMessage = "Отменено в очереди";
    j->FinishedAt = now();
    recomputePositionsLocked();
    changedLocked();
    lk.unlock();
    protocol::Logger::Info(log_.get(), kQueue, "Отменено задание в очереди: {}", jobId);
    broadcast();
    return core::OK();
  }
  if (j->Status == kStatusRunning) {
    j->StatusMessage = "Отмена сканирования...";
    changedLocked();
    // The token is filed when the job is marked running, so it is always found here, also
    // before the job's task has started.
    std::optional<core::Context> token;
    if (auto it = cancels_.find(jobId); it != cancels_.end()) {
      it->second.cancelRequested = true;
      token = it->second.ctx;
    }
    lk.unlock();
    if (token) token->Cancel();
    broadcast();
  }
  return core::OK();
}

core::Result<Job> SharedQueue::Retry(const std::string& jobId) {
  EnqueueRequest req;
  {
    std::lock_guard lk(mu_);
    Job* j = findLocked(jobId);
    if (!j) return core::Error("задание не найдено", core::ErrorKind::NotFound);
    req.ScannerID = j->ScannerID;
    req.Author = j->Author;
    req.ClientHost = j->ClientHost;
    req.DocTitle = j->DocTitle;
    req.AppendDocID = j->AppendDocID;
    req.Priority = j->Priority;
    req.Settings = j->Settings;
  }
  return Enqueue(std::move(req));
}

int SharedQueue::ClearFinished() {
  int removed = 0;
  {
    std::lock_guard lk(mu_);
    std::vector<Job> kept;
    for (auto& j : jobs_) {
      if (j.Active()) kept.push_back(std::move(j));
      else ++removed;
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
    out = jobs_;
  }
  std::stable_sort(out.begin(), out.end(), displayBefore);
  return out;
}

std::string SharedQueue::RunningJobOf(const std::string& scannerId) {
  std::lock_guard lk(mu_);
  auto it = running_.find(scannerId);
  return it == running_.end() ? std::string() : it->second;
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
    std::vector<Job*> queued;
    for (auto& j : jobs_)
      if (j.Status == kStatusQueued) queued.push_back(&j);
    std::stable_sort(queued.begin(), queued.end(), [](const Job* a, const Job* b) { return queueBefore(*a, *b); });
    for (Job* j : queued) {
      if (running_.count(j->ScannerID)) continue;  // also covers a job started earlier in this walk
      j->Status = kStatusRunning;
      j->Position = 0;
      j->StartedAt = now();
      j->StatusMessage = "Подготовка сканера...";
      running_[j->ScannerID] = j->ID;
      // The token exists from the moment the job is running, so Cancel and Close reach it
      // even before the job's task runs.
      core::Context ctx = core::Context::Background();
      cancels_.emplace(j->ID, Running{ctx});
      ++liveTasks_;
      started.push_back({j->ID, ctx});
    }
    recomputePositionsLocked();
    if (!started.empty()) changedLocked();
  }
  if (started.empty()) return;
  broadcast();
  for (const auto& s : started) launch(s);
}

void SharedQueue::launch(const Started& s) {
  std::shared_ptr<SharedQueue> self = weak_from_this().lock();
  std::string failure = "очередь закрыта";
  if (self) {
    try {
      std::thread([self, s] {
        tlsJobTaskOf = self.get();
        self->runJob(s.jobId, s.ctx);
        {
          std::lock_guard lk(self->mu_);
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
  {
    std::lock_guard lk(mu_);
    if (Job* j = findLocked(s.jobId)) finishJobLocked(*j, kStatusFailed, "Ошибка сканирования", failure);
  }
  endJob(s.jobId, s.ctx);
  {
    std::lock_guard lk(mu_);
    --liveTasks_;
  }
  tasksEnded_.notify_all();
}

void SharedQueue::finishJobLocked(Job& job, std::string_view status, std::string message, std::string error) {
  job.Status = std::string(status);
  job.StatusMessage = std::move(message);
  job.Error = std::move(error);
  job.FinishedAt = now();
  changedLocked();
}

void SharedQueue::runJob(const std::string& jobId, core::Context ctx) {
  Job job;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    if (Job* j = findLocked(jobId)) {
      job = *j;
      found = true;
    }
  }
  if (!found) {
    // Not reachable (active jobs are never dropped); release the scanner all the same.
    endJob(jobId, ctx);
    return;
  }

  auto profile = store_->GetScanner(job.ScannerID);
  if (!profile) {
    {
      std::lock_guard lk(mu_);
      if (Job* j = findLocked(jobId)) finishJobLocked(*j, kStatusFailed, "Сканер удалён из списка", "сканер не найден");
    }
    endJob(jobId, ctx);
    return;
  }

  std::string target;  // the document receiving the pages, found at the first page
  protocol::ProgressCallbacks cb;
  cb.OnStatus = [&](const std::string& text) {
    {
      std::lock_guard lk(mu_);
      Job* j = findLocked(jobId);
      auto r = cancels_.find(jobId);
      bool cancelling = r != cancels_.end() && r->second.cancelRequested;
      if (j && !cancelling) {
        j->StatusMessage = text;
        changedLocked();
      }
    }
    broadcast();
  };
  cb.OnPage = [&](protocol::ScannedPage page) -> core::Status {
    if (target.empty()) {
      if (!job.AppendDocID.empty() && store_->DocumentExists(job.AppendDocID)) target = job.AppendDocID;
      else target = store_->CreateDocument(job.DocTitle, job.Author, profile->ID, job.ScannerName);
      std::lock_guard lk(mu_);
      if (Job* j = findLocked(jobId)) {
        j->TargetDocID = target;
        changedLocked();
      }
    }
    core::Status st = store_->AddPage(target, page);
    if (!st.ok()) return st;
    {
      std::lock_guard lk(mu_);
      if (Job* j = findLocked(jobId)) {
        ++j->PagesScanned;
        auto r = cancels_.find(jobId);
        if (r == cancels_.end() || !r->second.cancelRequested)
          j->StatusMessage = fmt::format("Получено страниц: {}", j->PagesScanned);
        changedLocked();
      }
    }
    broadcast();
    return core::OK();
  };

  protocol::ScanResult res;
  // A job cancelled before its task got here does not touch the device at all.
  if (!ctx.Done()) {
    try {
      res = executor_(ctx, *profile, cb, log_.get(), job.Settings);
    } catch (const std::exception& e) {
      res.Err = core::Error(e.what());
    }
  }

  if (ctx.Done()) {
    std::lock_guard lk(mu_);
    if (Job* j = findLocked(jobId)) finishJobLocked(*j, kStatusCancelled, "Отменено пользователем", "");
  } else if (res.Err) {
    protocol::Logger::Error(log_.get(), kQueue, "Задание {} завершилось ошибкой: {}", jobId, res.Err->Message());
    std::lock_guard lk(mu_);
    if (Job* j = findLocked(jobId)) finishJobLocked(*j, kStatusFailed, "Ошибка сканирования", res.Err->Message());
  } else {
    protocol::Logger::Info(log_.get(), kQueue, "Задание {} завершено: {} стр. -> {}", jobId, res.Pages, target);
    std::lock_guard lk(mu_);
    if (Job* j = findLocked(jobId))
      finishJobLocked(*j, kStatusCompleted, fmt::format("Готово ({} стр.)", res.Pages), "");
  }
  endJob(jobId, ctx);
}

void SharedQueue::endJob(const std::string& jobId, const core::Context& ctx) {
  ctx.Cancel();
  {
    std::lock_guard lk(mu_);
    cancels_.erase(jobId);
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      if (it->second == jobId) {
        running_.erase(it);
        break;
      }
    }
    recomputePositionsLocked();
    changedLocked();
  }
  trigger();
  broadcast();
}

}  // namespace pelorix::queue
