// The Windows heap has no per-thread arenas to bound; what it can give back, it gives on
// request.
#include "core/memory.h"

#include <malloc.h>

namespace pelorix::core {

void LimitAllocatorArenas() {}

void ReturnFreeMemory() { _heapmin(); }

}  // namespace pelorix::core
