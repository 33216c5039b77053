#include "server/pin_limiter.h"

#include <algorithm>

namespace pelorix::server {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// Slots of all addresses kept at most: enough past the ceiling for the addresses that may
// still be checked (recent right PINs), bounded against a flood of them.
constexpr int kGlobalKeptFactor = 4;
// Slots past the free ones that one address may hold unchecked at a time: a burst of parallel
// guesses gets these few, the rest are refused at once instead of waiting in line for a slot.
constexpr int kMaxWaitingSlots = 2;

}  // namespace

milliseconds PinLimiter::delayFor(int failures) const {
  if (failures < p_.freeFailures) return milliseconds(0);
  int steps = std::min(failures - p_.freeFailures, 20);
  auto d = p_.baseDelay * (int64_t{1} << steps);
  return std::min<milliseconds>(d, p_.maxDelay);
}

void PinLimiter::pruneLocked(Clock::time_point now) {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (now - it->second.last > p_.forgetAfter) it = hosts_.erase(it);
    else ++it;
  }
  // Still too many (a flood from many addresses): drop the quietest. The global ceiling keeps
  // counting their misses, so forgetting an address gains its owner nothing.
  while (hosts_.size() > p_.maxTracked) {
    auto oldest = std::min_element(hosts_.begin(), hosts_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    hosts_.erase(oldest);
  }
  for (auto it = trusted_.begin(); it != trusted_.end();) {
    if (now - it->second > p_.forgetAfter) it = trusted_.erase(it);
    else ++it;
  }
}

void PinLimiter::ageGlobalLocked(Clock::time_point now) {
  for (auto* d : {&globalMisses_, &quietChecks_})
    while (!d->empty() && now - d->front() > p_.forgetAfter) d->pop_front();
}

void PinLimiter::takeGlobalLocked(std::deque<Clock::time_point>& d, Clock::time_point now, int n) {
  for (int i = 0; i < n; ++i) d.push_back(now);
  const size_t kept = static_cast<size_t>(std::max(1, p_.globalMaxFailures)) * kGlobalKeptFactor;
  while (d.size() > kept) d.pop_front();
}

// Past the ceiling only an address without a miss of its own is checked: once per quiet
// interval, and all of them together no more than the reserve allows.
bool PinLimiter::admitPastCeilingLocked(Entry& e, bool known, Clock::time_point now, int guesses) {
  const int reserve = p_.globalMaxFailures / 10;
  if (known && (e.failures > 0 || now < e.quietNext)) return false;
  return static_cast<int>(quietChecks_.size()) + guesses <= reserve;
}

PinLimiter::Admission PinLimiter::Admit(const std::string& host, int guesses) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  guesses = std::max(guesses, 1);
  ageGlobalLocked(now);
  auto [it, fresh] = hosts_.try_emplace(host);
  Entry& e = it->second;
  if (!fresh && now - e.last > p_.forgetAfter) e = Entry{};
  auto refuse = [&] {
    if (fresh) hosts_.erase(it);
    return Admission{milliseconds(0), true};
  };
  const bool pastCeiling =
      static_cast<int>(globalMisses_.size()) + guesses > p_.globalMaxFailures && !trusted_.contains(host);
  if (pastCeiling && !admitPastCeilingLocked(e, !fresh, now, guesses)) return refuse();
  // The slots are counted now, before any of them is checked: the free ones first, then each
  // PIN takes a slot spaced by the delay that the misses checked so far earn.
  int paid = std::min(guesses, std::max(0, e.failures + guesses - p_.freeFailures));
  milliseconds wait{0};
  if (paid > 0) {
    if (e.waitingPaid + paid > kMaxWaitingSlots) return refuse();
    milliseconds d = std::max(delayFor(std::max(e.failures - e.pending, p_.freeFailures)), milliseconds(1));
    auto start = std::max(now, e.nextSlot);
    wait = duration_cast<milliseconds>(start - now) + d * paid;
    if (wait > p_.maxDelay) return refuse();
    e.nextSlot = now + wait;
  }
  e.failures = std::min(e.failures + guesses, 1000);
  e.pending += guesses;
  e.waitingPaid += paid;
  e.last = now;
  e.quietSlots = pastCeiling;
  if (pastCeiling) {
    e.quietNext = now + p_.quietInterval;
    takeGlobalLocked(quietChecks_, now, guesses);
  } else {
    takeGlobalLocked(globalMisses_, now, guesses);
  }
  if (fresh && hosts_.size() > p_.maxTracked) pruneLocked(now);
  return {wait, false};
}

void PinLimiter::settleLocked(Entry& e, int n) {
  e.pending -= n;
  e.waitingPaid = std::min(e.waitingPaid, e.pending);
}

void PinLimiter::Failure(const std::string& host, int guesses) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  guesses = std::max(guesses, 1);
  auto [it, fresh] = hosts_.try_emplace(host);
  Entry& e = it->second;
  if (!fresh && now - e.last > p_.forgetAfter) e = Entry{};
  // Misses of admitted slots were counted at admission; only the rest count now.
  int admitted = std::min(guesses, e.pending);
  settleLocked(e, admitted);
  int extra = guesses - admitted;
  e.failures = std::min(e.failures + extra, 1000);
  e.last = now;
  ageGlobalLocked(now);
  takeGlobalLocked(globalMisses_, now, extra);
  if (fresh && hosts_.size() > p_.maxTracked) pruneLocked(now);
}

void PinLimiter::returnSlotsLocked(bool quiet, int n) {
  auto& d = quiet ? quietChecks_ : globalMisses_;
  for (int i = 0; i < n && !d.empty(); ++i) d.pop_back();
}

void PinLimiter::Success(const std::string& host, int slotsBack) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  if (auto it = hosts_.find(host); it != hosts_.end()) {
    returnSlotsLocked(it->second.quietSlots, slotsBack);
    hosts_.erase(it);
  }
  trusted_[host] = now;
  if (trusted_.size() > p_.maxTracked) pruneLocked(now);
}

void PinLimiter::GiveBack(const std::string& host, int guesses) {
  if (guesses <= 0) return;
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return;  // forgotten meanwhile: its slots aged out with it
  Entry& e = it->second;
  int n = std::min(guesses, e.pending);
  settleLocked(e, n);
  e.failures = std::max(0, e.failures - n);
  returnSlotsLocked(e.quietSlots, n);
}

int PinLimiter::Failures(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second.failures;
}

}  // namespace pelorix::server
