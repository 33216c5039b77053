// Bounds PIN guessing. Every PIN a request shows takes a slot of its address when the request
// is admitted, before it is checked, so parallel requests cannot all pass as "the first few";
// only a right PIN gives the slots back (and a slot whose PIN was never checked is returned
// unused). After a few slots, each further one is spaced by a delay that doubles with each
// miss (capped), and a request waits for its slots with a timer that holds no thread. A
// request whose slots lie further ahead than the cap, or past two such slots still unchecked,
// is refused at once, unchecked, so that no number of parallel connections buys more guesses
// per unit of time. Behind that, a ceiling on the
// slots of all addresses together: once reached, only addresses that recently showed a right
// PIN are checked, and addresses without a miss of their own a few times each (one check per
// quiet interval, out of a small reserve above the ceiling), so a burst from elsewhere does
// not lock out the office. Requests without a PIN are never held.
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
  // Past the ceiling, an address with no miss of its own is still checked once per interval,
  // out of a reserve of a tenth of the ceiling within forgetAfter.
  std::chrono::milliseconds quietInterval{10000};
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

  // For a request from host that shows `guesses` PINs: takes their slots and says how long to
  // hold the request, or that it is refused (no slot taken).
  Admission Admit(const std::string& host, int guesses = 1);
  // Misses: they settle the slots admitted for them; misses beyond those (PINs checked without
  // admission) take slots of their own.
  void Failure(const std::string& host, int guesses = 1);
  // A right PIN: the address starts afresh, and slotsBack of the slots its request took go
  // back to the ceiling (the right one and any not checked).
  void Success(const std::string& host, int slotsBack = 0);
  // Slots admitted whose PINs were never checked.
  void GiveBack(const std::string& host, int guesses);
  int Failures(const std::string& host);

 private:
  struct Entry {
    int failures = 0;     // slots taken and not given back, checked or not
    int pending = 0;      // of those, admitted and not checked yet
    int waitingPaid = 0;  // of those, past the free ones
    Clock::time_point last;
    Clock::time_point nextSlot;
    Clock::time_point quietNext;  // when a quiet check past the ceiling is allowed again
    bool quietSlots = false;      // the last slots were taken past the ceiling, from the reserve
  };
  std::chrono::milliseconds delayFor(int failures) const;
  void pruneLocked(Clock::time_point now);
  void ageGlobalLocked(Clock::time_point now);
  void takeGlobalLocked(std::deque<Clock::time_point>& d, Clock::time_point now, int n);
  void returnSlotsLocked(bool quiet, int n);
  void settleLocked(Entry& e, int n);
  bool admitPastCeilingLocked(Entry& e, bool known, Clock::time_point now, int guesses);

  Policy p_;
  std::mutex mu_;
  std::map<std::string, Entry> hosts_;
  std::deque<Clock::time_point> globalMisses_;  // slots of all addresses, oldest first
  std::deque<Clock::time_point> quietChecks_;   // checks past the ceiling, oldest first
  std::map<std::string, Clock::time_point> trusted_;  // last right PIN per host
};

}  // namespace pelorix::server
