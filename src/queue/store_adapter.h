// The hub's Store seen through the queue's narrow JobStore view.
#pragma once

#include "queue/job_store.h"
#include "storage/store.h"

#include <memory>
#include <mutex>
#include <set>

namespace pelorix::queue {

class StoreAdapter : public JobStore {
 public:
  explicit StoreAdapter(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}

  std::optional<protocol::ScannerInfo> GetScanner(const std::string& id) override;
  bool DocumentExists(const std::string& docId) override;
  std::string CreateDocument(const std::string& title, const std::string& author, const std::string& scannerId,
                             const std::string& scannerName) override;
  core::Status AddPage(const std::string& docId, const protocol::ScannedPage& page) override;
  core::Result<bool> AddPageWith(const std::function<std::string()>& target, const protocol::ScannedPage& page,
                                 const protocol::ScanSettings& settings) override;

 private:
  void settleFirstPage(const std::string& docId, bool stored);
  std::shared_ptr<storage::Store> store_;
  // Documents created here that have not received a page yet. A job whose first page the
  // disk refuses takes its document back instead of leaving an empty one in the inbox.
  std::mutex mu_;
  std::set<std::string> awaitingFirstPage_;
};

}  // namespace pelorix::queue
