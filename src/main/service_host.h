// The service control logic, independent of the platform: the Windows service control
// manager feeds it control requests and receives its status reports; tests feed it directly.
#pragma once

#include "main/service.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace pelorix::hubmain {

// Values of the Windows service status structure.
enum ServiceState : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };
enum ServiceAccept : uint32_t { kAcceptStop = 1, kAcceptShutdown = 4 };
enum ServiceControl : uint32_t { kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4,
                                 kControlShutdown = 5 };

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t exitCode = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// Control requests from the service manager, with the status current when each was sent.
class ServiceControlQueue {
 public:
  void Push(uint32_t control, ServiceStatus current);
  // Waits for a request or until wake() is called; none when woken without one.
  std::optional<std::pair<uint32_t, ServiceStatus>> Wait();
  void Wake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint32_t, ServiceStatus>> q_;
  bool woken_ = false;
};

class winServiceHandler {
 public:
  explicit winServiceHandler(ServiceRunFunc run) : run_(std::move(run)) {}
  // Runs the service: reports start pending, running, and finally stopped; returns
  // (service-specific exit code?, exit code) as the service manager expects.
  std::pair<bool, uint32_t> Execute(ServiceControlQueue& requests, const std::function<void(ServiceStatus)>& report);

 private:
  ServiceRunFunc run_;
};

}  // namespace pelorix::hubmain
