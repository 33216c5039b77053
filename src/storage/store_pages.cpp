// Adding and editing pages: the slow pixel work runs before the lock is taken (or while it is
// released), and the page files are written so that a failure leaves nothing half done.
#include "storage/store.h"

#include "imgproc/imgproc.h"
#include "storage/atomic_file.h"
#include "storage/store_internal.h"
#include "storage/store_lock.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace pelorix::storage {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr int kThumbLimit = 420;

}  // namespace

core::Result<PageMeta> Store::AddPage(std::string_view docID, const protocol::ScannedPage& page) {
  core::Result<imgproc::PageImages> img = imgproc::NormalizeToJPEG(page.Data, kThumbLimit);
  if (!img) return img.error();

  WriteLock lock(*this);
  Document* doc = findDocumentLocked(docID);
  if (!doc) return core::Error(fmt::format("документ {} не найден", docID), core::ErrorKind::NotFound);
  PageMeta p;
  p.ID = newID("pg_", 5);
  p.OrigFile = p.ID + "_orig.jpg";
  p.EditFile = p.ID + "_edit.jpg";
  p.ThumbFile = p.ID + "_thumb.jpg";
  std::error_code ec;
  fs::create_directories(fs::path(docDir(*doc)), ec);

  // Each file appears whole or not at all; a failure takes back the files already written,
  // so no page leaves files behind that no record names.
  const std::pair<const std::string*, const std::string*> files[] = {
      {&p.OrigFile, &img->PageJPEG}, {&p.EditFile, &img->PageJPEG}, {&p.ThumbFile, &img->ThumbJPEG}};
  std::vector<std::string> written;
  for (const auto& [name, data] : files) {
    std::string path = pagePath(*doc, *name);
    if (core::Status st = WriteFileAtomic(path, *data, false); !st) {
      for (const auto& w : written) RemoveFileQuietly(w);
      return st.error();
    }
    written.push_back(path);
  }

  p.Width = img->Width;
  p.Height = img->Height;
  p.DPI = page.DPI;
  p.Protocol = page.UsedProtocol;
  p.RotationDeg = 0;
  p.Filter = "original";
  p.Version = 1;
  p.CreatedAt = nowSeconds();
  doc->Pages.push_back(p);
  doc->UpdatedAt = nowSeconds();
  saveAddedPageLocked(*doc, p);
  return p;
}

core::Result<PageMeta> Store::EditPage(std::string_view docID, std::string_view pageID, int rotationDeg,
                                       std::string_view filter) {
  std::string origPath, editPath, thumbPath;
  {
    std::shared_lock lock(mu_);
    const Document* d = findDocumentLocked(docID);
    if (!d) return docNotFound();
    const PageMeta* p = nullptr;
    for (const auto& q : d->Pages)
      if (q.ID == pageID) p = &q;
    if (!p) return pageNotFound();
    origPath = pagePath(*d, p->OrigFile);
    editPath = pagePath(*d, p->EditFile);
    thumbPath = pagePath(*d, p->ThumbFile);
  }

  core::Result<std::string> orig = ReadWholeFile(origPath);
  if (!orig) return orig.error();
  core::Result<imgproc::PageImages> img = imgproc::RenderEdit(*orig, rotationDeg, filter, kThumbLimit);
  if (!img) return img.error();

  // Both new files are written under temporary names first; they replace the page's files
  // only when both exist, so a failure leaves the page's files and its record as they were.
  core::Result<std::string> tmpEdit = WriteTempFile(editPath, img->PageJPEG, false);
  if (!tmpEdit) return tmpEdit.error();
  core::Result<std::string> tmpThumb = WriteTempFile(thumbPath, img->ThumbJPEG, false);
  if (!tmpThumb) {
    RemoveFileQuietly(*tmpEdit);
    return tmpThumb.error();
  }

  WriteLock lock(*this);
  // The page may have gone while the lock was released; its files must not come back then.
  Document* d = findDocumentLocked(docID);
  PageMeta* p = d ? findPage(*d, pageID) : nullptr;
  if (!p || pagePath(*d, p->EditFile) != editPath || pagePath(*d, p->ThumbFile) != thumbPath) {
    RemoveFileQuietly(*tmpEdit);
    RemoveFileQuietly(*tmpThumb);
    return d ? pageNotFound() : docNotFound();
  }
  if (core::Status st = ReplaceFile(*tmpEdit, editPath, false); !st) {
    RemoveFileQuietly(*tmpThumb);
    return st.error();
  }
  // The rendering is in place now, so the record follows it even if the thumbnail lags.
  if (core::Status st = ReplaceFile(*tmpThumb, thumbPath, false); !st)
    pendingWarnings_.push_back(fmt::format("миниатюра страницы {} не обновлена: {}", p->ID, st.error().Message()));
  p->RotationDeg = ((rotationDeg % 360) + 360) % 360;
  p->Filter = filter.empty() ? "original" : std::string(filter);
  p->Width = img->Width;
  p->Height = img->Height;
  p->Version += 1;
  d->UpdatedAt = nowSeconds();
  saveMetaLocked(*d);
  return *p;
}

}  // namespace pelorix::storage
