/*
 * Puts the calling thread at Windows' idle priority, below normal work.
 */
#include "storage/thread_priority.h"

#include <windows.h>

namespace pelorix::storage {

void LowerCurrentThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE); }

}  // namespace pelorix::storage
