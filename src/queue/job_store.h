// The few document-store operations the queue needs. The hub's Store satisfies them through
// StoreAdapter; tests may script them. Implementations are called without the queue's lock
// held and from several job tasks at once.
#pragma once

#include "core/error.h"
#include "protocol/types.h"

#include <functional>
#include <optional>
#include <string>

namespace pelorix::queue {

class JobStore {
 public:
  virtual ~JobStore() = default;

  // A copy of the profile, or none when no profile has the identifier.
  virtual std::optional<protocol::ScannerInfo> GetScanner(const std::string& id) = 0;
  // Whether a document with the identifier exists now.
  virtual bool DocumentExists(const std::string& docId) = 0;
  // Creates an empty document and returns its identifier.
  virtual std::string CreateDocument(const std::string& title, const std::string& author, const std::string& scannerId,
                                     const std::string& scannerName) = 0;
  // Stores one page at the end of the document, or returns why it could not.
  virtual core::Status AddPage(const std::string& docId, const protocol::ScannedPage& page) = 0;
  // Stores the page as the job's settings ask (blank pages dropped, pages straightened) at the
  // end of the document that target() names; target() is called only for a page that is kept,
  // so a job whose pages are all blank makes no document. false: the page was dropped.
  virtual core::Result<bool> AddPageWith(const std::function<std::string()>& target, const protocol::ScannedPage& page,
                                         const protocol::ScanSettings& settings) {
    if (core::Status st = AddPage(target(), page); !st) return st.error();
    return true;
  }
};

}  // namespace pelorix::queue
