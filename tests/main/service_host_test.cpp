/*
 * Drives winServiceHandler::Execute with a ServiceControlQueue that the tests fill themselves, so
 * no service manager is needed. Controls go in through Push, from another thread or before Execute
 * starts, and the reported states come out through the Recorder's sink in order. The pair that
 * Execute returns is checked against the last state.
 */
#include "main/service_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace pelorix::hubmain;
using pelorix::core::Context;
using pelorix::core::Status;

namespace {
struct Recorder {
  std::mutex mu;
  std::vector<ServiceStatus> seen;
  std::function<void(ServiceStatus)> sink() {
    return [this](ServiceStatus s) {
      std::lock_guard lk(mu);
      seen.push_back(s);
    };
  }
};
}  // namespace

TEST(ServiceHost, StopRequestStopsRunFunctionAndReportsStates) {
  std::atomic<bool> stopped{false};
  winServiceHandler h([&](const Context& stop, const std::function<void()>&) {
    // The hour is never waited out: the sleep ends when the stop control arrives, which lets
    // Execute return.
    stop.SleepFor(std::chrono::hours(1));
    stopped = true;
    return Status();
  });
  ServiceControlQueue q;
  Recorder rec;
  std::thread ctl([&] {
    q.Push(kControlPause, {});  // not accepted: ignored
    // An interrogation is answered with the status passed along, which is why {kRunning, 5, 0}
    // appears twice in the expected list.
    q.Push(kControlInterrogate, {kRunning, 5, 0});
    q.Push(kControlStop, {});
  });
  auto [specific, code] = h.Execute(q, rec.sink());
  ctl.join();
  EXPECT_FALSE(specific);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(stopped);
  std::vector<ServiceStatus> want = {{kStartPending, 0, 0}, {kRunning, 5, 0}, {kRunning, 5, 0},
                                     {kStopPending, 0, 0}, {kStopped, 0, 0}};
  EXPECT_EQ(rec.seen, want);
}

TEST(ServiceHost, RunFunctionFailingReportsStoppedWithExitCode1) {
  winServiceHandler h([](const Context&, const std::function<void()>&) {
    return Status(pelorix::core::Error("init storage: нет доступа"));
  });
  ServiceControlQueue q;
  Recorder rec;
  auto [specific, code] = h.Execute(q, rec.sink());
  EXPECT_EQ(code, 1u);
  ASSERT_FALSE(rec.seen.empty());
  EXPECT_EQ(rec.seen.back(), (ServiceStatus{kStopped, 0, 1}));
  // A run function that ends by itself goes straight to stopped, because nobody asked for a stop.
  for (auto& s : rec.seen) EXPECT_NE(s.state, static_cast<uint32_t>(kStopPending));
}

TEST(ServiceHost, ShutdownActsLikeStop) {
  winServiceHandler h([](const Context& stop, const std::function<void()>&) {
    stop.SleepFor(std::chrono::hours(1));
    return Status();
  });
  ServiceControlQueue q;
  Recorder rec;
  // Pushed before Execute runs, so the queue has to keep the control until it is read.
  q.Push(kControlShutdown, {});
  EXPECT_EQ(h.Execute(q, rec.sink()).second, 0u);
  EXPECT_EQ(rec.seen.back().state, static_cast<uint32_t>(kStopped));
}
