// Renders the straightening of pages that a job stored as delivered (the job option
// "straighten"): the scan only measures the skew on the copy it decodes anyway, and the
// full-size turn, crop and re-encode happen here, after the page is safely stored. Pages of
// a job that asked for them upright (the job option "upright") have their orientation found
// here too, from their text, and get the quarter turn as their rotation. A page
// stays marked pending in its record until its straightened rendering is committed, so a hub
// stopped or killed meanwhile loses nothing and finishes the page after its next start.
// One thread, started when work arrives and ended when the queue is empty.
#pragma once

#include "protocol/logger.h"
#include "storage/store.h"
#include "workers/document_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace pelorix::workers {

class StraightenWorker : public DocumentWorker {
 public:
  StraightenWorker(std::shared_ptr<storage::Store> store, protocol::Logger* log);
  ~StraightenWorker() override;
  StraightenWorker(const StraightenWorker&) = delete;
  StraightenWorker& operator=(const StraightenWorker&) = delete;

  // Queues every document that has a pending page (left by a hub that stopped).
  void Start() override;
  // Waits for the page being rendered; what is still queued stays pending on disk.
  void Stop() override;
  // The document's pages changed: render whatever of it is pending.
  void DocumentChanged(const std::string& docID) override;
  // Waits until nothing is queued or being rendered (tests); false when the time ran out.
  bool WaitIdle(std::chrono::milliseconds limit);
  // Whether the document is queued or being rendered. It stays so until the rendered page's
  // change has been announced, so whoever hears of the change next sees it after this.
  bool Pending(const std::string& docID);
  // Called, with no lock held, each time the thread has finished with a document (after its
  // change was announced): whoever waits for it asks Pending again then. Set before Start.
  void SetOnDone(std::function<void(const std::string& docID)> cb) { onDone_ = std::move(cb); }

 private:
  void run();
  void processDocument(const std::string& docID);
  // The quarter turn clockwise the page's text asks for; 0 when it cannot be told.
  int uprightTurn(const std::string& docID, const storage::PageMeta& page);

  std::shared_ptr<storage::Store> store_;
  protocol::Logger* log_;
  std::function<void(const std::string&)> onDone_;

  std::mutex mu_;  // guards every field below; never held while calling the store
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::set<std::string> queued_;
  std::string current_;  // the document being rendered
  std::thread thread_;
  bool running_ = false;  // thread_ is in its loop (else it has ended or was never started)
  bool stopping_ = false;
  std::atomic<bool> orientationWarned_{false};  // said once that this build cannot tell
};

}  // namespace pelorix::workers
