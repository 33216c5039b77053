/*
 * Renders pending page turns on one background thread fed by a queue of document ids.
 * DocumentChanged queues an id and starts the thread when none is running; run takes ids one at a
 * time, and processDocument asks the store to render the pages marked pending. Those marks live in
 * the store's records, so Stop can drop the queue and Start can rebuild it. mu_ guards the queue
 * and the run state, and is released before each store call and callback.
 */
#include "workers/straighten_worker.h"

#include "imgproc/imgproc.h"
#include "imgproc/ocr.h"
#include "storage/atomic_file.h"

namespace pelorix::workers {

using storage::Document;
using storage::PageMeta;

namespace {

constexpr char kStraighten[] = "STRAIGHTEN";

bool hasPending(const Document& d) {
  for (const PageMeta& p : d.Pages)
    if (p.StraightenPending || p.UprightPending) return true;
  return false;
}

}  // namespace

StraightenWorker::StraightenWorker(std::shared_ptr<storage::Store> store, protocol::Logger* log)
    : store_(std::move(store)), log_(log) {}

StraightenWorker::~StraightenWorker() { Stop(); }

void StraightenWorker::Start() {
  for (const Document& d : store_->ListDocuments())
    if (hasPending(d)) DocumentChanged(d.ID);
}

void StraightenWorker::Stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
    queued_.clear();
    // Taken out under the lock but joined after it is released: run needs mu_ to see stopping_ and
    // leave its loop.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void StraightenWorker::DocumentChanged(const std::string& docID) {
  if (docID.empty()) return;  // a settings change: nothing to render
  std::thread finished;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // queued_ mirrors queue_, so a document already waiting is not added twice. One being rendered
    // has left the set and can be queued again, which gives a change made meanwhile its own pass.
    if (queued_.insert(docID).second) queue_.push_back(docID);
    if (!running_) {
      // The last thread has left its loop; it only waits to be joined.
      finished = std::move(thread_);
      // Set here, not by the new thread, so that a second call arriving before it runs starts no
      // other. run clears the flag under the same lock that finds the queue empty, so an id is
      // either seen by the running thread or gets a new one.
      running_ = true;
      thread_ = std::thread([this] { run(); });
    }
  }
  if (finished.joinable()) finished.join();
}

bool StraightenWorker::Pending(const std::string& docID) {
  std::lock_guard lk(mu_);
  return queued_.count(docID) > 0 || current_ == docID;
}

bool StraightenWorker::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // An empty queue alone is not enough: the last document leaves it before its rendering begins.
  return idle_.wait_for(lk, limit, [&] { return queue_.empty() && !running_; });
}

void StraightenWorker::run() {
  for (;;) {
    std::string doc;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || queue_.empty()) {
        running_ = false;
        idle_.notify_all();
        return;
      }
      doc = queue_.front();
      queue_.pop_front();
      // Leaving queued_ and becoming current_ happen under one lock, so Pending sees no gap
      // between them.
      queued_.erase(doc);
      current_ = doc;
    }
    processDocument(doc);
    {
      std::lock_guard lk(mu_);
      current_.clear();
    }
    // current_ is already cleared, so a callback that asks Pending gets true only if the document
    // was queued again.
    if (onDone_) onDone_(doc);
  }
}

int StraightenWorker::uprightTurn(const std::string& docID, const PageMeta& page) {
  if (!imgproc::ocr::OrientationAvailable()) {
    // exchange returns the old value, so only the first page to get here logs the warning.
    if (!orientationWarned_.exchange(true))
      protocol::Logger::Warn(log_, kStraighten, "Страницы не повёрнуты по тексту: определение ориентации недоступно");
    return 0;
  }
  // While the page waits its rendering is still the page as delivered.
  core::Result<std::string> path = store_->GetPageFilePath(docID, page.ID, false);
  // Each step passes on the error of the one before it, so a failed lookup, read, decode or
  // recognition ends at the single check below.
  core::Result<std::string> data = path ? storage::ReadWholeFile(*path) : core::Result<std::string>(path.error());
  core::Result<imgproc::Image> img = data ? imgproc::decodeJPEG(*data) : core::Result<imgproc::Image>(data.error());
  core::Result<int> turn = img ? imgproc::ocr::UprightTurn(*img, page.DPI) : core::Result<int>(img.error());
  if (!turn) {
    protocol::Logger::Warn(log_, kStraighten, "Ориентация страницы {} не определена: {}", page.ID, turn.error().Message());
    return 0;
  }
  if (*turn != 0)
    protocol::Logger::Info(log_, kStraighten, "Страница {} документа {} повёрнута по тексту на {}°", page.ID, docID,
                           *turn);
  return *turn;
}

void StraightenWorker::processDocument(const std::string& docID) {
  std::optional<Document> doc = store_->GetDocument(docID);
  if (!doc) return;
  for (const PageMeta& page : doc->Pages) {
    if (!page.StraightenPending && !page.UprightPending) continue;
    {
      std::lock_guard lk(mu_);
      // Looked at before each pending page, so Stop waits for one page at most, not the whole
      // document.
      if (stopping_) return;
    }
    // Turning upright renders a pending straightening with it, in one rendering.
    core::Status st = page.UprightPending ? store_->UprightPendingPage(docID, page.ID, uprightTurn(docID, page))
                                          : store_->StraightenPendingPage(docID, page.ID);
    // A page edited or deleted meanwhile needs nothing more; anything else stays pending and
    // is tried again at the document's next change or the next start.
    if (!st && !st.error().Is(core::ErrorKind::Gone))
      protocol::Logger::Warn(log_, kStraighten, "Страница {} не выровнена: {}", page.ID, st.error().Message());
  }
}

}  // namespace pelorix::workers
