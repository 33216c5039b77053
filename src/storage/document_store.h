// The documents owner: the inbox on disk under the documents folder (each document's folder
// with its pages, meta.json and page journal), kept in step with the records in memory, and
// the exports and text files made from them. One read/write lock guards the records; image
// work, exports and the removal of a deleted record's files run outside it. The search texts
// are the text index's (a lock of its own, never taken under this one).
#pragma once

#include "core/error.h"
#include "protocol/logger.h"
#include "protocol/types.h"
#include "imgproc/imgproc.h"
#include "storage/page_text.h"
#include "storage/records.h"
#include "storage/staged_file.h"
#include "storage/text_index.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorix::storage {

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

class DocumentStore {
 public:
  // docsDir: the documents folder, which exists. texts: the search's index, which outlives
  // this store; it is only told of texts here, after the document lock is released.
  DocumentStore(std::string docsDir, TextIndex& texts, protocol::Logger* logger);
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  void SetLogger(protocol::Logger* logger) { logger_.store(logger); }
  // The documents folder: temporary files left in it are removed by Load.
  const std::string& DocsDir() const { return docsDir_; }
  // Reads every document folder, finishing what a killed hub left half done. Called once,
  // before the hub serves.
  void Load();
  // Moves with every change of a document or page: equal values mean that ListDocuments
  // gives what it gave before.
  uint64_t DocumentsVersion() const { return version_.load(std::memory_order_acquire); }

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
  // Removes the documents unchanged for longer than retentionHours (below 1: none); returns
  // how many.
  int PurgeExpiredDocuments(int retentionHours);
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
  // The document's delivery is due (its job ended): marked on disk, so that a hub stopped
  // before the file is written delivers it after its next start. A delivered file clears it.
  void MarkDeliveryDue(std::string_view docID);
  // Records the outcome of delivering the document to the office's folder.
  void SetDeliveryResult(std::string_view docID, std::string_view file, std::string_view error);

 private:
  class WriteLock;

  // Writes doc's meta.json; an error of kind Storage when it could not be written.
  core::Status saveMetaLocked(const Document& doc);
  // Records a page just added at the end of doc: in the journal beside meta.json for a long
  // document, else as saveMetaLocked does.
  core::Status saveAddedPageLocked(const Document& doc, const PageMeta& page);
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
  const std::string docsDir_;
  // Warnings raised under the write lock, logged once it is released.
  mutable std::vector<std::string> pendingWarnings_;
  // Documents changed under the write lock, handed to the observer once it is released.
  mutable std::vector<std::string> pendingChangedDocs_;
  std::function<void(const std::string&)> observer_;
  // Search over recognised text, with a lock of its own that is never taken under mu_: a
  // search reads it and the document list as snapshots, holding neither lock while it reads.
  TextIndex& texts_;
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
