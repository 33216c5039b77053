// The PDF download of a document. The document is read as a copy and the page files without
// the store's lock; a page edit replaces its files by renaming, so the export sees each page
// either before or after the edit, never half written.
#include "storage/store.h"

#include "pdf/pdf.h"
#include "storage/atomic_file.h"

namespace pelorix::storage {

core::Result<std::string> Store::WriteDocumentPDF(std::string_view docID, std::string_view mode,
                                                  std::ostream& out) const {
  std::optional<Document> doc = GetDocument(docID);
  if (!doc) return core::Error("документ не найден", core::ErrorKind::NotFound);
  if (doc->Pages.empty()) return core::Error("в документе нет страниц");
  std::vector<std::string> blocks;
  blocks.reserve(doc->Pages.size());
  for (const auto& p : doc->Pages) {
    core::Result<std::string> bytes = ReadWholeFile(pagePath(*doc, p.EditFile));
    if (bytes) blocks.push_back(std::move(bytes).value());
  }
  if (core::Status st = pdf::BuildFromJPEGs(blocks, mode, out); !st) return st.error();
  return SafeFileName(doc->Title) + ".pdf";
}

}  // namespace pelorix::storage
