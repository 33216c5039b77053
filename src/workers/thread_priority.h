// Background work that must never slow a scan or a request: the calling thread asks the
// system to run it only when nothing else wants the processor.
#pragma once

namespace pelorix::workers {

void LowerCurrentThreadPriority();

}  // namespace pelorix::workers
