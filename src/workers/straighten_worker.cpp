#include "workers/straighten_worker.h"

namespace pelorix::workers {

using storage::Document;
using storage::PageMeta;

namespace {

constexpr char kStraighten[] = "STRAIGHTEN";

bool hasPending(const Document& d) {
  for (const PageMeta& p : d.Pages)
    if (p.StraightenPending) return true;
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
    if (queued_.insert(docID).second) queue_.push_back(docID);
    if (!running_) {
      // The last thread has left its loop; it only waits to be joined.
      finished = std::move(thread_);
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
      queued_.erase(doc);
      current_ = doc;
    }
    processDocument(doc);
    {
      std::lock_guard lk(mu_);
      current_.clear();
    }
    if (onDone_) onDone_(doc);
  }
}

void StraightenWorker::processDocument(const std::string& docID) {
  std::optional<Document> doc = store_->GetDocument(docID);
  if (!doc) return;
  for (const PageMeta& page : doc->Pages) {
    if (!page.StraightenPending) continue;
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
    }
    core::Status st = store_->StraightenPendingPage(docID, page.ID);
    // A page edited or deleted meanwhile needs nothing more; anything else stays pending and
    // is tried again at the document's next change or the next start.
    if (!st && !st.error().Is(core::ErrorKind::Gone))
      protocol::Logger::Warn(log_, kStraighten, "Страница {} не выровнена: {}", page.ID, st.error().Message());
  }
}

}  // namespace pelorix::workers
