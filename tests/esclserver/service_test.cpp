// The hub as an eSCL scanner, through its real HTTP server and shared queue: what a client
// sees of its job (pages as the device delivers them, its place in the queue, the end and
// why), what the queue and the inbox see of it, the access rules, and what is announced.
#include "esclserver/service.h"

#include "imgproc/imgproc.h"
#include "protocol/xml.h"
#include "server/hub_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelorix::esclserver {
namespace {

using namespace std::chrono_literals;
using server::testing::Hub;
using server::testing::HubConfig;
using server::testing::Request;
using server::testing::Resp;

// Drives a hub over HTTP with two parts replaced: the scan executor follows a Script, and the
// announcer records what it is given. A client's request becomes a queue job, the queue runs the
// executor, and the pages it delivers come back through NextDocument. Test and hub threads share
// the Script and the records, under mutexes or atomics; pages and failAfter are plain, so tests
// set them before a job starts. A page's bytes depend only on its shade, so tests can rebuild a
// page and compare it exactly.
std::string jpegPage(int shade) {
  imgproc::Image img(64, 80, 3);
  for (auto& p : img.Pixels) p = static_cast<uint8_t>(shade);
  return *imgproc::encodeJPEG(img, 90);
}

// A device the test drives: it delivers the pages it is given, one per Release, and ends as
// told; a scan waits at the gate until the test opens it.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  // A running total that scans read but do not use up. Each scan compares it with its own page
  // index: page index n goes out once released is greater than n.
  int released = 0;  // pages the device may deliver
  int pages = 2;
  std::optional<std::string> failAfter;  // error text after the pages
  std::atomic<bool> holdForever{false};   // never ends on its own (until cancelled)
  std::atomic<int> scans{0};
  // The count changes under the lock, so a scan between its check and its wait cannot miss it. The
  // notification follows once the lock is free.
  void Release(int n = 1) {
    {
      std::lock_guard lk(mu);
      released += n;
    }
    cv.notify_all();
  }
};

// Builds the executor the hub's queue calls for each job. The Script is captured by shared
// pointer, so it stays alive as long as the executor does.
protocol::ScanFunc scripted(std::shared_ptr<Script> s) {
  return [s](const core::Context& ctx, const protocol::ScannerInfo&, const protocol::ProgressCallbacks& cb,
             protocol::Logger*, const protocol::ScanSettings& settings) -> protocol::ScanResult {
    ++s->scans;
    int n = 0;
    for (; n < s->pages; ++n) {
      // Cancelling the context does not signal cv, so the wait below is cut into 20 ms slices to
      // notice it.
      std::unique_lock lk(s->mu);
      while (s->released <= n && !ctx.Done()) s->cv.wait_for(lk, 20ms);
      if (ctx.Done()) return {n, core::Error("сканирование отменено")};
      // Released before the page is encoded and handed over, so a slow OnPage does not block
      // Release() in the test.
      lk.unlock();
      // Each page has its own shade, 40, 80, 120 and so on, so swapped or repeated pages show up
      // in a byte comparison. The shade fits a byte up to the sixth page (240).
      protocol::ScannedPage p{jpegPage(40 * (n + 1)), "image/jpeg", n + 1, settings.DPI, "demo"};
      // If the hub refuses the page, the scan ends with the hub's own error.
      if (auto st = cb.OnPage(p); !st) return {n, st.error()};
      // The glass holds one sheet, so a platen scan delivers at most one page whatever the Script
      // says.
      if (settings.Source == "platen") break;
    }
    while (s->holdForever && !ctx.Done()) std::this_thread::sleep_for(10ms);
    // Comes after the page loop: with pages = 0 the error is the device's whole answer, with pages
    // = 1 it breaks off after a delivered page.
    if (s->failAfter) return {n, core::Error(*s->failAfter)};
    return {n, std::nullopt};
  };
}

class FakeAnnouncer : public Announcer {
 public:
  // Kept apart from the announcer because the service owns that one; the test holds this part and
  // reads it under mu.
  struct Shared {
    std::mutex mu;
    std::vector<ServiceRecord> now;
    int publishes = 0;
  };
  explicit FakeAnnouncer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void Publish(std::vector<ServiceRecord> services) override {
    std::lock_guard lk(s_->mu);
    // Each call replaces the whole list, so now is the current set of services and a withdrawn one
    // is simply absent.
    s_->now = std::move(services);
    ++s_->publishes;
  }
  std::string Problem() const override { return ""; }

 private:
  std::shared_ptr<Shared> s_;
};

// The defaults give the profile that the tests' /eSCL/prof_feeder paths address. It has both
// sources and duplex, so requests are not refused for lack of one.
protocol::ScannerInfo feederProfile(std::string id = "prof_feeder", std::string ip = "127.0.4.200") {
  protocol::ScannerInfo p;
  p.ID = id;
  p.IP = ip;
  p.Name = "Сканер с АПД";
  p.Model = "Test MFP 1";
  p.Location = "Каб. 5";
  p.SupportsPlaten = true;
  p.SupportsADF = true;
  p.SupportsDuplex = true;
  p.SupportedDPIs = {150, 300};
  return p;
}

// The hub is declared last and so destroyed first, while the script, the records and the service
// it works with still exist.
struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<FakeAnnouncer::Shared> announced = std::make_shared<FakeAnnouncer::Shared>();
  std::shared_ptr<Service> service;
  std::unique_ptr<Hub> hub;

  explicit Fixture(std::string accessPIN = "", bool on = true) {
    HubConfig cfg;
    cfg.accessPIN = accessPIN;
    cfg.demo = false;
    cfg.executor = scripted(script);
    // The hub calls this while it is being constructed, which is why service can be used right
    // after. It captures this, so a Fixture must stay where it was built.
    cfg.scanClients = [this](std::shared_ptr<storage::Store> st, std::shared_ptr<queue::SharedQueue> q,
                             protocol::Logger* log) {
      Service::Options o;
      // Short times keep the waiting tests quick, yet leave room between them: a client timeout of
      // 300 ms falls well inside the page wait, and a sleep of 200 ms spans several sync rounds of
      // 50 ms.
      o.pageWait = 1500ms;
      o.abandonAfter = 1500ms;
      o.syncInterval = 50ms;
      o.hostName = "hub.test";
      service = std::make_shared<Service>(st, q, log, std::make_unique<FakeAnnouncer>(announced), o);
      return service;
    };
    hub = std::make_unique<Hub>(cfg);
    hub->store->UpsertScanner(feederProfile());
    // Needs the port, which is known once the hub's server exists.
    service->Start(hub->server->Port());
    // The three flags are: serve eSCL, let programs in without the access PIN, keep pages out of
    // the inbox. The switch is turned after Start, so the running service has to take up the
    // change.
    if (on) EXPECT_TRUE(hub->store->UpdateESCLSettings(true, false, false).ok());
  }
  std::string path(const std::string& rest, const std::string& profile = "prof_feeder") {
    return "/eSCL/" + profile + rest;
  }
  // POST ScanJobs; the job's path on the hub.
  std::string Create(const std::string& source, std::string format = "image/jpeg", std::vector<std::string> h = {}) {
    std::string xml = "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                      "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:InputSource>" + source +
                      "</pwg:InputSource><scan:ColorMode>RGB24</scan:ColorMode><pwg:DocumentFormat>" + format +
                      "</pwg:DocumentFormat><scan:XResolution>300</scan:XResolution></scan:ScanSettings>";
    Resp r = hub->Post(path("/ScanJobs"), xml, h);
    EXPECT_EQ(r.status, 201) << r.body;
    // Checked with EXPECT and not ASSERT, since gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    std::string loc = r.header("location");
    EXPECT_TRUE(loc.starts_with(hub->base() + "/eSCL/prof_feeder/ScanJobs/")) << loc;
    // Drops the scheme, host and port, leaving /eSCL/prof_feeder/ScanJobs/ and the job's id, the
    // form in which the tests pass paths to the hub.
    return loc.substr(hub->base().size());
  }
  std::vector<queue::Job> Jobs() { return hub->q->Snapshot(); }
  // Looks at a snapshot of the queue every 20 ms and succeeds if one job matches. A state that
  // passes between two looks can be missed, so wait for final states or for ones the Script holds.
  bool WaitJob(const std::function<bool(const queue::Job&)>& pred, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& j : Jobs())
        if (pred(j)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// Binary mode keeps line ends as they are, which the byte-for-byte comparison needs. A file that
// cannot be opened gives an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(EsclServer, PagesReachTheClientAsDeliveredAndTheInbox) {
  Fixture f;
  f.script->pages = 3;
  std::string job = f.Create("Feeder");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // One page is let go per request, so each must reach the client while the device still holds
    // back the next.
    f.script->Release();
    Resp r = f.hub->Get(job + "/NextDocument");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
    EXPECT_EQ(r.body, jpegPage(40 * (i + 1))) << "page " << i + 1 << " as the device delivered it";
    got.push_back(r.body);
  }
  Resp end = f.hub->Get(job + "/NextDocument");
  EXPECT_EQ(end.status, 404);
  // The queue finishes the job on its own thread, so wait for that before reading the document.
  ASSERT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusCompleted; }));
  auto jobs = f.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Author, "127.0.0.1") << "the client's address";
  EXPECT_EQ(jobs[0].Settings.Source, "adf");
  // TargetDocID links the queue's job to the document its pages were stored in.
  auto doc = f.hub->store->GetDocument(jobs[0].TargetDocID);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Pages.size(), 3u);
  EXPECT_EQ(doc->Author, "127.0.0.1");
  // The end, as the status tells it: Completed, the tray empty, nothing left to fetch.
  std::string st = f.hub->Get(f.path("/ScannerStatus")).body;
  EXPECT_NE(st.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos) << st;
  EXPECT_NE(st.find("<pwg:ImagesCompleted>3</pwg:ImagesCompleted>"), std::string::npos) << st;
  EXPECT_NE(st.find("ScannerAdfEmpty"), std::string::npos) << st;
}

// Nothing is released at first, so the web job stays at the gate and the client's job cannot start
// until the test allows it.
TEST(EsclServer, AWaitingJobSaysSoAndRunsInItsTurn) {
  Fixture f;
  f.script->pages = 1;
  // A job from the web client holds the scanner.
  queue::EnqueueRequest web;
  web.ScannerID = "prof_feeder";
  web.Author = "Ольга";
  ASSERT_TRUE(f.hub->q->Enqueue(web).ok());
  // Makes sure the web job already has the scanner; otherwise the next job might not find it busy.
  ASSERT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusRunning; }));
  std::string job = f.Create("Platen");
  std::string st = f.hub->Get(f.path("/ScannerStatus")).body;
  EXPECT_NE(st.find("<pwg:State>Processing</pwg:State>"), std::string::npos) << st;
  EXPECT_NE(st.find("<pwg:JobState>Pending</pwg:JobState>"), std::string::npos) << st;
  EXPECT_NE(st.find("JobQueued"), std::string::npos) << st;
  // Still waiting when the page wait runs out: the client is told to ask again.
  Resp busy = f.hub->Get(job + "/NextDocument");
  EXPECT_EQ(busy.status, 503);
  f.script->Release(2);  // the web job's page, then ours
  Resp page = f.hub->Get(job + "/NextDocument");
  EXPECT_EQ(page.status, 200);
  // One scan for each job: asking again after the 503 did not start another.
  EXPECT_EQ(f.script->scans.load(), 2);
}

// airscan asks for a second document after the flatbed's page; waiting for the job to store
// the page and finish would add that time to every scan.
TEST(EsclServer, AFlatbedJobsEndIsToldAsSoonAsItsPageIsTaken) {
  Fixture f;
  f.script->pages = 1;
  f.script->holdForever = true;  // the job is still busy after its page
  f.script->Release();
  std::string job = f.Create("Platen");
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 200);
  // The limit of 1000 ms is below the page wait of 1500 ms, so an answer that had waited that long
  // for the job would fail the check.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 404);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << "not held until the job ends";
  // airscan then deletes the job: one that is only finishing its page is not cancelled by that.
  EXPECT_EQ(f.hub->Do("DELETE", job).status, 200);
  // Lets the device finish. Had the DELETE cancelled the job, it would end as cancelled and the
  // wait for completed would fail.
  f.script->holdForever = false;
  EXPECT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusCompleted; }));
}

TEST(EsclServer, DeleteCancelsTheQueueJob) {
  Fixture f;
  std::string job = f.Create("Feeder");
  // The DELETE should meet a scan in progress. No page is released, so the scan is waiting at the
  // gate and ends there once its context is cancelled.
  ASSERT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusRunning; }));
  EXPECT_EQ(f.hub->Do("DELETE", job).status, 200);
  EXPECT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusCancelled; }));
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 404);
  EXPECT_NE(f.hub->Get(f.path("/ScannerStatus")).body.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos);
}

TEST(EsclServer, AClientThatGoesAwayEndsItsQueueJob) {
  Fixture f;
  // No page is released either, so the job cannot end by itself and a cancelled state must come
  // from the lost client.
  f.script->holdForever = true;
  std::string job = f.Create("Feeder");
  // The client gives up while it waits for a page: its connection closes under the hub.
  CURL* c = curl_easy_init();
  std::string url = f.hub->url(job + "/NextDocument");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Shorter than the page wait of 1.5 s, so the client leaves while the hub is still holding the
  // request.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 300L);
  // Keeps libcurl from using signals for its timeouts, as it must in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OPERATION_TIMEDOUT);
  curl_easy_cleanup(c);
  // Sooner than the abandon time (1.5 s): the closed connection itself ends the job.
  EXPECT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusCancelled; }, 1000ms));
}

TEST(EsclServer, AClientThatNeverComesBackEndsItsQueueJob) {
  Fixture f;
  f.script->holdForever = true;
  f.Create("Feeder");
  // No NextDocument at all: after the abandon time the job is given up.
  EXPECT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusCancelled; }, 5s));
}

TEST(EsclServer, ADeviceFailingMidJobAbortsWithItsReasonAndKeepsThePages) {
  Fixture f;
  // The one page is delivered and the error follows it, so the client has taken a good page before
  // it learns of the failure.
  f.script->pages = 1;
  f.script->failAfter = "ошибка NextDocument: связь с устройством прервана";
  f.script->Release();
  std::string job = f.Create("Feeder");
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 200);
  Resp end = f.hub->Get(job + "/NextDocument");
  EXPECT_EQ(end.status, 500) << "not the end of the stack: the device broke off";
  EXPECT_NE(end.body.find("связь с устройством прервана"), std::string::npos) << end.body;
  std::string st = f.hub->Get(f.path("/ScannerStatus")).body;
  EXPECT_NE(st.find("<pwg:JobState>Aborted</pwg:JobState>"), std::string::npos) << st;
  // Not an empty tray: the feeder's state is not claimed, so the client reports an error.
  EXPECT_EQ(st.find("AdfState"), std::string::npos) << st;
  auto jobs = f.Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Status, queue::kStatusFailed);
  // The failed job still has its document, with the page that arrived before the break.
  auto doc = f.hub->store->GetDocument(jobs[0].TargetDocID);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Pages.size(), 1u);
}

TEST(EsclServer, AnEmptyFeederReadsAsAnEmptyTray) {
  Fixture f;
  // The same error path as a failure mid-job, but with no page before it and a message about
  // missing paper. The client must get the 404 that ends a stack, not the 500 of a broken device.
  f.script->pages = 0;
  f.script->failAfter = "в автоподатчике нет бумаги (0xC2)";
  std::string job = f.Create("Feeder");
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 404);
  EXPECT_NE(f.hub->Get(f.path("/ScannerStatus")).body.find("ScannerAdfEmpty"), std::string::npos);
}

TEST(EsclServer, APdfClientGetsTheWholeJobAsOneDocument) {
  Fixture f;
  f.script->pages = 2;
  // Both pages are let go at once, because the single answer holds the entire job and is not ready
  // before the last page.
  f.script->Release(2);
  std::string job = f.Create("Feeder", "application/pdf");
  Resp r = f.hub->Get(job + "/NextDocument");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/pdf");
  EXPECT_TRUE(r.body.starts_with("%PDF-"));
  // Count in a PDF page tree is the number of pages, so both scans are in the one file.
  EXPECT_NE(r.body.find("/Count 2"), std::string::npos);
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 404);
}

TEST(EsclServer, PagesStayOutOfTheInboxWhenTheAdminSaysSo) {
  Fixture f;
  ASSERT_TRUE(f.hub->store->UpdateESCLSettings(true, false, true).ok());
  f.script->pages = 2;
  f.script->Release(2);
  std::string job = f.Create("Feeder");
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 200);
  EXPECT_EQ(f.hub->Get(job + "/NextDocument").status, 200);
  // Without this wait the inbox could be empty merely because the job had not finished yet.
  ASSERT_TRUE(f.WaitJob([](const queue::Job& j) { return j.Status == queue::kStatusCompleted; }));
  // The queue still counts the pages although none is stored as a document.
  EXPECT_EQ(f.Jobs()[0].PagesScanned, 2);
  EXPECT_TRUE(f.hub->store->ListDocuments().empty());
}

// withoutPin is the admin's permission for programs to skip the access PIN; status is expected of
// both the capabilities and the status request.
struct AccessCase {
  std::string name;
  std::string accessPIN;
  bool withoutPin;
  std::vector<std::string> headers;
  long status;
};

TEST(EsclServer, TheAccessPinKeepsScanningProgramsOutUnlessTheAdminLetsThemIn) {
  const std::vector<AccessCase> cases = {
      {"no PIN at all", "", false, {}, 200},
      {"access PIN set", "1234", false, {}, 403},
      {"access PIN set, a wrong one shown", "1234", false, {"X-Scan-Pin: 0000"}, 403},
      {"access PIN set, shown", "1234", false, {"X-Scan-Pin: 1234"}, 200},
      {"access PIN set, programs let in", "1234", true, {}, 200},
  };
  for (const auto& c : cases) {
    // A new hub for each case, so no PIN or setting carries over from the one before.
    Fixture f(c.accessPIN);
    ASSERT_TRUE(f.hub->store->UpdateESCLSettings(true, c.withoutPin, false).ok());
    for (auto rest : {"/ScannerCapabilities", "/ScannerStatus"}) {
      Resp r = f.hub->Get(f.path(rest), c.headers);
      EXPECT_EQ(r.status, c.status) << c.name << " " << rest;
      // A refusal has to tell the user about the PIN setting, not just give a bare 403.
      if (c.status == 403) EXPECT_NE(r.body.find("без PIN-кода"), std::string::npos) << r.body;
    }
  }
  // The admin PIN is never asked of a scanning program.
  Fixture f;
  // The default fixture has no access PIN, so the admin PIN is the one in force here.
  ASSERT_TRUE(f.hub->store->UpdateHubSettingsFull("", "", false, "9999", true, -1, std::nullopt).ok());
  EXPECT_EQ(f.hub->Get(f.path("/ScannerCapabilities")).status, 200);
}

TEST(EsclServer, SwitchedOffItServesNothingAndLeavesConfigAsItWas) {
  Fixture f("", false);
  for (auto rest : {"/ScannerCapabilities", "/ScannerStatus"}) EXPECT_EQ(f.hub->Get(f.path(rest)).status, 404) << rest;
  EXPECT_EQ(f.hub->Post(f.path("/ScanJobs"), "<scan:ScanSettings/>").status, 404);
  // Three sync rounds of 50 ms, time enough for a wrong announcement to appear before the list is
  // checked.
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lk(f.announced->mu);
    EXPECT_TRUE(f.announced->now.empty());
  }
  const std::string cfgPath = f.hub->dir.path() + "/config.json";
  // Saving another setting makes the hub write its config while eSCL is off, which gives the text
  // to compare with later.
  ASSERT_TRUE(f.hub->store->UpdateHubSettingsFull("Офис", "", false, "", false, 24, std::nullopt).ok());
  const std::string before = fileBytes(cfgPath);
  // The key must be absent, not present with the value false.
  EXPECT_EQ(before.find("esclServer"), std::string::npos) << before;
  auto stateWithoutLog = [&] {
    auto j = core::ParseJson(f.hub->Get("/api/state").body);
    EXPECT_TRUE(j.ok());
    // The log grows while the test runs, so it is taken out; the rest of the state has to match
    // exactly.
    j->erase("logs");
    return core::DumpCompact(*j);
  };
  const std::string stateBefore = stateWithoutLog();
  EXPECT_EQ(stateBefore.find("esclServer"), std::string::npos);
  // On, then off again: the file and the state are what they were, byte for byte.
  EXPECT_EQ(f.hub->Post("/api/settings/escl", R"({"esclServer":true,"esclWithoutPin":true})").status, 200);
  EXPECT_NE(fileBytes(cfgPath).find("\"esclServer\": true"), std::string::npos);
  EXPECT_EQ(f.hub->Get(f.path("/ScannerCapabilities")).status, 200);
  EXPECT_EQ(f.hub->Post("/api/settings/escl", R"({"esclServer":false,"esclWithoutPin":false})").status, 200);
  // Holds only if switching off removes both keys again, since the earlier file did not have them.
  EXPECT_EQ(fileBytes(cfgPath), before);
  EXPECT_EQ(stateWithoutLog(), stateBefore);
  EXPECT_EQ(f.hub->Get(f.path("/ScannerCapabilities")).status, 404);
}

TEST(EsclServer, SettingsTellEachProfilesAddress) {
  Fixture f;
  Resp r = f.hub->Get("/api/settings/escl");
  ASSERT_EQ(r.status, 200);
  auto j = core::ParseJson(r.body);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ((*j)["esclServer"], true);
  ASSERT_EQ((*j)["profiles"].size(), 1u);
  EXPECT_EQ((*j)["profiles"][0]["url"], f.hub->base() + "/eSCL/prof_feeder");
  // A string in place of a boolean is refused, not converted.
  EXPECT_EQ(f.hub->Post("/api/settings/escl", R"({"esclServer":"yes"})").status, 400);
}

// Returns the first record of the type; with several profiles there is one _uscan._tcp record for
// each.
std::optional<ServiceRecord> record(const std::vector<ServiceRecord>& all, const std::string& type) {
  for (const auto& r : all)
    if (r.type == type) return r;
  return std::nullopt;
}

TEST(EsclServer, AnnouncesEachProfileWhileOnAndWithdrawsIt) {
  Fixture f;
  // Waits four sync rounds of 50 ms so that the last change has been published, then copies the
  // list under the lock.
  auto now = [&] {
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(f.announced->mu);
    return f.announced->now;
  };
  auto on = now();
  auto uscan = record(on, "_uscan._tcp");
  ASSERT_TRUE(uscan);
  EXPECT_EQ(uscan->name, "Сканер с АПД");
  EXPECT_EQ(uscan->port, f.hub->server->Port());
  // Turned into a map for lookup by key, as the order of the TXT pairs does not matter here.
  std::map<std::string, std::string> txt(uscan->txt.begin(), uscan->txt.end());
  for (auto key : {"txtvers", "ty", "rs", "UUID", "pdl", "cs", "is", "duplex", "note", "representation", "adminurl"})
    EXPECT_TRUE(txt.count(key)) << key;
  // The resource path has no leading slash, unlike the paths used in requests.
  EXPECT_EQ(txt["rs"], "eSCL/prof_feeder");
  // The announced UUID must be the one computed from the profile's id, so a client can recognise
  // the scanner again.
  EXPECT_EQ(txt["UUID"], ProfileUUID("prof_feeder"));
  EXPECT_EQ(txt["is"], "platen,adf");
  EXPECT_EQ(txt["duplex"], "T");
  EXPECT_EQ(txt["note"], "Каб. 5");
  EXPECT_EQ(txt["adminurl"], fmt::format("http://hub.test:{}/", f.hub->server->Port()));
  auto http = record(on, "_http._tcp");
  ASSERT_TRUE(http);
  EXPECT_EQ(http->name, f.hub->store->GetConfig().HubName);

  f.hub->store->UpsertScanner(feederProfile("prof_second", "127.0.4.201"));
  // Two _uscan._tcp records, one for each profile, and one _http._tcp for the hub make three;
  // removing a profile leaves two.
  EXPECT_EQ(now().size(), 3u);
  f.hub->store->RemoveScanner("prof_second");
  EXPECT_EQ(now().size(), 2u) << "a deleted profile is withdrawn";
  ASSERT_TRUE(f.hub->store->UpdateESCLSettings(false, false, false).ok());
  EXPECT_TRUE(now().empty()) << "switched off, nothing is announced";
}

}  // namespace
}  // namespace pelorix::esclserver
