// The search's own copy of the recognised page texts (folded for search), apart from the
// document records: a search reads a snapshot of it without holding any lock, so no number of
// searches ever keeps a writer of documents or of texts waiting, and a writer of documents
// never waits for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::storage {

class TextIndex {
 public:
  // page -> folded text of one document; never changed once shared.
  using PageTexts = std::map<std::string, std::string, std::less<>>;
  using Snapshot = std::map<std::string, std::shared_ptr<const PageTexts>, std::less<>>;

  void Set(std::string_view docID, std::string_view pageID, std::string folded);
  // An empty pageID forgets the whole document. Never waits for the index's lock: a forget
  // asked while the lock is held is applied by the next use of the index, before it reads
  // anything (a search reads only the pages its document list names, so a text forgotten a
  // moment late is never found meanwhile).
  void Forget(std::string_view docID, std::string_view pageID);
  // What the index holds now, shared until the next change (so searches between changes
  // share one).
  std::shared_ptr<const Snapshot> Current() const;
  // Moves with every change.
  uint64_t Version() const;

 private:
  // Tests hold the lock to show which work waits for it.
  friend struct TextIndexLockHolder;
  // Guards the fields below; held for one document's copy or one snapshot's build, never while
  // calling out. The texts are mutable because a forget already asked is part of what the
  // index holds: a reader applies it before it reads.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const PageTexts>, std::less<>> docs_;
  mutable std::shared_ptr<const Snapshot> current_;  // null after a change
  mutable uint64_t version_ = 0;
  // Forgets not applied yet (a leaf, taken under mu_ or alone).
  mutable std::mutex forgetMu_;
  mutable std::vector<std::pair<std::string, std::string>> forgets_;
  void applyForgetsLocked() const;
  void forgetLocked(std::string_view docID, std::string_view pageID) const;
};

}  // namespace pelorix::storage
