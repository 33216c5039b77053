#include "queue/demo_executor.h"
#include "queue/shared_queue.h"

namespace pelorix::queue {

std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log,
                                            ScanExecutor scan, bool demo, QueueOptions opts) {
  return SharedQueue::Create(std::move(store), std::move(log), demo ? ScanExecutor(demoExecute) : std::move(scan),
                             std::move(opts));
}

}  // namespace pelorix::queue
