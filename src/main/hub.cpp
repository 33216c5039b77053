#include "main/hub.h"

#include "core/local_time.h"
#include "core/text.h"
#include "esclserver/service.h"
#include "imgproc/ocr.h"
#include "main/entry.h"
#include "main/service.h"
#include "main/signals.h"
#include "main/ui.h"
#include "protocol/http_client.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/demo_scanners.h"
#include "queue/shared_queue.h"
#include "server/server.h"
#include "storage/datadir.h"
#include "storage/store.h"
#include "workers/worker_list.h"
#include "version/version.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace pelorix::hubmain {

namespace {

// Shutdown steps are traced on standard error when asked for, so tests can see their order.
void trace(const char* step) {
  if (const char* t = std::getenv("PELORIX_TRACE_SHUTDOWN"); t && *t == '1') {
    std::fprintf(stderr, "shutdown: %s\n", step);
    std::fflush(stderr);
  }
}

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Opens a window onto an address that is not served by this process, which ends once the
// window is closed or the browser has the address.
int windowOnto(const std::string& address, bool browser) {
  showOnce(appendUserQuery(address), browser);
  return 0;
}

struct Hub {
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<protocol::Logger> logger;
  std::shared_ptr<protocol::Manager> manager;
  std::shared_ptr<queue::SharedQueue> queue;
  // Other scanning programs (eSCL) through the queue; its routes are served by `server`.
  std::shared_ptr<esclserver::Service> scanClients;
  std::unique_ptr<server::Server> server;
  // Background document work: straightening a job's pages, text recognition and delivery to
  // the office's folder.
  std::unique_ptr<workers::WorkerList> workers;

  ~Hub() {
    // The store and the queue outlive these (the server holds them): they must stop calling them.
    if (store) store->SetDocumentObserver(nullptr);
    if (queue) queue->SetOnJobFinished(nullptr);
    if (server) server->SetPagesWaitingForText(nullptr);
    if (workers) workers->Stop();
  }
};

// The document workers follow every change to a document's pages and every completed job.
void startDocumentWork(Hub& h) {
  auto broadcast = [s = h.server.get()] { s->BroadcastState(); };
  h.workers = workers::NewDocumentWorkers(h.store, h.logger.get(), broadcast, true, broadcast);
  h.store->SetDocumentObserver([w = h.workers.get()](const std::string& docID) { w->DocumentChanged(docID); });
  h.queue->SetOnJobFinished([w = h.workers.get()](const queue::Job& job) {
    if (job.Status == queue::kStatusCompleted && !job.TargetDocID.empty()) w->JobEnded(job.TargetDocID, job.ScannerName);
  });
  h.server->SetPagesWaitingForText([w = h.workers.get()] { return w->PagesWaitingForText(); });
  h.workers->Start();
}

// Builds store, logger, manager, (demo profiles), queue and server in that fixed order.
core::Status buildHub(Hub& h, const std::string& dataDir, const Options& o, size_t logLines, bool seedDemo) {
  imgproc::ocr::SetDataFolder(dataDir);
  auto store = storage::NewStore(dataDir);
  if (!store.ok()) return core::Wrapf(store.error(), "init storage: {}", store.error());
  h.store = store.value();
  // Large page bodies wait there as they arrive, on the disk of the pages (what a killed hub
  // left is swept at the next start).
  protocol::SetPageSpoolFolder(h.store->DocsDir());
  h.logger = protocol::NewLogger(logLines);
  h.store->SetLogger(h.logger.get());
  h.manager = protocol::NewManager(h.logger);
  if (seedDemo && o.Demo && h.store->ListScanners().empty()) queue::seedDemoScanners(*h.store);
  h.queue = queue::NewSharedQueue(h.store, h.manager, o.Demo);
  std::string listen = o.Listen.empty() ? h.store->Settings()->ListenAddr : o.Listen;
  h.scanClients = std::make_shared<esclserver::Service>(h.store, h.queue, h.logger.get(),
                                                        esclserver::NewSystemAnnouncer(h.logger.get()));
  server::Server::Options so;
  so.scanClients = h.scanClients;
  auto srv = server::Server::New(h.store, h.manager, h.queue, listen, o.Demo, std::move(so));
  if (!srv.ok()) {
    h.queue->Close();
    return core::Wrapf(srv.error(), "init hub server: {}", srv.error());
  }
  h.server = std::move(srv.value());
  h.scanClients->Start(h.server->Port());
  startDocumentWork(h);
  return core::OK();
}

int runLocalHub(const Options& o, const std::string& dataDir, const std::string& mode) {
  Hub h;
  if (auto st = buildHub(h, dataDir, o, 400, true); !st.ok()) fatal(st.error().Message());
  h.server->SetRuntimeMode(runtimeModeLabel(mode));

  // On the first interrupt or terminate signal: queue first, then server, then exit 0.
  std::thread([q = h.queue, s = h.server.get(), store = h.store, sc = h.scanClients] {
    waitForTerminationSignal(core::Context::Background());
    // The office's computers stop listing the hub's scanners before the hub goes.
    sc->Stop();
    q->Close();
    trace("queue closed");
    s->Close();
    trace("server closed");
    // Pages waiting in journals go into their meta.json files, so a stopped hub leaves plain
    // files that any reader of the data folder understands.
    store->FoldJournals();
    std::fflush(stdout);
    std::_Exit(0);
  }).detach();

  // The start line in every mode: a window that cannot show the hub still leaves its address.
  std::printf("Pelorix Hub %s listening on %s\n", version::Display().c_str(), h.server->LocalURL().c_str());
  for (const auto& u : h.server->LANURLs()) std::printf("  LAN URL: %s\n", u.c_str());
  std::fflush(stdout);
  if (o.Headless) waitForever();
  runUI(appendUserQuery(h.server->LocalURL()), o.Web);
  // The window was closed: server first, then queue.
  h.scanClients->Stop();
  h.server->Close();
  trace("server closed");
  h.queue->Close();
  trace("queue closed");
  h.store->FoldJournals();
  return 0;
}

int runService(const Options& o, const std::string& dataDir) {
  ServiceRunFunc run = [&](const core::Context& stop, const std::function<void()>& ready) -> core::Status {
    Hub h;
    if (auto st = buildHub(h, dataDir, o, 500, false); !st.ok()) return st;
    h.server->SetRuntimeMode("Служба Windows (все пользователи)");
    ready();
    stop.SleepFor(std::chrono::hours(24 * 365 * 100));
    h.scanClients->Stop();
    h.server->Close();
    trace("server closed");
    h.queue->Close();
    trace("queue closed");
    h.store->FoldJournals();
    return core::OK();
  };
  if (auto st = runAsService(kServiceName, run); !st.ok()) fatal(fmt::format("service error: {}", st.error()));
  return 0;
}

}  // namespace

std::string remoteAddress(const std::string& remote) {
  std::string addr(core::TrimSpace(remote));
  if (core::HasPrefix(addr, "http://") || core::HasPrefix(addr, "https://")) return addr;
  return "http://" + addr;
}

std::string runtimeModeLabel(const std::string& mode) {
  if (mode == "system") return "Общий режим (ProgramData)";
  if (mode == "portable") return "Portable";
  return "Локальный хаб";
}

void fatal(const std::string& message) {
  std::time_t t = std::time(nullptr);
  std::tm tm = core::LocalTime(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, message.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

int Run(const Options& o) {
  if (!core::TrimSpace(o.Remote).empty()) return windowOnto(remoteAddress(o.Remote), o.Web);

  bool service = o.Service || startedByServiceManager();
  storage::DataDir dd = storage::ResolveDataDir(o.Data, o.Portable, service);
  const std::string& dataDir = dd.Path;
  const std::string& mode = dd.Mode;
  if (service) return runService(o, dataDir);

  bool startHere = o.Headless || o.Demo || mode == "portable";
  std::optional<std::string> running;
  if (!startHere) {
    running = probeRunningLocalHub(detectConfiguredPort(dataDir, o.Listen));
    startHere = !running;
  }
  if (startHere) return runLocalHub(o, dataDir, mode);
  return windowOnto(*running, o.Web);
}

}  // namespace pelorix::hubmain
