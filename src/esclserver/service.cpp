/*
 * Serves the hub's scanners to eSCL clients: a scan request becomes a job in the shared queue, and
 * the pages the queue delivers are held in memory until the client fetches them. A job is filed in
 * jobs_ under its own UUID and in byQueueJob_ under the queue's id; onPage fills its page list,
 * nextDocument drains it, and refresh copies the queue's final status into it. A background thread
 * keeps the announcements in step with the settings and sweeps out old jobs. mu_ guards this
 * shared state and is released around calls into the queue and around Publish.
 */
#include "esclserver/service.h"

#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"
#include "pdf/pdf.h"
#include "protocol/logger.h"
#include "queue/shared_queue.h"
#include "server/refusal.h"
#include "server/respond.h"
#include "storage/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace pelorix::esclserver {

namespace {

constexpr char kTag[] = "eSCL";
// Finished jobs stay listed in the scanner's status for a while, as devices keep them.
constexpr auto kKeepFinished = std::chrono::minutes(5);
// How long after a client was told of a job's end its status requests are answered with that end
// in mind.
constexpr auto kToldFresh = std::chrono::seconds(5);

// Wall-clock seconds, used only for the age shown to clients. Deadlines and timeouts run on the
// steady clock, which a change of the system time does not move.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void writeXML(server::ResponseWriter& w, int status, const std::string& xml) {
  w.SetHeader("Content-Type", "text/xml; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(status);
  w.Write(xml);
}

// With its length: a page is megabytes, and sent chunked it costs airscan a round of reads.
void sendDocument(server::ResponseWriter& w, const char* type, const std::string& bytes) {
  w.SetHeader("Content-Type", type);
  w.SetHeader("Content-Length", std::to_string(bytes.size()));
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(bytes);
}

void writeText(server::ResponseWriter& w, int status, std::string_view text) {
  server::PlainError(w, status, text);
}

// Empty parts are dropped, so doubled and trailing slashes do no harm: "/abc//ScanJobs/" gives
// "abc" and "ScanJobs".
std::vector<std::string> splitPath(std::string_view rest) {
  std::vector<std::string> out;
  for (auto& s : core::Split(rest, '/'))
    if (!s.empty()) out.push_back(s);
  return out;
}

// A feeder that ran out of paper, in the words the drivers use for it.
bool feederEmpty(std::string_view error) {
  // The decision rests on the wording of the message. If a driver's text changes, this must
  // follow, or an empty tray is reported to clients as a broken job.
  return error.find("нет бумаги") != std::string_view::npos || error.find("нет страниц") != std::string_view::npos;
}

// The first of name, model and id that is not blank.
std::string serviceName(const protocol::ScannerInfo& p) {
  std::string n(core::TrimSpace(p.Name));
  if (n.empty()) n = std::string(core::TrimSpace(p.Model));
  if (n.empty()) n = p.ID;
  // DNS-SD instance names are at most 63 bytes; cut on a character boundary.
  if (n.size() > 63) {
    // Steps back while the byte at the cut continues a character. A name of 40 two-byte letters
    // has 80 bytes; byte 63 is the second half of a letter, so the cut moves to 62 and 31 whole
    // letters remain.
    size_t cut = 63;
    while (cut > 0 && (uint8_t(n[cut]) & 0xC0) == 0x80) --cut;
    n.resize(cut);
  }
  return n;
}

}  // namespace

Service::Service(std::shared_ptr<storage::Store> store, std::shared_ptr<queue::SharedQueue> queue, protocol::Logger* log,
                 std::unique_ptr<Announcer> announcer)
    : Service(std::move(store), std::move(queue), log, std::move(announcer), Options{}) {}

Service::Service(std::shared_ptr<storage::Store> store, std::shared_ptr<queue::SharedQueue> queue, protocol::Logger* log,
                 std::unique_ptr<Announcer> announcer, Options options)
    : store_(std::move(store)), queue_(std::move(queue)), log_(log), announcer_(std::move(announcer)),
      opt_(std::move(options)) {
  // The queue calls back into this object for delivered pages, so the destructor has to take the
  // tap away again.
  queue_->SetPageTap([this](const queue::Job& j, const protocol::ScannedPage& p) { return onPage(j, p); });
}

// The thread is stopped first and the tap removed next, both before the members they use are
// destroyed.
Service::~Service() {
  Stop();
  queue_->SetPageTap(nullptr);
}

void Service::Start(int port) {
  {
    std::lock_guard lk(mu_);
    port_ = port;
    // A second Start changes only the port, and a stopped service does not start again.
    if (sync_.joinable() || stopped_) return;
  }
  // The first announcement is made on the caller's thread, before the loop takes over.
  Sync();
  sync_ = std::thread([this] { syncLoop(); });
}

void Service::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // Set under mu_, so that a thread about to wait cannot miss it. Both condition variables are
    // then notified: one for the sync loop, the other for requests waiting on a page.
    stopped_ = true;
  }
  stopCv_.notify_all();
  changed_.notify_all();
  // The loop must be gone before the announcements are withdrawn, or it could publish them again
  // afterwards.
  if (sync_.joinable()) sync_.join();
  if (announcer_) announcer_->Publish({});
}

void Service::syncLoop() {
  uint64_t seen = 0;
  auto retried = std::chrono::steady_clock::now();
  std::unique_lock lk(mu_);
  while (!stopped_) {
    // Sync and sweep take mu_ themselves, so the loop holds it only to test stopped_ and to wait.
    lk.unlock();
    // The settings move their counter with every change; the profiles are read again then,
    // and while the responder has not yet told its host name.
    uint64_t v = store_->SettingsVersion();
    // The version is read before Sync reads the settings: a change that lands in between shows up
    // as a new version on the next round and is not lost.
    if (v != seen || (announcer_ && announcer_->HostName().empty())) {
      seen = v;
      Sync();
    }
    // A responder that was not there (no avahi-daemon yet) is asked again now and then.
    if (announcer_ && std::chrono::steady_clock::now() - retried > std::chrono::seconds(10)) {
      retried = std::chrono::steady_clock::now();
      std::vector<ServiceRecord> again;
      {
        std::lock_guard l2(mu_);
        again = published_;
      }
      // Sync would not repeat an unchanged list, since it compares with published_, so the retry
      // hands the same list over directly. It is done only while the announcer reports a problem.
      if (!again.empty() && !announcer_->Problem().empty()) announcer_->Publish(std::move(again));
    }
    sweep();
    lk.lock();
    // Sleeps for one interval but wakes at once when Stop sets the flag.
    stopCv_.wait_for(lk, opt_.syncInterval, [&] { return stopped_; });
  }
}

// The configured name comes first, then the one the announcer reports, then the machine's own name
// under .local.
std::string Service::adminURL() const {
  std::string host = opt_.hostName;
  if (host.empty() && announcer_) host = announcer_->HostName();
  if (host.empty()) host = server::LocalHostName() + ".local";
  return fmt::format("http://{}:{}/", host, port_);
}

std::vector<ServiceRecord> Service::Records(const storage::Config& c) const {
  std::vector<ServiceRecord> out;
  // With the server switched off or no port known yet the list is empty, which makes Sync withdraw
  // what was announced before.
  if (!c.ESCLServer || port_ == 0) return out;
  std::set<std::string> names;
  std::string admin = adminURL();
  for (const auto& profile : c.Scanners) {
    protocol::ScannerInfo p = profile;
    protocol::EnsureDefaults(p);
    std::string name = serviceName(p);
    // Announced names must differ: a second "Office" becomes "Office (2)", a third "Office (3)".
    // The numbers follow the order of the profiles in the settings.
    for (int n = 2; names.count(name); ++n) name = fmt::format("{} ({})", serviceName(p), n);
    names.insert(name);
    std::string sources;
    // The same rule as offersPlaten in the capabilities, so the announcement and the document
    // agree: a profile that names no source gives "platen", one with both gives "platen,adf".
    if (p.SupportsPlaten || !p.SupportsADF) sources = "platen";
    if (p.SupportsADF) sources += sources.empty() ? "adf" : ",adf";
    ServiceRecord r{name, "_uscan._tcp", port_, {}};
    // "rs" is the path under which the profile is served, and "UUID" must be the one in the
    // capabilities, as both identify the same scanner. The "vers" value repeats the version
    // written into the XML documents; change them together.
    r.txt = {{"txtvers", "1"},
             {"vers", "2.63"},
             {"ty", p.Model.empty() ? name : p.Model},
             {"rs", "eSCL/" + p.ID},
             {"UUID", ProfileUUID(p.ID)},
             {"pdl", "image/jpeg,application/pdf"},
             {"cs", "color,grayscale,binary"},
             {"is", sources},
             {"duplex", p.SupportsDuplex ? "T" : "F"},
             {"note", p.Location},
             {"representation", admin + "favicon.ico"},
             {"adminurl", admin}};
    out.push_back(std::move(r));
  }
  std::string hub(core::TrimSpace(c.HubName));
  if (hub.empty()) hub = "Pelorix Hub";
  // The hub's web page is announced as well, even when there are no scanners.
  out.push_back({hub, "_http._tcp", port_, {{"path", "/"}}});
  return out;
}

void Service::Sync() {
  if (!announcer_) return;
  std::vector<ServiceRecord> want;
  {
    auto c = store_->Settings();
    std::lock_guard lk(mu_);
    if (stopped_) return;
    want = Records(*c);
    // Most rounds end here, without troubling the system's responder.
    if (want == published_) return;
    // Records what was asked for, not what succeeded; failures are taken up by the retry in
    // syncLoop.
    published_ = want;
  }
  announcer_->Publish(std::move(want));
}

// ---- pages from the queue ----

bool Service::onPage(const queue::Job& job, const protocol::ScannedPage& page) {
  // The return value for pages of eSCL jobs: false when the settings say to skip the inbox. Jobs
  // that did not come through eSCL return true below, whatever the setting.
  const bool inbox = !store_->Settings()->ESCLSkipInbox;
  std::unique_lock lk(mu_);
  // A job can deliver before the request that queued it has filed it: wait for that filing.
  auto it = byQueueJob_.find(job.ID);
  // enqueuing_ counts requests between Enqueue and filing, not this job in particular. A page of
  // an unrelated job may therefore wait briefly too; when the count reaches zero and the id is
  // still unknown, the job is not ours.
  while (it == byQueueJob_.end() && enqueuing_ > 0) {
    changed_.wait(lk);
    it = byQueueJob_.find(job.ID);
  }
  if (it == byQueueJob_.end()) return true;
  auto jt = jobs_.find(it->second);
  if (jt == jobs_.end()) return true;
  jt->second.pages.push_back(std::string(page.Bytes()));
  // delivered only grows, while pages shrinks as the client fetches; the status needs both
  // numbers.
  ++jt->second.delivered;
  changed_.notify_all();
  return inbox;
}

// Notes the end of a job once the queue no longer has it active. An ended job stays ended and
// keeps the status and reason found first.
void Service::refresh(const std::string& uuid) {
  std::string queueId;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(uuid);
    if (it == jobs_.end() || it->second.ended) return;
    queueId = it->second.queueJobId;
  }
  // The queue is asked without mu_ held, because its page tap takes mu_ as well and the two locks
  // could otherwise be taken in opposite orders. The job may be swept meanwhile, hence the second
  // lookup.
  std::optional<queue::Job> qj = queue_->Find(queueId);
  std::lock_guard lk(mu_);
  auto it = jobs_.find(uuid);
  if (it == jobs_.end() || it->second.ended) return;
  ClientJob& j = it->second;
  if (qj && qj->Active()) return;
  j.ended = true;
  // A job the queue no longer knows counts as cancelled.
  j.endStatus = qj ? qj->Status : std::string(queue::kStatusCancelled);
  j.reason = qj ? qj->Error : "";
  // Wakes requests in nextDocument, which can now answer with the end or with the finished PDF.
  changed_.notify_all();
}

// Must be called with mu_ held, as it reads the job's page list. queueStatus matters only until
// the job has ended; after that the stored end status is used.
JobStatus Service::statusOf(const ClientJob& j, const std::string& queueStatus) const {
  JobStatus s;
  s.uri = fmt::format("/eSCL/{}/ScanJobs/{}", j.profileId, j.uuid);
  s.uuid = j.uuid;
  // The wall clock can be set back, which would give a negative age.
  s.ageSeconds = std::max<int64_t>(0, unixNow() - j.createdAt);
  s.imagesCompleted = j.delivered;
  // For JPEG, the pages still held: three delivered and one fetched leave two. A PDF is one
  // document, so the number stays 0 while scanning, is 1 once the job has ended with pages, and
  // returns to 0 when it is sent.
  s.imagesToTransfer = j.format == "application/pdf" ? (j.pdfSent ? 0 : (j.ended && j.delivered ? 1 : 0))
                                                     : static_cast<int>(j.pages.size());
  std::string st = j.ended ? j.endStatus : queueStatus;
  if (st == queue::kStatusQueued) {
    s.state = JobState::Pending;
    s.reasons = {"JobQueued"};
  } else if (st == queue::kStatusRunning) {
    s.state = JobState::Processing;
    s.reasons = {"JobScanning"};
  } else if (st == queue::kStatusCompleted) {
    // A job finished in the queue still shows as processing while documents wait, so that a client
    // watching the state does not stop before it has fetched them.
    s.state = s.imagesToTransfer > 0 ? JobState::Processing : JobState::Completed;
    s.reasons = {s.imagesToTransfer > 0 ? "JobTransferring" : "JobCompletedSuccessfully"};
  } else if (st == queue::kStatusFailed) {
    s.state = JobState::Aborted;
    s.reasons = {"AbortedBySystem"};
  } else {
    // Covers cancelled jobs and any status not named above.
    s.state = JobState::Canceled;
    s.reasons = {"JobCanceledByUser"};
  }
  return s;
}

// ---- requests ----

core::Status Service::Serve(server::ResponseWriter& w, server::HttpRequest& r) {
  // For "abc/ScanJobs/123/NextDocument" the profile is seg[0] and the job seg[2]. splitPath leaves
  // no empty segments, so a job part, where matched, has text.
  std::vector<std::string> seg = splitPath(r.Param("rest"));
  if (seg.empty()) return core::Error("not found", server::refusal::NoSuchTarget);
  const std::string& profileId = seg[0];
  if (!store_->GetScanner(profileId)) return core::Error("сканер не найден", core::ErrorKind::NotFound);
  // Counts as a sign of life before the route is even known, so that asking for the status keeps a
  // job from being abandoned.
  touch(profileId, r.RemoteHost());
  // The parts after the profile; an empty one in `want` takes any segment (a job's UUID).
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (want.size() != seg.size() - 1) return false;
    size_t i = 1;
    for (auto part : want) {
      if (!part.empty() && seg[i] != part) return false;
      ++i;
    }
    return true;
  };
  // HEAD is let through wherever GET is.
  auto method = [&](std::string_view m) { return r.method == m || (m == "GET" && r.method == "HEAD"); };
  auto wrongMethod = [] { return core::Error("method not allowed", server::refusal::Unsupported); };
  // A known path with the wrong method gets a different refusal from an unknown path, which falls
  // through to the end.
  if (is({"ScannerCapabilities"})) return method("GET") ? capabilities(w, r, profileId) : wrongMethod();
  if (is({"ScannerStatus"})) return method("GET") ? scannerStatus(w, r, profileId) : wrongMethod();
  if (is({"ScanJobs"})) return method("POST") ? createJob(w, r, profileId) : wrongMethod();
  if (is({"ScanJobs", ""})) {
    if (method("DELETE")) return deleteJob(w, r, profileId, seg[2]);
    if (method("GET")) return jobInfo(w, r, profileId, seg[2]);
    return wrongMethod();
  }
  if (is({"ScanJobs", "", "NextDocument"}))
    return method("GET") ? nextDocument(w, r, profileId, seg[2]) : wrongMethod();
  return core::Error("not found", server::refusal::NoSuchTarget);
}

core::Status Service::capabilities(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId) {
  auto p = store_->GetScanner(profileId);
  // The profile can be removed between the check in Serve and this second read.
  if (!p) return core::Error("сканер не найден", core::ErrorKind::NotFound);
  std::string host = r.Header("Host");
  // Links are built from the Host header where there is one, since the client has just reached the
  // hub under that name.
  writeXML(w, 200, CapabilitiesXML(*p, host.empty() ? adminURL() : fmt::format("http://{}/", host)));
  return core::OK();
}

core::Status Service::scannerStatus(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId) {
  auto p = store_->GetScanner(profileId);
  if (!p) return core::Error("сканер не найден", core::ErrorKind::NotFound);
  std::vector<std::string> mine;
  {
    std::lock_guard lk(mu_);
    for (const auto& [uuid, j] : jobs_)
      if (j.profileId == profileId) mine.push_back(uuid);
  }
  // The ids were collected first because refresh takes mu_ itself.
  for (const auto& u : mine) refresh(u);
  std::string running = queue_->RunningJobOf(profileId);
  std::map<std::string, std::string> queueStatus;
  for (const auto& job : queue_->Snapshot()) {
    if (job.ScannerID != profileId) continue;
    queueStatus[job.ID] = job.Status;
  }
  ScannerStatus s;
  s.hasFeeder = p->SupportsADF;
  s.processing = !running.empty();
  // The hub cannot see the tray: it says "loaded", so that a client's check before a feeder
  // job does not refuse it; the job itself tells the truth.
  s.feederLoaded = true;
  std::lock_guard lk(mu_);
  // The status a client asks for right after it was told that its job ended describes that
  // end: another client's job that started since would read as a busy device to it.
  if (auto t = toldEnd_.find(r.RemoteHost()); t != toldEnd_.end() && std::chrono::steady_clock::now() - t->second.at < kToldFresh) {
    // The remembered end counts only for the scanner it happened on; questions about another
    // device get the ordinary answer.
    if (auto jt = jobs_.find(t->second.uuid); jt != jobs_.end() && jt->second.profileId == profileId) {
      s.processing = false;
      // An empty tray now closes the batch for this client. After a cancelled job, or a failure
      // other than lack of paper, feederUnknown makes StatusXML leave the tray out altogether; a
      // failure for lack of paper still reads as empty.
      s.feederLoaded = false;
      const ClientJob& j = jt->second;
      s.feederUnknown = j.ended && j.endStatus != queue::kStatusCompleted &&
                        !(j.endStatus == queue::kStatusFailed && feederEmpty(j.reason));
    }
  }
  for (const auto& [uuid, j] : jobs_) {
    if (j.profileId != profileId) continue;
    auto qs = queueStatus.find(j.queueJobId);
    // The snapshot was taken before the lock, so a job filed or removed since may be missing from
    // it; it then counts as cancelled unless its end is already stored.
    s.jobs.push_back(statusOf(j, qs == queueStatus.end() ? std::string(queue::kStatusCancelled) : qs->second));
  }
  writeXML(w, 200, StatusXML(s));
  return core::OK();
}

core::Status Service::createJob(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId) {
  auto p = store_->GetScanner(profileId);
  if (!p) return core::Error("сканер не найден", core::ErrorKind::NotFound);
  auto asked = ParseScanSettings(r.body, *p);
  if (!asked) {
    // eSCL's answer to settings the scanner cannot honour.
    writeText(w, 409, asked.error().Message());
    // The refusal has been written, so the caller gets OK and adds no error of its own.
    return core::OK();
  }
  queue::EnqueueRequest req;
  req.ScannerID = profileId;
  req.Author = r.RemoteHost();
  req.ClientHost = r.RemoteHost();
  req.Settings = asked->settings;
  std::string uuid = core::NewUUID();
  std::string queueId;
  {
    std::lock_guard lk(mu_);
    // Raised before Enqueue, since the queue may deliver the first page before this thread has
    // filed the job; onPage waits as long as the count is above zero.
    ++enqueuing_;
  }
  auto job = queue_->Enqueue(req);
  {
    std::lock_guard lk(mu_);
    // Lowered on failure too, or onPage would go on waiting. The notification may come before the
    // filing, because a woken thread needs mu_, which is held until both maps are filled.
    --enqueuing_;
    changed_.notify_all();  // a page of this job may already wait for it to be filed
    if (!job) return job.error();
    queueId = job->ID;
    ClientJob j;
    j.uuid = uuid;
    j.profileId = profileId;
    j.queueJobId = queueId;
    j.format = asked->format;
    j.source = asked->settings.Source;
    j.client = r.RemoteHost();
    j.lastContact = std::chrono::steady_clock::now();
    j.createdAt = unixNow();
    jobs_[uuid] = std::move(j);
    byQueueJob_[queueId] = uuid;
  }
  protocol::Logger::Info(log_, kTag, "Задание eSCL {} от {}: {} ({} dpi, {}, {}), в очереди {}", uuid, r.RemoteHost(),
                         p->Name, asked->settings.DPI, asked->settings.Source, asked->settings.ColorMode, queueId);
  std::string host = r.Header("Host");
  std::string path = fmt::format("/eSCL/{}/ScanJobs/{}", profileId, uuid);
  // An absolute address when the client named a host, otherwise the bare path. The UUID is the
  // hub's own; clients do not see the queue's id here.
  w.SetHeader("Location", host.empty() ? path : fmt::format("http://{}{}", host, path));
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(201);
  return core::OK();
}

core::Status Service::nextDocument(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId,
                                   const std::string& uuid) {
  // Bounds how long one request may be held open; after that the client is sent away with a 503 to
  // ask again.
  auto deadline = std::chrono::steady_clock::now() + opt_.pageWait;
  std::unique_lock lk(mu_);
  // The pointer is good only while mu_ is held, as sweep may erase the job during an unlock. Each
  // round of the loop therefore looks it up afresh. A job of another profile counts as not found.
  auto find = [&]() -> ClientJob* {
    auto it = jobs_.find(uuid);
    return it == jobs_.end() || it->second.profileId != profileId ? nullptr : &it->second;
  };
  ClientJob* j = find();
  if (!j) return core::Error("задание не найдено", core::ErrorKind::NotFound);
  // While a request waits here, sweep does not take the job for abandoned.
  ++j->waiters;
  // Runs on each way out and changes the job, so mu_ must be held at that moment. This is why the
  // branches below lock again before they return, and why the lock is declared before this object:
  // it is released after it.
  struct Leave {
    Service* s;
    const std::string& uuid;
    ~Leave() {
      auto it = s->jobs_.find(uuid);
      if (it != s->jobs_.end()) {
        --it->second.waiters;
        it->second.lastContact = std::chrono::steady_clock::now();
      }
    }
  } leave{this, uuid};
  for (;;) {
    j = find();
    if (!j) return core::Error("задание не найдено", core::ErrorKind::NotFound);
    bool pdf = j->format == "application/pdf";
    if (!pdf && !j->pages.empty()) {
      // The page is moved out under the lock, so two requests cannot get the same one, and is then
      // sent without the lock. It is gone from the job whether or not the client receives it.
      std::string page = std::move(j->pages.front());
      j->pages.pop_front();
      ++j->fetched;
      lk.unlock();
      sendDocument(w, "image/jpeg", page);
      lk.lock();
      return core::OK();
    }
    // A flatbed job has one page: once it is fetched, the next request is the end at once,
    // without waiting for the job to store it and finish (airscan asks right after the page).
    const bool platenDone = j->source == "platen" && !pdf && j->fetched > 0;
    if (j->ended || platenDone) {
      // The PDF is built once the job has ended, from whatever pages arrived, even if it ended in
      // failure; the next request then reports the end. pdfSent is set under the lock, so that
      // only one request builds it.
      if (pdf && !j->pdfSent && !j->pages.empty()) {
        std::vector<std::string> blocks(j->pages.begin(), j->pages.end());
        j->pages.clear();
        j->pdfSent = true;
        lk.unlock();
        auto bytes = pdf::buildPDF(blocks, "fit");
        if (!bytes) {
          lk.lock();
          return bytes.error();
        }
        sendDocument(w, "application/pdf", *bytes);
        lk.lock();
        return core::OK();
      }
      // One entry per client host: a later end replaces an earlier one. scannerStatus reads it,
      // while the flag on the job tells deleteJob not to cancel.
      toldEnd_[r.RemoteHost()] = {uuid, std::chrono::steady_clock::now()};
      j->toldEnd = true;
      // No more documents is a 404; a job the device broke off is a server error, since
      // airscan takes a 404 after feeder pages for the end of the stack without asking why.
      const bool broke = j->ended && j->endStatus == queue::kStatusFailed && !feederEmpty(j->reason);
      std::string why = !j->ended ? "больше страниц нет"
                        : j->endStatus == queue::kStatusFailed ? j->reason
                        : j->endStatus == queue::kStatusCancelled ? "задание отменено"
                                                                   : "больше страниц нет";
      lk.unlock();
      writeText(w, broke ? 500 : 404, why);
      lk.lock();
      return core::OK();
    }
    if (r.ctx.Done()) {
      // The client went away while its job was still to deliver: nobody will take its pages.
      std::string queueId = j->queueJobId;
      lk.unlock();
      protocol::Logger::Warn(log_, kTag, "Клиент {} отключился, задание {} отменено", r.RemoteHost(), queueId);
      (void)queue_->Cancel(queueId);
      refresh(uuid);
      lk.lock();
      return core::OK();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still waiting its turn or for the device: clients ask again after a 503.
      lk.unlock();
      w.SetHeader("Retry-After", "1");
      writeText(w, 503, "страница ещё не готова");
      lk.lock();
      return core::OK();
    }
    // A new page wakes this at once. The short limit is needed because neither a disconnected
    // client nor a status change in the queue signals changed_; both are found by looking again.
    changed_.wait_for(lk, std::chrono::milliseconds(200));
    if (stopped_) return core::Error("хаб останавливается");
    // The job was swept during the wait; the top of the loop answers that it is not found.
    if (!find()) continue;
    lk.unlock();
    refresh(uuid);
    lk.lock();
  }
}

core::Status Service::deleteJob(server::ResponseWriter& w, server::HttpRequest& r, const std::string& profileId,
                                const std::string& uuid) {
  std::string queueId;
  bool told = false;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(uuid);
    if (it == jobs_.end() || it->second.profileId != profileId)
      return core::Error("задание не найдено", core::ErrorKind::NotFound);
    queueId = it->second.queueJobId;
    it->second.lastContact = std::chrono::steady_clock::now();
    // airscan deletes every job once told it has no more documents; a flatbed job is told so
    // while it still stores its page, and must finish that, not be cancelled.
    told = it->second.toldEnd;
  }
  // Only a job still active, and whose client was not yet told of the end, is cancelled. The entry
  // itself stays listed until sweep removes it.
  if (auto qj = queue_->Find(queueId); qj && qj->Active() && !told) {
    protocol::Logger::Info(log_, kTag, "Клиент {} отменил задание eSCL {}", r.RemoteHost(), uuid);
    (void)queue_->Cancel(queueId);
  }
  // Takes over the cancellation right away if the queue already shows the job as inactive.
  refresh(uuid);
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  return core::OK();
}

core::Status Service::jobInfo(server::ResponseWriter& w, server::HttpRequest&, const std::string& profileId,
                              const std::string& uuid) {
  // First brings the stored state up to date. The job is then looked up twice, because the queue
  // is asked between the two without mu_ and the job may be swept in that time.
  refresh(uuid);
  std::string queueId;
  {
    std::lock_guard lk(mu_);
    auto it = jobs_.find(uuid);
    if (it == jobs_.end() || it->second.profileId != profileId)
      return core::Error("задание не найдено", core::ErrorKind::NotFound);
    queueId = it->second.queueJobId;
  }
  auto qj = queue_->Find(queueId);
  std::lock_guard lk(mu_);
  auto it = jobs_.find(uuid);
  if (it == jobs_.end()) return core::Error("задание не найдено", core::ErrorKind::NotFound);
  ScannerStatus s;
  // The answer is a scanner status document that lists just this one job.
  s.jobs.push_back(statusOf(it->second, qj ? qj->Status : std::string(queue::kStatusCancelled)));
  std::string xml = StatusXML(s);
  writeXML(w, 200, xml);
  return core::OK();
}

// Any request of a client to a scanner shows that it is still there for its jobs on it: some
// clients watch the status between pages instead of waiting on the next one.
void Service::touch(const std::string& profileId, const std::string& client) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // Ended jobs are passed over: a client that goes on polling the status would otherwise keep them
  // listed far beyond kKeepFinished.
  for (auto& [uuid, j] : jobs_)
    if (!j.ended && j.profileId == profileId && j.client == client) j.lastContact = now;
}

// Decides under mu_ what to forget and what to cancel, then calls the queue after letting go of
// it.
void Service::sweep() {
  std::vector<std::string> uuids, abandon;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      ClientJob& j = it->second;
      // Counted from the last contact, not from the end of the job. Both maps lose the entry
      // together, so byQueueJob_ does not point at a job that is gone.
      if (j.ended && now - j.lastContact > kKeepFinished) {
        byQueueJob_.erase(j.queueJobId);
        it = jobs_.erase(it);
        continue;
      }
      if (!j.ended) {
        uuids.push_back(j.uuid);
        // A client held in nextDocument counts as present however long it waits; only silence with
        // no open request leads to a cancellation.
        if (j.waiters == 0 && now - j.lastContact > opt_.abandonAfter) abandon.push_back(j.queueJobId);
      }
      ++it;
    }
    for (auto it = toldEnd_.begin(); it != toldEnd_.end();)
      it = now - it->second.at > kToldFresh ? toldEnd_.erase(it) : std::next(it);
  }
  for (const auto& q : abandon) {
    protocol::Logger::Warn(log_, kTag, "Клиент задания {} давно не обращался к хабу: задание отменено", q);
    (void)queue_->Cancel(q);
  }
  // Finds the end of jobs nobody is asking about. Without it they would not be marked ended and so
  // would not be removed.
  for (const auto& u : uuids) refresh(u);
}

// ---- settings ----

core::Json Service::Settings(const server::HttpRequest& r) {
  auto settings = store_->Settings();
  const storage::Config& c = *settings;
  std::string host = r.Header("Host");
  // The addresses shown use the host under which the settings page was opened, so they work from
  // that same machine.
  std::string base = host.empty() ? adminURL() : fmt::format("http://{}/", host);
  core::Json profiles = core::Json::array();
  for (const auto& p : c.Scanners)
    profiles.push_back(server::SortedObject({{"id", p.ID},
                                             {"name", serviceName(p)},
                                             {"path", "/eSCL/" + p.ID},
                                             {"url", base + "eSCL/" + p.ID}}));
  std::string problem = announcer_ ? announcer_->Problem()
                                   : "Объявление в сети недоступно в этой сборке: программы подключатся по адресу";
  // Only whether a PIN is set is told, not the PIN. The announcement problem is left blank while
  // the server is off, since nothing is to be announced then.
  return server::SortedObject({{"esclServer", c.ESCLServer},
                               {"esclWithoutPin", c.ESCLWithoutPIN},
                               {"esclSkipInbox", c.ESCLSkipInbox},
                               {"pinEnabled", !c.AccessPIN.empty()},
                               {"announceProblem", c.ESCLServer ? problem : std::string()},
                               {"profiles", std::move(profiles)}});
}

core::Result<core::Json> Service::ChangeSettings(const server::HttpRequest& r) {
  auto j = core::ParseJson(r.body);
  if (!j || !j->is_object()) return core::Error("json: неверный JSON в теле запроса", core::ErrorKind::Invalid);
  // The three switches this route changes, not a copy of every profile.
  storage::Config c;
  {
    const std::shared_ptr<const storage::Config> now = store_->Settings();
    // Starts from the stored values, because the three switches are written back together.
    c.ESCLServer = now->ESCLServer;
    c.ESCLWithoutPIN = now->ESCLWithoutPIN;
    c.ESCLSkipInbox = now->ESCLSkipInbox;
  }
  core::JsonReader rd(*j, "esclserver.settingsRequest");
  rd.Bool("esclServer", c.ESCLServer).Bool("esclWithoutPin", c.ESCLWithoutPIN).Bool("esclSkipInbox", c.ESCLSkipInbox);
  // A bad value is refused here, before anything is saved.
  if (!rd.ok()) return core::WithKind(rd.status().error(), core::ErrorKind::Invalid);
  auto saved = store_->UpdateESCLSettings(c.ESCLServer, c.ESCLWithoutPIN, c.ESCLSkipInbox);
  if (!saved) return saved.error();
  protocol::Logger::Info(log_, kTag, "Сканирование из программ: {}, без PIN-кода: {}, без входящих: {}",
                         saved->ESCLServer ? "вкл" : "выкл", saved->ESCLWithoutPIN ? "да" : "нет",
                         saved->ESCLSkipInbox ? "да" : "нет");
  // Applies the change to the announcements now instead of at the next round of the loop. The
  // reply has the same form as a plain read of the settings and shows the new state.
  Sync();
  return Settings(r);
}

}  // namespace pelorix::esclserver
