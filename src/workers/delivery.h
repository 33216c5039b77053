// Delivery of finished documents into a folder of the office's choosing (a document system's
// inbox, a shared folder): each as one PDF, written under a hidden temporary name and then
// given its final name, never replacing a file (a suffix is added instead). A failure is
// logged, recorded on the document and tried again by itself after a pause that grows with each
// failure (and at once at the document's next change, a rename included); the document stays in
// the inbox either way. A job's end marks the document on disk as due, so a hub stopped before
// the file is written delivers it after its next start. A document whose pages are still being straightened,
// or (for a searchable PDF) read, waits for those workers' signal that they are done with it.
#pragma once

#include "protocol/logger.h"
#include "storage/store.h"
#include "workers/document_worker.h"
#include "workers/straighten_worker.h"
#include "workers/text_worker.h"

#include <chrono>
#include <map>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace pelorix::workers {

class Delivery : public DocumentWorker {
 public:
  // texts may be null: searchable PDFs are then written with whatever text is there.
  Delivery(std::shared_ptr<storage::Store> store, TextWorker* texts, protocol::Logger* log);
  ~Delivery() override;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // Removes temporary files an interrupted delivery left in the folder, then starts the thread.
  void Start() override;
  void Stop() override;
  // A job ended with this document from the named profile.
  void JobEnded(const std::string& docID, const std::string& profileName) override;
  // The document changed (or, with an empty identifier, the settings did): a failed delivery
  // is tried again, and a delivery waiting for the document's pages looks at them again.
  void DocumentChanged(const std::string& docID) override;
  // Delivers now, on the caller's thread (what the thread does for each queued document).
  core::Status DeliverNow(const std::string& docID, const std::string& profileName);
  // Called after each delivery's outcome is recorded on its document (the hub pushes the new
  // state then). Set before Start.
  void SetOnResult(std::function<void()> cb) { onResult_ = std::move(cb); }
  // The worker that turns a job's pages straight after they are stored: a document is
  // delivered only once it is done with it. Set before Start.
  void SetStraightener(StraightenWorker* w);
  // Waits until nothing is queued or waiting (tests); retries not yet due do not count.
  bool WaitIdle(std::chrono::milliseconds limit);
  // The pause before the first retry of a failed delivery, doubled for each further failure up
  // to the longest. Set before Start.
  void SetRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
    firstRetry_ = first;
    longestRetry_ = longest;
  }

  // The file name (without folder) for a document, from the pattern.
  static std::string FileNameFor(const std::string& pattern, const storage::Document& doc,
                                 const std::string& profileName);

 private:
  struct Item {
    std::string doc;
    std::string profile;
    std::chrono::steady_clock::time_point notBefore;
  };
  void run();
  // After a failed delivery: the next try, after a pause that grows with each failure.
  void scheduleRetryLocked(Item item);
  // Items whose wait for the workers or whose retry pause is over go back to the queue.
  void releaseDueLocked(std::chrono::steady_clock::time_point now);
  // A worker is done with the document, or the document changed: what waits looks again.
  void wake();
  void removeLeftovers(const std::string& folder);

  std::shared_ptr<storage::Store> store_;
  TextWorker* texts_;
  StraightenWorker* straightener_ = nullptr;
  protocol::Logger* log_;
  std::function<void()> onResult_;

  std::mutex mu_;  // guards the fields below; never held while calling the store
  std::condition_variable cv_;    // the thread: something queued, woken or stopping
  std::condition_variable idle_;  // WaitIdle: nothing queued, waiting or being delivered
  std::deque<Item> queue_;        // to be looked at now
  std::deque<Item> waiting_;      // waiting for the workers, each at most kTextWait from notBefore
  std::deque<Item> retries_;      // failed, to be tried again at notBefore
  std::map<std::string, int> failures_;  // document -> failed tries in a row
  std::chrono::milliseconds firstRetry_{5000};
  std::chrono::milliseconds longestRetry_{600000};
  uint64_t wakes_ = 0;            // counts wake(), so a signal between a look and the wait is kept
  std::map<std::string, std::string> profiles_;  // document -> profile name of its last job
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace pelorix::workers
