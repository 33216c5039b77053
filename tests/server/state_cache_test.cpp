// The endpoints serve the last snapshot again while nothing it shows has changed; these tests
// make every kind of change and check that what is served is then byte for byte a fresh build.
#include "hub_fixture.h"

#include "imgproc/imgproc.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace pelorix::server::testing {
namespace {

// A hub with a little of everything: a profile, a document with one page, a queued and a
// cancelled job (queue paused), a log line. Its scans and discovery runs wait on the test.
class Rig {
 public:
  Rig() : hub(config()) {
    protocol::ScannerInfo p;
    p.ID = "prof_1";
    p.IP = "127.0.4.7";
    p.Name = "Сканер <1>";
    hub.store->SaveProfile(p);
    doc = hub.store->CreateDocument("Акт", "Анна", "prof_1", "Сканер").ID;
    page = hub.store->AddPage(doc, demoPage(1)).value().ID;
    // Pausing comes before enqueueing, so neither job can reach the executor while the rig is
    // being set up and scanStarted stays false until a case resumes the queue.
    hub.q->SetPaused(true);
    queue::EnqueueRequest r;
    r.ScannerID = "prof_1";
    r.Author = "Пётр";
    queued = hub.q->Enqueue(r).value().ID;
    // Cancelling this second job leaves exactly one finished job beside the queued one; the case
    // that clears finished jobs expects a count of 1.
    std::string other = hub.q->Enqueue(r).value().ID;
    EXPECT_TRUE(hub.q->Cancel(other).ok());
    protocol::Logger::Info(hub.log.get(), "TEST", "строка журнала");
  }

  static protocol::ScannedPage demoPage(int n) {
    // Generated once and shared by all rigs, since every case builds its own. Pages therefore
    // differ only in their number.
    static const std::string jpeg = imgproc::GenerateDemoScanJPEG(1);
    protocol::ScannedPage p;
    p.Data = jpeg;
    p.MimeType = "image/jpeg";
    p.PageNumber = n;
    p.DPI = 100;
    p.UsedProtocol = "demo";
    return p;
  }

  // Blocks until the flag is set by the hub's own tasks (the scan or discovery has begun).
  void waitFor(bool Rig::*flag) {
    // The predicate is tested before sleeping, so a flag set before this call is not missed. The
    // ten seconds bound a hub task that never gets there.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return this->*flag; }));
  }

  std::mutex mu;
  std::condition_variable cv;
  // This flag, the two below and addresses are shared with the hub's tasks and are read and
  // written under mu.
  bool scanStarted = false;
  bool discoveryReported = false;
  bool holdDiscovery = false;
  std::vector<std::string> addresses;
  std::string doc, page, queued;
  Hub hub;  // last: its tasks use the fields above

 private:
  // Runs while hub is being initialised. The lambdas capture this, so the rig has to stay at one
  // address for as long as its hub lives.
  HubConfig config() {
    HubConfig cfg;
    cfg.executor = [this](const core::Context& ctx, const protocol::ScannerInfo&, const protocol::ProgressCallbacks&,
                          protocol::Logger*, const protocol::ScanSettings&) {
      {
        std::lock_guard lk(mu);
        scanStarted = true;
      }
      cv.notify_all();
      // Keeps the job running until SleepFor returns false, so a snapshot and a fresh build taken
      // one after the other both see it running. Cancelling the job is what lets it finish.
      while (ctx.SleepFor(1h)) {
      }
      return protocol::ScanResult{};
    };
    cfg.discover = [this](const core::Context& ctx, bool, std::function<void(const std::string&)> onStatus) {
      // Reported before discoveryReported is set, so a test woken by the flag knows the progress
      // text has already been handed over.
      onStatus("Опрос сети...");
      bool hold;
      {
        std::lock_guard lk(mu);
        discoveryReported = true;
        // Copied under the lock so that the long sleep below runs without mu; otherwise waitFor
        // could not take the mutex back and the address callback would block.
        hold = holdDiscovery;
      }
      cv.notify_all();
      if (hold) ctx.SleepFor(1h);
      protocol::ScannerInfo found;
      found.ID = "prof_found";
      found.IP = "127.0.4.8";
      found.Name = "Найденный";
      return std::vector<protocol::ScannerInfo>{found};
    };
    cfg.localAddresses = [this] {
      std::lock_guard lk(mu);
      return addresses;
    };
    return cfg;
  }
};

struct ChangeCase {
  const char* name;
  std::function<void(Rig&)> change;
  std::function<void(Rig&)> prepare = {};  // before the first snapshot
};

// Reads the hub's event stream until a state frame contains the text.
void awaitFrameWith(SseClient& c, const std::string& text) {
  // The timeout applies to each frame, not to the whole wait. Frames without the text are skipped,
  // and an empty result ends the loop in a failure.
  while (auto f = c.Next(10s))
    if (StateOf(*f).find(text) != std::string::npos) return;
  FAIL() << "no state frame with " << text;
}

TEST(StateReuse, EveryKindOfChangeIsServedAsAFreshBuildWouldShowIt) {
  const std::vector<ChangeCase> cases = {
      {"page added", [](Rig& r) { ASSERT_TRUE(r.hub.store->AddPage(r.doc, Rig::demoPage(2)).ok()); }},
      {"document created", [](Rig& r) { r.hub.store->CreateDocument("Новый", "", "", ""); }},
      {"document renamed", [](Rig& r) { ASSERT_TRUE(r.hub.store->RenameDocument(r.doc, "Счёт & акт").ok()); }},
      {"page edited", [](Rig& r) { ASSERT_TRUE(r.hub.store->EditPage(r.doc, r.page, 90, "gray").ok()); }},
      {"page deleted", [](Rig& r) { ASSERT_TRUE(r.hub.store->DeletePage(r.doc, r.page).ok()); }},
      {"document deleted", [](Rig& r) { ASSERT_TRUE(r.hub.store->DeleteDocument(r.doc).ok()); }},
      {"hub name and retention",
       [](Rig& r) { EXPECT_TRUE(r.hub.store->UpdateHubSettingsFull("Склад", "", false, "", false, 48, std::nullopt).ok()); }},
      {"default settings",
       [](Rig& r) {
         protocol::ScanSettings s;
         s.DPI = 600;
         s.ColorMode = "gray";
         EXPECT_TRUE(r.hub.store->UpdateHubSettingsFull("", "", false, "", false, -1, s).ok());
       }},
      {"access PIN set", [](Rig& r) { EXPECT_TRUE(r.hub.store->UpdateHubSettingsFull("", "2468", true, "", false, -1, std::nullopt).ok()); }},
      {"admin PIN set", [](Rig& r) { EXPECT_TRUE(r.hub.store->UpdateHubSettingsFull("", "", false, "1357", true, -1, std::nullopt).ok()); }},
      {"profile saved",
       [](Rig& r) {
         protocol::ScannerInfo p;
         p.ID = "prof_2";
         p.IP = "127.0.4.9";
         r.hub.store->SaveProfile(p);
       }},
      {"profile changed",
       [](Rig& r) {
         // Starts from the stored record so that only the name differs, and saving under the same
         // ID replaces prof_1 instead of adding a profile as the case above does.
         auto p = r.hub.store->GetScanner("prof_1").value();
         p.Name = "Переименован";
         r.hub.store->SaveProfile(p);
       }},
      {"profile removed", [](Rig& r) { r.hub.store->RemoveScanner("prof_1"); }},
      {"job enqueued",
       [](Rig& r) {
         queue::EnqueueRequest q;
         q.ScannerID = "prof_1";
         q.Priority = 1;
         ASSERT_TRUE(r.hub.q->Enqueue(q).ok());
       }},
      {"queued job cancelled", [](Rig& r) { ASSERT_TRUE(r.hub.q->Cancel(r.queued).ok()); }},
      {"finished jobs cleared", [](Rig& r) { EXPECT_EQ(r.hub.q->ClearFinished(), 1); }},
      {"queue resumed, job running",
       [](Rig& r) {
         // Resuming starts the job on another task, so the case waits until the executor has been
         // entered before the snapshots are compared.
         r.hub.q->SetPaused(false);
         r.waitFor(&Rig::scanStarted);
       }},
      {"queue resumed with nothing to start", [](Rig& r) { r.hub.q->SetPaused(false); },
       [](Rig& r) { ASSERT_TRUE(r.hub.q->Cancel(r.queued).ok()); }},
      {"running job cancelled and finished",
       [](Rig& r) {
         // The stream is opened before the cancel so that the frame announcing the end cannot be
         // missed. The job finishes on its own task, after Cancel may have returned.
         SseClient c(r.hub.server->Port(), "/api/events");
         c.Head();
         ASSERT_TRUE(r.hub.q->Cancel(r.queued).ok());
         awaitFrameWith(c, "Отменено пользователем");
       },
       [](Rig& r) {
         r.hub.q->SetPaused(false);
         r.waitFor(&Rig::scanStarted);
       }},
      {"log line", [](Rig& r) { protocol::Logger::Warn(r.hub.log.get(), "TEST", "ещё строка"); }},
      {"log cleared", [](Rig& r) { r.hub.log->Clear(); }},
      {"runtime mode", [](Rig& r) { r.hub.server->SetRuntimeMode("Служба"); }},
      {"discovery under way with its progress text",
       [](Rig& r) {
         {
           // Set before the request because the discovery callback reads it once. The run then
           // stays under way while the snapshots are compared.
           std::lock_guard lk(r.mu);
           r.holdDiscovery = true;
         }
         ASSERT_EQ(r.hub.Post("/api/scanners/discover").status, 200);
         r.waitFor(&Rig::discoveryReported);
       }},
      {"discovery finished with results",
       [](Rig& r) {
         SseClient c(r.hub.server->Port(), "/api/events");
         c.Head();
         ASSERT_EQ(r.hub.Post("/api/scanners/discover").status, 200);
         // The text spans two neighbouring fields, so it depends on their order in the state. The
         // status half matters, because discovering is also false before the run starts.
         awaitFrameWith(c, "\"discovering\":false,\"discoveryStatus\":\"Найдено");
       }},
      {"machine address appears",
       [](Rig& r) {
         // Nothing tells the hub about this change: only the result of the localAddresses callback
         // differs, so the next request for a frame has to notice it by itself.
         std::lock_guard lk(r.mu);
         r.addresses.push_back("127.0.4.120");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps one change, such as a PIN or a deleted document, from
    // affecting the next.
    Rig rig;
    Server& srv = *rig.hub.server;
    if (c.prepare) c.prepare(rig);
    auto before = srv.CurrentStateFrame();
    ASSERT_EQ(StateOf(*before), srv.buildStateBytes());
    // Compares the handles, not the text, so an equal but rebuilt frame would fail here.
    EXPECT_EQ(srv.CurrentStateFrame(), before) << "an unchanged state is served from the same buffer";

    c.change(rig);
    // Taken straight after the change, with the fresh build next. Nothing may change between the
    // two, which is why cases with background work wait for it to settle first.
    auto served = srv.CurrentStateFrame();
    std::string fresh = srv.buildStateBytes();
    EXPECT_EQ(StateOf(*served), fresh);
    // Guards against a case that passes only because its change did nothing.
    EXPECT_NE(*served, *before) << "the change is visible";
    EXPECT_EQ(srv.CurrentStateFrame(), served) << "and is then reused";
    // The PIN is sent in every case but is needed only after the one that sets 2468. The stream
    // below passes the same PIN in its address.
    auto r = rig.hub.Get("/api/state", {"X-Scan-Pin: 2468"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fresh);
    SseClient sse(srv.Port(), "/api/events?pin=2468");
    sse.Head();
    auto first = sse.Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(StateOf(*first), fresh) << "a new stream's first frame is the served snapshot";
  }
}

// Readers racing with writers must never keep a snapshot older than its stamp claims: once
// the writers stop, what is served is what a fresh build shows.
TEST(StateReuse, SnapshotsServedDuringChangesEndUpCurrent) {
  Rig rig;
  Server& srv = *rig.hub.server;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // The readers discard what they get; their job is to make snapshots be refreshed in the middle
  // of the writes below.
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) srv.CurrentStateFrame();
    });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(rig.hub.store->RenameDocument(rig.doc, "Документ " + std::to_string(i)).ok());
    protocol::Logger::Info(rig.hub.log.get(), "TEST", "строка {}", i);
    // True for 0, 50 and so on up to 250, so the mode changes six times among 300 renames and log
    // lines.
    if (i % 50 == 0) rig.hub.server->SetRuntimeMode("Режим " + std::to_string(i));
  }
  stop = true;
  // Joined before the final check, so no reader is still refreshing the snapshot when it is
  // compared.
  for (auto& t : readers) t.join();
  EXPECT_EQ(StateOf(*srv.CurrentStateFrame()), srv.buildStateBytes());
  // The loop ends at 299, so this title proves that the last rename is in the served snapshot,
  // beyond the two builds agreeing.
  EXPECT_NE(StateOf(*srv.CurrentStateFrame()).find("Документ 299"), std::string::npos);
}

}  // namespace
}  // namespace pelorix::server::testing
