// Scanner profiles and discovery: list, create, re-check, update, delete, probe by address and
// the background discovery run.
#include "core/json.h"
#include "core/text.h"
#include "discovery/discovery.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "protocol/wia.h"
#include "server/refusal.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/store.h"

#include <ctime>
#include <optional>

namespace pelorix::server {

namespace {

// Limits a probe made while the client waits for its answer. It is set on top of the request's own
// context, and serves creating, re-checking and editing a profile alike.
constexpr auto kProbeTimeout = std::chrono::seconds(8);
constexpr auto kAddressProbeTimeout = std::chrono::seconds(10);
// Limits a whole background run. It is counted from discoveryCtx_ and not from a request, because
// the request that starts the run is answered at once.
constexpr auto kDiscoveryTimeout = std::chrono::seconds(20);
// A re-check asks the profile's own scanner; another one on the same host is not it.
constexpr bool kStayOnProfile = true;

// One body shape for both create and edit. A plain field that was left out looks the same as one
// sent empty or zero, so each handler decides what empty means: create stores it, while edit keeps
// the old value for some fields and clears others.
struct ProfileUpsertRequest {
  std::string ID, Name, Model, Icon, Location, IP, PreferredProtocol;
  int NativePort = 0;
  std::string WSDScanURL, ESCLBaseURL, WIADeviceID, DefaultSource, DefaultColorMode, DefaultPaperSize;
  int DefaultDPI = 0;
  // Left out: a new profile has them off, an edit keeps them.
  std::optional<bool> DefaultSkipBlankPages;
  std::optional<bool> DefaultUpright;
  // Honoured only for network scanners: create ignores it once a WIA device id is given, and edit
  // also wants a stored or newly sent IP.
  bool ProbeNow = false;
};

// Fills q from the body and returns the first rule the body broke. On an error q may be partly
// filled, so callers drop it.
core::Status decodeUpsert(const std::string& body, ProfileUpsertRequest& q) {
  auto j = core::ParseJson(body);
  if (!j) return j.error();
  core::JsonReader rd(*j, "server.profileUpsertRequest");
  rd.Str("id", q.ID)
      .Str("name", q.Name)
      .Str("model", q.Model)
      .Str("icon", q.Icon)
      .Str("location", q.Location)
      .Str("ip", q.IP)
      .Str("preferredProtocol", q.PreferredProtocol)
      .Int("nativePort", q.NativePort)
      .Str("wsdScanUrl", q.WSDScanURL)
      .Str("esclBaseUrl", q.ESCLBaseURL)
      .Str("wiaDeviceId", q.WIADeviceID)
      .Str("defaultSource", q.DefaultSource)
      .Str("defaultColorMode", q.DefaultColorMode)
      .Str("defaultPaperSize", q.DefaultPaperSize)
      .Int("defaultDpi", q.DefaultDPI)
      .Bool("probeNow", q.ProbeNow);
  // A wrong type among the fields above ends the decoding here, so the loop below runs only for a
  // body the reader accepted.
  if (!rd.ok()) return rd.status();
  for (auto [key, out] : {std::pair{"defaultSkipBlankPages", &q.DefaultSkipBlankPages},
                          std::pair{"defaultUpright", &q.DefaultUpright}}) {
    const core::Json* v = core::FindKey(*j, key);
    // An explicit null counts as left out. On an edit, {"defaultUpright": null} keeps the stored
    // value, while {"defaultUpright": false} switches it off.
    if (!v || v->is_null()) continue;
    if (!v->is_boolean()) return core::JsonTypeError("profileUpsertRequest", key, *v, "bool", false);
    *out = v->get<bool>();
  }
  return rd.status();
}

std::string trim(std::string_view s) { return std::string(core::TrimSpace(s)); }
int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }

// The path below prefix, trimmed of slashes at both ends.
std::string restOf(const std::string& path, std::string_view prefix) {
  // With the prefix "/api/profiles/", the path "/api/profiles/ab/probe/" gives "ab/probe" and
  // "/api/profiles/" gives an empty string. A path without the prefix only loses its outer
  // slashes. The view points into path, hence the copy on return.
  std::string_view rest(path);
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

// What every probe of a profile takes from the result: the protocol flags, reachability and
// the status text.
void takeProbeStatus(protocol::ScannerInfo& p, const protocol::ScannerInfo& res) {
  // Copied without conditions, so a protocol that was found earlier but not by this probe loses
  // its flag.
  p.HasWSD = res.HasWSD;
  p.HasNative54921 = res.HasNative54921;
  p.HasESCL = res.HasESCL;
  p.Online = res.Online;
  p.StatusText = res.StatusText;
}

// What a new profile takes from the device as it was read (by its probe, or by discovery for a
// local scanner): maker, serial, sources, sizes, resolutions; the model where none was given.
void takeCapabilities(protocol::ScannerInfo& p, const protocol::ScannerInfo& res) {
  p.Manufacturer = res.Manufacturer;
  p.Serial = res.Serial;
  p.SupportsPlaten = res.SupportsPlaten;
  p.SupportsADF = res.SupportsADF;
  p.SupportsDuplex = res.SupportsDuplex;
  p.MaxPlatenWidth1000 = res.MaxPlatenWidth1000;
  p.MaxPlatenHeight1000 = res.MaxPlatenHeight1000;
  p.MaxADFWidth1000 = res.MaxADFWidth1000;
  p.MaxADFHeight1000 = res.MaxADFHeight1000;
  // What the user typed wins over the device's own model name. The resolutions below are replaced
  // only by a list that has entries, so a device that reported none does not wipe them.
  if (p.Model.empty()) p.Model = res.Model;
  if (!res.SupportedDPIs.empty()) p.SupportedDPIs = res.SupportedDPIs;
}

// True when an eSCL base address names a path below its host ("http://h/scanner2/eSCL"), not
// only the host ("http://h", "http://h:8080/").
bool namesESCLPath(std::string_view base) {
  size_t scheme = base.find("://");
  size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t slash = base.find('/', from);
  if (slash == std::string_view::npos) return false;
  return base.find_first_not_of('/', slash) != std::string_view::npos;
}

// The profile id of /api/profiles/{id}...: the segment, percent-decoded once more.
std::string profileIdOf(const HttpRequest& r) { return PercentDecode(r.Param("id"), false); }

}  // namespace

protocol::ScannerInfo Server::probe(const core::Context& ctx, const std::string& ip, const std::string& wsdHint,
                                    const std::string& esclHint, int nativePort, bool stayOnESCLBase) {
  // A probe supplied through the options replaces the manager's entirely. It is not told about
  // stayOnESCLBase, so that flag affects only the manager's probe.
  if (opt_.probe) return opt_.probe(ctx, ip, wsdHint, esclHint, nativePort);
  return mgr_->ProbeIPWithPort(ctx, ip, wsdHint, esclHint, nativePort, {.StayOnESCLBase = stayOnESCLBase});
}

// Looks up a USB device in the results of the last discovery run, by exact id. It returns a copy,
// because runDiscovery replaces the list under the same mutex and a reference would not survive
// that. Empty when no run has found the device.
std::optional<protocol::ScannerInfo> Server::discoveredLocal(const std::string& wiaDeviceID) {
  std::lock_guard lk(mu_);
  for (const auto& d : discoveredList_)
    if (d.HasWIA && d.WIADeviceID == wiaDeviceID) return d;
  return std::nullopt;
}

core::Status Server::listProfiles(ResponseWriter& w, HttpRequest&) {
  // Made an array up front, so that an empty store answers [] and not null.
  core::Json arr = core::Json::array();
  for (const auto& s : store_->ListScanners()) arr.push_back(protocol::ToJson(s));
  WriteJSON(w, 200, arr);
  return core::OK();
}

core::Status Server::createProfile(ResponseWriter& w, HttpRequest& r) {
  ProfileUpsertRequest q;
  // The answer's words are the client's; the decoder's rule stays behind them for the log.
  if (auto st = decodeUpsert(r.body, q); !st)
    return core::Error::Wrap("Неверный формат профиля", st.error(), core::ErrorKind::Invalid);
  // Trimmed before the check below, so that an address of nothing but spaces counts as missing.
  q.IP = trim(q.IP);
  q.Name = trim(q.Name);
  q.WIADeviceID = trim(q.WIADeviceID);
  if (q.IP.empty() && q.WIADeviceID.empty())
    return core::Error("Укажите IP-адрес сканера или выберите USB WIA устройство", core::ErrorKind::Invalid);
  protocol::ScannerInfo p;
  p.ID = trim(q.ID);
  p.IP = q.IP;
  p.Name = q.Name;
  p.Model = trim(q.Model);
  p.Icon = trim(q.Icon);
  p.Location = trim(q.Location);
  p.PreferredProtocol = trim(q.PreferredProtocol);
  p.WSDScanURL = trim(q.WSDScanURL);
  p.ESCLBaseURL = trim(q.ESCLBaseURL);
  p.WIADeviceID = q.WIADeviceID;
  p.DefaultSource = trim(q.DefaultSource);
  p.DefaultColorMode = trim(q.DefaultColorMode);
  p.DefaultPaperSize = trim(q.DefaultPaperSize);
  p.NativePort = q.NativePort;
  p.DefaultDPI = q.DefaultDPI;
  p.DefaultSkipBlankPages = q.DefaultSkipBlankPages.value_or(false);
  p.DefaultUpright = q.DefaultUpright.value_or(false);
  // The device id alone makes a profile local, and this flag picks the branch below. When both an
  // id and an IP are sent, the id wins and the network is not probed.
  p.HasWIA = !p.WIADeviceID.empty();
  // A starting assumption for a device nobody has read yet. takeCapabilities overwrites both flags
  // where a probe or discovery has an answer; an unchecked profile keeps them.
  p.SupportsPlaten = true;
  p.SupportsADF = true;
  p.DiscoverySource = "Профиль подключения";
  p.LastCheckedUnix = nowUnix();

  if (p.HasWIA) {
    p.Online = true;
    p.StatusText = protocol::wiaReadyStatus(protocol::wiaPlatformProduct());
    if (p.IP.empty()) p.IP = "USB / Локальный";
    // A local scanner is not probed: what discovery read from it is all the hub knows.
    if (auto found = discoveredLocal(p.WIADeviceID)) takeCapabilities(p, *found);
  } else if (q.ProbeNow) {
    auto ctx = r.ctx.WithTimeout(kProbeTimeout);
    // A base typed with its path names one scanner of the host; without a path the host's own
    // offer is taken.
    const bool ownBase = namesESCLPath(p.ESCLBaseURL);
    // The WSD hint is empty because a new profile has no device address yet. The one this probe
    // finds is stored below and becomes the hint for later re-checks.
    auto res = probe(ctx, p.IP, "", p.ESCLBaseURL, p.NativePort, ownBase);
    takeProbeStatus(p, res);
    p.WSDDeviceURL = res.WSDDeviceURL;
    takeCapabilities(p, res);
    if (p.WSDScanURL.empty()) p.WSDScanURL = res.WSDScanURL;
    if (!ownBase && (p.ESCLBaseURL.empty() || res.HasESCL)) p.ESCLBaseURL = res.ESCLBaseURL;
  } else {
    // Without a probe the user's choice is taken at its word and only that protocol is marked as
    // present. Any other value, empty included, leaves all three flags as they were.
    if (p.PreferredProtocol == "wsd") p.HasWSD = true;
    else if (p.PreferredProtocol == "escl") p.HasESCL = true;
    else if (p.PreferredProtocol == "brother_native") p.HasNative54921 = true;
    p.StatusText = "Сохранён (не проверен)";
  }
  auto saved = store_->SaveProfile(p).value_or(p);
  protocol::Logger::Info(logger(), "PROFILE", "Сохранён профиль '{}' (id={} ip={} proto={} icon={})", saved.Name,
                         saved.ID, saved.IP, saved.PreferredProtocol, saved.Icon);
  // Comes after the save, so that the state sent out can already include the new profile.
  BroadcastState();
  WriteJSON(w, 201, protocol::ToJson(saved));
  return core::OK();
}

// Whatever under /api/profiles/ names no profile operation.
core::Status Server::profilePathElse(ResponseWriter&, HttpRequest& r) {
  // A path with no id, such as "/api/profiles/", gets a plain 400. One with an id but no matching
  // operation, such as "/api/profiles/ab/other", gets a plain 405.
  auto parts = core::Split(restOf(r.path, "/api/profiles/"), '/');
  if (parts.empty() || parts[0].empty()) return core::Error("missing profile id", refusal::BadTarget);
  return core::Error("method not allowed", refusal::Unsupported);
}

core::Status Server::probeProfile(ResponseWriter& w, HttpRequest& r) {
  auto cur = store_->GetScanner(profileIdOf(r));
  if (!cur) return core::Error("Профиль не найден", core::ErrorKind::NotFound);
  protocol::ScannerInfo p = *cur;
  // A local scanner is not contacted here: it is marked online with the platform's ready text, and
  // only the check time moves.
  if (p.HasWIA) {
    p.Online = true;
    p.StatusText = protocol::wiaReadyStatus(protocol::wiaPlatformProduct());
    p.LastCheckedUnix = nowUnix();
  } else {
    auto ctx = r.ctx.WithTimeout(kProbeTimeout);
    auto res = probe(ctx, p.IP, p.WSDDeviceURL, p.ESCLBaseURL, p.NativePort, kStayOnProfile);
    takeProbeStatus(p, res);
    p.LastCheckedUnix = nowUnix();
    // An address that answered nothing gets the placeholder "Сетевой сканер <ip>" as model:
    // the profile keeps its own.
    if (!res.Model.empty() && res.Online) p.Model = res.Model;
    // Each address is replaced only by one the probe really returned. A re-check while the device
    // is off therefore keeps the stored addresses, which are the hints for the next probe.
    if (!res.WSDDeviceURL.empty()) p.WSDDeviceURL = res.WSDDeviceURL;
    if (!res.WSDScanURL.empty()) p.WSDScanURL = res.WSDScanURL;
    if (!res.ESCLBaseURL.empty()) p.ESCLBaseURL = res.ESCLBaseURL;
    // Only these three capabilities are refreshed. Maker, serial, sizes and resolutions stay as
    // stored, unlike in createProfile, which takes them all.
    p.SupportsPlaten = res.SupportsPlaten;
    p.SupportsADF = res.SupportsADF;
    p.SupportsDuplex = res.SupportsDuplex;
  }
  auto saved = store_->SaveProfile(p).value_or(p);
  BroadcastState();
  WriteJSON(w, 200, protocol::ToJson(saved));
  return core::OK();
}

core::Status Server::updateProfile(ResponseWriter& w, HttpRequest& r) {
  auto cur = store_->GetScanner(profileIdOf(r));
  if (!cur) return core::Error("Профиль не найден", core::ErrorKind::NotFound);
  ProfileUpsertRequest q;
  if (auto st = decodeUpsert(r.body, q); !st)
    return core::Error::Wrap("Неверный формат запроса", st.error(), core::ErrorKind::Invalid);
  // The edit is laid over a copy of the stored profile, so whatever the request cannot change
  // survives. The id and WIA device id in the body are not read here: an edit cannot turn a
  // network profile into a local one.
  protocol::ScannerInfo p = *cur;
  // Blank means "keep" for the fields set through this helper, so they can be changed here but not
  // emptied.
  auto setIf = [](std::string& field, std::string_view v) {
    std::string t = trim(v);
    if (!t.empty()) field = std::move(t);
  };
  setIf(p.Name, q.Name);
  setIf(p.Model, q.Model);
  setIf(p.Icon, q.Icon);
  setIf(p.IP, q.IP);
  setIf(p.PreferredProtocol, q.PreferredProtocol);
  setIf(p.DefaultSource, q.DefaultSource);
  setIf(p.DefaultColorMode, q.DefaultColorMode);
  setIf(p.DefaultPaperSize, q.DefaultPaperSize);
  // These three are assigned outright, so that a user can clear them. A client must send them back
  // with every edit, because leaving one out empties it.
  p.Location = trim(q.Location);
  p.WSDScanURL = trim(q.WSDScanURL);
  p.ESCLBaseURL = trim(q.ESCLBaseURL);
  if (q.NativePort > 0) p.NativePort = q.NativePort;
  // Both ends are included. A value outside, such as 0 for a missing key or 2400, is passed over
  // without an error and the stored resolution stays.
  if (q.DefaultDPI >= 75 && q.DefaultDPI <= 1200) p.DefaultDPI = q.DefaultDPI;
  if (q.DefaultSkipBlankPages) p.DefaultSkipBlankPages = *q.DefaultSkipBlankPages;
  if (q.DefaultUpright) p.DefaultUpright = *q.DefaultUpright;
  // Runs after the fields are merged, so the edited address and port are the ones probed. Only the
  // status is taken from the result: model and addresses stay as the user left them.
  if (q.ProbeNow && !p.HasWIA && !p.IP.empty()) {
    auto ctx = r.ctx.WithTimeout(kProbeTimeout);
    auto res = probe(ctx, p.IP, p.WSDDeviceURL, p.ESCLBaseURL, p.NativePort, kStayOnProfile);
    takeProbeStatus(p, res);
    p.LastCheckedUnix = nowUnix();
  }
  auto saved = store_->SaveProfile(p).value_or(p);
  BroadcastState();
  WriteJSON(w, 200, protocol::ToJson(saved));
  return core::OK();
}

core::Status Server::deleteProfile(ResponseWriter& w, HttpRequest& r) {
  std::string id = profileIdOf(r);
  // The answer does not depend on whether the id was known, so repeating a delete gives the same
  // reply.
  store_->RemoveScanner(id);
  protocol::Logger::Info(logger(), "PROFILE", "Удалён профиль {}", id);
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

core::Status Server::deleteScanner(ResponseWriter& w, HttpRequest& r) {
  std::string id = PercentDecode(r.Param("id"), false);
  // The same removal as deleteProfile, but an empty id is refused first with a plain 400.
  if (id.empty()) return core::Error("missing scanner id", refusal::BadTarget);
  store_->RemoveScanner(id);
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

core::Status Server::scannerPathElse(ResponseWriter&, HttpRequest& r) {
  if (PercentDecode(r.Param("id"), false).empty()) return core::Error("missing scanner id", refusal::BadTarget);
  return core::Error("method not allowed", refusal::Unsupported);
}

core::Status Server::handleProbeScanner(ResponseWriter& w, HttpRequest& r) {
  std::string ip;
  int port = 0;
  // Turns true only when the body parsed and both fields had the right type. Broken JSON, a wrong
  // type and a missing address thus all end in the same message below.
  bool ok = false;
  if (auto j = core::ParseJson(r.body)) {
    core::JsonReader rd(*j, "server.probeRequest");
    rd.Str("ip", ip).Int("nativePort", port);
    ok = rd.ok();
  }
  ip = trim(ip);
  if (!ok || ip.empty()) return core::Error("Укажите IP-адрес сканера", core::ErrorKind::Invalid);
  auto ctx = r.ctx.WithTimeout(kAddressProbeTimeout);
  auto res = probe(ctx, ip, "", "", port);
  res.DiscoverySource = "Ручной ввод";
  // Filled in before the store and the answer, so that both get the same completed record. It is
  // stored whether or not the address answered.
  protocol::EnsureDefaults(res);
  store_->UpsertScanner(res);
  BroadcastState();
  WriteJSON(w, 200, protocol::ToJson(res));
  return core::OK();
}

core::Status Server::handleDiscover(ResponseWriter& w, HttpRequest& r) {
  // The body is optional: when it is missing, broken or of the wrong type, an ordinary search runs
  // instead of an error.
  bool deep = false;
  if (auto j = core::ParseJson(r.body)) {
    core::JsonReader rd(*j, "server.discoverRequest");
    rd.Bool("deep", deep);
    if (!rd.ok()) deep = false;
  }
  {
    std::lock_guard lk(mu_);
    // The flag is tested and set under one lock, so of two simultaneous requests only one starts a
    // run. The other gets a 200 with "started": false, not an error.
    if (discovering_) {
      WriteJSON(w, 200, SortedObject({{"started", false}, {"message", "Поиск уже выполняется"}}));
      return core::OK();
    }
    discovering_ = true;
    discoveryStatus_ = "Запуск поиска сканеров...";
    changedLocked();
  }
  BroadcastState();
  {
    // The previous run has cleared its flag and is at most finishing its last broadcast.
    std::lock_guard lk(discoveryThreadMu_);
    // Assigning to a std::thread that is still joinable ends the process, so the finished run must
    // be joined first. A separate mutex guards this, leaving mu_ free for the run being joined.
    if (discovery_.joinable()) discovery_.join();
    discovery_ = std::thread([this, deep] { runDiscovery(deep); });
  }
  WriteJSON(w, 200, SortedObject({{"started", true}}));
  return core::OK();
}

// The body of the background thread. It reports progress through onStatus, then publishes the
// results and clears discovering_, which lets handleDiscover start the next run.
void Server::runDiscovery(bool deep) {
  auto ctx = discoveryCtx_.WithTimeout(kDiscoveryTimeout);
  auto onStatus = [this](const std::string& text) {
    {
      // Held only while the text changes; the broadcast follows once the lock is released, as it
      // does at the end of the run.
      std::lock_guard lk(mu_);
      discoveryStatus_ = text;
      changedLocked();
    }
    BroadcastState();
  };
  std::vector<protocol::ScannerInfo> found =
      opt_.discover ? opt_.discover(ctx, deep, onStatus) : discovery::Discover(ctx, *mgr_, deep, onStatus);
  {
    std::lock_guard lk(mu_);
    // Counted before the move below, after which found can no longer be relied on for its size.
    size_t n = found.size();
    // The list is replaced, not merged: a run that finds nothing empties it, and discoveredLocal
    // then finds nothing either. List, flag and text change under one lock, so no reader sees the
    // run finished with the old results.
    discoveredList_ = std::move(found);
    discovering_ = false;
    discoveryStatus_ = n > 0 ? fmt::format("Найдено устройств: {} (выберите нужное для сохранения в профиль)", n)
                             : std::string("Автопоиск не нашёл устройств — создайте профиль по IP вручную");
    changedLocked();
  }
  BroadcastState();
  ctx.Cancel();
}

}  // namespace pelorix::server
