// The documents owner's write lock. What gathered while it is held (warnings, changed
// documents, texts and files of removed records) is handled only after it is released, so no
// other lock and no slow file work is ever taken under it.
#pragma once

#include "storage/document_store.h"

#include <mutex>
#include <string>
#include <vector>

namespace pelorix::storage {

class DocumentStore::WriteLock {
 public:
  explicit WriteLock(const DocumentStore& s) : store_(s), lock_(s.mu_) {}
  ~WriteLock() {
    std::vector<std::string> warnings;
    warnings.swap(store_.pendingWarnings_);
    std::vector<std::string> changed;
    changed.swap(store_.pendingChangedDocs_);
    std::vector<std::pair<std::string, std::string>> forgets;
    forgets.swap(store_.pendingForgets_);
    std::vector<std::function<void()>> fileWork;
    fileWork.swap(store_.pendingFileWork_);
    // Every change happens under this lock, so raising the version here, after the change and
    // before anyone can read it, is enough for readers that compare versions.
    store_.version_.fetch_add(1, std::memory_order_release);
    lock_.unlock();
    // The search reads only pages its document snapshot still lists, so a text forgotten a
    // moment after its page went is never found meanwhile.
    for (const auto& [doc, page] : forgets) store_.texts_.Forget(doc, page);
    for (const auto& work : fileWork) work();
    for (const auto& w : warnings) store_.warn(w);
    if (store_.observer_)
      for (const auto& d : changed) store_.observer_(d);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  const DocumentStore& store_;
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace pelorix::storage
