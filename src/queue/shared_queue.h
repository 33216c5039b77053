// The hub's one shared scan queue. Every scan request becomes a Job in one list; a dispatcher
// task starts queued jobs by priority and age, at most one running job per scanner profile,
// each in a task of its own that calls the scan executor and stores the pages it delivers.
// Every change is announced through one change callback. Jobs live in memory only.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "protocol/driver.h"
#include "protocol/logger.h"
#include "queue/demo_executor.h"
#include "queue/job.h"
#include "queue/job_lifecycle.h"
#include "queue/job_store.h"
#include "queue/wake_signal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::protocol {
class Manager;
}
namespace pelorix::storage {
class Store;
}

namespace pelorix::queue {

// Performs one scan: must return soon after the context is cancelled.
using ScanExecutor = protocol::ScanFunc;

struct QueueOptions {
  // Unix seconds for CreatedAt, StartedAt and FinishedAt; the system clock when empty.
  std::function<int64_t()> Now;
  // How long Close waits for the tasks of running jobs to end after cancelling them.
  std::chrono::milliseconds CloseWait{5000};
};

class SharedQueue : public std::enable_shared_from_this<SharedQueue> {
 public:
  // The queue with its dispatcher already running. Job tasks keep the queue alive until
  // they end, so dropping the last outside reference never waits for a scan.
  static std::shared_ptr<SharedQueue> Create(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log,
                                             ScanExecutor executor, QueueOptions opts = {});
  ~SharedQueue();
  SharedQueue(const SharedQueue&) = delete;
  SharedQueue& operator=(const SharedQueue&) = delete;

  // The callback runs without the queue's lock, on whatever task caused the change, so it
  // may call back into the queue.
  void SetOnChange(std::function<void()> cb);
  // Called, without the queue's lock, with a copy of each job once it has ended (completed,
  // failed or cancelled) and released its scanner.
  void SetOnJobFinished(std::function<void(const Job&)> cb);
  // Sees every page a job delivers before it is stored, on the job's task and without the
  // queue's lock (a program scanning through the hub takes its pages from here). Its answer
  // says whether the page also goes into the job's document; a page not stored still counts.
  using PageTap = std::function<bool(const Job&, const protocol::ScannedPage&)>;
  void SetPageTap(PageTap tap);

  // Cancels running jobs, stops the dispatcher and waits (bounded) for the job tasks to
  // end. Queued jobs stay queued and never start. Safe to call more than once.
  void Close();

  bool IsPaused();
  void SetPaused(bool on);

  core::Result<Job> Enqueue(EnqueueRequest req);
  core::Status Cancel(const std::string& jobId);
  core::Result<Job> Retry(const std::string& jobId);
  int ClearFinished();
  // Copies of all jobs in display order: running (newest first), queued (queue order),
  // finished (newest first).
  std::vector<Job> Snapshot();
  // A copy of one job, or none when the queue no longer holds it.
  std::optional<Job> Find(const std::string& jobId);
  // Moves with every change to the jobs or the pause flag: equal values mean that IsPaused
  // and Snapshot give what they gave before.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // For tests and the state snapshot: the identifier of the job running on a profile, or "".
  std::string RunningJobOf(const std::string& scannerId);

 private:
  // A job as the queue keeps it: the record clients see, its state in the lifecycle, and its
  // own cancellation token, made when the job starts so that Cancel and Close reach it even
  // before the job's task runs. The state alone says which scanner is busy.
  struct Entry {
    Job job;
    JobState state = JobState::Queued;
    core::Context token = core::Context::Background();
  };
  struct Started {
    std::string jobId;
    core::Context ctx;
  };

  SharedQueue(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log, ScanExecutor executor,
              QueueOptions opts);
  void start();

  int64_t now() const;
  Entry* findLocked(const std::string& jobId);
  // Every change of a job's state goes through here, under mu_. A refused (illegal) move
  // leaves the job as it was and is logged.
  JobEffects applyLocked(Entry& e, JobEvent ev, JobEventData data = {});
  void recomputePositionsLocked();
  void changedLocked() { version_.fetch_add(1, std::memory_order_release); }
  void trimHistoryLocked();
  void broadcast();
  void trigger();
  void dispatchLoop();
  void tryStartAvailable();
  void launch(const Started& s);
  void runJob(const std::string& jobId, core::Context ctx);
  // Moves the job out of its run (Stopped, DriverError, Done, ProfileMissing), which frees its
  // scanner, then wakes the dispatcher and announces the change.
  void endJob(const std::string& jobId, const core::Context& ctx, JobEvent ev, JobEventData data = {});
  std::string newJobIdLocked() const;

  const std::shared_ptr<JobStore> store_;
  const std::shared_ptr<protocol::Logger> log_;
  const ScanExecutor executor_;
  const QueueOptions opts_;

  std::mutex mu_;
  std::atomic<uint64_t> version_{0};  // raised under mu_ after each change of jobs_ or paused_
  bool paused_ = false;
  bool closed_ = false;
  std::vector<Entry> jobs_;                       // list order = enqueue order (until a trim)
  std::function<void()> onChange_;
  std::function<void(const Job&)> onJobFinished_;
  PageTap pageTap_;
  int liveTasks_ = 0;                             // job tasks started and not yet ended
  std::condition_variable tasksEnded_;

  WakeSignal wake_;
  std::mutex joinMu_;  // serialises joining the dispatcher between concurrent Close calls
  std::thread dispatcher_;
};

// The executor is `scan` (normally the protocol manager's Scan) unless demo is on, then the
// demo executor.
std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log,
                                            ScanExecutor scan, bool demo, QueueOptions opts = {});
// The hub's queue: the manager's Scan as the executor (the demo executor when demo is on) and
// the manager's log.
std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Manager> manager,
                                            bool demo, QueueOptions opts = {});
// The same on the hub's Store.
std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<storage::Store> store,
                                            std::shared_ptr<protocol::Manager> manager, bool demo,
                                            QueueOptions opts = {});

}  // namespace pelorix::queue
