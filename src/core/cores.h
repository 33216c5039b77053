// How many processors the process may run on. A hub pinned to a few cores (a container, a
// service given an affinity) that sized its thread pools by the machine's count would only
// switch between threads that have no core to run on.
#pragma once

namespace pelorix::core {

// At least 1.
int UsableCores();

}  // namespace pelorix::core
