// Reads the text of stored pages in the background. Documents are queued when their pages
// change and, at start, all of them (the sweep finds pages whose text is missing or older
// than their rendering, and feeds the search with what is already on disk). One page per
// thread, no more threads than cores less one (at most four), each at idle priority; threads
// end when the queue is empty, so an idle hub holds no recogniser in memory.
#pragma once

#include "protocol/logger.h"
#include "storage/store.h"
#include "workers/document_worker.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pelorix::workers {

class TextWorker : public DocumentWorker {
 public:
  // Recognition runs only while the store's setting allows it and the platform has an
  // engine; otherwise the worker only indexes texts already on disk.
  // idlePriority off is for tests on a busy machine, where idle-priority threads may wait
  // for minutes.
  TextWorker(std::shared_ptr<storage::Store> store, protocol::Logger* log, int maxThreads = 0, bool idlePriority = true);
  ~TextWorker() override;
  TextWorker(const TextWorker&) = delete;
  TextWorker& operator=(const TextWorker&) = delete;

  // Queues every document once.
  void Start() override;
  // Cancels what is being read and waits for the threads.
  void Stop() override;
  // A document's pages changed (or recognition was switched on): look at it again.
  void DocumentChanged(const std::string& docID) override;
  // Waits until nothing is queued or being read (for tests and the delivery of searchable
  // PDFs); false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Whether the document has queued or running work.
  bool Pending(const std::string& docID) const;
  // Someone waits for this document's text (a delivery of a searchable PDF): its pages are
  // read before the backlog. A thread reading another document gives way after its page
  // when every thread is busy; that document goes back to the head of the backlog.
  void Prioritise(const std::string& docID);
  // Pages whose text is still to be read, over the documents queued or being read; 0 while
  // recognition is off. Reads the stored texts of those documents: for the settings page,
  // not for every state push.
  int PagesWaiting() const;
  // Called, with no lock held, each time a thread has finished with a document: whoever
  // waits for its text asks Pending again then. Set before Start.
  void SetOnDone(std::function<void(const std::string& docID)> cb) { onDone_ = std::move(cb); }
  // Called after each page text is stored, so that clients can search it at once. Set before Start.
  void SetOnText(std::function<void()> cb) { onText_ = std::move(cb); }

 private:
  // One running thread and what it is reading.
  struct Slot {
    std::thread thread;
    bool done = false;  // the thread has left its loop and only waits to be joined
    std::string doc, page;
    int version = 0;
    std::atomic<bool> recheck{false};
  };
  void run(Slot* slot);
  // False when the thread gave way to a document someone waits for.
  bool processDocument(const std::string& docID, Slot& slot);
  bool wanted(Slot& slot) const;
  bool giveWay(Slot& slot);
  void startThreadLocked(std::vector<std::thread>& finished);

  std::shared_ptr<storage::Store> store_;
  protocol::Logger* log_;
  int maxThreads_;
  bool idlePriority_;
  std::function<void(const std::string&)> onDone_;
  std::function<void()> onText_;

  mutable std::mutex mu_;  // guards every field below; never held while calling the store
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::set<std::string> queued_;
  std::set<std::string> urgent_;  // documents someone waits for, read first
  std::list<Slot> slots_;  // stable addresses: each thread holds its own
  int running_ = 0;
  bool stopping_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace pelorix::workers
