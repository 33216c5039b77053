// Slows down PIN guessing: after a few wrong PINs from one client address, further checks from
// that address wait, longer after each miss (capped), and are spaced out so that parallel
// requests gain nothing. Requests without a PIN are never delayed. The wait is taken by the
// transport with a timer, so it holds no thread.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace pelorix::server {

struct PinPolicy {
  int freeFailures = 5;                           // misses before any delay
  std::chrono::milliseconds baseDelay{1000};      // first delay, doubled per further miss
  std::chrono::milliseconds maxDelay{60000};
  std::chrono::milliseconds forgetAfter{900000};  // a quiet address starts afresh
  size_t maxTracked = 4096;
};

class PinLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = PinPolicy;

  PinLimiter() : p_(PinPolicy{}) {}
  explicit PinLimiter(PinPolicy p) : p_(p) {}

  // How long to hold a request from host that presents a PIN; reserves its slot.
  std::chrono::milliseconds Admit(const std::string& host);
  void Failure(const std::string& host);
  void Success(const std::string& host);
  int Failures(const std::string& host);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point last;
    Clock::time_point nextSlot;
  };
  std::chrono::milliseconds delayFor(int failures) const;
  void pruneLocked(Clock::time_point now);

  Policy p_;
  std::mutex mu_;
  std::map<std::string, Entry> hosts_;
};

}  // namespace pelorix::server
