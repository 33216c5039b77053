/*
 * Runs queued tasks on a set of threads that grows in Submit and shrinks in run(). The queue, the
 * thread list and the counters share one mutex, which is released while a task runs. A retiring
 * thread only records its id, and a later Submit or the destructor joins it.
 */
#include "server/worker_pool.h"

#include "core/memory.h"

#include <algorithm>

namespace pelorix::server {

// Bounds are clamped so that 1 <= min_ <= max_: arguments 0 and -1 give one thread for both.
WorkerPool::WorkerPool(int minThreads, int maxThreads, std::chrono::milliseconds idleRetire)
    : min_(std::max(1, minThreads)), max_(std::max(std::max(1, minThreads), maxThreads)), idleRetire_(idleRetire) {
  std::lock_guard lk(mu_);
  for (int i = 0; i < min_; ++i) {
    ++live_;
    threads_.emplace_back([this] { run(); });
  }
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Joining happens on the swapped-out list without mu_, because run() needs that mutex to
    // finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lk(mu_);
  tasks_.push_back(std::move(task));
  worked_ = true;
  // Threads that retired leave their std::thread behind; reap them while we hold the lock.
  if (!retired_.empty()) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (std::find(retired_.begin(), retired_.end(), it->get_id()) != retired_.end()) {
        it->join();  // it has left run() already, so this returns at once
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    retired_.clear();
  }
  // A notified thread counts as idle until it wakes, so idle_ is compared with the queue length:
  // one idle thread and two queued tasks start another.
  if (idle_ < static_cast<int>(tasks_.size()) && live_ < max_ && !stop_) {
    ++live_;
    threads_.emplace_back([this] { run(); });
  }
  cv_.notify_one();
}

bool WorkerPool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return idleCv_.wait_for(lk, limit, [&] { return tasks_.empty() && busy_ == 0; });
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lk, idleRetire_, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!got && worked_) {
      // A quiet spell after work: the memory a burst of requests took goes back to the system.
      worked_ = false;
      lk.unlock();
      core::ReturnFreeMemory();
      lk.lock();
    }
    if (!got) {
      if (live_ > min_) {
        --live_;
        retired_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    // Stopping matters only once the queue is empty, so tasks already queued still run.
    if (tasks_.empty()) {
      if (stop_) {
        --live_;
        return;
      }
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lk.unlock();
    task();
    // Destroys the task's captures unlocked and before busy_ drops, so WaitIdle cannot report idle
    // while they live.
    task = nullptr;
    lk.lock();
    --busy_;
    if (tasks_.empty() && busy_ == 0) idleCv_.notify_all();
  }
}

}  // namespace pelorix::server
