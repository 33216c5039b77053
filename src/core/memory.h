// Giving memory back to the system once a burst of work is over. The allocator keeps what a
// burst freed for the next one (glibc: in one arena for each thread that allocated, up to eight
// per core), so a hub that served one busy hour would otherwise hold its peak for good.
#pragma once

namespace pelorix::core {

// Bounds the number of allocator arenas; call before any thread starts. Threads then share a
// few arenas, and what one thread frees another can use again instead of growing its own.
void LimitAllocatorArenas();

// Hands the allocator's free memory back to the system. It walks every arena, so it may take
// some milliseconds: call it when work has ended, never on a request's path.
void ReturnFreeMemory();

}  // namespace pelorix::core
