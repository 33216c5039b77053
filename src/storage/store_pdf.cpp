// The PDF download of a document, streamed page by page through one reused buffer, so an
// export holds one page in memory and one file open at a time, however long the document.
//
// The document is read as a copy and the page files without the store's lock. The page tree
// at the top of the file names every page, so a first pass reads the head of each page file
// to learn which pages the file will have; the second reads each page whole, writes it and
// goes on. An edit replaces a page's files by renaming, so each read sees the page before or
// after an edit, never half written, and the page's objects are made from the very bytes
// read, whatever its size or turn after the edit. Only a page whose file disappears between
// the passes (the page or the document deleted meanwhile) cannot be written any more: the
// export then fails, before the first byte when it is the first page.
#include "storage/document_store.h"

#include "pdf/pdf.h"
#include "storage/atomic_file.h"

namespace pelorix::storage {

namespace {

// Our renderings have their whole JPEG header in well under a kilobyte; a scanner's own
// stream kept unchanged may carry large APP segments, for which the head is read further.
constexpr size_t kHeadBytes = 16 << 10;

// Whether the file will be a page of the PDF, decided as pdf::pageFromJPEG decides on the
// whole file, from as little of its head as that takes.
bool isPage(const std::string& path, std::string& buf) {
  for (size_t limit = kHeadBytes;; limit *= 2) {
    core::Result<FileRead> r = ReadFileInto(path, buf, limit);
    if (!r) return false;
    const bool whole = r->bytes < limit;
    if (whole && r->bytes <= 9) return false;
    bool ranOut = false;
    auto info = pdf::readJPEGInfo(std::string_view(buf.data(), r->bytes), &ranOut);
    if (whole || !ranOut) return info && info->width > 0 && info->height > 0;
  }
}

}  // namespace

core::Result<std::string> DocumentStore::WriteDocumentPDF(std::string_view docID, std::string_view mode,
                                                  std::ostream& out) const {
  std::optional<Document> doc = GetDocument(docID);
  if (!doc) return core::Error("документ не найден", core::ErrorKind::NotFound);
  if (doc->Pages.empty()) return core::Error("в документе нет страниц");

  std::string buf;
  std::vector<std::string> pages;
  pages.reserve(doc->Pages.size());
  for (const auto& p : doc->Pages) {
    std::string path = pagePath(*doc, p.EditFile);
    if (isPage(path, buf)) pages.push_back(std::move(path));
  }
  if (pages.empty()) return core::Error("не удалось декодировать JPEG-страницы для PDF");

  pdf::StreamWriter pdf(out, mode, pages.size());
  for (const std::string& path : pages) {
    core::Result<FileRead> r = ReadFileInto(path, buf);
    if (!r) return core::Wrapf(r.error(), "страница удалена во время создания PDF: {}", r.error().Message());
    std::optional<pdf::pageEntry> page = pdf::pageFromJPEG(std::string_view(buf.data(), r->bytes));
    if (!page) return core::Error("страница изменилась во время создания PDF и не читается");
    if (core::Status st = pdf.AddPage(*page); !st) return st.error();
  }
  if (core::Status st = pdf.Finish(); !st) return st.error();
  return SafeFileName(doc->Title) + ".pdf";
}

}  // namespace pelorix::storage
