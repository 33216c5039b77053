// The documents and their pages on disk, kept in step with the map in memory. Pixel work
// and the removal of a deleted record's files run outside the lock; the record's own file
// writes under it.
#include "storage/document_store.h"

#include "core/hash.h"
#include "core/path.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/meta_reader.h"
#include "storage/store_internal.h"
#include "storage/store_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace pelorix::storage {

namespace fs = std::filesystem;
using namespace detail;

DocumentStore::DocumentStore(std::string docsDir, TextIndex& texts, protocol::Logger* logger)
    : logger_(logger), docsDir_(std::move(docsDir)), texts_(texts) {}

void DocumentStore::warn(const std::string& message) const { detail::warn(logger_.load(), message); }

std::string DocumentStore::docDir(const Document& doc) const { return core::JoinPath(docsDir_, doc.ID); }

std::string DocumentStore::pagePath(const Document& doc, const std::string& fileName) const {
  return core::JoinPath(core::JoinPath(docsDir_, doc.ID), fileName);
}

// Only changes look documents up through here (under the write lock), so this is where a
// record gets its new revision, and its private copy when a handed-out list still shares it.
Document* DocumentStore::changeDocumentLocked(std::string_view docID) {
  auto it = docs_.find(docID);
  if (it == docs_.end()) return nullptr;
  DocEntry& e = it->second;
  if (e.doc.use_count() > 1) e.doc = std::make_shared<Document>(*e.doc);
  listChangedLocked(it->first, e.rev);
  e.rev = ++revisions_;
  return e.doc.get();
}

const Document* DocumentStore::findDocumentLocked(std::string_view docID) const {
  auto it = docs_.find(docID);
  return it == docs_.end() ? nullptr : it->second.doc.get();
}

void DocumentStore::listChangedLocked(const std::string& id, uint64_t oldRev) {
  if (listReset_) return;
  // Past a few dozen changes a sort of everything is as cheap as the bookkeeping.
  if (changedIDs_.size() >= 64) {
    listReset_ = true;
    staleRevs_.clear();
    changedIDs_.clear();
    return;
  }
  if (oldRev) staleRevs_.push_back(oldRev);
  if (!id.empty()) changedIDs_.push_back(id);
}

namespace {

constexpr std::string_view kTrashPrefix = ".trash-";

bool isPageFileName(std::string_view name) {
  return name.starts_with("pg_") &&
         (name.ends_with("_orig.jpg") || name.ends_with("_edit.jpg") || name.ends_with("_thumb.jpg") ||
          name.ends_with("_text.json"));
}

bool folderEmpty(const fs::path& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator() && !ec;
}

// Page files that no page of the record names: a page whose files were written but whose
// record never reached meta.json (killed in between), or a deleted page's files that outlived
// the record.
int removeUnlistedPageFiles(const fs::path& dir, const Document& d) {
  std::set<std::string, std::less<>> listed;
  for (const auto& p : d.Pages) listed.insert({p.OrigFile, p.EditFile, p.ThumbFile, TextFileName(p.ID)});
  std::vector<fs::path> orphans;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::FileNameOf(it->path());
    if (isPageFileName(name) && !listed.contains(name)) orphans.push_back(it->path());
  }
  for (const auto& f : orphans) RemoveFileQuietly(core::Utf8FromPath(f));
  return static_cast<int>(orphans.size());
}

// One rename takes the whole folder out of sight, so a delete cut short never leaves a
// document with some of its files; the start-up clean-up removes what is left of it. The
// rename is the record's end on disk and happens under the lock; the removal of the files,
// which takes long for a big document, is what the returned work does after it.
std::function<void()> removeDocumentFolder(const fs::path& dir) {
  fs::path trash = dir.parent_path() / core::PathFromUtf8(fmt::format("{}{}-{}", kTrashPrefix, core::FileNameOf(dir), core::NewUUID().substr(0, 8)));
  std::error_code ec;
  fs::rename(dir, trash, ec);
  return [gone = ec ? dir : trash] {
    std::error_code ec;
    fs::remove_all(gone, ec);
  };
}

}  // namespace

namespace {

// Pages added to a document wait here, one line each, until its meta.json is next written
// whole. A plain meta.json is always a valid document by itself: the journal only adds pages.
// Its first line names the meta.json it continues (a digest of its bytes), so a journal that
// outlived a newer meta.json (a kill between writing that and removing the journal) is known
// and ignored.
constexpr char kJournal[] = "meta.journal";
// A document of this many pages or more takes new pages into its journal; a journal grows to
// as many pages as meta.json holds before meta.json is written whole again, so the bytes
// written per page stay flat whatever the document's length. A shorter meta.json is written
// whole each time: it costs about what the journal's own flush to disk costs.
constexpr size_t kJournalFrom = 16;

std::string metaDigest(std::string_view bytes) {
  return fmt::format("{:016x}{:08x}", core::Fnv1a64(bytes), bytes.size());
}

std::string journalHeader(const std::string& digest) { return fmt::format("{{\"meta\":\"{}\"}}\n", digest); }

}  // namespace

std::string detail::journalHeaderFor(std::string_view metaBytes) { return journalHeader(metaDigest(metaBytes)); }

namespace {

// The pages of a journal that meta.json lacks, in order. A cut last line (a write killed half
// way) is no record; a journal that continues another meta.json is no journal of this one.
void foldJournal(const fs::path& folder, std::string_view metaBytes, Document& d) {
  core::Result<std::string> text = ReadWholeFile(core::Utf8FromPath(folder / kJournal));
  if (!text) return;
  std::string_view rest(*text);
  std::string header = journalHeader(metaDigest(metaBytes));
  if (!rest.starts_with(header)) return;
  rest.remove_prefix(header.size());
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    core::Result<core::Json> rec = core::ParseJson(rest.substr(0, nl));
    if (!rec || !rec->is_object()) continue;
    const core::Json* page = core::FindKey(*rec, "page");
    const core::Json* updated = core::FindKey(*rec, "updatedAt");
    PageMeta p;
    if (!page || !FromJson(*page, p) || p.ID.empty()) continue;
    if (!IsPlainFileName(p.OrigFile) || !IsPlainFileName(p.EditFile) || !IsPlainFileName(p.ThumbFile)) continue;
    if (findPage(d, p.ID)) continue;
    std::error_code ec;
    if (!fs::exists(folder / p.OrigFile, ec) || !fs::exists(folder / p.EditFile, ec) ||
        !fs::exists(folder / p.ThumbFile, ec))
      continue;
    d.Pages.push_back(std::move(p));
    if (updated && updated->is_number_integer()) d.UpdatedAt = updated->get<int64_t>();
  }
}

struct LoadedFolder {
  enum Kind { Skip, Trash, Empty, Doc } kind = Skip;
  std::optional<Document> doc;
  std::string digest;  // of meta.json as read
  bool hadJournal = false;
  int repaired = 0;
  std::string warning;
};

LoadedFolder loadFolder(const fs::path& folder) {
  LoadedFolder out;
  std::string name = core::FileNameOf(folder);
  // A delete renames the folder first; one killed before the folder was gone left this.
  if (name.starts_with(kTrashPrefix)) {
    out.kind = LoadedFolder::Trash;
    return out;
  }
  out.repaired += RecoverFolder(core::Utf8FromPath(folder));
  if (folderEmpty(folder)) {
    out.kind = LoadedFolder::Empty;
    return out;
  }
  core::Result<std::string> text = ReadWholeFile(core::Utf8FromPath(folder / "meta.json"));
  if (!text) return out;
  Document d;
  if (!ReadPlainDocument(*text, d)) {
    core::Result<core::Json> parsed = core::ParseJson(*text);
    if (!parsed) return out;
    d = Document{};
    if (!FromJson(*parsed, d)) return out;
  }
  if (d.ID.empty()) return out;
  if (!safeToServe(d)) {
    out.warning = fmt::format("папка документа {} пропущена: недопустимое имя файла в meta.json", name);
    return out;
  }
  std::error_code ec;
  out.hadJournal = fs::exists(folder / kJournal, ec);
  if (out.hadJournal) foldJournal(folder, *text, d);
  // After the journal: its pages' files are listed pages' files.
  out.repaired += removeUnlistedPageFiles(folder, d);
  out.digest = metaDigest(*text);
  out.kind = LoadedFolder::Doc;
  out.doc = std::move(d);
  return out;
}

}  // namespace

// The folders are read, repaired and parsed on several threads (a year of scans is thousands
// of them); the documents are filed in the folders' listing order afterwards, as a single
// pass would.
void DocumentStore::Load() {
  std::vector<fs::path> folders, staged;
  std::error_code ec;
  fs::directory_iterator it(core::PathFromUtf8(docsDir_), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) folders.push_back(it->path());
    else if (IsTempFileName(core::FileNameOf(it->path()))) staged.push_back(it->path());
  }
  // Pages staged by a hub killed before it placed them: no record names them.
  for (const auto& p : staged) RemoveFileQuietly(core::Utf8FromPath(p));
  std::vector<LoadedFolder> loaded(folders.size());
  const size_t threads = folders.size() < 64 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next++) < folders.size();) loaded[i] = loadFolder(folders[i]);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();

  std::vector<fs::path> trash, empty;
  int repaired = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    LoadedFolder& l = loaded[i];
    repaired += l.repaired;
    if (!l.warning.empty()) warn(l.warning);
    if (l.kind == LoadedFolder::Trash) trash.push_back(folders[i]);
    if (l.kind == LoadedFolder::Empty) empty.push_back(folders[i]);
    if (l.kind != LoadedFolder::Doc) continue;
    std::string id = l.doc->ID;
    size_t pages = l.doc->Pages.size();
    DocEntry& e = docs_[id];
    e = DocEntry{};
    e.doc = std::make_shared<Document>(std::move(*l.doc));
    e.rev = ++revisions_;
    e.metaPages = pages;
    e.metaDigest = l.digest;
    // A journal left by a hub that was killed: its pages go into meta.json now, and it goes.
    if (l.hadJournal) {
      e.journaled = 1;
      (void)saveMetaLocked(*e.doc);
    }
  }
  for (const auto& p : trash) fs::remove_all(p, ec);
  for (const auto& p : empty) fs::remove(p, ec);
  if (repaired > 0 || !trash.empty() || !empty.empty())
    warn(fmt::format("после прерванной записи убрано: временных и лишних файлов {}, папок {}", repaired,
                     trash.size() + empty.size()));
}

core::Status DocumentStore::saveMetaLocked(const Document& doc) {
  std::error_code ec;
  fs::create_directories(core::PathFromUtf8(docDir(doc)), ec);
  std::string path = pagePath(doc, "meta.json");
  std::string bytes = core::DumpIndented(ToJson(doc));
  core::Status st = WriteFileAtomic(path, bytes, true);
  if (!st) {
    pendingWarnings_.push_back(fmt::format("не удалось сохранить {}: {}", path, st.error().Message()));
    return core::Error::Wrap(fmt::format("не удалось сохранить документ: {}", st.error().Message()), st.error(),
                             core::ErrorKind::Storage);
  }
  // meta.json holds every page now; a journal left behind by a kill before this removal names
  // the meta.json before it and is ignored at loading.
  if (auto it = docs_.find(doc.ID); it != docs_.end()) {
    if (it->second.journaled > 0) RemoveFileQuietly(pagePath(doc, kJournal));
    it->second.journaled = 0;
    it->second.metaPages = doc.Pages.size();
    it->second.metaDigest = metaDigest(bytes);
  }
  return core::OK();
}

core::Status DocumentStore::saveAddedPageLocked(const Document& doc, const PageMeta& page) {
  auto it = docs_.find(doc.ID);
  if (it == docs_.end()) return saveMetaLocked(doc);
  DocEntry& e = it->second;
  if (e.metaPages < kJournalFrom || e.journaled + 1 > e.metaPages || e.metaDigest.empty()) return saveMetaLocked(doc);
  core::Json rec = core::Json::object();
  rec["page"] = ToJson(page);
  rec["updatedAt"] = doc.UpdatedAt;
  std::string line = core::DumpCompact(rec) + "\n";
  if (e.journaled == 0) {
    // A new journal; one left over (its removal failed) continues an older meta.json.
    RemoveFileQuietly(pagePath(doc, kJournal));
    line = journalHeader(e.metaDigest) + line;
  }
  if (!AppendFileDurable(pagePath(doc, kJournal), line)) return saveMetaLocked(doc);
  ++e.journaled;
  return core::OK();
}

void DocumentStore::FoldJournals() {
  WriteLock lock(*this);
  for (auto& [id, e] : docs_)
    if (e.journaled > 0) (void)saveMetaLocked(*e.doc);
}

Document DocumentStore::CreateDocument(std::string_view title, std::string_view author, std::string_view scannerID,
                               std::string_view scannerName) {
  Document d;
  // The queue refuses long names before a job starts; a caller that did not is cut short here.
  d.Title = std::string(CutName(core::TrimSpace(blank(title) ? std::string_view(defaultTitle()) : title)));
  d.Author = blank(author) ? "Гость" : std::string(CutName(core::TrimSpace(author)));
  d.ScannerID = std::string(scannerID);
  d.ScannerName = std::string(scannerName);
  d.ID = newID("doc_", 6);
  d.CreatedAt = d.UpdatedAt = nowSeconds();
  WriteLock lock(*this);
  DocEntry& e = docs_[d.ID];
  e.doc = std::make_shared<Document>(d);
  e.rev = ++revisions_;
  listChangedLocked(d.ID, 0);
  (void)saveMetaLocked(d);  // an empty document that the disk did not take is taken back by its job
  return d;
}

std::vector<Document> DocumentStore::ListDocuments() const {
  std::vector<Document> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(docs_.size());
    for (const auto& [id, e] : docs_) out.push_back(*e.doc);
  }
  std::stable_sort(out.begin(), out.end(), [](const Document& a, const Document& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

namespace {

// ListDocuments' order: newest change first; the stable sort over the map leaves documents
// with the same time in identifier order.
bool listedBefore(const DocumentStore::DocumentRef& a, const DocumentStore::DocumentRef& b) {
  if (a.Doc->UpdatedAt != b.Doc->UpdatedAt) return a.Doc->UpdatedAt > b.Doc->UpdatedAt;
  return a.Doc->ID < b.Doc->ID;
}

}  // namespace

std::shared_ptr<const DocumentStore::DocumentList> DocumentStore::SharedDocuments() const {
  std::shared_lock lock(mu_);
  std::lock_guard lk(listMu_);
  uint64_t v = version_.load(std::memory_order_acquire);
  if (list_ && listVersion_ == v) return list_;
  auto list = std::make_shared<DocumentList>();
  list->reserve(docs_.size());
  if (!list_ || listReset_) {
    for (const auto& [id, e] : docs_) list->push_back(DocumentRef{e.doc, e.rev});
    std::sort(list->begin(), list->end(), listedBefore);
  } else {
    // The last list without the versions that changed or left, merged with the changed ones.
    std::sort(staleRevs_.begin(), staleRevs_.end());
    std::sort(changedIDs_.begin(), changedIDs_.end());
    changedIDs_.erase(std::unique(changedIDs_.begin(), changedIDs_.end()), changedIDs_.end());
    DocumentList changed;
    for (const auto& id : changedIDs_)
      if (auto it = docs_.find(id); it != docs_.end()) changed.push_back(DocumentRef{it->second.doc, it->second.rev});
    std::sort(changed.begin(), changed.end(), listedBefore);
    auto next = changed.begin();
    for (const auto& ref : *list_) {
      if (!staleRevs_.empty() && std::binary_search(staleRevs_.begin(), staleRevs_.end(), ref.Rev)) continue;
      while (next != changed.end() && listedBefore(*next, ref)) list->push_back(*next++);
      list->push_back(ref);
    }
    list->insert(list->end(), next, changed.end());
  }
  staleRevs_.clear();
  changedIDs_.clear();
  listReset_ = false;
  list_ = list;
  listVersion_ = v;
  return list;
}


std::optional<Document> DocumentStore::GetDocument(std::string_view docID) const {
  std::shared_lock lock(mu_);
  const Document* d = findDocumentLocked(docID);
  if (!d) return std::nullopt;
  return *d;
}

core::Status DocumentStore::RenameDocument(std::string_view docID, std::string_view title) {
  std::string_view t = core::TrimSpace(title);
  if (CharCount(t) > kMaxNameChars) return NameTooLong("Название документа");
  WriteLock lock(*this);
  Document* d = changeDocumentLocked(docID);
  if (!d) return docNotFound();
  if (t.empty()) return core::OK();
  // Changed on a copy that replaces the record only once its meta.json is written.
  Document next = *d;
  next.Title = std::string(t);
  next.UpdatedAt = nowSeconds();
  if (core::Status st = saveMetaLocked(next); !st) return st;
  *d = std::move(next);
  // The workers hear of it: a delivery that failed is tried again under the new name.
  noteDocChangedLocked(d->ID);
  return core::OK();
}

core::Status DocumentStore::DeleteDocument(std::string_view docID) {
  WriteLock lock(*this);
  auto it = docs_.find(docID);
  if (it == docs_.end()) return docNotFound();
  pendingFileWork_.push_back(removeDocumentFolder(core::PathFromUtf8(docDir(*it->second.doc))));
  forgetTextsLocked(it->first, "");
  noteDocChangedLocked(it->first);
  listChangedLocked("", it->second.rev);
  docs_.erase(it);
  return core::OK();
}

core::Result<std::string> DocumentStore::GetPageFilePath(std::string_view docID, std::string_view pageID,
                                                 bool thumbnail) const {
  std::shared_lock lock(mu_);
  const Document* d = findDocumentLocked(docID);
  if (!d) return docNotFound();
  for (const auto& p : d->Pages)
    if (p.ID == pageID) return pagePath(*d, thumbnail ? p.ThumbFile : p.EditFile);
  return pageNotFound();
}

core::Status DocumentStore::MovePage(std::string_view docID, std::string_view pageID, int step) {
  WriteLock lock(*this);
  Document* d = changeDocumentLocked(docID);
  if (!d) return docNotFound();
  auto it = std::find_if(d->Pages.begin(), d->Pages.end(), [&](const PageMeta& p) { return p.ID == pageID; });
  if (it == d->Pages.end()) return pageNotFound();
  int64_t i = it - d->Pages.begin();
  int64_t j = i + static_cast<int64_t>(step);
  if (j < 0 || j >= static_cast<int64_t>(d->Pages.size())) return core::OK();
  Document next = *d;
  std::swap(next.Pages[static_cast<size_t>(i)], next.Pages[static_cast<size_t>(j)]);
  next.UpdatedAt = nowSeconds();
  if (core::Status st = saveMetaLocked(next); !st) return st;
  *d = std::move(next);
  return core::OK();
}

core::Status DocumentStore::DeletePage(std::string_view docID, std::string_view pageID) {
  WriteLock lock(*this);
  Document* d = changeDocumentLocked(docID);
  if (!d) return docNotFound();
  // The record goes first: files that outlive it are removed at the next start, while a
  // record naming files already gone would be a broken page.
  Document next = *d;
  std::vector<PageMeta> gone;
  std::erase_if(next.Pages, [&](const PageMeta& p) {
    if (p.ID != pageID) return false;
    gone.push_back(p);
    return true;
  });
  next.UpdatedAt = nowSeconds();
  if (core::Status st = saveMetaLocked(next); !st) return st;
  *d = std::move(next);
  for (const auto& p : gone)
    for (const std::string& name : {p.OrigFile, p.EditFile, p.ThumbFile, TextFileName(p.ID)})
      pendingFileWork_.push_back([path = pagePath(*d, name)] { RemoveFileQuietly(path); });
  forgetTextsLocked(d->ID, pageID);
  noteDocChangedLocked(d->ID);
  return core::OK();
}

int DocumentStore::PurgeExpiredDocuments(int retentionHours) {
  if (retentionHours < 1) return 0;
  int64_t limit = nowSeconds() - static_cast<int64_t>(retentionHours) * 3600;
  WriteLock lock(*this);
  int removed = 0;
  for (auto it = docs_.begin(); it != docs_.end();) {
    if (it->second.doc->UpdatedAt < limit) {
      pendingFileWork_.push_back(removeDocumentFolder(core::PathFromUtf8(docDir(*it->second.doc))));
      forgetTextsLocked(it->first, "");
      noteDocChangedLocked(it->first);
      listChangedLocked("", it->second.rev);
      it = docs_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace pelorix::storage
