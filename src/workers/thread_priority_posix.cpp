#include "workers/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pelorix::workers {

void LowerCurrentThreadPriority() {
#ifdef SCHED_IDLE
  // Threads this one starts (the recogniser's own helpers) inherit the policy.
  sched_param none{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0) return;
#endif
  // On Linux the nice value belongs to the thread, so this lowers only the calling thread.
  setpriority(PRIO_PROCESS, 0, 19);
}

}  // namespace pelorix::workers
