// Server core: listener, routes, PIN guards, auth endpoints, static client files, cleanup task.
#include "server/server.h"

#include "core/text.h"
#include "discovery/discovery.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "queue/shared_queue.h"
#include "server/address_cache.h"
#include "server/api_error.h"
#include "server/deflate.h"
#include "server/embed/web_assets.h"
#include "server/refusal.h"
#include "server/respond.h"
#include "server/router.h"
#include "server/site_checks.h"
#include "server/state_encoder.h"
#include "storage/pin.h"
#include "storage/store.h"
#include "version/version.h"

namespace pelorix::server {

namespace {

constexpr char kDefaultListen[] = "0.0.0.0:8787";

// Where each kind of PIN travels and under which name the throttle counts its misses.
struct PinSlot {
  const char* header;
  const char* param;
  const char* throttleKey;
};
constexpr PinSlot kAccessSlot{"X-Scan-Pin", "pin", "|access"};
constexpr PinSlot kAdminSlot{"X-Admin-Pin", "adminPin", "|admin"};
const PinSlot& slotOf(Server::PinKind k) { return k == Server::PinKind::Access ? kAccessSlot : kAdminSlot; }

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

// The client files never change while the hub runs: each is compressed once, when first asked.
std::string_view gzippedAsset(const embed::WebAsset& a) {
  static std::mutex mu;
  static std::map<const embed::WebAsset*, std::string> done;
  std::lock_guard lk(mu);
  auto it = done.find(&a);
  if (it == done.end()) it = done.emplace(&a, GzipWhole(a.data)).first;
  return it->second;
}

const embed::WebAsset* findAsset(std::string_view name) {
  for (const auto& a : embed::WebAssets())
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace

std::string FallbackListenAddress(std::string_view requested) {
  size_t colon = requested.rfind(':');
  std::string_view host = colon == std::string_view::npos ? std::string_view() : requested.substr(0, colon);
  // "host" without a port, or an IPv6 literal without one ("::1"), names a host all the same.
  if (colon == std::string_view::npos || (host.find(':') != std::string_view::npos && host.front() != '[')) host = requested;
  if (host.empty() || host == "0.0.0.0") return "0.0.0.0:0";
  if (host.find(':') != std::string_view::npos && host.front() != '[') return fmt::format("[{}]:0", host);
  return fmt::format("{}:0", host);
}

namespace {

bool presents(const HttpRequest& r, const PinSlot& s) {
  if (!r.Header(s.header).empty()) return true;
  auto q = r.Query(s.param);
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
      // A lister given in the options (tests, benchmarks) has no change report: asked each time.
      addresses_(opt_.localAddresses ? std::make_unique<AddressCache>(opt_.localAddresses, true)
                                     : std::make_unique<AddressCache>([] { return discovery::LocalIPv4Addresses(); })),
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
  if (addr.empty()) addr = self->store_->Settings()->ListenAddr;
  if (addr.empty()) addr = kDefaultListen;

  HttpOptions ho;
  ho.keepAliveInterval = self->opt_.keepAliveInterval;
  ho.streamStallLimit = self->opt_.streamStallLimit;
  ho.ioThreads = self->opt_.ioThreads;
  ho.admissionDelay = [self](HttpRequest& r) { return self->admissionDelay(r); };
  ho.answersAtOnce = [self](const HttpRequest& r) { return self->answersAtOnce(r); };
  auto listener = HttpServer::Listen(addr, ho);
  if (!listener) {
    // The configured address is taken or invalid: any free port, silently, on the same host
    // address. A hub meant for this machine alone must not open to the network because its
    // port was busy; with no host, or all interfaces asked for, that is all interfaces.
    listener = HttpServer::Listen(FallbackListenAddress(addr), ho);
    if (!listener) return listener.error();
  }
  self->http_ = std::move(listener.value());
  self->port_ = self->http_->Port();

  self->queue_->SetOnChange([self] { self->scheduleBroadcast(); });

  auto router = std::make_shared<Router>(
      [self](const HttpRequest& r, const Guard& g) { return self->checkGuard(r, g); });
  self->registerRoutes(*router);
  auto serve = self->withCORS([router](ResponseWriter& w, HttpRequest& r) {
    // Every body the hub reads is JSON; one nested past the limit is refused before any
    // handler parses it, whatever the handler would make of a body it cannot decode.
    if (!r.body.empty() && core::NestsDeeperThan(r.body, core::kMaxJsonDepth)) {
      return WriteError(w, core::WithKind(core::TooDeepError(), core::ErrorKind::Invalid), Answers::Json);
    }
    router->Serve(w, r);
  });
  self->http_->Start([self, serve = std::move(serve)](ResponseWriter& w, HttpRequest& r) {
    serve(w, r);
    self->returnUncheckedSlots(r);
  });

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

core::Status Server::checkGuard(const HttpRequest& r, const Guard& g) {
  if (core::Status st = checkSite(r, g); !st) return st;
  // Refused by the throttle before anything was checked: none of its PINs is looked at.
  if (r.throttled)
    return core::Error("Слишком много неверных PIN-кодов. Повторите попытку позже", refusal::TooMany);
  if (g.need == Need::Nothing) return core::OK();
  if (g.need == Need::ScanClient) return checkScanClient(r);
  if (!hasPin(r, PinKind::Access)) return core::Error("Требуется PIN-код доступа", refusal::Unauthenticated);
  if (g.need == Need::AdminPin && !hasPin(r, PinKind::Admin)) {
    std::string_view text = g.adminRefusal.empty() ? "Требуются права администратора" : g.adminRefusal;
    return core::Error(std::string(text), refusal::Forbidden);
  }
  return core::OK();
}

// Every route, open ones included: a page of another site must not even read the state
// through a rebound name, nor change anything through the hub's real address. A route that
// changes something on any method is refused to another site's page on GET too: with no PIN
// set, an <img> pointing at it would otherwise act for whoever views that page. Such a GET
// carries no Origin; the browser names the page's site in Sec-Fetch-Site (to a loopback or
// https hub) or its address in the Referer.
core::Status Server::checkSite(const HttpRequest& r, const Guard& g) {
  SiteNames names;
  names.machineName = machineName_;
  std::string host = r.Header("Host");
  std::string origin = r.Header("Origin");
  bool changing = g.changes || ChangesState(r.method);
  if (changing && origin.empty()) {
    if (FetchFromAnotherSite(r.Header("Sec-Fetch-Site")))
      return core::Error("Изменения со страниц других сайтов не принимаются: откройте страницу хаба",
                         refusal::CrossSite);
    if (std::string referer = r.Header("Referer"); !referer.empty()) origin = OriginOfPage(referer);
  }
  bool changes = changing && !origin.empty();
  // The admin's names only add to the names always taken (addresses, localhost, this
  // machine's): a read under one of those needs no copy of the configuration.
  if (!changes && HostIsOurs(host, names)) return core::OK();
  auto cfg = store_->Settings();
  names.hostNames = cfg->HostNames;
  names.allowedOrigins = cfg->AllowedOrigins;
  if (!HostIsOurs(host, names))
    return core::Error(fmt::format("Хаб не отвечает на имя «{}»: администратор может добавить его в настройках", host),
                       refusal::Misdirected);
  if (changes && !OriginMayChange(origin, host, names))
    return core::Error(fmt::format("Изменения со страниц сайта {} не принимаются: администратор может разрешить этот сайт в настройках", origin),
                       refusal::CrossSite);
  return core::OK();
}

bool Server::hasPin(const HttpRequest& r, PinKind kind) {
  auto pins = store_->GetPINForms();
  const std::string& stored = kind == PinKind::Access ? pins.Access : pins.Admin;
  if (stored.empty()) return true;
  const PinSlot& s = slotOf(kind);
  std::string header = r.Header(s.header);
  std::string query = r.Query(s.param).value_or("");
  return verifyPresented(r, kind, stored, {header, query});
}

// The presented texts are used exactly as they arrive, the first match wins; empty ones are
// never checked. Each different text that matched nothing is a miss against the caller's
// address (a header and a query parameter are two guesses): admission took its slot already,
// and a match gives back the slots of the request, the right PIN's and those never tried. The
// store remembers the last match per stored form, so repeated checks of the right PIN (a page
// of thumbnails) cost one key derivation, not one each.
bool Server::verifyPresented(const HttpRequest& r, PinKind kind, const std::string& stored,
                             std::initializer_list<std::string_view> presented) {
  if (stored.empty()) return true;
  if (r.throttled) return false;
  const std::string key = r.RemoteHost() + slotOf(kind).throttleKey;
  const int held = std::exchange(r.pinSlots[kind == PinKind::Access ? 0 : 1], 0);
  std::vector<std::string_view> tried;
  for (std::string_view p : presented) {
    if (p.empty() || std::find(tried.begin(), tried.end(), p) != tried.end()) continue;
    tried.push_back(p);
    if (storage::VerifyPIN(stored, std::string(p))) {
      limiter_.Success(key, std::max(0, held - static_cast<int>(tried.size()) + 1));
      return true;
    }
  }
  const int missed = static_cast<int>(tried.size());
  if (missed > 0) limiter_.Failure(key, missed);
  if (held > missed) limiter_.GiveBack(key, held - missed);
  return false;
}

void Server::returnUncheckedSlots(const HttpRequest& r) {
  for (PinKind kind : {PinKind::Access, PinKind::Admin}) {
    int& held = r.pinSlots[kind == PinKind::Access ? 0 : 1];
    if (held > 0) limiter_.GiveBack(r.RemoteHost() + slotOf(kind).throttleKey, std::exchange(held, 0));
  }
}

namespace {

// The different non-empty PIN texts a request shows in one slot.
int guessesIn(const HttpRequest& r, const PinSlot& s, std::string_view body = {}) {
  std::vector<std::string> seen;
  for (std::string t : {r.Header(s.header), r.Query(s.param).value_or(""), std::string(body)})
    if (!t.empty() && std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(std::move(t));
  return static_cast<int>(seen.size());
}

}  // namespace

// Runs on the I/O thread before the handler is scheduled: each PIN a request shows of a kind
// that is set takes its slot now, before any is checked, so a burst of parallel guesses is
// judged as the sequence it is. A request whose slots lie past the throttle's cap is refused
// unchecked; one with slots ahead waits for them. The admin login carries its PIN in the body.
std::chrono::milliseconds Server::admissionDelay(HttpRequest& r) {
  auto host = r.RemoteHost();
  std::chrono::milliseconds d{0};
  bool login = r.path == "/api/auth/admin" && !r.body.empty();
  int access = guessesIn(r, kAccessSlot);
  int admin = guessesIn(r, kAdminSlot, login ? std::string_view("body") : std::string_view());
  if (access == 0 && admin == 0) return d;
  // A PIN shown where none is set is never checked: it takes no slot.
  auto pins = store_->GetPINForms();
  auto admit = [&](const PinSlot& s, int guesses, int& held) {
    if (guesses == 0 || r.throttled) return;
    auto a = limiter_.Admit(host + s.throttleKey, guesses);
    if (a.refused) {
      r.throttled = true;
      return;
    }
    held = guesses;
    d = std::max(d, a.wait);
  };
  if (!pins.Access.empty()) admit(kAccessSlot, access, r.pinSlots[0]);
  if (!pins.Admin.empty()) admit(kAdminSlot, admin, r.pinSlots[1]);
  if (r.throttled) {
    returnUncheckedSlots(r);
    return std::chrono::milliseconds(0);
  }
  return d;
}

core::Status Server::methodNotAllowed(ResponseWriter&, HttpRequest&) {
  return core::Error("method not allowed", refusal::Unsupported);
}

core::Status Server::noSuchTarget(ResponseWriter&, HttpRequest&) {
  return core::Error("not found", refusal::NoSuchTarget);
}

// ---- auth endpoints ----

core::Status Server::handleAuthStatus(ResponseWriter& w, HttpRequest& r) {
  auto cfg = store_->Settings();
  bool authed = hasPin(r, PinKind::Access);
  bool admin = hasPin(r, PinKind::Admin);
  WriteJSON(w, 200,
            SortedObject({{"pinRequired", !cfg->AccessPIN.empty()},
                          {"authenticated", authed},
                          {"adminPinEnabled", !cfg->AdminPIN.empty()},
                          {"isAdmin", admin},
                          {"hubName", cfg->HubName},
                          {"version", version::Display()}}));
  return core::OK();
}

core::Status Server::handleAdminLogin(ResponseWriter& w, HttpRequest& r) {
  auto cfg = store_->Settings();
  if (cfg->AdminPIN.empty()) {
    WriteJSON(w, 200, SortedObject({{"ok", true}, {"isAdmin", true}, {"adminPinEnabled", false}}));
    return core::OK();
  }
  std::string pin;
  if (auto j = core::ParseJson(r.body); j && j->is_object()) {
    if (const core::Json* v = core::FindKey(*j, "adminPin"); v && v->is_string()) pin = v->get<std::string>();
  }
  if (!verifyPresented(r, PinKind::Admin, cfg->AdminPIN, {core::TrimSpace(pin)}))
    return core::Error("Неверный PIN администратора", refusal::WrongSecret);
  WriteJSON(w, 200, SortedObject({{"ok", true}, {"isAdmin", true}, {"adminPinEnabled", true}}));
  return core::OK();
}

// ---- static client files ----

core::Status Server::handleStatic(ResponseWriter& w, HttpRequest& r) {
  const std::string& p = r.path;
  // Both names of the page stay out of every cache, the redirect too: browsers keep a 301 for good
  // unless told otherwise, and the page must always come fresh from the hub that serves it.
  if (p == "/" || p == "/index.html") w.SetHeader("Cache-Control", "no-store");
  if (p == "/index.html") {
    w.SetHeader("Location", "./");
    w.WriteHeader(301);
    return core::OK();
  }
  std::string name = p == "/" ? std::string("index.html") : p.substr(1);
  const embed::WebAsset* a = name.find('/') == std::string::npos ? findAsset(name) : nullptr;
  if (!a) return core::Error("404 page not found", refusal::NoSuchTarget);
  if (p == "/") w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Content-Type", contentTypeFor(a->name));
  w.SetHeader("Vary", "Accept-Encoding");
  std::string_view body = a->data;
  if (AcceptsGzip(r)) {
    body = gzippedAsset(*a);
    w.SetHeader("Content-Encoding", "gzip");
  }
  w.SetHeader("Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  w.Write(body);
  return core::OK();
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

void Server::SetPagesWaitingForText(std::function<int()> count) {
  std::lock_guard lk(mu_);
  pagesWaitingForText_ = std::move(count);
}

void Server::SetRuntimeMode(std::string mode) {
  std::lock_guard lk(mu_);
  runtimeMode_ = std::move(mode);
  changedLocked();
}

std::vector<std::string> Server::LANURLs() const {
  auto addrs = addresses_->Current();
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
