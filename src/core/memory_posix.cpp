#include "core/memory.h"

#include <malloc.h>

namespace pelorix::core {

// Four arenas keep allocation from contending on a busy hub (each thread also has its own
// small cache in front of them) while holding far less than one arena per thread.
void LimitAllocatorArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 4);
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace pelorix::core
