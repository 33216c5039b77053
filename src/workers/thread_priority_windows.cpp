/*
 * Drops the calling thread to Windows' idle priority, ignoring a failure.
 */
#include "workers/thread_priority.h"

#include <windows.h>

namespace pelorix::workers {

void LowerCurrentThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE); }

}  // namespace pelorix::workers
