#include "server/pin_limiter.h"

#include <algorithm>

namespace pelorix::server {

std::chrono::milliseconds PinLimiter::delayFor(int failures) const {
  if (failures < p_.freeFailures) return std::chrono::milliseconds(0);
  int steps = std::min(failures - p_.freeFailures, 20);
  auto d = p_.baseDelay * (int64_t{1} << steps);
  return std::min<std::chrono::milliseconds>(d, p_.maxDelay);
}

void PinLimiter::pruneLocked(Clock::time_point now) {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    if (now - it->second.last > p_.forgetAfter) it = hosts_.erase(it);
    else ++it;
  }
  // Still too many (a flood from many addresses): drop the quietest.
  while (hosts_.size() > p_.maxTracked) {
    auto oldest = std::min_element(hosts_.begin(), hosts_.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    hosts_.erase(oldest);
  }
}

std::chrono::milliseconds PinLimiter::Admit(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::chrono::milliseconds(0);
  auto now = Clock::now();
  Entry& e = it->second;
  if (now - e.last > p_.forgetAfter) {
    hosts_.erase(it);
    return std::chrono::milliseconds(0);
  }
  auto d = delayFor(e.failures);
  if (d.count() == 0) return d;
  // One check per delay period: parallel requests queue up behind each other.
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(d);
  if (e.nextSlot > now) wait += std::chrono::duration_cast<std::chrono::milliseconds>(e.nextSlot - now);
  wait = std::min<std::chrono::milliseconds>(wait, p_.maxDelay);
  e.nextSlot = now + wait;
  return wait;
}

void PinLimiter::Failure(const std::string& host) {
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  auto [it, fresh] = hosts_.try_emplace(host);
  if (!fresh && now - it->second.last > p_.forgetAfter) it->second = Entry{};
  it->second.failures = std::min(it->second.failures + 1, 1000);
  it->second.last = now;
  if (fresh && hosts_.size() > p_.maxTracked) pruneLocked(now);
}

void PinLimiter::Success(const std::string& host) {
  std::lock_guard lk(mu_);
  hosts_.erase(host);
}

int PinLimiter::Failures(const std::string& host) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second.failures;
}

}  // namespace pelorix::server
