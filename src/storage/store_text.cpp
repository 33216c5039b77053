// Recognised page texts beside the page files, the search over titles and texts, the
// searchable PDF, and the delivery marks.
#include "storage/document_store.h"

#include "pdf/text_pdf.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/store_internal.h"
#include "storage/store_lock.h"

#include <fmt/format.h>

#include <algorithm>

namespace pelorix::storage {

using namespace detail;

void DocumentStore::SetDocumentObserver(std::function<void(const std::string&)> observer) {
  WriteLock lock(*this);
  observer_ = std::move(observer);
}

void DocumentStore::noteDocChangedLocked(std::string_view docID) const { pendingChangedDocs_.emplace_back(docID); }

void DocumentStore::forgetTextsLocked(std::string_view docID, std::string_view pageID) {
  pendingForgets_.emplace_back(docID, pageID);
}

int DocumentStore::PageVersion(std::string_view docID, std::string_view pageID) const {
  std::shared_lock lock(mu_);
  const Document* d = findDocumentLocked(docID);
  if (!d) return 0;
  for (const auto& p : d->Pages)
    if (p.ID == pageID) return p.Version;
  return 0;
}

core::Status DocumentStore::SavePageText(std::string_view docID, std::string_view pageID, const PageText& text) {
  // The page as it is now, or why the text is not wanted.
  auto pageFile = [&]() -> core::Result<std::string> {
    const Document* d = findDocumentLocked(docID);
    if (!d) return docNotFound();
    const PageMeta* page = nullptr;
    for (const auto& p : d->Pages)
      if (p.ID == pageID) page = &p;
    if (!page) return pageNotFound();
    if (page->Version != text.Version) return core::Error("страница изменилась во время распознавания текста");
    return pagePath(*d, TextFileName(pageID));
  };
  std::string path;
  {
    std::shared_lock lock(mu_);
    core::Result<std::string> p = pageFile();
    if (!p) return p.error();
    path = std::move(*p);
  }
  // Written with no lock held, so a writer of documents never waits for a text's bytes.
  core::Result<std::string> temp = WriteTempFile(path, core::DumpCompact(ToJson(text)), false);
  if (!temp) return temp.error();
  {
    // Put in place only while the page is still the one read: the shared lock keeps it from
    // being deleted meanwhile, and a deletion that comes after removes the text with it.
    std::shared_lock lock(mu_);
    core::Result<std::string> p = pageFile();
    if (!p || *p != path) {
      RemoveFileQuietly(*temp);
      return p ? core::Error("страница изменилась во время распознавания текста") : p.error();
    }
    if (core::Status st = MoveIntoPlace(*temp, path, false); !st) return st;
  }
  // Outside the store's lock: the index's own is never waited for while holding another.
  texts_.Set(docID, pageID, FoldForSearch(text.Plain));
  return core::OK();
}

std::optional<PageText> DocumentStore::LoadPageText(std::string_view docID, std::string_view pageID) const {
  std::string path;
  {
    std::shared_lock lock(mu_);
    const Document* d = findDocumentLocked(docID);
    if (!d || !IsPlainFileName(pageID)) return std::nullopt;
    path = pagePath(*d, TextFileName(pageID));
  }
  core::Result<std::string> data = ReadWholeFile(path);
  if (!data) return std::nullopt;
  core::Result<core::Json> j = core::ParseJson(*data);
  if (!j) return std::nullopt;
  PageText t;
  if (!FromJson(*j, t)) return std::nullopt;
  return t;
}

void DocumentStore::IndexPageText(std::string_view docID, std::string_view pageID, std::string_view plain) {
  {
    std::shared_lock lock(mu_);
    if (!findDocumentLocked(docID)) return;
  }
  texts_.Set(docID, pageID, FoldForSearch(plain));
}

std::vector<std::string> DocumentStore::SearchDocuments(std::string_view query) const {
  const std::vector<std::string> words = SearchWords(query);
  if (words.empty()) return {};
  // Two snapshots, each taken under its own lock for a moment and read with none held: a
  // search of a big inbox takes long, and a waiting writer must not wait for it (a shared
  // lock held that long lets new readers in ahead of the writer for as long as they come).
  const std::shared_ptr<const DocumentList> docs = SharedDocuments();
  const std::shared_ptr<const TextIndex::Snapshot> texts = texts_.Current();
  std::vector<std::pair<int64_t, std::string>> hits;
  for (const DocumentRef& ref : *docs) {
    const Document& doc = *ref.Doc;
    // Each word may be in the title or in any page: the document is read as one text.
    std::string all = FoldForSearch(doc.Title);
    if (auto t = texts->find(doc.ID); t != texts->end())
      for (const PageMeta& p : doc.Pages)
        if (auto text = t->second->find(p.ID); text != t->second->end()) (all += '\n') += text->second;
    if (ContainsAll(all, words)) hits.emplace_back(doc.UpdatedAt, doc.ID);
  }
  // Newest change first; equal times in the order of their identifiers.
  std::sort(hits.begin(), hits.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<std::string> out;
  for (auto& h : hits) out.push_back(std::move(h.second));
  return out;
}

core::Result<std::string> DocumentStore::WriteDocumentSearchablePDF(std::string_view docID, std::string_view mode,
                                                            std::ostream& out) const {
  std::optional<Document> doc = GetDocument(docID);
  if (!doc) return core::Error("документ не найден", core::ErrorKind::NotFound);
  if (doc->Pages.empty()) return core::Error("в документе нет страниц");
  std::vector<std::string> blocks;
  std::vector<pdf::PageText> texts;
  for (const auto& p : doc->Pages) {
    core::Result<std::string> data = ReadWholeFile(pagePath(*doc, p.EditFile));
    if (!data) continue;
    blocks.push_back(std::move(*data));
    std::optional<PageText> t = LoadPageText(docID, p.ID);
    // A text read from an older rendering would put words where the page no longer has them.
    texts.push_back(t && t->Version == p.Version ? std::move(t->Layout) : pdf::PageText{});
  }
  if (core::Status st = pdf::BuildSearchablePDF(blocks, texts, mode, out); !st) return st.error();
  return SafeFileName(doc->Title) + ".pdf";
}

void DocumentStore::MarkDeliveryDue(std::string_view docID) {
  WriteLock lock(*this);
  const Document* seen = findDocumentLocked(docID);
  if (!seen || seen->DeliveryDue) return;
  Document* d = changeDocumentLocked(docID);
  Document next = *d;
  next.DeliveryDue = true;
  // Memory keeps the mark either way: this hub still delivers, only a restart would not.
  if (core::Status st = saveMetaLocked(next); !st)
    pendingWarnings_.push_back(fmt::format("отметка о доставке документа {} не сохранена: {}", d->ID, st.error().Message()));
  *d = std::move(next);
}

void DocumentStore::SetDeliveryResult(std::string_view docID, std::string_view file, std::string_view error) {
  WriteLock lock(*this);
  Document* d = changeDocumentLocked(docID);
  if (!d) return;
  const bool due = d->DeliveryDue && file.empty();  // only a delivered file settles it
  if (d->DeliveredFile == file && d->DeliveryError == error && d->DeliveryDue == due) return;
  Document next = *d;
  next.DeliveredFile = std::string(file);
  next.DeliveryError = std::string(error);
  next.DeliveryDue = due;
  // Not on disk, not shown: the next change of the document tries the delivery again anyway.
  if (core::Status st = saveMetaLocked(next); !st) {
    pendingWarnings_.push_back(fmt::format("итог доставки документа {} не сохранён: {}", d->ID, st.error().Message()));
    return;
  }
  *d = std::move(next);
}

}  // namespace pelorix::storage
