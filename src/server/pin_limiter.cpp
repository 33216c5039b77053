#include "server/pin_limiter.h"

#include <algorithm>

namespace pelorix::server {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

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
  while (!globalMisses_.empty() && now - globalMisses_.front() > p_.forgetAfter) globalMisses_.pop_front();
}

PinLimiter::Admission PinLimiter::Admit(const std::string& host, int guesses) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  guesses = std::max(guesses, 1);
  ageGlobalLocked(now);
  if (static_cast<int>(globalMisses_.size()) >= p_.globalMaxFailures && !trusted_.contains(host))
    return {milliseconds(0), true};
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    if (guesses <= p_.freeFailures) return {};
    it = hosts_.try_emplace(host).first;  // one request showing more PINs than are free
    it->second.last = now;
  }
  Entry& e = it->second;
  if (now - e.last > p_.forgetAfter) e = Entry{.last = now};
  // Each PIN past the free ones takes one slot, spaced by the delay the misses so far earn.
  int paid = std::min(guesses, std::max(0, e.failures + guesses - p_.freeFailures));
  if (paid == 0) return {};
  milliseconds d = std::max(delayFor(std::max(e.failures, p_.freeFailures)), milliseconds(1));
  auto start = std::max(now, e.nextSlot);
  auto wait = duration_cast<milliseconds>(start - now) + d * paid;
  if (wait > p_.maxDelay) return {milliseconds(0), true};
  e.nextSlot = now + wait;
  return {wait, false};
}

void PinLimiter::Failure(const std::string& host, int guesses) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  auto [it, fresh] = hosts_.try_emplace(host);
  if (!fresh && now - it->second.last > p_.forgetAfter) it->second = Entry{};
  it->second.failures = std::min(it->second.failures + std::max(guesses, 1), 1000);
  it->second.last = now;
  ageGlobalLocked(now);
  for (int i = 0; i < std::max(guesses, 1); ++i) {
    globalMisses_.push_back(now);
    if (static_cast<int>(globalMisses_.size()) > p_.globalMaxFailures) globalMisses_.pop_front();
  }
  if (fresh && hosts_.size() > p_.maxTracked) pruneLocked(now);
}

void PinLimiter::Success(const std::string& host) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  hosts_.erase(host);
  trusted_[host] = now;
  if (trusted_.size() > p_.maxTracked) pruneLocked(now);
}

int PinLimiter::Failures(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second.failures;
}

}  // namespace pelorix::server
