// A wake-up signal with one slot plus a stop signal, for the dispatcher. Senders never wait:
// any number of triggers between two waits cause a single wake-up.
#pragma once

#include <condition_variable>
#include <mutex>

namespace pelorix::queue {

class WakeSignal {
 public:
  // Puts a token into the slot; a token already there absorbs it.
  void Trigger() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Closes the stop signal; later calls do nothing.
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  // Waits for a token (true, the token is taken) or the stop signal (false). A stop wins
  // over a pending token.
  bool Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return pending_ || stopped_; });
    if (stopped_) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool stopped_ = false;
};

}  // namespace pelorix::queue
