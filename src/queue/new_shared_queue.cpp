/*
 * Picks the executor for a new shared queue and builds the queue. The overloads form a chain: a
 * concrete store is wrapped in a StoreAdapter, a manager is turned into an executor, and the
 * executor form creates the queue. The demo flag takes effect in that last step, where demoExecute
 * replaces whatever executor was passed.
 */
#include "queue/demo_executor.h"
#include "queue/shared_queue.h"

#include "protocol/manager.h"
#include "queue/store_adapter.h"

namespace pelorix::queue {

std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Logger> log,
                                            ScanExecutor scan, bool demo, QueueOptions opts) {
  return SharedQueue::Create(std::move(store), std::move(log), demo ? ScanExecutor(demoExecute) : std::move(scan),
                             std::move(opts));
}

std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<JobStore> store, std::shared_ptr<protocol::Manager> manager,
                                            bool demo, QueueOptions opts) {
  std::shared_ptr<protocol::Logger> log = manager ? manager->SharedLog() : nullptr;
  // The closure shares ownership of the manager, which therefore lives as long as the executor.
  // With a null manager the closure is discarded below in favour of demoExecute.
  ScanExecutor scan = [manager](const core::Context& ctx, const protocol::ScannerInfo& info,
                                const protocol::ProgressCallbacks& cb, protocol::Logger*,
                                const protocol::ScanSettings& settings) {
    return manager->Scan(ctx, info, settings, cb);
  };
  return NewSharedQueue(std::move(store), std::move(log), manager ? std::move(scan) : ScanExecutor(demoExecute), demo,
                        std::move(opts));
}

std::shared_ptr<SharedQueue> NewSharedQueue(std::shared_ptr<storage::Store> store,
                                            std::shared_ptr<protocol::Manager> manager, bool demo, QueueOptions opts) {
  return NewSharedQueue(std::make_shared<StoreAdapter>(std::move(store)), std::move(manager), demo, std::move(opts));
}

}  // namespace pelorix::queue
