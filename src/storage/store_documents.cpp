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

Document* Store::findDocumentLocked(std::string_view docID) {
  auto it = docs_.find(docID);
  return it == docs_.end() ? nullptr : &it->second;
}

const Document* Store::findDocumentLocked(std::string_view docID) const {
  auto it = docs_.find(docID);
  return it == docs_.end() ? nullptr : &it->second;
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
    docs_[id] = std::move(d);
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
  docs_[d.ID] = d;
  saveMetaLocked(d);
  return d;
}

std::vector<Document> Store::ListDocuments() const {
  std::vector<Document> out;
  {
    std::shared_lock lock(mu_);
    out.reserve(docs_.size());
    for (const auto& [id, d] : docs_) out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const Document& a, const Document& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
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
  fs::remove_all(fs::path(docDir(it->second)), ec);
  forgetTextsLocked(it->first, "");
  noteDocChangedLocked(it->first);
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
    RemoveFileQuietly(pagePath(*d, TextFileName(p.ID)));
    return true;
  });
  forgetTextsLocked(d->ID, pageID);
  noteDocChangedLocked(d->ID);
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
    if (it->second.UpdatedAt < limit) {
      std::error_code ec;
      fs::remove_all(fs::path(docDir(it->second)), ec);
      forgetTextsLocked(it->first, "");
      noteDocChangedLocked(it->first);
      it = docs_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace pelorix::storage
