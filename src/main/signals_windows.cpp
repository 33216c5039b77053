// Console control events stand in for SIGINT/SIGTERM on Windows.
#include "main/signals.h"

#include <windows.h>

#include <atomic>

namespace pelorix::hubmain {

namespace {
// Tells a real console event from wakeSignalWaiter, which sets the same event object.
std::atomic<bool> g_signalled{false};
HANDLE g_event = nullptr;

BOOL WINAPI consoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Set before the event, so a waiter released by it already sees the flag.
      g_signalled = true;
      if (g_event) SetEvent(g_event);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void blockTerminationSignals() {
  // Manual reset: once set it stays set, so an event arriving before the wait begins is not lost.
  if (!g_event) g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

void ignoreBrokenPipe() {}

bool waitForTerminationSignal(const core::Context& stop) {
  if (!g_event) blockTerminationSignals();
  while (!stop.Done()) {
    // The timeout bounds how late an ended stop context is noticed: about 100 ms without a wake.
    if (WaitForSingleObject(g_event, 100) == WAIT_OBJECT_0 && g_signalled) return true;
  }
  return false;
}

void wakeSignalWaiter() {
  if (g_event) SetEvent(g_event);
}

}  // namespace pelorix::hubmain
