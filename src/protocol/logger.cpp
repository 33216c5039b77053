/*
 * Each message becomes a finished line before the mutex is taken, so the lock covers only the
 * append and the trimming. Adding and clearing both change the lines first and raise the version
 * second, under the same lock.
 */
#include "protocol/logger.h"

#include "core/local_time.h"

#include <chrono>
#include <ctime>

namespace pelorix::protocol {

Logger::Logger(size_t capacity) : max_(capacity) {}

std::shared_ptr<Logger> NewLogger(size_t capacity) { return std::make_shared<Logger>(capacity); }

std::string Logger::FormatTime(int hour, int minute, int second, int millis) {
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", hour, minute, second, millis);
}

void Logger::add(std::string_view level, std::string_view tag, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // The remainder is negative for a clock before 1970; -1 becomes 999.
  if (ms < 0) ms += 1000;
  std::tm tm = core::LocalTime(t);
  std::string line = fmt::format("{} [{}] [{}] {}", FormatTime(tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)),
                                 level, tag, message);
  std::lock_guard lk(mu_);
  // Appending comes before trimming, so the oldest lines make room for the new one; a capacity of
  // 0 keeps none.
  lines_.push_back(std::move(line));
  while (lines_.size() > max_) lines_.pop_front();
  version_.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> Logger::Lines() const {
  std::lock_guard lk(mu_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

void Logger::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
  version_.fetch_add(1, std::memory_order_release);
}

}  // namespace pelorix::protocol
