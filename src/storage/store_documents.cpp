// The document half of the store: documents and their pages on disk, kept in step with the
// map in memory. Pixel work runs outside the lock; file writes under it.
#include "storage/store.h"

#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/store_internal.h"
#include "storage/store_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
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
    std::string name = it->path().filename().string();
    if (isPageFileName(name) && !listed.contains(name)) orphans.push_back(it->path());
  }
  for (const auto& f : orphans) RemoveFileQuietly(f.string());
  return static_cast<int>(orphans.size());
}

// One rename takes the whole folder out of sight, so a delete cut short never leaves a
// document with some of its files; the start-up clean-up removes what is left of it.
void removeDocumentFolder(const fs::path& dir) {
  fs::path trash = dir.parent_path() / fmt::format("{}{}-{}", kTrashPrefix, dir.filename().string(), core::NewUUID().substr(0, 8));
  std::error_code ec;
  fs::rename(dir, trash, ec);
  fs::remove_all(ec ? dir : trash, ec);
}

}  // namespace

void Store::loadDocuments() {
  std::error_code ec;
  std::vector<fs::path> trash, empty;
  int repaired = 0;
  fs::directory_iterator it(fs::path(docsDir_), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    std::string name = it->path().filename().string();
    // A delete renames the folder first; one killed before the folder was gone left this.
    if (name.starts_with(kTrashPrefix)) {
      trash.push_back(it->path());
      continue;
    }
    repaired += RecoverFolder(it->path().string());
    if (folderEmpty(it->path())) {
      empty.push_back(it->path());
      continue;
    }
    core::Result<std::string> text = ReadWholeFile((it->path() / "meta.json").string());
    if (!text) continue;
    core::Result<core::Json> parsed = core::ParseJson(*text);
    if (!parsed) continue;
    Document d;
    if (!FromJson(*parsed, d) || d.ID.empty()) continue;
    if (!safeToServe(d)) {
      warn(fmt::format("папка документа {} пропущена: недопустимое имя файла в meta.json", name));
      continue;
    }
    repaired += removeUnlistedPageFiles(it->path(), d);
    std::string id = d.ID;
    docs_[id] = std::move(d);
  }
  for (const auto& p : trash) fs::remove_all(p, ec);
  for (const auto& p : empty) fs::remove(p, ec);
  if (repaired > 0 || !trash.empty() || !empty.empty())
    warn(fmt::format("после прерванной записи убрано: временных и лишних файлов {}, папок {}", repaired,
                     trash.size() + empty.size()));
}

core::Status Store::saveMetaLocked(const Document& doc) {
  std::error_code ec;
  fs::create_directories(fs::path(docDir(doc)), ec);
  std::string path = pagePath(doc, "meta.json");
  core::Status st = WriteFileAtomic(path, core::DumpIndented(ToJson(doc)), true);
  if (!st) {
    pendingWarnings_.push_back(fmt::format("не удалось сохранить {}: {}", path, st.error().Message()));
    return core::Error::Wrap(fmt::format("не удалось сохранить документ: {}", st.error().Message()), st.error(),
                             core::ErrorKind::Storage);
  }
  return core::OK();
}

Document Store::CreateDocument(std::string_view title, std::string_view author, std::string_view scannerID,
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
  docs_[d.ID] = d;
  (void)saveMetaLocked(d);  // an empty document that the disk did not take is taken back by its job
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
  std::string_view t = core::TrimSpace(title);
  if (CharCount(t) > kMaxNameChars) return NameTooLong("Название документа");
  WriteLock lock(*this);
  Document* d = findDocumentLocked(docID);
  if (!d) return docNotFound();
  if (t.empty()) return core::OK();
  // Changed on a copy that replaces the record only once its meta.json is written.
  Document next = *d;
  next.Title = std::string(t);
  next.UpdatedAt = nowSeconds();
  if (core::Status st = saveMetaLocked(next); !st) return st;
  *d = std::move(next);
  return core::OK();
}

core::Status Store::DeleteDocument(std::string_view docID) {
  WriteLock lock(*this);
  auto it = docs_.find(docID);
  if (it == docs_.end()) return docNotFound();
  removeDocumentFolder(fs::path(docDir(it->second)));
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
  Document next = *d;
  std::swap(next.Pages[static_cast<size_t>(i)], next.Pages[static_cast<size_t>(j)]);
  next.UpdatedAt = nowSeconds();
  if (core::Status st = saveMetaLocked(next); !st) return st;
  *d = std::move(next);
  return core::OK();
}

core::Status Store::DeletePage(std::string_view docID, std::string_view pageID) {
  WriteLock lock(*this);
  Document* d = findDocumentLocked(docID);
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
  for (const auto& p : gone) {
    RemoveFileQuietly(pagePath(*d, p.OrigFile));
    RemoveFileQuietly(pagePath(*d, p.EditFile));
    RemoveFileQuietly(pagePath(*d, p.ThumbFile));
    RemoveFileQuietly(pagePath(*d, TextFileName(p.ID)));
  }
  forgetTextsLocked(d->ID, pageID);
  noteDocChangedLocked(d->ID);
  return core::OK();
}

int Store::PurgeExpiredDocuments() {
  WriteLock lock(*this);
  if (config_.RetentionHours < 1) return 0;
  int64_t limit = nowSeconds() - static_cast<int64_t>(config_.RetentionHours) * 3600;
  int removed = 0;
  for (auto it = docs_.begin(); it != docs_.end();) {
    if (it->second.UpdatedAt < limit) {
      removeDocumentFolder(fs::path(docDir(it->second)));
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
