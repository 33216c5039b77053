// Server core: listener, routes, PIN guards, auth endpoints, static client files, cleanup task.
#include "server/server.h"

#include "core/text.h"
#include "discovery/discovery.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/address_cache.h"
#include "server/embed/web_assets.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/state_encoder.h"
#include "storage/pin.h"
#include "storage/store.h"
#include "version/version.h"

namespace pelorix::server {

namespace {

constexpr char kDefaultListen[] = "0.0.0.0:8787";
constexpr char kAccessHeader[] = "X-Scan-Pin";
constexpr char kAccessParam[] = "pin";
constexpr char kAdminHeader[] = "X-Admin-Pin";
constexpr char kAdminParam[] = "adminPin";

std::string contentTypeFor(std::string_view name) {
  auto ext = name.substr(std::min(name.size(), name.rfind('.') == std::string_view::npos ? name.size() : name.rfind('.')));
  std::string e = core::ToLowerASCII(ext);
  if (e == ".html" || e == ".htm") return "text/html; charset=utf-8";
  if (e == ".js" || e == ".mjs") return "text/javascript; charset=utf-8";
  if (e == ".css") return "text/css; charset=utf-8";
  if (e == ".json") return "application/json";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".png") return "image/png";
  if (e == ".ico") return "image/vnd.microsoft.icon";
  if (e == ".webmanifest") return "application/manifest+json";
  if (e == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

const embed::WebAsset* findAsset(std::string_view name) {
  for (const auto& a : embed::WebAssets())
    if (a.name == name) return &a;
  return nullptr;
}

bool presents(const HttpRequest& r, const char* header, const char* param) {
  if (!r.Header(header).empty()) return true;
  auto q = r.Query(param);
  return q && !q->empty();
}

}  // namespace

Server::Server(std::shared_ptr<storage::Store> store, std::shared_ptr<protocol::Manager> mgr,
               std::shared_ptr<queue::SharedQueue> queue, bool demoMode, Options options)
    : store_(std::move(store)),
      mgr_(std::move(mgr)),
      queue_(std::move(queue)),
      demoMode_(demoMode),
      opt_(std::move(options)),
      encoder_(std::make_unique<StateEncoder>()),
      addresses_(std::make_unique<AddressCache>([] { return discovery::LocalIPv4Addresses(); })),
      limiter_(opt_.pinPolicy) {}

core::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<storage::Store> store,
                                                  std::shared_ptr<protocol::Manager> mgr,
                                                  std::shared_ptr<queue::SharedQueue> queue,
                                                  const std::string& listenAddr, bool demoMode) {
  return New(std::move(store), std::move(mgr), std::move(queue), listenAddr, demoMode, Options{});
}

core::Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<storage::Store> store,
                                                  std::shared_ptr<protocol::Manager> mgr,
                                                  std::shared_ptr<queue::SharedQueue> queue,
                                                  const std::string& listenAddr, bool demoMode, Options options) {
  if (!store || !mgr || !queue) return core::Error("hub server: store, manager and queue are required");
  std::unique_ptr<Server> s(new Server(std::move(store), std::move(mgr), std::move(queue), demoMode, std::move(options)));
  Server* self = s.get();

  std::string addr = listenAddr;
  if (addr.empty()) addr = self->store_->GetConfig().ListenAddr;
  if (addr.empty()) addr = kDefaultListen;

  HttpOptions ho;
  ho.keepAliveInterval = self->opt_.keepAliveInterval;
  ho.admissionDelay = [self](const HttpRequest& r) {
    auto host = r.RemoteHost();
    std::chrono::milliseconds d{0};
    if (presents(r, kAccessHeader, kAccessParam)) d = std::max(d, self->limiter_.Admit(host + "|access"));
    bool admin = presents(r, kAdminHeader, kAdminParam) || (r.path == "/api/auth/admin" && !r.body.empty());
    if (admin) d = std::max(d, self->limiter_.Admit(host + "|admin"));
    return d;
  };
  auto listener = HttpServer::Listen(addr, ho);
  if (!listener) {
    // The configured address is taken or invalid: any free port on all interfaces, silently.
    listener = HttpServer::Listen("0.0.0.0:0", ho);
    if (!listener) return listener.error();
  }
  self->http_ = std::move(listener.value());
  self->port_ = self->http_->Port();

  self->queue_->SetOnChange([self] { self->scheduleBroadcast(); });

  auto router = std::make_shared<Router>();
  self->registerRoutes(*router);
  self->http_->Start(self->withCORS([router](ResponseWriter& w, HttpRequest& r) { router->Serve(w, r); }));

  self->cleanup_ = std::thread([self] { self->cleanupLoop(); });
  protocol::Logger::Info(self->logger(), "SERVER", "Pelorix Hub запущен на {} (локально: {})", self->http_->Address(),
                         self->LocalURL());
  return s;
}

Server::~Server() {
  Close();
  queue_->SetOnChange(nullptr);
  discoveryCtx_.Cancel();
  {
    std::lock_guard lk(discoveryThreadMu_);
    if (discovery_.joinable()) discovery_.join();
  }
  http_.reset();
}

protocol::Logger* Server::logger() const { return mgr_->Log(); }

void Server::registerRoutes(Router& r) {
  auto bind = [this](void (Server::*fn)(ResponseWriter&, HttpRequest&)) {
    return [this, fn](ResponseWriter& w, HttpRequest& req) { (this->*fn)(w, req); };
  };
  r.Handle("/", bind(&Server::handleStatic));
  r.Handle("/api/auth/status", bind(&Server::handleAuthStatus));
  r.Handle("/api/auth/admin", withAuth(bind(&Server::handleAdminLogin)));
  r.Handle("/api/state", withAuth(bind(&Server::handleState)));
  r.Handle("/api/events", withAuth(bind(&Server::handleSSE)));
  r.Handle("/api/profiles", withAuth(bind(&Server::handleProfiles)));
  r.Handle("/api/profiles/", withAuth(bind(&Server::handleProfileByID)));
  r.Handle("/api/scanners/discover", withAdmin(bind(&Server::handleDiscover)));
  r.Handle("/api/scanners/probe", withAdmin(bind(&Server::handleProbeScanner)));
  r.Handle("/api/scanners/", withAdmin(bind(&Server::handleScannerByID)));
  r.Handle("/api/queue/enqueue", withAuth(bind(&Server::handleEnqueue)));
  r.Handle("/api/queue/cancel", withAuth(bind(&Server::handleCancelJob)));
  r.Handle("/api/queue/retry", withAuth(bind(&Server::handleRetryJob)));
  r.Handle("/api/queue/pause", withAdmin(bind(&Server::handlePauseQueue)));
  r.Handle("/api/queue/clear", withAuth(bind(&Server::handleClearQueue)));
  r.Handle("/api/docs/", withAuth(bind(&Server::handleDocs)));
  r.Handle("/api/settings", withAdmin(bind(&Server::handleSettings)));
  r.Handle("/api/logs/clear", withAdmin(bind(&Server::handleClearLogs)));
}

// ---- guards ----

HttpHandler Server::withCORS(HttpHandler h) const {
  return [h = std::move(h)](ResponseWriter& w, HttpRequest& r) {
    w.SetHeader("Access-Control-Allow-Origin", "*");
    w.SetHeader("Access-Control-Allow-Headers", "Content-Type, X-Scan-Pin, X-Admin-Pin");
    w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    h(w, r);
  };
}

HttpHandler Server::withAuth(HttpHandler h) {
  return [this, h = std::move(h)](ResponseWriter& w, HttpRequest& r) {
    if (!isAuthorized(r)) {
      WriteJSON(w, 401, SortedObject({{"error", "Требуется PIN-код доступа"}, {"pinRequired", true}}));
      return;
    }
    h(w, r);
  };
}

HttpHandler Server::withAdmin(HttpHandler h) {
  return withAuth([this, h = std::move(h)](ResponseWriter& w, HttpRequest& r) {
    if (!isAdmin(r)) {
      WriteJSON(w, 403, SortedObject({{"error", "Требуются права администратора"}, {"adminRequired", true}}));
      return;
    }
    h(w, r);
  });
}

// The presented text is used exactly as it arrives. A miss with a non-empty PIN counts against
// the caller's address; the store remembers the last match per stored form, so repeated checks
// of the right PIN (a page of thumbnails) cost one key derivation, not one each.
bool Server::checkPIN(const HttpRequest& r, const std::string& stored, const char* header, const char* param) {
  if (stored.empty()) return true;
  std::string h = r.Header(header);
  if (!h.empty() && storage::VerifyPIN(stored, h)) return true;
  auto q = r.Query(param);
  if (q && !q->empty() && storage::VerifyPIN(stored, *q)) return true;
  return false;
}

bool Server::isAuthorized(const HttpRequest& r) {
  std::string stored = store_->GetConfig().AccessPIN;
  bool ok = checkPIN(r, stored, kAccessHeader, kAccessParam);
  if (!stored.empty() && presents(r, kAccessHeader, kAccessParam)) {
    if (ok) limiter_.Success(r.RemoteHost() + "|access");
    else limiter_.Failure(r.RemoteHost() + "|access");
  }
  return ok;
}

bool Server::isAdmin(const HttpRequest& r) {
  std::string stored = store_->GetConfig().AdminPIN;
  bool ok = checkPIN(r, stored, kAdminHeader, kAdminParam);
  if (!stored.empty() && presents(r, kAdminHeader, kAdminParam)) {
    if (ok) limiter_.Success(r.RemoteHost() + "|admin");
    else limiter_.Failure(r.RemoteHost() + "|admin");
  }
  return ok;
}

// ---- auth endpoints ----

void Server::handleAuthStatus(ResponseWriter& w, HttpRequest& r) {
  auto cfg = store_->GetConfig();
  bool authed = isAuthorized(r);
  bool admin = isAdmin(r);
  WriteJSON(w, 200,
            SortedObject({{"pinRequired", !cfg.AccessPIN.empty()},
                          {"authenticated", authed},
                          {"adminPinEnabled", !cfg.AdminPIN.empty()},
                          {"isAdmin", admin},
                          {"hubName", cfg.HubName},
                          {"version", version::Display()}}));
}

void Server::handleAdminLogin(ResponseWriter& w, HttpRequest& r) {
  if (r.method != "POST") return MethodNotAllowed(w);
  auto cfg = store_->GetConfig();
  if (cfg.AdminPIN.empty()) {
    WriteJSON(w, 200, SortedObject({{"ok", true}, {"isAdmin", true}, {"adminPinEnabled", false}}));
    return;
  }
  std::string pin;
  if (auto j = core::ParseJson(r.body); j && j->is_object()) {
    if (const core::Json* v = core::FindKey(*j, "adminPin"); v && v->is_string()) pin = v->get<std::string>();
  }
  pin = std::string(core::TrimSpace(pin));
  std::string host = r.RemoteHost() + "|admin";
  if (!pin.empty() && storage::VerifyPIN(cfg.AdminPIN, pin)) {
    limiter_.Success(host);
    WriteJSON(w, 200, SortedObject({{"ok", true}, {"isAdmin", true}, {"adminPinEnabled", true}}));
    return;
  }
  if (!pin.empty()) limiter_.Failure(host);
  WriteJSON(w, 403, SortedObject({{"error", "Неверный PIN администратора"}, {"isAdmin", false}}));
}

// ---- static client files ----

void Server::handleStatic(ResponseWriter& w, HttpRequest& r) {
  const std::string& p = r.path;
  if (p == "/index.html") {
    w.SetHeader("Location", "./");
    w.WriteHeader(301);
    return;
  }
  std::string name = p == "/" ? std::string("index.html") : p.substr(1);
  if (p == "/") w.SetHeader("Cache-Control", "no-store");
  const embed::WebAsset* a = name.find('/') == std::string::npos ? findAsset(name) : nullptr;
  if (!a) {
    w.DelHeader("Cache-Control");
    PlainError(w, 404, "404 page not found");
    return;
  }
  w.SetHeader("Content-Type", contentTypeFor(a->name));
  w.SetHeader("Content-Length", std::to_string(a->data.size()));
  w.WriteHeader(200);
  w.Write(a->data);
}

// ---- cleanup task ----

void Server::cleanupLoop() {
  while (stop_.SleepFor(opt_.cleanupInterval)) {
    int n = store_->PurgeExpiredDocuments();
    if (n > 0) {
      protocol::Logger::Info(logger(), "CLEANUP", "Автоочистка удалила {} устаревших документов", n);
      BroadcastState();
    }
  }
}

// ---- lifecycle ----

void Server::SetRuntimeMode(std::string mode) {
  std::lock_guard lk(mu_);
  runtimeMode_ = std::move(mode);
  changedLocked();
}

std::vector<std::string> Server::LANURLs() const {
  auto addrs = opt_.localAddresses ? opt_.localAddresses() : addresses_->Current();
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(fmt::format("http://{}:{}", a, port_));
  return out;
}

std::string Server::LocalURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

size_t Server::StreamCount() const {
  std::lock_guard lk(mu_);
  return sseClients_.size();
}

void Server::Close() {
  {
    std::lock_guard lk(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  stop_.Cancel();
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  broadcastCv_.notify_all();
  if (http_) http_->Shutdown(opt_.shutdownGrace);
  if (cleanup_.joinable()) cleanup_.join();
  if (broadcaster_.joinable()) broadcaster_.join();
}

}  // namespace pelorix::server
