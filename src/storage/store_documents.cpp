// The document half of the store: documents and their pages on disk, kept in step with the
// map in memory. Pixel work runs outside the lock; file writes under it.
#include "storage/store.h"

#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "storage/atomic_file.h"
#include "storage/store_internal.h"
#include "storage/store_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace pelorix::storage {

namespace fs = std::filesystem;
using namespace detail;

std::string Store::docDir(const Document& doc) const { return (fs::path(docsDir_) / doc.ID).string(); }

std::string Store::pagePath(const Document& doc, const std::string& fileName) const {
  return (fs::path(docsDir_) / doc.ID / fileName).string();
}

// Only changes look documents up through here (under the write lock), so this is where a
// record gets its new revision, and its private copy when a handed-out list still shares it.
Document* Store::findDocumentLocked(std::string_view docID) {
  auto it = docs_.find(docID);
  if (it == docs_.end()) return nullptr;
  DocEntry& e = it->second;
  if (e.doc.use_count() > 1) e.doc = std::make_shared<Document>(*e.doc);
  listChangedLocked(it->first, e.rev);
  e.rev = ++revisions_;
  return e.doc.get();
}

void Store::listChangedLocked(const std::string& id, uint64_t oldRev) {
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

const Document* Store::findDocumentLocked(std::string_view docID) const {
  auto it = docs_.find(docID);
  return it == docs_.end() ? nullptr : it->second.doc.get();
}

void Store::loadDocuments() {
  std::error_code ec;
  fs::directory_iterator it(fs::path(docsDir_), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    core::Result<std::string> text = ReadWholeFile((it->path() / "meta.json").string());
    if (!text) continue;
    core::Result<core::Json> parsed = core::ParseJson(*text);
    if (!parsed) continue;
    Document d;
    if (!FromJson(*parsed, d) || d.ID.empty()) continue;
    if (!safeToServe(d)) {
      warn(fmt::format("папка документа {} пропущена: недопустимое имя файла в meta.json", it->path().filename().string()));
      continue;
    }
    std::string id = d.ID;
    docs_[id] = DocEntry{std::make_shared<Document>(std::move(d)), ++revisions_};
  }
}

void Store::saveMetaLocked(const Document& doc) {
  std::error_code ec;
  fs::create_directories(fs::path(docDir(doc)), ec);
  std::string path = pagePath(doc, "meta.json");
  core::Status st = WriteFileAtomic(path, core::DumpIndented(ToJson(doc)), true);
  if (!st) pendingWarnings_.push_back(fmt::format("не удалось сохранить {}: {}", path, st.error().Message()));
}

Document Store::CreateDocument(std::string_view title, std::string_view author, std::string_view scannerID,
                               std::string_view scannerName) {
  Document d;
  d.Title = std::string(core::TrimSpace(blank(title) ? std::string_view(defaultTitle()) : title));
  d.Author = blank(author) ? "Гость" : std::string(core::TrimSpace(author));
  d.ScannerID = std::string(scannerID);
  d.ScannerName = std::string(scannerName);
  d.ID = newID("doc_", 6);
  d.CreatedAt = d.UpdatedAt = nowSeconds();
  WriteLock lock(*this);
  docs_[d.ID] = DocEntry{std::make_shared<Document>(d), ++revisions_};
  listChangedLocked(d.ID, 0);
  saveMetaLocked(d);
  return d;
}

std::vector<Document> Store::ListDocuments() const {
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
bool listedBefore(const Store::DocumentRef& a, const Store::DocumentRef& b) {
  if (a.Doc->UpdatedAt != b.Doc->UpdatedAt) return a.Doc->UpdatedAt > b.Doc->UpdatedAt;
  return a.Doc->ID < b.Doc->ID;
}

}  // namespace

std::shared_ptr<const Store::DocumentList> Store::SharedDocuments() const {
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

std::optional<Document> Store::GetDocument(std::string_view docID) const {
  std::shared_lock lock(mu_);
  const Document* d = findDocumentLocked(docID);
  if (!d) return std::nullopt;
  return *d;
}

core::Status Store::RenameDocument(std::string_view docID, std::string_view title) {
  WriteLock lock(*this);
  Document* d = findDocumentLocked(docID);
  if (!d) return docNotFound();
  std::string_view t = core::TrimSpace(title);
  if (t.empty()) return core::OK();
  d->Title = std::string(t);
  d->UpdatedAt = nowSeconds();
  saveMetaLocked(*d);
  return core::OK();
}

core::Status Store::DeleteDocument(std::string_view docID) {
  WriteLock lock(*this);
  auto it = docs_.find(docID);
  if (it == docs_.end()) return docNotFound();
  std::error_code ec;
  fs::remove_all(fs::path(docDir(*it->second.doc)), ec);
  listChangedLocked("", it->second.rev);
  docs_.erase(it);
  return core::OK();
}

core::Result<std::string> Store::GetPageFilePath(std::string_view docID, std::string_view pageID,
                                                 bool thumbnail) const {
  std::shared_lock lock(mu_);
  const Document* d = findDocumentLocked(docID);
  if (!d) return docNotFound();
  for (const auto& p : d->Pages)
    if (p.ID == pageID) return pagePath(*d, thumbnail ? p.ThumbFile : p.EditFile);
  return pageNotFound();
}

core::Status Store::MovePage(std::string_view docID, std::string_view pageID, int step) {
  WriteLock lock(*this);
  Document* d = findDocumentLocked(docID);
  if (!d) return docNotFound();
  auto it = std::find_if(d->Pages.begin(), d->Pages.end(), [&](const PageMeta& p) { return p.ID == pageID; });
  if (it == d->Pages.end()) return pageNotFound();
  int64_t i = it - d->Pages.begin();
  int64_t j = i + static_cast<int64_t>(step);
  if (j < 0 || j >= static_cast<int64_t>(d->Pages.size())) return core::OK();
  std::swap(d->Pages[static_cast<size_t>(i)], d->Pages[static_cast<size_t>(j)]);
  d->UpdatedAt = nowSeconds();
  saveMetaLocked(*d);
  return core::OK();
}

core::Status Store::DeletePage(std::string_view docID, std::string_view pageID) {
  WriteLock lock(*this);
  Document* d = findDocumentLocked(docID);
  if (!d) return docNotFound();
  std::erase_if(d->Pages, [&](const PageMeta& p) {
    if (p.ID != pageID) return false;
    RemoveFileQuietly(pagePath(*d, p.OrigFile));
    RemoveFileQuietly(pagePath(*d, p.EditFile));
    RemoveFileQuietly(pagePath(*d, p.ThumbFile));
    return true;
  });
  d->UpdatedAt = nowSeconds();
  saveMetaLocked(*d);
  return core::OK();
}

int Store::PurgeExpiredDocuments() {
  WriteLock lock(*this);
  if (config_.RetentionHours < 1) return 0;
  int64_t limit = nowSeconds() - static_cast<int64_t>(config_.RetentionHours) * 3600;
  int removed = 0;
  for (auto it = docs_.begin(); it != docs_.end();) {
    if (it->second.doc->UpdatedAt < limit) {
      std::error_code ec;
      fs::remove_all(fs::path(docDir(*it->second.doc)), ec);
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
