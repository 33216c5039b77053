/*
 * Builds the chain of document workers and passes start, stop and change events along it. The list
 * owns the workers, while later ones keep raw pointers to earlier ones, so both stopping and
 * destruction go from the back. Events are forwarded whether or not the list has been started.
 */
#include "workers/worker_list.h"

#include "workers/delivery.h"
#include "workers/straighten_worker.h"
#include "workers/text_worker.h"

namespace pelorix::workers {

WorkerList::~WorkerList() {
  Stop();
  // Later workers hold pointers to earlier ones.
  while (!workers_.empty()) workers_.pop_back();
}

void WorkerList::Start() {
  started_ = true;
  for (auto& w : workers_) w->Start();
}

void WorkerList::Stop() {
  // Makes a second call do nothing, as when the destructor follows an explicit Stop.
  if (!started_) return;
  started_ = false;
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) (*it)->Stop();
}

void WorkerList::DocumentChanged(const std::string& docID) {
  for (auto& w : workers_) w->DocumentChanged(docID);
}

int WorkerList::PagesWaitingForText() const { return texts_ ? texts_->PagesWaiting() : 0; }

void WorkerList::JobEnded(const std::string& docID, const std::string& profileName) {
  for (auto& w : workers_) w->JobEnded(docID, profileName);
}

std::unique_ptr<WorkerList> NewDocumentWorkers(std::shared_ptr<storage::Store> store, protocol::Logger* log,
                                               std::function<void()> onDelivered, bool idlePriority,
                                               std::function<void()> onTextStored) {
  auto list = std::make_unique<WorkerList>();
  StraightenWorker* straightener = list->Add(std::make_unique<StraightenWorker>(store, log));
  // A thread count of 0 lets the worker choose: cores less one, kept within 1 to 4, so 2 cores
  // give 1 thread and 8 give 4.
  TextWorker* texts = list->Add(std::make_unique<TextWorker>(store, log, 0, idlePriority));
  list->SetTextWorker(texts);
  texts->SetOnText(std::move(onTextStored));
  // Added last because it uses the two workers above, which must outlive it.
  Delivery* delivery = list->Add(std::make_unique<Delivery>(store, texts, log));
  delivery->SetStraightener(straightener);
  delivery->SetOnResult(std::move(onDelivered));
  return list;
}

}  // namespace pelorix::workers
