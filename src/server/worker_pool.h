// An elastic pool of threads for handlers that may block. It keeps a few threads warm, adds
// one whenever work arrives and none is idle (up to a cap), and lets extra threads retire
// after a quiet spell, so a burst of slow probes never starves quick requests. The first
// quiet spell after work also hands the allocator's free memory back to the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorix::server {

class WorkerPool {
 public:
  WorkerPool(int minThreads, int maxThreads, std::chrono::milliseconds idleRetire = std::chrono::seconds(30));
  ~WorkerPool();  // runs what is queued, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::function<void()> task);
  // Waits until no task is queued or running, at most `limit`. True when idle.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idleCv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;
  int min_, max_;
  std::chrono::milliseconds idleRetire_;
  int live_ = 0;
  int idle_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  bool worked_ = false;  // a task came since free memory was last handed back
};

}  // namespace pelorix::server
