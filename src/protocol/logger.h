// The hub's one in-memory protocol log: a bounded list of lines
// "HH:MM:SS.mmm [LEVEL] [TAG] message", newest last, shown to clients in the state.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelorix::protocol {

class Logger {
 public:
  explicit Logger(size_t capacity);

  // Writing through an absent logger does nothing, so a driver may be handed none.
  template <class... Args>
  static void Info(Logger* l, std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    if (l) l->add("INFO", tag, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  static void Warn(Logger* l, std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    if (l) l->add("WARN", tag, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  static void Error(Logger* l, std::string_view tag, fmt::format_string<Args...> f, Args&&... args) {
    if (l) l->add("ERR", tag, fmt::format(f, std::forward<Args>(args)...));
  }

  // The single path by which a line enters the log.
  void add(std::string_view level, std::string_view tag, std::string_view message);

  std::vector<std::string> Lines() const;
  void Clear();
  // Moves with every added line and every clear, so a reader can tell that Lines() is
  // unchanged without copying it.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

  // The line prefix time, exposed for tests: local time, milliseconds truncated.
  static std::string FormatTime(int hour, int minute, int second, int millis);

 private:
  mutable std::mutex mu_;
  std::atomic<uint64_t> version_{0};  // raised under mu_, after the change
  std::deque<std::string> lines_;
  size_t max_;
};

std::shared_ptr<Logger> NewLogger(size_t capacity);

}  // namespace pelorix::protocol
