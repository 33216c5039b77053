// Interrupt and terminate signals of the process. blockTerminationSignals() must run before any
// thread starts, so that only the waiting thread receives them.
#pragma once

#include "core/context.h"

namespace pelorix::hubmain {

void blockTerminationSignals();
// A client that hangs up mid-answer must cost the hub that connection only: a write to a
// closed socket or pipe reports an error instead of ending the process (POSIX: SIGPIPE is
// ignored; Windows has no such signal).
void ignoreBrokenPipe();
// Waits for SIGINT/SIGTERM (console control events on Windows) or until stop ends; true when
// a signal arrived.
bool waitForTerminationSignal(const core::Context& stop);
// Wakes a waitForTerminationSignal() whose stop context has ended.
void wakeSignalWaiter();

}  // namespace pelorix::hubmain
