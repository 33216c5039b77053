/*
 * Forwards the queue's calls to the Store and remembers each document created here until its first
 * page write. Both ways of adding a page pass the result of that write to settleFirstPage, which
 * forgets the document and, after a failure, may delete it.
 */
#include "queue/store_adapter.h"

namespace pelorix::queue {

std::optional<protocol::ScannerInfo> StoreAdapter::GetScanner(const std::string& id) { return store_->GetScanner(id); }

bool StoreAdapter::DocumentExists(const std::string& docId) { return store_->GetDocument(docId).has_value(); }

std::string StoreAdapter::CreateDocument(const std::string& title, const std::string& author,
                                         const std::string& scannerId, const std::string& scannerName) {
  std::string id = store_->CreateDocument(title, author, scannerId, scannerName).ID;
  std::lock_guard lk(mu_);
  awaitingFirstPage_.insert(id);
  return id;
}

// A document this adapter created is taken back when its first page could not be stored.
void StoreAdapter::settleFirstPage(const std::string& docId, bool stored) {
  bool fresh;
  {
    std::lock_guard lk(mu_);
    // Only the first settled write finds the id here, so a failure on, say, the third page leaves
    // the document alone.
    fresh = awaitingFirstPage_.erase(docId) > 0;
  }
  if (stored || !fresh) return;
  auto doc = store_->GetDocument(docId);
  // A document that holds a page by now is kept, although this write failed.
  if (doc && doc->Pages.empty()) (void)store_->DeleteDocument(docId);
}

core::Status StoreAdapter::AddPage(const std::string& docId, const protocol::ScannedPage& page) {
  auto r = store_->AddPage(docId, page);
  settleFirstPage(docId, r.ok());
  if (!r.ok()) return r.error();
  return core::OK();
}

core::Result<bool> StoreAdapter::AddPageWith(const std::function<std::string()>& target,
                                             const protocol::ScannedPage& page, const protocol::ScanSettings& settings) {
  auto prepared = store_->PreparePage(page, settings.Straighten);
  if (!prepared) return prepared.error();
  // Returns before target() is called, so a skipped blank page settles nothing and an awaited
  // first page stays awaited.
  if (settings.SkipBlankPages && prepared->Original.Blank) return false;
  prepared->UprightPending = settings.Upright;
  std::string docId = target();
  auto r = store_->AddPreparedPage(docId, std::move(*prepared));
  settleFirstPage(docId, r.ok());
  if (!r) return r.error();
  return true;
}

}  // namespace pelorix::queue
