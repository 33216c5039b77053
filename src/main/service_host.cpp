/*
 * Runs the service function on its own thread while the calling thread answers control requests
 * and reports each change of state. Both kinds of news reach that loop through one queue: Push
 * delivers a request, Wake tells it that the run function has returned. Either way out joins the
 * runner before returning, because the thread uses Execute's local variables.
 */
#include "main/service_host.h"

#include <thread>

namespace pelorix::hubmain {

void ServiceControlQueue::Push(uint32_t control, ServiceStatus current) {
  std::lock_guard lk(mu_);
  q_.emplace_back(control, current);
  cv_.notify_all();
}

std::optional<std::pair<uint32_t, ServiceStatus>> ServiceControlQueue::Wait() {
  std::unique_lock lk(mu_);
  // The flag remembers a Wake that came before this wait. Queued requests go first and leave the
  // flag set for a later call.
  cv_.wait(lk, [&] { return !q_.empty() || woken_; });
  if (!q_.empty()) {
    auto r = q_.front();
    q_.pop_front();
    return r;
  }
  woken_ = false;
  return std::nullopt;
}

void ServiceControlQueue::Wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

std::pair<bool, uint32_t> winServiceHandler::Execute(ServiceControlQueue& requests,
                                                     const std::function<void(ServiceStatus)>& report) {
  report({kStartPending, 0, 0});
  core::Context stop = core::Context::Background().WithCancel();
  std::mutex mu;
  std::optional<core::Status> result;  // the one-result slot
  std::thread runner([&] {
    core::Status st = run_(stop, [] {});
    {
      std::lock_guard lk(mu);
      result = st;
    }
    // Comes after the result is stored, so the woken loop finds it.
    requests.Wake();
  });
  report({kRunning, kAcceptStop | kAcceptShutdown, 0});
  for (;;) {
    auto req = requests.Wait();
    if (!req) {
      std::optional<core::Status> done;
      {
        std::lock_guard lk(mu);
        done = result;
      }
      if (!done) continue;
      // The run function ended by itself: it could not set the hub up, or it stopped.
      runner.join();
      uint32_t code = done->ok() ? 0u : 1u;
      report({kStopped, 0, code});
      return {false, code};
    }
    switch (req->first) {
      case kControlStop:
      case kControlShutdown:
        report({kStopPending, 0, 0});
        // Cancelled only after "stop pending" is reported, since the join may last as long as the
        // hub's shutdown.
        stop.Cancel();
        runner.join();
        report({kStopped, 0, 0});
        return {false, 0};
      case kControlInterrogate:
        // Answers with the status recorded when the request was queued.
        report(req->second);
        break;
      default:
        break;  // pause, continue and the rest are not accepted
    }
  }
}

}  // namespace pelorix::hubmain
