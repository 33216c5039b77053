#include "workers/text_worker.h"

#include "core/text.h"
#include "imgproc/ocr.h"
#include "storage/atomic_file.h"
#include "workers/thread_priority.h"

#include <algorithm>

namespace pelorix::workers {

using storage::Document;
using storage::PageMeta;
using storage::PageText;

namespace {

constexpr char kText[] = "TEXT";

PageText toPageText(const imgproc::RecognizedText& r, int version) {
  PageText t;
  t.Version = version;
  t.Layout = pdf::TextLayerOf(r);
  t.Plain = r.Plain();
  return t;
}

}  // namespace

TextWorker::TextWorker(std::shared_ptr<storage::Store> store, protocol::Logger* log, int maxThreads, bool idlePriority)
    : store_(std::move(store)), log_(log), idlePriority_(idlePriority) {
  if (maxThreads <= 0) {
    // One page per thread (the engine keeps each page on its calling thread), and a core
    // left for scans and requests.
    const int cores = int(std::thread::hardware_concurrency());
    maxThreads = std::clamp(cores - 1, 1, 4);
  }
  maxThreads_ = maxThreads;
}

TextWorker::~TextWorker() { Stop(); }

void TextWorker::Start() {
  for (const Document& d : store_->ListDocuments()) DocumentChanged(d.ID);
}

void TextWorker::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    stop_ = true;
    queue_.clear();
    queued_.clear();
    urgent_.clear();
    for (auto& s : slots_) threads.push_back(std::move(s.thread));
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  std::lock_guard lk(mu_);
  slots_.clear();
}

void TextWorker::DocumentChanged(const std::string& docID) {
  if (docID.empty()) {
    // The settings changed: what is being read may no longer be wanted, and recognition may
    // have been switched on for every document.
    {
      std::lock_guard lk(mu_);
      for (auto& s : slots_) s.recheck = true;
    }
    for (const Document& d : store_->ListDocuments()) DocumentChanged(d.ID);
    return;
  }
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // A page being read whose document changed asks the store again whether it still wants it.
    for (auto& s : slots_)
      if (s.doc == docID) s.recheck = true;
    if (queued_.insert(docID).second) {
      // Behind the documents someone waits for, which keep the head of the queue.
      if (urgent_.count(docID)) queue_.push_front(docID);
      else queue_.push_back(docID);
    }
    startThreadLocked(finished);
  }
  for (auto& t : finished) t.join();
}

void TextWorker::startThreadLocked(std::vector<std::thread>& finished) {
  for (auto it = slots_.begin(); it != slots_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    finished.push_back(std::move(it->thread));
    it = slots_.erase(it);
  }
  if (running_ < maxThreads_ && running_ < int(queue_.size())) {
    Slot& slot = slots_.emplace_back();
    running_++;
    slot.thread = std::thread([this, &slot] { run(&slot); });
  }
}

void TextWorker::Prioritise(const std::string& docID) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(mu_);
    if (stopping_ || docID.empty()) return;
    for (const auto& s : slots_)
      if (!s.done && s.doc == docID) return;  // being read already
    if (!queued_.count(docID)) return;        // nothing left to read
    urgent_.insert(docID);
    queue_.erase(std::find(queue_.begin(), queue_.end(), docID));
    queue_.push_front(docID);
    startThreadLocked(finished);
  }
  for (auto& t : finished) t.join();
}

bool TextWorker::giveWay(Slot& slot) {
  std::lock_guard lk(mu_);
  // A thread to spare takes the waited-for document by itself.
  if (running_ < maxThreads_ || urgent_.count(slot.doc) || queue_.empty() || !urgent_.count(queue_.front()))
    return false;
  // The document goes back ahead of the backlog, behind those waited for.
  if (queued_.insert(slot.doc).second) {
    auto at = queue_.begin();
    while (at != queue_.end() && urgent_.count(*at)) ++at;
    queue_.insert(at, slot.doc);
  }
  return true;
}

int TextWorker::PagesWaiting() const {
  if (!store_->Settings()->TextRecognition || !imgproc::ocr::Available()) return 0;
  std::set<std::string> docs;
  {
    std::lock_guard lk(mu_);
    docs.insert(queued_.begin(), queued_.end());
    for (const auto& s : slots_)
      if (!s.done && !s.doc.empty()) docs.insert(s.doc);
  }
  int waiting = 0;
  for (const std::string& id : docs) {
    std::optional<Document> doc = store_->GetDocument(id);
    if (!doc) continue;
    for (const PageMeta& page : doc->Pages) {
      std::optional<PageText> have = store_->LoadPageText(id, page.ID);
      waiting += !have || have->Version != page.Version;
    }
  }
  return waiting;
}

bool TextWorker::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, limit, [&] { return queue_.empty() && running_ == 0; });
}

bool TextWorker::Pending(const std::string& docID) const {
  std::lock_guard lk(mu_);
  if (queued_.count(docID)) return true;
  for (const auto& s : slots_)
    if (!s.done && s.doc == docID) return true;
  return false;
}

bool TextWorker::wanted(Slot& slot) const {
  if (stop_) return false;
  if (!slot.recheck.exchange(false)) return true;
  return store_->Settings()->TextRecognition && store_->PageVersion(slot.doc, slot.page) == slot.version;
}

void TextWorker::run(Slot* slot) {
  if (idlePriority_) LowerCurrentThreadPriority();
  for (;;) {
    std::string doc;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || queue_.empty()) {
        running_--;
        slot->done = true;
        slot->doc.clear();
        idle_.notify_all();
        return;
      }
      doc = queue_.front();
      queue_.pop_front();
      queued_.erase(doc);
      slot->doc = doc;
      slot->recheck = false;
    }
    const bool whole = processDocument(doc, *slot);
    {
      std::lock_guard lk(mu_);
      if (whole) urgent_.erase(doc);
      slot->doc.clear();
      slot->page.clear();
    }
    if (onDone_) onDone_(doc);
  }
}

bool TextWorker::processDocument(const std::string& docID, Slot& slot) {
  std::optional<Document> doc = store_->GetDocument(docID);
  if (!doc) return true;
  const bool recognise = store_->Settings()->TextRecognition && imgproc::ocr::Available();
  for (const PageMeta& page : doc->Pages) {
    if (stop_) return true;
    std::optional<PageText> have = store_->LoadPageText(docID, page.ID);
    if (have) {
      store_->IndexPageText(docID, page.ID, have->Plain);
      if (have->Version == page.Version) continue;
    }
    // A page still to be turned straight or upright is read once it is: its new version (or,
    // for a page that stays as it was, its record's change) queues it again.
    if (!recognise || page.StraightenPending || page.UprightPending) continue;
    // Between pages, a document someone waits for goes first.
    if (giveWay(slot)) return false;
    {
      std::lock_guard lk(mu_);
      slot.page = page.ID;
      slot.version = page.Version;
    }
    core::Result<std::string> path = store_->GetPageFilePath(docID, page.ID, false);
    if (!path) continue;  // gone meanwhile
    core::Result<std::string> data = storage::ReadWholeFile(*path);
    if (!data) continue;
    // Read at the engine's resolution, not the scan's: a large page decoded whole would cost
    // its raster many times over; the boxes come back on the page's own pixels.
    auto text = imgproc::ocr::RecognizeJPEG(*data, page.DPI, [&] { return !wanted(slot); });
    if (!text) {
      if (!text.error().Is(core::ErrorKind::Canceled))
        protocol::Logger::Warn(log_, kText, "Текст страницы {} не распознан: {}", page.ID, text.error().Message());
      continue;
    }
    // Refused when the page was edited or deleted meanwhile; the change queued it again.
    if (core::Status st = store_->SavePageText(docID, page.ID, toPageText(*text, page.Version)); st.ok()) {
      const int64_t words = int64_t(text->Words.size());
      protocol::Logger::Info(log_, kText, "Распознан текст страницы {} документа {}: {} {}", page.ID, docID, words,
                             core::RussianPlural(words, "слово", "слова", "слов"));
      if (onText_) onText_();
    }
  }
  return true;
}

}  // namespace pelorix::workers
