// Feeds arbitrary bodies to every API route that reads one, on a live hub listening on
// loopback: a store in a folder of its own (on /dev/shm where there is one), the demo queue
// kept paused, and discovery and probes replaced so that nothing leaves the machine. The first
// byte picks the route and its method, the rest is the body; deep nesting is in the seeds.
// The hub must answer every request with a status and stay up.
#include "imgproc/imgproc.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/demo_executor.h"
#include "queue/shared_queue.h"
#include "queue/store_adapter.h"
#include "server/server.h"
#include "storage/store.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace pelorix;
namespace fs = std::filesystem;

namespace {

struct Rig {
  fs::path dir;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<protocol::Logger> log;
  std::shared_ptr<protocol::Manager> mgr;
  std::shared_ptr<queue::SharedQueue> q;
  std::unique_ptr<server::Server> srv;
  std::string doc, page;
  std::vector<std::pair<std::string, std::string>> routes;  // method, path
  CURL* curl = nullptr;

  Rig() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("pelorix-fuzz-api-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    store = storage::NewStore(dir.string()).value();
    log = protocol::NewLogger(200);
    mgr = std::make_shared<protocol::Manager>(log);
    q = queue::NewSharedQueue(std::make_shared<queue::StoreAdapter>(store), log, queue::demoExecute, true);
    q->SetPaused(true);
    server::Server::Options opt;
    opt.localAddresses = [] { return std::vector<std::string>{}; };
    opt.discover = [](const core::Context&, bool, std::function<void(const std::string&)>) {
      return std::vector<protocol::ScannerInfo>{};
    };
    opt.probe = [](const core::Context&, const std::string& ip, const std::string&, const std::string&, int) {
      protocol::ScannerInfo s;
      s.IP = ip;
      s.StatusText = "offline";
      return s;
    };
    srv = server::Server::New(store, mgr, q, "127.0.0.1:0", true, opt).value();
    auto d = store->CreateDocument("Акт", "Анна", "prof_1", "S");
    protocol::ScannedPage p;
    p.Data = imgproc::GenerateDemoScanJPEG(1);
    p.DPI = 100;
    p.UsedProtocol = "demo";
    doc = d.ID;
    page = store->AddPage(doc, p).value().ID;
    std::string pg = "/api/docs/" + doc + "/pages/" + page;
    routes = {{"POST", "/api/docs/" + doc + "/rename"}, {"POST", pg + "/edit"},
              {"POST", pg + "/move"},                   {"POST", "/api/settings"},
              {"POST", "/api/queue/enqueue"},           {"POST", "/api/queue/cancel"},
              {"POST", "/api/queue/retry"},             {"POST", "/api/queue/clear"},
              {"POST", "/api/profiles"},                {"PUT", "/api/profiles/prof_1"},
              {"POST", "/api/profiles/prof_1/probe"},   {"POST", "/api/scanners/probe"},
              {"POST", "/api/scanners/discover"},       {"POST", "/api/auth/admin"},
              {"POST", "/api/docs/" + doc + "/pdf"},    {"DELETE", pg}};
    curl = curl_easy_init();
  }

  long send(const std::string& method, const std::string& path, std::string_view body) {
    std::string url = fmt::format("http://127.0.0.1:{}{}", srv->Port(), path);
    std::string sink;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t a, size_t b, void*) { return a * b; });
    if (curl_easy_perform(curl) != CURLE_OK) return 0;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // Undo what would block the next inputs: PINs, a running queue, a page or document gone.
  void reset() {
    auto cfg = store->GetConfig();
    if (!cfg.AccessPIN.empty() || !cfg.AdminPIN.empty())
      (void)store->UpdateHubSettingsFull("", "", true, "", true, -1, std::nullopt);
    q->SetPaused(true);
    auto d = store->GetDocument(doc);
    if (!d || d->Pages.empty()) {
      if (!d) doc = store->CreateDocument("Акт", "", "", "").ID;
      protocol::ScannedPage p;
      p.Data = imgproc::GenerateDemoScanJPEG(1);
      p.DPI = 100;
      page = store->AddPage(doc, p).value().ID;
      std::string pg = "/api/docs/" + doc + "/pages/" + page;
      routes[0].second = "/api/docs/" + doc + "/rename";
      routes[1].second = pg + "/edit";
      routes[2].second = pg + "/move";
      routes[14].second = "/api/docs/" + doc + "/pdf";
      routes[15].second = pg;
    }
    auto profiles = store->ListScanners();
    if (profiles.size() > 20)
      for (const auto& p : profiles) store->RemoveScanner(p.ID);
    if (q->Snapshot().size() > 50) q->ClearFinished();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  const auto& [method, path] = rig.routes[data[0] % rig.routes.size()];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  long status = rig.send(method, path, body);
  if (status < 200 || status >= 600) std::abort();  // no answer: the hub fell over
  if (status >= 500 && path.find("/pdf") == std::string::npos) std::abort();  // nothing here should fail inside
  rig.reset();
  return 0;
}
