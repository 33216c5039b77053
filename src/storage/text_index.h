// The search's own copy of the recognised page texts (folded for search), apart from the
// document records: a search reads a snapshot of it without holding any lock, so no number of
// searches ever keeps a writer of documents or of texts waiting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pelorix::storage {

class TextIndex {
 public:
  // page -> folded text of one document; never changed once shared.
  using PageTexts = std::map<std::string, std::string, std::less<>>;
  using Snapshot = std::map<std::string, std::shared_ptr<const PageTexts>, std::less<>>;

  void Set(std::string_view docID, std::string_view pageID, std::string folded);
  // An empty pageID forgets the whole document.
  void Forget(std::string_view docID, std::string_view pageID);
  // What the index holds now, shared until the next change (so searches between changes
  // share one).
  std::shared_ptr<const Snapshot> Current() const;
  // Moves with every change.
  uint64_t Version() const;

 private:
  // Guards the fields below; held for one document's copy or one snapshot's build, never while
  // calling out.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const PageTexts>, std::less<>> docs_;
  mutable std::shared_ptr<const Snapshot> current_;  // null after a change
  uint64_t version_ = 0;
};

}  // namespace pelorix::storage
