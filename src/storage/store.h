// The hub's store: three owners of the data folder, each with its own lock and change counter,
// so that no one of them waits for another's work.
//   - the settings (SettingsStore: config.json, PINs, profiles), read as one shared record;
//   - the documents (DocumentStore: folders, pages, journals, exports);
//   - the search texts (TextIndex), which the documents tell of texts after their lock is
//     released and which searches read as a snapshot.
// Store puts them together for the callers that use more than one (the server, the queue, the
// workers), and joins them where a rule needs two: the retention purge reads the settings
// before it takes the documents' lock, never under it.
#pragma once

#include "core/error.h"
#include "protocol/logger.h"
#include "storage/datadir.h"
#include "storage/document_store.h"
#include "storage/page_text.h"
#include "storage/pin.h"
#include "storage/records.h"
#include "storage/settings_store.h"
#include "storage/text_index.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pelorix::storage {

class Store;

// Opens the store on dir (empty: the directory ResolveDataDir gives with no custom directory
// and both switches off). Creates the documents folder; writes no other file. The logger may
// be absent (warnings then go to stderr) and may be set later with SetLogger.
core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, protocol::Logger* logger = nullptr);

class Store final : public SettingsStore, public DocumentStore {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetLogger(protocol::Logger* logger);
  const std::string& BaseDir() const { return baseDir_; }
  // Moves with every change of the settings or the documents: equal values mean that
  // Settings and ListDocuments give what they gave before. (Each owner's counter only ever
  // grows, so their sum moves whenever either does.)
  uint64_t Version() const { return SettingsVersion() + DocumentsVersion(); }
  // Moves with every change of the recognised page texts: a search may find more than before.
  uint64_t TextsVersion() const { return texts_.Version(); }
  // The search texts, the third owner (changed through the documents owner only).
  const TextIndex& Texts() const { return texts_; }
  // The document workers hear of every change of a document's pages and, as a change of no
  // document (""), of every change of the settings they follow.
  void SetDocumentObserver(std::function<void(const std::string&)> observer);
  // Removes the documents unchanged for longer than the retention the settings hold.
  int PurgeExpiredDocuments() { return DocumentStore::PurgeExpiredDocuments(Settings()->RetentionHours); }

 private:
  friend core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, protocol::Logger* logger);
  Store(std::string baseDir, protocol::Logger* logger);

  const std::string baseDir_;
  // Bound by the documents owner when it is made and first used once the store is whole.
  TextIndex texts_;
};

}  // namespace pelorix::storage
