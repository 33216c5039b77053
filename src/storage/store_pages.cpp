// Adding and editing pages: the slow pixel work runs before the lock is taken (or while it is
// released), and the page files are written so that a failure leaves nothing half done.
#include "storage/document_store.h"

#include "core/path.h"
#include "imgproc/imgproc.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/store_internal.h"
#include "storage/store_lock.h"

#include <fmt/format.h>

#include <filesystem>
#include <future>
#include <system_error>

namespace pelorix::storage {

namespace fs = std::filesystem;
using namespace detail;

namespace {

constexpr int kThumbLimit = 420;

}  // namespace

core::Result<PreparedPage> DocumentStore::PreparePage(const protocol::ScannedPage& page, bool straighten) const {
  // A JPEG is normally kept byte for byte, so its write need not wait for the decode that
  // decides it: the bytes go to a staged file on a second thread while this one decodes.
  // The page's folder is not known yet (the queue picks the document after the blank test),
  // so the file waits in the documents folder, on the same disk as every page folder.
  std::future<core::Result<std::string>> staging;
  const std::string_view bytes = page.Bytes();
  if (imgproc::LooksJPEG(bytes)) {
    const std::string at = core::JoinPath(docsDir_, "incoming.jpg");
    try {
      staging = std::async(std::launch::async, [bytes, at] { return WriteTempFile(at, bytes, false); });
    } catch (const std::system_error&) {
      // No thread to be had: the page is written after the decode instead.
    }
  }
  core::Result<imgproc::PageImages> img = imgproc::NormalizeKeepingInput(bytes, kThumbLimit, straighten);
  StagedFile staged;
  if (staging.valid()) {
    if (core::Result<std::string> written = staging.get(); written) staged = StagedFile(std::move(*written));
  }
  if (!img) return img.error();
  PreparedPage p;
  p.Original = std::move(*img);
  if (p.Original.AsDelivered) {
    if (!staged.Empty()) p.StagedOriginal = std::move(staged);
    else p.Original.PageJPEG = std::string(bytes);  // the staging write failed: the page's own write reports why
  }
  p.DPI = page.DPI;
  p.Protocol = page.UsedProtocol;
  p.Straighten = straighten;
  p.StraightenPending = straighten && p.Original.Crooked;
  return p;
}

core::Result<PageMeta> DocumentStore::AddPage(std::string_view docID, const protocol::ScannedPage& page) {
  core::Result<PreparedPage> prepared = PreparePage(page, false);
  if (!prepared) return prepared.error();
  return AddPreparedPage(docID, std::move(*prepared));
}

core::Result<PageMeta> DocumentStore::AddPreparedPage(std::string_view docID, PreparedPage&& prepared) {
  // The rendering starts as the original (a pending straightening replaces it later).
  const imgproc::PageImages& img = prepared.Original;

  WriteLock lock(*this);
  Document* doc = changeDocumentLocked(docID);
  if (!doc) return core::Error(fmt::format("документ {} не найден", docID), core::ErrorKind::NotFound);
  PageMeta p;
  p.ID = newID("pg_", 5);
  p.OrigFile = p.ID + "_orig.jpg";
  p.EditFile = p.ID + "_edit.jpg";
  p.ThumbFile = p.ID + "_thumb.jpg";
  std::error_code ec;
  fs::create_directories(core::PathFromUtf8(docDir(*doc)), ec);

  // Each file appears whole or not at all; a failure takes back the files already written,
  // so no page leaves files behind that no record names. The edit starts as the original
  // itself, so it is the original's second name where the disk allows one: a scan writes
  // each page once, not twice.
  const std::string origPath = pagePath(*doc, p.OrigFile), editPath = pagePath(*doc, p.EditFile),
                    thumbPath = pagePath(*doc, p.ThumbFile);
  std::vector<std::string> written;
  auto takeBack = [&](const core::Error& e) -> core::Error {
    for (const auto& w : written) RemoveFileQuietly(w);
    return e;
  };
  core::Status orig = core::OK();
  if (!prepared.StagedOriginal.Empty()) {
    orig = MoveIntoPlace(prepared.StagedOriginal.Path(), origPath, false);
    prepared.StagedOriginal.Placed();  // moved, or removed by the failed move
  } else {
    orig = WriteFileAtomic(origPath, img.PageJPEG, false);
  }
  if (!orig) return takeBack(orig.error());
  written.push_back(origPath);
  if (core::Status st = AddNameOrCopy(origPath, editPath); !st) return takeBack(st.error());
  written.push_back(editPath);
  if (core::Status st = WriteFileAtomic(thumbPath, img.ThumbJPEG, false); !st) return takeBack(st.error());
  written.push_back(thumbPath);

  p.Width = img.Width;
  p.Height = img.Height;
  p.DPI = prepared.DPI;
  p.Protocol = prepared.Protocol;
  p.Straighten = prepared.Straighten;
  p.StraightenPending = prepared.StraightenPending;
  p.UprightPending = prepared.UprightPending;
  p.RotationDeg = 0;
  p.Filter = "original";
  p.Version = 1;
  p.CreatedAt = nowSeconds();
  Document next = *doc;
  next.Pages.push_back(p);
  next.UpdatedAt = nowSeconds();
  // A page whose record the disk did not take is no page: its files go again.
  if (core::Status st = saveAddedPageLocked(next, p); !st) return takeBack(st.error());
  *doc = std::move(next);
  noteDocChangedLocked(doc->ID);
  return p;
}

core::Result<PageMeta> DocumentStore::EditPage(std::string_view docID, std::string_view pageID, int rotationDeg,
                                       std::string_view filter, bool straighten) {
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
  core::Result<imgproc::PageImages> img = imgproc::RenderEdit(*orig, rotationDeg, filter, kThumbLimit, straighten);
  if (!img) return img.error();

  return commitRendering(docID, pageID, editPath, thumbPath, *img, 0, [&](PageMeta& np) {
    np.RotationDeg = ((rotationDeg % 360) + 360) % 360;
    np.Filter = filter.empty() ? "original" : std::string(filter);
    np.Straighten = straighten;
    // The edit renders exactly what it records: nothing is left for the background.
    np.StraightenPending = false;
    np.UprightPending = false;
  });
}

core::Status DocumentStore::UprightPendingPage(std::string_view docID, std::string_view pageID, int turnDeg) {
  auto gone = [](const core::Error& e) { return core::Error::Wrap(e.Message(), e, core::ErrorKind::Gone); };
  std::string origPath, editPath, thumbPath, filter;
  int rotation = 0, version = 0;
  bool straighten = false, straightenPending = false;
  {
    std::shared_lock lock(mu_);
    const Document* d = findDocumentLocked(docID);
    if (!d) return gone(docNotFound());
    const PageMeta* p = nullptr;
    for (const auto& q : d->Pages)
      if (q.ID == pageID) p = &q;
    if (!p) return gone(pageNotFound());
    if (!p->UprightPending) return core::OK();
    origPath = pagePath(*d, p->OrigFile);
    editPath = pagePath(*d, p->EditFile);
    thumbPath = pagePath(*d, p->ThumbFile);
    rotation = p->RotationDeg;
    filter = p->Filter;
    version = p->Version;
    straighten = p->Straighten;
    straightenPending = p->StraightenPending;
  }
  const int turn = ((turnDeg % 360) + 360) % 360;
  if (turn == 0 && !straightenPending) {
    // The page stands as it should: its rendering stays, only the record stops waiting.
    WriteLock lock(*this);
    Document* d = changeDocumentLocked(docID);
    PageMeta* p = d ? findPage(*d, pageID) : nullptr;
    if (!p) return gone(!d ? docNotFound() : pageNotFound());
    if (p->Version != version) return gone(core::Error("страница изменилась во время определения ориентации"));
    Document next = *d;
    findPage(next, pageID)->UprightPending = false;
    if (core::Status st = saveMetaLocked(next); !st) return st;
    *d = std::move(next);
    noteDocChangedLocked(d->ID);
    return core::OK();
  }
  const int newRotation = (rotation + turn) % 360;
  core::Result<std::string> orig = ReadWholeFile(origPath);
  if (!orig) return orig.error();
  core::Result<imgproc::PageImages> img = imgproc::RenderEdit(*orig, newRotation, filter, kThumbLimit, straighten);
  if (!img) return img.error();
  core::Result<PageMeta> done = commitRendering(docID, pageID, editPath, thumbPath, *img, version, [&](PageMeta& np) {
    np.RotationDeg = newRotation;
    np.UprightPending = false;
    np.StraightenPending = false;
  });
  if (!done) return done.error();
  return core::OK();
}

core::Status DocumentStore::StraightenPendingPage(std::string_view docID, std::string_view pageID) {
  std::string origPath, editPath, thumbPath, filter;
  int rotation = 0, version = 0;
  {
    std::shared_lock lock(mu_);
    const Document* d = findDocumentLocked(docID);
    if (!d) return core::Error::Wrap(docNotFound().Message(), docNotFound(), core::ErrorKind::Gone);
    const PageMeta* p = nullptr;
    for (const auto& q : d->Pages)
      if (q.ID == pageID) p = &q;
    if (!p) return core::Error::Wrap(pageNotFound().Message(), pageNotFound(), core::ErrorKind::Gone);
    if (!p->StraightenPending) return core::OK();
    origPath = pagePath(*d, p->OrigFile);
    editPath = pagePath(*d, p->EditFile);
    thumbPath = pagePath(*d, p->ThumbFile);
    rotation = p->RotationDeg;
    filter = p->Filter;
    version = p->Version;
  }
  core::Result<std::string> orig = ReadWholeFile(origPath);
  if (!orig) return orig.error();
  core::Result<imgproc::PageImages> img = imgproc::RenderEdit(*orig, rotation, filter, kThumbLimit, true);
  if (!img) return img.error();
  core::Result<PageMeta> done = commitRendering(docID, pageID, editPath, thumbPath, *img, version,
                                                [](PageMeta& np) { np.StraightenPending = false; });
  if (!done) return done.error();
  return core::OK();
}

core::Result<PageMeta> DocumentStore::commitRendering(std::string_view docID, std::string_view pageID,
                                              const std::string& editPath, const std::string& thumbPath,
                                              const imgproc::PageImages& img, int expectVersion,
                                              const std::function<void(PageMeta&)>& change) {
  // The rendering, its thumbnail and the record that describes them change as one: all three
  // are written under temporary names and then committed together (see file_commit.h), so
  // neither a failure nor a kill leaves a record that disagrees with its files. The images
  // are flushed before the commit's journal makes them the page's.
  core::Result<std::string> tmpEdit = WriteTempFile(editPath, img.PageJPEG, true);
  if (!tmpEdit) return core::Error::Wrap(tmpEdit.error().Message(), tmpEdit.error(), core::ErrorKind::Storage);
  core::Result<std::string> tmpThumb = WriteTempFile(thumbPath, img.ThumbJPEG, true);
  if (!tmpThumb) {
    RemoveFileQuietly(*tmpEdit);
    return core::Error::Wrap(tmpThumb.error().Message(), tmpThumb.error(), core::ErrorKind::Storage);
  }

  WriteLock lock(*this);
  // The page may have gone (or, for a background rendering, changed) while the lock was
  // released; its files must not come back then, nor an older rendering over a newer one.
  Document* d = changeDocumentLocked(docID);
  PageMeta* p = d ? findPage(*d, pageID) : nullptr;
  if (!p || pagePath(*d, p->EditFile) != editPath || pagePath(*d, p->ThumbFile) != thumbPath ||
      (expectVersion > 0 && p->Version != expectVersion)) {
    RemoveFileQuietly(*tmpEdit);
    RemoveFileQuietly(*tmpThumb);
    core::Error gone = !d ? docNotFound() : !p ? pageNotFound() : core::Error("страница изменилась во время выравнивания");
    return core::Error::Wrap(gone.Message(), gone, core::ErrorKind::Gone);
  }
  Document next = *d;
  PageMeta& np = *findPage(next, pageID);
  change(np);
  np.Width = img.Width;
  np.Height = img.Height;
  np.Version += 1;
  next.UpdatedAt = nowSeconds();
  std::string metaPath = pagePath(next, "meta.json");
  core::Result<std::string> tmpMeta = WriteTempFile(metaPath, core::DumpIndented(ToJson(next)), true);
  if (!tmpMeta) {
    RemoveFileQuietly(*tmpEdit);
    RemoveFileQuietly(*tmpThumb);
    return core::Error::Wrap(fmt::format("не удалось сохранить документ: {}", tmpMeta.error().Message()),
                             tmpMeta.error(), core::ErrorKind::Storage);
  }
  auto name = [](const std::string& path) { return core::FileNameOf(core::PathFromUtf8(path)); };
  core::Status st = CommitFiles(docDir(next), {{name(*tmpEdit), np.EditFile},
                                               {name(*tmpThumb), np.ThumbFile},
                                               {name(*tmpMeta), "meta.json"}});
  if (!st) {
    // Past its journal a commit is finished at the next start, so memory follows it now.
    if (fs::exists(core::PathFromUtf8(docDir(next)) / kCommitJournal)) {
      pendingWarnings_.push_back(fmt::format("правка страницы {} будет завершена при следующем запуске: {}",
                                             np.ID, st.error().Message()));
    } else {
      return core::Error::Wrap(fmt::format("не удалось сохранить правку: {}", st.error().Message()), st.error(),
                               core::ErrorKind::Storage);
    }
  }
  PageMeta out = np;
  *d = std::move(next);
  noteDocChangedLocked(d->ID);
  return out;
}

}  // namespace pelorix::storage
