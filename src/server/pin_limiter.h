// Bounds PIN guessing. After a few wrong PINs from one client address, every further PIN that
// address shows needs a slot of its own: slots are spaced by a delay that doubles with each
// miss (capped), and a request waits for its slots with a timer that holds no thread. A
// request whose slots lie further ahead than the cap is refused at once, unchecked, so that
// no number of parallel connections buys more guesses per unit of time. Every PIN a request
// shows counts, the header and the query parameter each. Behind that, a ceiling on wrong PINs
// from all addresses together: once reached, only addresses that recently showed a right PIN
// are checked until the old misses age out. Requests without a PIN are never held.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace pelorix::server {

struct PinPolicy {
  int freeFailures = 5;                           // misses before any delay
  std::chrono::milliseconds baseDelay{1000};      // first delay, doubled per further miss
  std::chrono::milliseconds maxDelay{60000};      // longest wait; a request that would wait longer is refused
  std::chrono::milliseconds forgetAfter{900000};  // a quiet address starts afresh; misses age out
  size_t maxTracked = 4096;
  int globalMaxFailures = 300;  // wrong PINs from all addresses within forgetAfter
};

class PinLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Policy = PinPolicy;

  struct Admission {
    std::chrono::milliseconds wait{0};
    bool refused = false;  // check none of the request's PINs; answer "too many" at once
  };

  PinLimiter() : p_(PinPolicy{}) {}
  explicit PinLimiter(PinPolicy p) : p_(p) {}

  // For a request from host that shows `guesses` PINs: how long to hold it (its slots are
  // reserved), or that it is refused.
  Admission Admit(const std::string& host, int guesses = 1);
  void Failure(const std::string& host, int guesses = 1);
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
  void ageGlobalLocked(Clock::time_point now);

  Policy p_;
  std::mutex mu_;
  std::map<std::string, Entry> hosts_;
  std::deque<Clock::time_point> globalMisses_;   // oldest first, at most globalMaxFailures kept
  std::map<std::string, Clock::time_point> trusted_;  // last right PIN per host
};

}  // namespace pelorix::server
