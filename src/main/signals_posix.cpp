#include "main/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace pelorix::hubmain {

namespace {
sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

bool waitForTerminationSignal(const core::Context& stop) {
  sigset_t set = terminationSet();
  // A bounded wait in a loop lets the stop context end the wait without a signal of our own.
  while (!stop.Done()) {
    timespec ts{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) return true;
  }
  return false;
}

void wakeSignalWaiter() {}

}  // namespace pelorix::hubmain
