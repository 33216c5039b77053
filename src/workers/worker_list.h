// The hub's document workers in one list: started in the order they were added, stopped in the
// reverse order (a worker added later may ask the earlier ones, never the other way round), and
// every event reaches each in that order.
#pragma once

#include "protocol/logger.h"
#include "storage/store.h"
#include "workers/document_worker.h"

#include <functional>
#include <memory>
#include <vector>

namespace pelorix::workers {

class WorkerList {
 public:
  WorkerList() = default;
  ~WorkerList();
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;

  // Before Start only: the list is read without a lock once running.
  template <class W>
  W* Add(std::unique_ptr<W> worker) {
    W* raw = worker.get();
    workers_.push_back(std::move(worker));
    return raw;
  }
  void Start();
  // Idempotent; also run by the destructor.
  void Stop();
  void DocumentChanged(const std::string& docID);
  void JobEnded(const std::string& docID, const std::string& profileName);
  // Pages whose text is still to be read (0 without a recogniser in the list).
  int PagesWaitingForText() const;
  void SetTextWorker(const class TextWorker* w) { texts_ = w; }

 private:
  std::vector<std::unique_ptr<DocumentWorker>> workers_;
  bool started_ = false;
  const TextWorker* texts_ = nullptr;
};

// The hub's list: straightening, text recognition, then delivery, which waits for both.
// onDelivered runs after each delivery's outcome is recorded on its document, onTextStored after
// each page text is stored (a search may find more). idlePriority off
// is for tests on a busy machine, where idle-priority threads may wait for minutes.
std::unique_ptr<WorkerList> NewDocumentWorkers(std::shared_ptr<storage::Store> store, protocol::Logger* log,
                                               std::function<void()> onDelivered, bool idlePriority = true,
                                               std::function<void()> onTextStored = nullptr);

}  // namespace pelorix::workers
