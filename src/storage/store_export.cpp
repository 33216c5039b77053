// The ZIP download of a document: the page renderings, streamed entry by entry. The document
// is read as a copy and the page files without the store's lock; a page edit replaces its
// files by renaming, so an export sees each page either before or after the edit, never half.
#include "storage/document_store.h"

#include "storage/atomic_file.h"
#include "storage/zip_writer.h"

#include <fmt/format.h>

#include <filesystem>

namespace pelorix::storage {

core::Result<std::string> DocumentStore::WriteDocumentZIP(std::string_view docID, std::ostream& out) const {
  std::optional<Document> doc = GetDocument(docID);
  if (!doc) return core::Error("документ не найден", core::ErrorKind::NotFound);
  std::string stem = SafeFileName(doc->Title);
  ZipWriter zip(out);
  for (size_t k = 0; k < doc->Pages.size(); ++k) {
    core::Result<std::string> bytes = ReadWholeFile(pagePath(*doc, doc->Pages[k].EditFile));
    if (!bytes) continue;  // the numbering keeps the gap
    if (core::Status st = zip.Add(fmt::format("{}_page_{:02d}.jpg", stem, k + 1), *bytes, ZipWriter::PackingFor(*bytes)); !st) {
      (void)zip.Finish();
      return st.error();
    }
  }
  (void)zip.Finish();
  return stem + ".zip";
}

}  // namespace pelorix::storage
