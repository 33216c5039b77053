#include "workers/delivery.h"

#include "storage/folder_check.h"

#include "core/path.h"
#include "core/text.h"
#include "core/local_time.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/publish_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace pelorix::workers {

namespace fs = std::filesystem;
using storage::Config;
using storage::Document;
using storage::PageMeta;

namespace {

constexpr char kDelivery[] = "DELIVERY";
// A searchable PDF waits this long at most for the text of its pages.
constexpr auto kTextWait = std::chrono::minutes(15);
// Names longer than this are cut (at a character boundary): folders on shares refuse long paths.
constexpr size_t kMaxNameBytes = 150;

std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

std::string cutUTF8(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t cut = limit;
  while (cut > 0 && (uint8_t(s[cut]) & 0xC0) == 0x80) cut--;
  s.resize(cut);
  return s;
}

bool straighteningPending(const storage::Store& store, const std::string& docID) {
  std::optional<Document> doc = store.GetDocument(docID);
  if (!doc) return false;
  for (const PageMeta& p : doc->Pages)
    if (p.StraightenPending || p.UprightPending) return true;
  return false;
}

}  // namespace

Delivery::Delivery(std::shared_ptr<storage::Store> store, TextWorker* texts, protocol::Logger* log)
    : store_(std::move(store)), texts_(texts), log_(log) {
  if (texts_) texts_->SetOnDone([this](const std::string&) { wake(); });
}

void Delivery::SetStraightener(StraightenWorker* w) {
  straightener_ = w;
  if (w) w->SetOnDone([this](const std::string&) { wake(); });
}

void Delivery::wake() {
  {
    std::lock_guard lk(mu_);
    wakes_++;
    for (Item& item : waiting_) queue_.push_back(std::move(item));
    waiting_.clear();
  }
  cv_.notify_all();
}

Delivery::~Delivery() { Stop(); }

void Delivery::Start() {
  const std::shared_ptr<const Config> settings = store_->Settings();
  const Config& c = *settings;
  if (!c.DeliveryFolder.empty()) {
    removeLeftovers(c.DeliveryFolder);
    // What a stopped hub left undelivered: its jobs ended, its files were never written. The list
    // is read before the queue's lock is taken: that lock is never held while calling the store.
    const std::vector<Document> docs = store_->ListDocuments();
    std::lock_guard lk(mu_);
    for (const Document& d : docs)
      if (d.DeliveryDue) queue_.push_back({d.ID, "", std::chrono::steady_clock::now()});
  }
  thread_ = std::thread([this] { run(); });
}

void Delivery::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Delivery::removeLeftovers(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(core::PathFromUtf8(folder), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = core::FileNameOf(it->path());
    if (storage::IsTempFileName(name) && it->is_regular_file(ec)) {
      fs::remove(it->path(), ec);
      protocol::Logger::Warn(log_, kDelivery, "Удалён недописанный файл прерванной доставки: {}", name);
    }
  }
}

void Delivery::JobEnded(const std::string& docID, const std::string& profileName) {
  if (store_->Settings()->DeliveryFolder.empty()) return;
  store_->MarkDeliveryDue(docID);  // on disk before anything is written to the folder
  {
    std::lock_guard lk(mu_);
    profiles_[docID] = profileName;
    queue_.push_back({docID, profileName, std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
}

void Delivery::DocumentChanged(const std::string& docID) {
  bool waited = false;
  {
    std::lock_guard lk(mu_);
    for (const Item& item : waiting_) waited = waited || docID.empty() || item.doc == docID;
  }
  // A page of it was straightened outside the worker (an edit, or one that never reached it).
  if (waited) wake();
  const std::shared_ptr<const Config> settings = store_->Settings();
  const Config& c = *settings;
  if (c.DeliveryFolder.empty()) return;
  std::vector<std::string> retry;
  if (docID.empty()) {
    removeLeftovers(c.DeliveryFolder);
    for (const Document& d : store_->ListDocuments())
      if (!d.DeliveryError.empty()) retry.push_back(d.ID);
  } else if (auto d = store_->GetDocument(docID); d && !d->DeliveryError.empty()) {
    retry.push_back(docID);
  }
  if (retry.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (const auto& id : retry) {
      // A change is worth a try at once: the pause of an earlier failure is over.
      std::erase_if(retries_, [&](const Item& item) { return item.doc == id; });
      bool queued = false;
      for (const auto& item : queue_) queued = queued || item.doc == id;
      if (!queued) queue_.push_back({id, profiles_[id], std::chrono::steady_clock::now()});
    }
  }
  cv_.notify_all();
}

bool Delivery::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return idle_.wait_for(lk, limit, [&] { return queue_.empty() && waiting_.empty() && !busy_; });
}

void Delivery::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      idle_.notify_all();
      if (waiting_.empty() && retries_.empty()) {
        cv_.wait(lk, [&] { return stop_ || !queue_.empty() || !waiting_.empty() || !retries_.empty(); });
        continue;
      }
      // The workers' signal ends the wait; the longest wait, or a retry's pause, without one.
      auto due = std::chrono::steady_clock::time_point::max();
      for (const Item& item : waiting_) due = std::min(due, item.notBefore + kTextWait);
      for (const Item& item : retries_) due = std::min(due, item.notBefore);
      if (!cv_.wait_until(lk, due, [&] { return stop_ || !queue_.empty(); })) releaseDueLocked(std::chrono::steady_clock::now());
      continue;
    }
    Item item = queue_.front();
    queue_.pop_front();
    const uint64_t wakes = wakes_;
    busy_ = true;
    lk.unlock();
    const std::shared_ptr<const Config> settings = store_->Settings();
  const Config& c = *settings;
    // A searchable PDF is worth a wait while the pages' text is being read, and every PDF
    // while pages of the job are still being turned straight.
    // The straightening is asked first: once it is done, the text of its pages is queued.
    const bool waitForPages = (straightener_ && straightener_->Pending(item.doc)) || straighteningPending(*store_, item.doc);
    const bool waitForText = c.DeliveryFormat == "pdf-text" && texts_ && texts_->Pending(item.doc);
    // Its pages are read before the backlog; asked again at each look, since the text of
    // pages still being turned is queued only once they are.
    if (c.DeliveryFormat == "pdf-text" && texts_ && (waitForPages || waitForText)) texts_->Prioritise(item.doc);
    if ((waitForPages || waitForText) && std::chrono::steady_clock::now() - item.notBefore < kTextWait) {
      lk.lock();
      busy_ = false;
      // A signal that came while the workers were asked may be the one this waits for.
      (wakes_ == wakes ? waiting_ : queue_).push_back(std::move(item));
      continue;
    }
    // Delivered meanwhile (a change asked again while the try was queued): nothing more to do.
    std::optional<Document> doc = store_->GetDocument(item.doc);
    if (!doc || (!doc->DeliveryDue && doc->DeliveryError.empty())) {
      lk.lock();
      busy_ = false;
      failures_.erase(item.doc);
      continue;
    }
    // A failure is logged and recorded on the document by DeliverNow itself, and shown there
    // until a try succeeds.
    const core::Status delivered = DeliverNow(item.doc, item.profile);
    if (onResult_) onResult_();
    lk.lock();
    busy_ = false;
    if (delivered) failures_.erase(item.doc);
    else scheduleRetryLocked(std::move(item));
  }
  idle_.notify_all();
}

void Delivery::scheduleRetryLocked(Item item) {
  const int n = std::min(++failures_[item.doc], 30);
  auto pause = firstRetry_;
  for (int i = 1; i < n && pause < longestRetry_; ++i) pause *= 2;
  item.notBefore = std::chrono::steady_clock::now() + std::min(pause, longestRetry_);
  for (const Item& queued : queue_)
    if (queued.doc == item.doc) return;  // a change asked for it already
  std::erase_if(retries_, [&](const Item& r) { return r.doc == item.doc; });
  retries_.push_back(std::move(item));
}

void Delivery::releaseDueLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (now >= it->notBefore + kTextWait) {
      queue_.push_back(std::move(*it));
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = retries_.begin(); it != retries_.end();) {
    if (now >= it->notBefore) {
      queue_.push_back(std::move(*it));
      it = retries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Delivery::FileNameFor(const std::string& pattern, const Document& doc, const std::string& profileName) {
  const std::tm tm = core::LocalTime(std::time_t(doc.CreatedAt));
  std::string name = pattern.empty() ? storage::kDefaultDeliveryPattern : pattern;
  name = replaceAll(name, "{date}", fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
  name = replaceAll(name, "{time}", fmt::format("{:02}-{:02}-{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec));
  name = replaceAll(name, "{profile}", profileName.empty() ? doc.ScannerName : profileName);
  name = replaceAll(name, "{title}", doc.Title);
  // Every part came from users: nothing in it may name another folder. A control character
  // (a title's NUL) is cut first: a NUL ended the name the system saw, so the file lost its
  // ".pdf" and differed from the name the document records.
  name = storage::SafeFileName(cutUTF8(core::WithoutControlChars(std::move(name)), kMaxNameBytes));
  if (name.front() == '.') name.front() = '_';
  return name;
}

core::Status Delivery::DeliverNow(const std::string& docID, const std::string& profileName) {
  const std::shared_ptr<const Config> settings = store_->Settings();
  const Config& c = *settings;
  if (c.DeliveryFolder.empty()) return core::OK();
  std::optional<Document> doc = store_->GetDocument(docID);
  if (!doc || doc->Pages.empty()) return core::OK();
  const fs::path folder = core::PathFromUtf8(c.DeliveryFolder);
  auto inFolder = [&](const std::string& name) { return core::JoinPath(c.DeliveryFolder, name); };
  auto fail = [&](std::string message) -> core::Status {
    protocol::Logger::Error(log_, kDelivery, "Документ «{}» не доставлен: {}", doc->Title, message);
    store_->SetDeliveryResult(docID, "", message);
    return core::Error(std::move(message));
  };
  std::error_code ec;
  if (core::Status st = storage::CheckFolder(c.DeliveryFolder); !st) return fail(st.error().Message());

  std::ostringstream pdf;
  core::Result<std::string> made = c.DeliveryFormat == "pdf-text" ? store_->WriteDocumentSearchablePDF(docID, "a4", pdf)
                                                                  : store_->WriteDocumentPDF(docID, "a4", pdf);
  if (!made) return fail(made.error().Message());
  const std::string bytes = std::move(pdf).str();

  const std::string base = FileNameFor(c.DeliveryPattern, *doc, profileName);
  core::Result<std::string> tmp = storage::WriteTempFile(inFolder(base + ".pdf"), bytes, true);
  if (!tmp) {
    const auto space = fs::space(folder, ec);
    if (!ec && space.available < bytes.size() + (64u << 10))
      return fail(fmt::format("недостаточно места в папке доставки {}", c.DeliveryFolder));
    return fail(fmt::format("нет доступа на запись в папку доставки {} ({})", c.DeliveryFolder, tmp.error().Message()));
  }
  for (int n = 1; n <= 1000; n++) {
    const std::string name = n == 1 ? base + ".pdf" : fmt::format("{} ({}).pdf", base, n);
    core::Result<bool> placed = storage::PublishNoReplace(*tmp, inFolder(name));
    if (!placed) {
      storage::RemoveFileQuietly(*tmp);
      return fail(fmt::format("не удалось сохранить файл в папке доставки {} ({})", c.DeliveryFolder,
                              placed.error().Message()));
    }
    if (*placed) {
      store_->SetDeliveryResult(docID, name, "");
      protocol::Logger::Info(log_, kDelivery, "Документ «{}» доставлен: {}", doc->Title, name);
      return core::OK();
    }
  }
  storage::RemoveFileQuietly(*tmp);
  return fail(fmt::format("в папке доставки {} заняты все имена для «{}»", c.DeliveryFolder, base));
}

}  // namespace pelorix::workers
