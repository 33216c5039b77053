/*
 * Implements contexts that stop by cancellation or deadline, with both spreading down a
 * parent-child tree. Context methods work on a shared State, whose first recorded reason is final
 * and whose stop source wakes sleepers and runs hooks. A child links itself to its parent's stop
 * source, and one background thread fires deadlines. Queries also check the clock, so an expired
 * context reads as done even before that thread gets to it.
 */
#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pelorix::core {

namespace {
enum Reason : int { kRunning = 0, kCanceled = 1, kDeadline = 2 };
}

struct Context::State {
  std::stop_source src;
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;
  // Declared last: destroyed first, so a parent's cancellation never touches a dying child.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  // The first reason wins: a deadline passing after Cancel() leaves kCanceled in place. The reason
  // is stored before request_stop(), which runs hooks and child links synchronously on this
  // thread, so they already see why.
  void Fire(int why) {
    int expected = kRunning;
    reason.compare_exchange_strong(expected, why);
    src.request_stop();
  }
  bool CheckDone() {
    if (src.stop_requested()) return true;
    if (deadline && Clock::now() >= *deadline) {
      Fire(kDeadline);
      return true;
    }
    return false;
  }
};

namespace {

// One thread for all deadlines: it fires each context whose deadline has passed, so hooks
// registered with OnDone() run on expiry, not only on Cancel().
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive main
    return *t;
  }
  void Add(Context::Clock::time_point when, const std::shared_ptr<Context::State>& s) {
    std::lock_guard lk(mu_);
    // Only a new earliest entry needs a wake-up: if the thread waits for 10 s, adding 5 s must
    // shorten that wait, adding 20 s need not.
    bool earliest = entries_.empty() || when < entries_.begin()->first;
    entries_.emplace(when, s);
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = entries_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto weak = entries_.begin()->second;
      entries_.erase(entries_.begin());
      if (auto s = weak.lock()) {
        // Fire() runs hooks, and a hook that creates a context with a deadline would lock mu_
        // again in Add(). The reference is dropped before relocking too, since it may be the last.
        lk.unlock();
        s->Fire(kDeadline);
        s.reset();
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
};

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent;
  s->deadline = deadline;
  // The earlier deadline holds: a 30 s child of a parent with 5 s left gets 5 s.
  if (parent->deadline && (!s->deadline || *parent->deadline < *s->deadline)) s->deadline = parent->deadline;
  Context::State* raw = s.get();
  Context::State* par = parent.get();
  // If the parent has already stopped, this runs inside emplace(), so the child starts out stopped
  // and needs no timer entry. Raw pointers avoid an ownership cycle; the child's parent member
  // keeps par alive.
  s->parent_link.emplace(parent->src.get_token(), std::function<void()>([raw, par] {
                           int why = par->reason.load();
                           raw->Fire(why == kRunning ? kCanceled : why);
                         }));
  if (s->deadline && !s->src.stop_requested()) DeadlineTimer::Get().Add(*s->deadline, s);
  return s;
}

}  // namespace

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const { return Context(MakeChild(s_, std::nullopt)); }
Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }
Context Context::WithDeadline(Clock::time_point t) const { return Context(MakeChild(s_, t)); }

void Context::Cancel() const { s_->Fire(kCanceled); }
bool Context::Done() const { return s_->CheckDone(); }
bool Context::Expired() const { return Done() && s_->reason.load() == kDeadline; }

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return s_->reason.load() == kDeadline ? DeadlineExceededError() : CanceledError();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

Context::Clock::duration Context::Remaining() const {
  if (!s_->deadline) return Clock::duration::max();
  auto left = *s_->deadline - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

bool Context::SleepFor(Clock::duration d) const {
  if (Done()) return false;
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  auto token = s_->src.get_token();
  // Nothing notifies cv, so the wait ends only when d has passed or a stop is requested.
  cv.wait_for(lk, token, d, [] { return false; });
  return !Done();
}

std::stop_token Context::StopToken() const {
  s_->CheckDone();
  return s_->src.get_token();
}

struct Context::Hook::Impl {
  std::stop_callback<std::function<void()>> cb;
  Impl(std::stop_token t, std::function<void()> f) : cb(std::move(t), std::move(f)) {}
};

Context::Hook::~Hook() = default;
// Blocks while the callback is running on another thread, so don't hold a lock that the callback
// takes.
void Context::Hook::Reset() { impl_.reset(); }

Context::Hook Context::OnDone(std::function<void()> f) const {
  // On a context already done, f runs right here, before OnDone() returns.
  s_->CheckDone();
  Hook h;
  h.impl_ = std::make_unique<Hook::Impl>(s_->src.get_token(), std::move(f));
  return h;
}

Error CanceledError() { return Error("context canceled", ErrorKind::Canceled); }
Error DeadlineExceededError() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

}  // namespace pelorix::core
