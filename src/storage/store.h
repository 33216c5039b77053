// The hub's one store: the configuration (hub settings, PINs, scanner profiles) and the
// document inbox on disk under the data directory, behind one read/write lock. Every reader
// gets copies; every change is written to disk at once. Image work (normalising, rendering)
// runs outside the lock; file writes happen under it.
#pragma once

#include "core/error.h"
#include "protocol/logger.h"
#include "protocol/types.h"
#include "imgproc/imgproc.h"
#include "storage/datadir.h"
#include "storage/page_text.h"
#include "storage/pin.h"
#include "storage/records.h"
#include "storage/text_index.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::storage {

class Store;

// A file written before its place is known, under a temporary name in the documents folder;
// removed when it goes unused (a dropped blank page), and swept at start after a kill.
class StagedFile {
 public:
  StagedFile() = default;
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  StagedFile(StagedFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagedFile& operator=(StagedFile&& o) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();
  const std::string& Path() const { return path_; }
  bool Empty() const { return path_.empty(); }
  // The file was renamed into its place: nothing left to remove.
  void Placed() { path_.clear(); }

 private:
  std::string path_;
};

// A delivered page turned into the files it will be stored as, before any document is chosen:
// the queue looks at it (is it blank?) and only then decides whether to store it.
struct PreparedPage {
  imgproc::PageImages Original;  // the original, its thumbnail, size and the blank-page verdict
  // A page kept as delivered is written while it decodes; PageJPEG is then empty and the
  // original is this file, which AddPreparedPage moves into the document's folder.
  StagedFile StagedOriginal;
  int DPI = 0;
  std::string Protocol;
  // Straightening is asked for; pending when it would change the page. The page is stored as
  // delivered first, and the turn is rendered later (StraightenPendingPage), so a scan never
  // waits for a full-size turn and re-encode.
  bool Straighten = false;
  bool StraightenPending = false;
  // Turning upright is asked for: which way up the text stands is found later, off the scan
  // path (UprightPendingPage).
  bool UprightPending = false;
};

// The hub's own names and the foreign sites it trusts, each list changed only when given.
struct AccessNames {
  std::optional<std::vector<std::string>> AllowedOrigins;  // "http://host[:port]"
  std::optional<std::vector<std::string>> HostNames;       // "scan.office.lan"
};

// Opens the store on dir (empty: the directory ResolveDataDir gives with no custom directory
// and both switches off). Creates the documents folder; writes no other file. The logger may
// be absent (warnings then go to stderr) and may be set later with SetLogger.
core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, protocol::Logger* logger = nullptr);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void SetLogger(protocol::Logger* logger) { logger_.store(logger); }

  // ---- configuration ----
  const std::string& BaseDir() const { return baseDir_; }
  // The documents folder: temporary files left in it are removed at start.
  const std::string& DocsDir() const { return docsDir_; }
  // Moves with every write (configuration, profiles, documents, pages): equal values mean
  // that GetConfig and ListDocuments give what they gave before.
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  // Moves with every change of the recognised page texts: a search may find more than before.
  uint64_t TextsVersion() const { return texts_.Version(); }
  Config GetConfig() const;
  // The settings (config.json: names, PINs' stored forms, profiles, document settings) as one
  // shared record that is never changed once handed out: reading them costs no copy, and a new
  // one is made only after a change of the settings. Hot readers (every changing request,
  // every page change the workers hear of, every state) take this instead of GetConfig.
  std::shared_ptr<const Config> Settings() const;
  // Moves with every change of the settings.
  uint64_t SettingsVersion() const { return settingsVersion_.load(std::memory_order_acquire); }
  // The stored PIN forms alone (empty: that PIN is off), for the checks of every request.
  struct PINForms {
    std::string Access;
    std::string Admin;
  };
  PINForms GetPINForms() const;
  // Blank name: unchanged. A PIN changes only with its flag; a blank PIN turns it off.
  // Negative retention: unchanged. No default settings: unchanged. A change that cannot be
  // written is refused (ErrorKind::Storage) and not applied; a hub name longer than
  // kMaxNameChars is refused.
  core::Result<Config> UpdateHubSettingsFull(std::string_view hubName, std::string_view accessPIN, bool setAccessPIN,
                               std::string_view adminPIN, bool setAdminPIN, int retentionHours,
                               const std::optional<protocol::ScanSettings>& defaultSettings,
                               const AccessNames& names = {});
  // Creates or replaces (by identifier) a profile from the editor; none given gives none.
  std::optional<protocol::ScannerInfo> SaveProfile(const std::optional<protocol::ScannerInfo>& profile);
  // Merges a probe result (or a demo profile) into the profiles.
  void UpsertScanner(const std::optional<protocol::ScannerInfo>& profile);
  void RemoveScanner(std::string_view id);
  std::optional<protocol::ScannerInfo> GetScanner(std::string_view id) const;
  std::vector<protocol::ScannerInfo> ListScanners() const;

  // ---- documents ----
  Document CreateDocument(std::string_view title, std::string_view author, std::string_view scannerID,
                          std::string_view scannerName);
  // Normalises the page (outside the lock) and stores its three files.
  core::Result<PageMeta> AddPage(std::string_view docID, const protocol::ScannedPage& page);
  // The slow half of AddPage (no lock): decoding, the blank-page measure and, when asked,
  // whether straightening would change the page (measured on the same reduced decode). The
  // delivered bytes are written to disk meanwhile on a second thread, so the write costs the
  // scan no time of its own.
  core::Result<PreparedPage> PreparePage(const protocol::ScannedPage& page, bool straighten) const;
  // The fast half: the page's files and its record. Takes the staged original.
  core::Result<PageMeta> AddPreparedPage(std::string_view docID, PreparedPage&& page);
  // Newest change first.
  std::vector<Document> ListDocuments() const;
  // One version of one document, shared and never changed once handed out. Every version of
  // every document gets a revision of its own, so equal revisions mean equal records.
  struct DocumentRef {
    std::shared_ptr<const Document> Doc;
    uint64_t Rev = 0;
  };
  using DocumentList = std::vector<DocumentRef>;
  // The documents in ListDocuments' order without copying any record; while the store is
  // unchanged the same list is handed out again.
  std::shared_ptr<const DocumentList> SharedDocuments() const;
  std::optional<Document> GetDocument(std::string_view docID) const;
  core::Status RenameDocument(std::string_view docID, std::string_view title);
  core::Status DeleteDocument(std::string_view docID);
  // Path of the page's current rendering, or of its thumbnail.
  core::Result<std::string> GetPageFilePath(std::string_view docID, std::string_view pageID, bool thumbnail) const;
  // Re-renders the page from its original with an absolute rotation and filter (and, with
  // straighten, turned straight and cropped first).
  core::Result<PageMeta> EditPage(std::string_view docID, std::string_view pageID, int rotationDeg,
                                  std::string_view filter, bool straighten = false);
  // Renders a page whose straightening is pending: turned straight, with its rotation and
  // filter, the thumbnail with it, and the record no longer pending with a new version. Does
  // nothing when the page is not pending; refused (ErrorKind::Gone) when it was edited or
  // deleted meanwhile (the edit rendered it anyway).
  core::Status StraightenPendingPage(std::string_view docID, std::string_view pageID);
  // Settles a page whose orientation was pending, with the quarter turn clockwise that the
  // page's text asked for: the turn is added to its rotation, as a manual turn would be, and
  // rendered together with a pending straightening; with no turn and nothing else pending
  // only the record changes. Does nothing when the page is not pending; refused
  // (ErrorKind::Gone) when it was edited or deleted meanwhile.
  core::Status UprightPendingPage(std::string_view docID, std::string_view pageID, int turnDeg);
  core::Status MovePage(std::string_view docID, std::string_view pageID, int step);
  core::Status DeletePage(std::string_view docID, std::string_view pageID);
  // Removes the documents unchanged for longer than the retention; returns how many.
  int PurgeExpiredDocuments();
  // Writes every meta.json that has pages waiting in its journal out whole, so that the data
  // folder holds plain meta.json files only (at shutdown; start-up folds journals anyway).
  void FoldJournals();

  // ---- export ----
  // Writes the document's current page renderings as one PDF ("fit" or A4 layout); returns the
  // download file name. Streamed a page at a time: refusals and a first page gone write
  // nothing, but a later page whose file disappears during the export fails it part-way.
  core::Result<std::string> WriteDocumentPDF(std::string_view docID, std::string_view mode, std::ostream& out) const;
  // Streams the document's current page renderings as a ZIP, entry by entry.
  core::Result<std::string> WriteDocumentZIP(std::string_view docID, std::ostream& out) const;
  // The PDF with the recognised words as an invisible text layer over each page that has them
  // (pages whose text is not read yet are images only).
  core::Result<std::string> WriteDocumentSearchablePDF(std::string_view docID, std::string_view mode,
                                                       std::ostream& out) const;

  // ---- recognised text and search ----
  // Told, outside the lock, the identifier of every document whose pages changed (added,
  // edited, deleted, or the document deleted). Set once, before the hub serves.
  void SetDocumentObserver(std::function<void(const std::string&)> observer);
  // The page's current version, or 0 when there is no such page.
  int PageVersion(std::string_view docID, std::string_view pageID) const;
  // Stores the text read from the page's rendering of text.Version; refused when the page is
  // gone or was edited since. The text also joins the search.
  core::Status SavePageText(std::string_view docID, std::string_view pageID, const PageText& text);
  // The stored text, of whatever version, or none.
  std::optional<PageText> LoadPageText(std::string_view docID, std::string_view pageID) const;
  // Lets the search see a text already on disk (found by the start-up sweep).
  void IndexPageText(std::string_view docID, std::string_view pageID, std::string_view plain);
  // Documents whose title or recognised text holds every word of the query (case does not
  // matter), newest change first. An empty query finds nothing.
  std::vector<std::string> SearchDocuments(std::string_view query) const;
  // Records the outcome of delivering the document to the office's folder.
  // The document's delivery is due (its job ended): marked on disk, so that a hub stopped
  // before the file is written delivers it after its next start. A delivered file clears it.
  void MarkDeliveryDue(std::string_view docID);
  void SetDeliveryResult(std::string_view docID, std::string_view file, std::string_view error);
  // Sets the recognition switch and the delivery settings (the admin's settings page).
  // Not applied when it cannot be written.
  core::Result<Config> UpdateDocumentSettings(bool textRecognition, std::string_view deliveryFolder,
                                std::string_view deliveryPattern, std::string_view deliveryFormat);
  // The three switches of scanning from other programs (eSCL). Not applied when it cannot be
  // written.
  core::Result<Config> UpdateESCLSettings(bool server, bool withoutPIN, bool skipInbox);

 private:
  friend core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, protocol::Logger* logger);
  class WriteLock;
  Store(std::string baseDir, protocol::Logger* logger);

  void loadConfig();
  void loadDocuments();
  // Writes next as config.json; an error of kind Storage when it could not be written.
  core::Status saveConfigLocked(const Config& next);
  void saveConfigLocked();
  // Writes doc's meta.json; an error of kind Storage when it could not be written.
  core::Status saveMetaLocked(const Document& doc);
  // Records a page just added at the end of doc: in the journal beside meta.json for a long
  // document, else as saveMetaLocked does.
  core::Status saveAddedPageLocked(const Document& doc, const PageMeta& page);
  void moveBrokenConfigAsideLocked();
  // Puts a new rendering of a page in place together with its record (see EditPage): change
  // fills in the record. With expectVersion > 0, refused (ErrorKind::Gone) when the page's
  // version moved since the rendering was started.
  core::Result<PageMeta> commitRendering(std::string_view docID, std::string_view pageID, const std::string& editPath,
                                         const std::string& thumbPath, const imgproc::PageImages& img,
                                         int expectVersion, const std::function<void(PageMeta&)>& change);
  // The record to change (under the write lock only): gives it a new revision and its own copy
  // when a handed-out list still shares it. A name apart from the reading lookup below, so a
  // read in a non-const member never picks this one by overload and changes the list
  // bookkeeping under a shared lock.
  Document* changeDocumentLocked(std::string_view docID);
  const Document* findDocumentLocked(std::string_view docID) const;
  std::string docDir(const Document& doc) const;
  std::string pagePath(const Document& doc, const std::string& fileName) const;
  void warn(const std::string& message) const;
  // The document's pages changed: the observer hears of it once the write lock is released.
  void noteDocChangedLocked(std::string_view docID) const;
  void forgetTextsLocked(std::string_view docID, std::string_view pageID);

  mutable std::shared_mutex mu_;
  mutable std::atomic<uint64_t> version_{0};  // raised by every write lock before it is released
  std::atomic<protocol::Logger*> logger_;
  const std::string baseDir_;
  const std::string docsDir_;
  const std::string configPath_;
  Config config_;
  // The settings owner's shared record (null after a change until the next read) and change
  // counter; settingsMu_ is a leaf taken under mu_ (shared or alone), guarding settings_ only.
  mutable std::mutex settingsMu_;
  mutable std::shared_ptr<const Config> settings_;
  std::atomic<uint64_t> settingsVersion_{0};
  // config.json existed but could not be loaded: it is moved aside before the first save.
  bool configBroken_ = false;
  // Warnings raised under the write lock, logged once it is released.
  mutable std::vector<std::string> pendingWarnings_;
  // Documents changed under the write lock, handed to the observer once it is released.
  mutable std::vector<std::string> pendingChangedDocs_;
  std::function<void(const std::string&)> observer_;
  // Search over recognised text, with a lock of its own that is never taken under mu_: a
  // search reads it and the document list as snapshots, holding neither lock while it reads.
  mutable TextIndex texts_;
  // Texts of pages and documents removed under the write lock, forgotten once it is released.
  mutable std::vector<std::pair<std::string, std::string>> pendingForgets_;
  // Files of records already gone (a deleted document's folder, a deleted page's files),
  // removed once the write lock is released: slow file work never runs under it.
  mutable std::vector<std::function<void()>> pendingFileWork_;
  // A record is copied before a change only while a list handed out still shares it.
  struct DocEntry {
    std::shared_ptr<Document> doc;
    uint64_t rev = 0;
    size_t journaled = 0;  // pages recorded in the journal beside meta.json, not in it
    size_t metaPages = 0;  // pages that meta.json held when it was last written whole
    std::string metaDigest;  // of meta.json's bytes as last written or read
  };
  std::map<std::string, DocEntry, std::less<>> docs_;
  uint64_t revisions_ = 0;  // the last revision given out
  // What changed since the last list was handed out, so the next one is the last one with
  // those records taken out and put back in their places instead of a sort of all of them.
  // Filled under the write lock; read and emptied under the read lock and listMu_.
  mutable std::vector<uint64_t> staleRevs_;
  mutable std::vector<std::string> changedIDs_;
  mutable bool listReset_ = true;  // the next list is built from scratch
  void listChangedLocked(const std::string& id, uint64_t oldRev);
  mutable std::mutex listMu_;  // guards the two below and the list changes; taken inside mu_
  mutable std::shared_ptr<const DocumentList> list_;
  mutable uint64_t listVersion_ = 0;
};

}  // namespace pelorix::storage
