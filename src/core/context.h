// Cancellation with Go-context semantics. A Context is a cheap, copyable handle to a shared
// cancellation state: it can be cancelled, it may have a deadline, and children derived from
// it end when it ends (but not the other way round). Blocking operations register a hook
// with OnDone() that interrupts them (wake a curl multi handle, close a socket, kill a
// process group); sleeps use SleepFor(), condition waits use StopToken().
#pragma once

#include "core/error.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace pelorix::core {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh root context: no deadline, ends only when cancelled.
  static Context Background();

  // Children. A child's deadline is the earlier of its own and its parent's.
  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Ends this context and all its children. Idempotent; the first reason wins.
  void Cancel() const;

  // True once cancelled or past the deadline.
  bool Done() const;
  // None while running; "context canceled" (ErrorKind::Canceled) or
  // "context deadline exceeded" (ErrorKind::DeadlineExceeded) once done.
  std::optional<Error> Err() const;
  bool Expired() const;  // done because of the deadline

  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (Clock::duration::max() without one, zero when past).
  Clock::duration Remaining() const;

  // Sleeps for d or until the context ends. True when the whole time passed.
  bool SleepFor(Clock::duration d) const;

  // Fires when the context ends (also on deadline), for condition_variable_any waits.
  std::stop_token StopToken() const;

  // Runs f once when the context ends; at once (on this thread) when it already has.
  // Keep the returned hook alive for as long as f may run; destroying it unregisters f
  // (waiting for a running f to finish when called from another thread).
  class Hook {
   public:
    Hook() = default;
    Hook(Hook&&) noexcept = default;
    Hook& operator=(Hook&&) noexcept = default;
    ~Hook();
    void Reset();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Hook OnDone(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

Error CanceledError();
Error DeadlineExceededError();

}  // namespace pelorix::core
