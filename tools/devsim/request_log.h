// What a simulated device received, in arrival order, so tests can assert on the exact
// requests and wait for one to arrive instead of sleeping.
#pragma once

#include "devsim/http_server.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace pelorix::devsim {

class RequestLog {
 public:
  // Stamps the arrival time, so tests can measure the gaps a client leaves between requests.
  void Add(const Request& r) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      all_.push_back(r);
      all_.back().Received = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  }
  std::vector<Request> All() const {
    std::lock_guard<std::mutex> lk(mu_);
    return all_;
  }
  // Waits until pred holds for the log (checked on every new request); false on time-out.
  bool WaitFor(const std::function<bool(const std::vector<Request>&)>& pred, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(all_); });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> all_;
};

}  // namespace pelorix::devsim
