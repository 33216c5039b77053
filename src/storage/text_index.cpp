/*
 * Keeps the folded page texts per document, copy on write: a change replaces a document's map, so
 * snapshots already handed out can be read without a lock. Removals are queued under a second
 * mutex and applied by whoever next holds the main one, so Forget never waits for a long holder of
 * it. Where both are held, mu_ is taken first.
 */
#include "storage/text_index.h"

namespace pelorix::storage {

void TextIndex::Set(std::string_view docID, std::string_view pageID, std::string folded) {
  std::lock_guard lk(mu_);
  // Removals queued earlier go first, or they would later erase the text set here.
  applyForgetsLocked();
  auto it = docs_.find(docID);
  auto next = it == docs_.end() ? std::make_shared<PageTexts>() : std::make_shared<PageTexts>(*it->second);
  (*next)[std::string(pageID)] = std::move(folded);
  if (it == docs_.end()) docs_.emplace(std::string(docID), std::move(next));
  else it->second = std::move(next);
  current_.reset();
  version_++;
}

void TextIndex::Forget(std::string_view docID, std::string_view pageID) {
  {
    std::lock_guard lk(forgetMu_);
    forgets_.emplace_back(docID, pageID);
  }
  // Whoever holds the lock now, or takes it next, applies it otherwise.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (lk.owns_lock()) applyForgetsLocked();
}

void TextIndex::applyForgetsLocked() const {
  std::vector<std::pair<std::string, std::string>> forgets;
  {
    std::lock_guard lk(forgetMu_);
    forgets.swap(forgets_);
  }
  for (const auto& [doc, page] : forgets) forgetLocked(doc, page);
}

void TextIndex::forgetLocked(std::string_view docID, std::string_view pageID) const {
  auto it = docs_.find(docID);
  if (it == docs_.end()) return;
  if (pageID.empty()) {
    docs_.erase(it);
  } else {
    // An unknown page changes nothing, so the cached snapshot and the version stay.
    if (it->second->find(pageID) == it->second->end()) return;
    auto next = std::make_shared<PageTexts>(*it->second);
    next->erase(next->find(pageID));
    it->second = std::move(next);
  }
  current_.reset();
  version_++;
}

std::shared_ptr<const TextIndex::Snapshot> TextIndex::Current() const {
  std::lock_guard lk(mu_);
  applyForgetsLocked();
  // Copies the map of shared pointers, not the texts, and only after a change.
  if (!current_) current_ = std::make_shared<const Snapshot>(docs_.begin(), docs_.end());
  return current_;
}

uint64_t TextIndex::Version() const {
  std::lock_guard lk(mu_);
  applyForgetsLocked();
  return version_;
}

}  // namespace pelorix::storage
