// The configuration half of the store: opening, config.json, hub settings and profiles.
#include "storage/store.h"

#include "core/path.h"
#include "core/json.h"
#include "core/text.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/store_internal.h"
#include "storage/store_lock.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace pelorix::storage {

namespace fs = std::filesystem;

namespace {

// A PIN read from an older file in plain text gets its stored form; one that is blank after
// trimming (or that cannot be derived) stays as it was, so loading never turns a PIN off.
std::string storedFormOf(const std::string& pin) {
  // A value that already carries the prefix is returned as it is; deriving it again at every start
  // would make the real PIN stop matching.
  if (pin.empty() || core::HasPrefix(pin, kPINPrefix) || detail::blank(pin)) return pin;
  std::optional<std::string> hashed = HashPIN(pin);
  return hashed ? *hashed : pin;
}

// Counted after blanks and repeats are dropped: 60 entries of which 15 are repeats leave 45 and
// pass.
constexpr size_t kMaxListedNames = 50;

// Upper case is not accepted, so callers lower the text first. The brackets and the colon let a
// port or an IPv6 literal such as [::1]:8080 through.
bool hostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '[' ||
         c == ']' || c == ':';
}

// Origins compare as browsers send them: lower case, no path, no final slash.
core::Result<std::vector<std::string>> normalizeOrigins(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string o = core::ToLowerASCII(core::TrimSpace(raw));
    while (!o.empty() && o.back() == '/') o.pop_back();
    // Blank entries are skipped, not refused; an entry of slashes alone also ends up here.
    if (o.empty()) continue;
    size_t sep = o.find("://");
    // Without "://" both views stay empty and the scheme test below refuses the entry, so a bare
    // "scan.office.lan" is an error. The views point into o, which must not change while they are
    // in use.
    std::string_view scheme = sep == std::string::npos ? std::string_view() : std::string_view(o).substr(0, sep);
    std::string_view rest = sep == std::string::npos ? std::string_view() : std::string_view(o).substr(sep + 3);
    bool ok = (scheme == "http" || scheme == "https") && !rest.empty() && rest.size() <= 260 &&
              std::all_of(rest.begin(), rest.end(), hostChar);
    if (!ok)
      return core::Error(fmt::format("Неверный адрес сайта «{}»: нужен вид http://имя или http://имя:порт",
                                     std::string(CutName(raw))),
                         core::ErrorKind::Invalid);
    // Compared in normalized form, so spellings that differ only in case or a final slash are kept
    // once, in the place of the first.
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  }
  if (out.size() > kMaxListedNames)
    return core::Error(fmt::format("Слишком много сайтов: допускается не больше {}", kMaxListedNames), core::ErrorKind::Invalid);
  return out;
}

core::Result<std::vector<std::string>> normalizeHostNames(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string h = core::ToLowerASCII(core::TrimSpace(raw));
    if (h.empty()) continue;
    // The colon is excluded here, so a name with a port ("hub:8080") is refused, and so is a
    // bracketed IPv6 literal.
    bool ok = h.size() <= 253 && std::all_of(h.begin(), h.end(), [](char c) { return hostChar(c) && c != ':'; });
    if (!ok)
      return core::Error(fmt::format("Неверное имя хаба в сети «{}»", std::string(CutName(raw))), core::ErrorKind::Invalid);
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  if (out.size() > kMaxListedNames)
    return core::Error(fmt::format("Слишком много имён: допускается не больше {}", kMaxListedNames), core::ErrorKind::Invalid);
  return out;
}

}  // namespace

core::Result<std::shared_ptr<Store>> NewStore(const std::string& dir, protocol::Logger* logger) {
  std::string base = dir.empty() ? ResolveDataDir("", false, false).Path : dir;
  fs::path docs = core::PathFromUtf8(base) / "docs";
  std::error_code ec;
  // A folder that already exists is no error here; only a real failure stops the opening.
  fs::create_directories(docs, ec);
  if (ec) return core::Errorf("mkdir {}: {}", core::Utf8FromPath(docs), core::ErrorCodeText(ec));
  std::shared_ptr<Store> store(new Store(base, logger));
  // Both loads run before the store is returned, while no other thread can reach it. A bad
  // config.json does not fail the opening: loadConfig warns and keeps the defaults.
  store->loadConfig();
  store->loadDocuments();
  return store;
}

// The parameter is moved from first, so the two paths are built from the member baseDir_; it must
// stay declared before them, since members are initialized in declaration order.
Store::Store(std::string baseDir, protocol::Logger* logger)
    : logger_(logger),
      baseDir_(std::move(baseDir)),
      docsDir_(core::JoinPath(baseDir_, "docs")),
      configPath_(core::JoinPath(baseDir_, "config.json")),
      config_(DefaultConfig()) {}

// The logger pointer is read once into a local, so a change of logger between the test and the
// call cannot matter.
void Store::warn(const std::string& message) const {
  if (protocol::Logger* l = logger_.load()) protocol::Logger::Warn(l, "STORAGE", "{}", message);
  else fmt::print(stderr, "[WARN] [STORAGE] {}\n", message);
}

// Takes no lock although it writes config_ and configBroken_, so it must finish before the store
// is shared.
void Store::loadConfig() {
  std::error_code ec;
  // A save killed before its rename leaves its temporary file; only ours are removed, the
  // data directory may hold other things.
  std::vector<fs::path> stray;
  // The paths are collected first and removed after the walk, because removing entries during it
  // leaves open what the iterator still reports. A listing error just ends the loop.
  for (fs::directory_iterator it(core::PathFromUtf8(baseDir_), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::FileNameOf(it->path());
    if (name.starts_with(".config.json.tmp-") && IsTempFileName(name)) stray.push_back(it->path());
  }
  for (const auto& f : stray) RemoveFileQuietly(core::Utf8FromPath(f));
  ec.clear();
  // Only a file known to be missing counts as a first start. When the check itself fails, the code
  // goes on to the read, so a failure there marks the file as broken instead of passing for a
  // fresh install.
  if (!fs::exists(core::PathFromUtf8(configPath_), ec) && !ec) return;  // first start: defaults
  core::Result<std::string> text = ReadWholeFile(configPath_);
  std::optional<core::Error> problem;
  Config fresh;
  // Read, parse and convert run in turn and the first failure is kept. The conversion fills fresh,
  // not config_, so a record that fails half-way leaves the defaults untouched.
  if (!text) {
    problem = text.error();
  } else if (auto parsed = core::ParseJson(*text); !parsed) {
    problem = parsed.error();
  } else if (auto st = FromJson(*parsed, fresh); !st) {
    problem = st.error();
  }
  if (problem) {
    // The defaults stay; the file is kept aside at the first save instead of being overwritten.
    configBroken_ = true;
    warn(fmt::format("config.json не загружен ({}): используются настройки по умолчанию", problem->Message()));
    return;
  }
  // An empty name or listen address keeps the default set by the constructor; most fields below
  // are taken as the file gives them.
  if (!fresh.HubName.empty()) config_.HubName = fresh.HubName;
  if (!fresh.ListenAddr.empty()) config_.ListenAddr = fresh.ListenAddr;
  // An empty PIN is copied too, since empty means that PIN is off. A form derived here lives in
  // memory until the next save writes it.
  config_.AccessPIN = storedFormOf(fresh.AccessPIN);
  config_.AdminPIN = storedFormOf(fresh.AdminPIN);
  config_.RetentionHours = fresh.RetentionHours;
  protocol::Normalize(fresh.DefaultSettings);
  config_.DefaultSettings = fresh.DefaultSettings;
  for (auto& s : fresh.Scanners) protocol::EnsureDefaults(s);
  config_.Scanners = std::move(fresh.Scanners);
  config_.AllowedOrigins = std::move(fresh.AllowedOrigins);
  config_.HostNames = std::move(fresh.HostNames);
  config_.TextRecognition = fresh.TextRecognition;
  config_.DeliveryFolder = fresh.DeliveryFolder;
  config_.DeliveryPattern = fresh.DeliveryPattern;
  config_.DeliveryFormat = fresh.DeliveryFormat;
  config_.ESCLServer = fresh.ESCLServer;
  config_.ESCLWithoutPIN = fresh.ESCLWithoutPIN;
  config_.ESCLSkipInbox = fresh.ESCLSkipInbox;
}

void Store::moveBrokenConfigAsideLocked() {
  // Cleared before the rename, so the move is tried once. Were the flag left set, the next save
  // would move aside the good file this one is about to write.
  configBroken_ = false;
  std::string aside = fmt::format("{}.broken-{}", configPath_, detail::nowSeconds());
  std::error_code ec;
  fs::rename(core::PathFromUtf8(configPath_), core::PathFromUtf8(aside), ec);
  if (ec) {
    // Queued, not logged, because the write lock is held here.
    pendingWarnings_.push_back(fmt::format("не удалось сохранить нечитаемый config.json как {}: {}", aside, core::ErrorCodeText(ec)));
    return;
  }
  pendingWarnings_.push_back(fmt::format("нечитаемый config.json сохранён как {}", aside));
}

// Writes next and never touches config_: a caller that must not apply an unsaved change passes a
// copy and assigns it after success.
core::Status Store::saveConfigLocked(const Config& next) {
  // Every change of the settings is saved through here, under the write lock, before (or
  // after) config_ takes it: the shared record is made again at the next read after the lock.
  {
    // Settings() takes mu_ before settingsMu_, and this keeps the same order. As the caller holds
    // the write lock, no reader can rebuild the record from the old config_ between this reset and
    // the caller's assignment.
    std::lock_guard lk(settingsMu_);
    settings_.reset();
  }
  // Raised before the write, and so also for a save that fails; a reader that sees the new count
  // then waits in Settings() for the write lock and gets the outcome.
  settingsVersion_.fetch_add(1, std::memory_order_release);
  if (configBroken_) moveBrokenConfigAsideLocked();
  // A save that dies half-way must not cost every profile and both PINs: the file is
  // replaced whole through a flushed temporary file.
  core::Status st = WriteFileAtomic(configPath_, core::DumpIndented(ToJson(next)), true);
  // The failure goes out twice: as a queued warning and as the returned error. Profile changes
  // drop the error, so the warning is their only trace of it.
  if (!st) {
    pendingWarnings_.push_back(fmt::format("не удалось сохранить config.json: {}", st.error().Message()));
    return core::Error::Wrap(fmt::format("не удалось сохранить настройки: {}", st.error().Message()), st.error(),
                             core::ErrorKind::Storage);
  }
  return core::OK();
}

// For callers that have already edited config_ in place under the write lock.
void Store::saveConfigLocked() {
  // Profiles keep the designed behaviour: memory holds the change even when the file lags.
  (void)saveConfigLocked(config_);
}

Config Store::GetConfig() const { return *Settings(); }

// Builds the shared record at the first read after a change and hands out the same one until the
// next. Several readers may hold mu_ shared at once, so settingsMu_ guards the pointer between
// them. Records handed out earlier stay valid, because a reset drops only the store's own
// reference.
std::shared_ptr<const Config> Store::Settings() const {
  std::shared_lock lock(mu_);
  std::lock_guard lk(settingsMu_);
  if (!settings_) settings_ = std::make_shared<const Config>(config_);
  return settings_;
}

// Copies two strings under the shared lock and does not build the full record.
Store::PINForms Store::GetPINForms() const {
  std::shared_lock lock(mu_);
  return {config_.AccessPIN, config_.AdminPIN};
}

// Everything that can be checked or computed without the current settings comes before the lock;
// after it a copy is edited, saved and only then assigned. Any early return therefore leaves
// config_ as it was.
core::Result<Config> Store::UpdateHubSettingsFull(std::string_view hubName, std::string_view accessPIN,
                                                  bool setAccessPIN, std::string_view adminPIN, bool setAdminPIN,
                                                  int retentionHours,
                                                  const std::optional<protocol::ScanSettings>& defaultSettings,
                                                  const AccessNames& names) {
  if (CharCount(core::TrimSpace(hubName)) > kMaxNameChars) return NameTooLong("Название хаба");
  // An unset optional means the list was not given and stays; a given but empty list is set and
  // clears the stored one.
  std::optional<std::vector<std::string>> origins, hosts;
  if (names.AllowedOrigins) {
    auto o = normalizeOrigins(*names.AllowedOrigins);
    if (!o) return o.error();
    origins = std::move(*o);
  }
  if (names.HostNames) {
    auto h = normalizeHostNames(*names.HostNames);
    if (!h) return h.error();
    hosts = std::move(*h);
  }
  // The key derivation is slow on purpose: it runs before the lock is taken.
  std::optional<std::string> access, admin;
  if (setAccessPIN) access = HashPIN(accessPIN);
  if (setAdminPIN) admin = HashPIN(adminPIN);
  WriteLock lock(*this);
  // The change is made on a copy and takes effect only once it is on disk: a PIN that a
  // restart would forget must not guard the hub for now and leave it open later.
  Config next = config_;
  if (std::string_view name = core::TrimSpace(hubName); !name.empty()) next.HubName = std::string(name);
  if (setAccessPIN) {
    if (!access) return core::Error("не удалось вычислить ключ PIN доступа: PIN не изменён", core::ErrorKind::Storage);
    next.AccessPIN = *access;
  }
  if (setAdminPIN) {
    // Nothing has been saved yet, so a failure here also discards an access PIN already put into
    // next.
    if (!admin) return core::Error("не удалось вычислить ключ PIN администратора: PIN не изменён", core::ErrorKind::Storage);
    next.AdminPIN = *admin;
  }
  // Zero is a value to store; only a negative number, such as -1, leaves the retention alone.
  if (retentionHours >= 0) next.RetentionHours = retentionHours;
  if (defaultSettings) {
    protocol::ScanSettings s = *defaultSettings;
    protocol::Normalize(s);
    next.DefaultSettings = s;
  }
  if (origins) next.AllowedOrigins = std::move(*origins);
  if (hosts) next.HostNames = std::move(*hosts);
  if (core::Status st = saveConfigLocked(next); !st) return st.error();
  // Still under the write lock, and the returned copy is made before the lock is released, so it
  // holds exactly this change.
  config_ = std::move(next);
  return config_;
}

// The editor's profile replaces the stored one whole, unlike UpsertScanner, which merges. The
// completed profile is returned so that the caller sees the filled-in names.
std::optional<protocol::ScannerInfo> Store::SaveProfile(const std::optional<protocol::ScannerInfo>& profile) {
  if (!profile) return std::nullopt;
  protocol::ScannerInfo p = *profile;
  protocol::EnsureDefaults(p);
  // The name is settled before the model, because a blank model then borrows it: a profile with
  // only an IP gets the same "Сканер …" text in both fields.
  if (detail::blank(p.Name)) {
    if (!p.Model.empty()) p.Name = p.Model;
    else if (!p.IP.empty()) p.Name = "Сканер " + p.IP;
    else p.Name = "Новый сканер";
  }
  if (detail::blank(p.Model)) p.Model = p.Name;
  WriteLock lock(*this);
  bool replaced = false;
  for (auto& s : config_.Scanners) {
    if (s.ID == p.ID) {
      s = p;
      replaced = true;
      break;
    }
  }
  if (!replaced) config_.Scanners.push_back(p);
  saveConfigLocked();
  return p;
}

namespace {

// The identifier decides first. Otherwise a WIA device is matched by its WIA identifier and any
// other by its IP. An empty key never matches; without that test, two scanners with no known IP
// would be merged into one.
bool sameDevice(const protocol::ScannerInfo& stored, const protocol::ScannerInfo& given) {
  if (stored.ID == given.ID) return true;
  if (!given.HasWIA) return !given.IP.empty() && stored.IP == given.IP;
  return !given.WIADeviceID.empty() && stored.WIADeviceID == given.WIADeviceID;
}

// The device facts and state come from the probe; what a user set in the editor stays.
protocol::ScannerInfo mergeProbe(const protocol::ScannerInfo& stored, const protocol::ScannerInfo& g) {
  // Starting from the stored profile keeps its identifier, even when the match was by IP or WIA
  // identifier, along with every field not assigned below.
  protocol::ScannerInfo m = stored;
  // An empty text from the probe does not erase what is already known; the address fields below
  // also ignore text that is only blanks.
  auto text = [](std::string& dst, const std::string& v) {
    if (!v.empty()) dst = v;
  };
  auto url = [](std::string& dst, const std::string& v) {
    if (!detail::blank(v)) dst = v;
  };
  text(m.Model, g.Model);
  text(m.Manufacturer, g.Manufacturer);
  text(m.Serial, g.Serial);
  url(m.WSDDeviceURL, g.WSDDeviceURL);
  url(m.WSDScanURL, g.WSDScanURL);
  url(m.ESCLBaseURL, g.ESCLBaseURL);
  if (g.NativePort > 0) m.NativePort = g.NativePort;
  // The flags and sizes are taken even when false or zero, so a capability the probe no longer
  // reports is cleared.
  m.HasWSD = g.HasWSD;
  m.HasNative54921 = g.HasNative54921;
  m.HasESCL = g.HasESCL;
  m.HasWIA = g.HasWIA;
  m.SupportsPlaten = g.SupportsPlaten;
  m.SupportsADF = g.SupportsADF;
  m.SupportsDuplex = g.SupportsDuplex;
  m.MaxPlatenWidth1000 = g.MaxPlatenWidth1000;
  m.MaxPlatenHeight1000 = g.MaxPlatenHeight1000;
  m.MaxADFWidth1000 = g.MaxADFWidth1000;
  m.MaxADFHeight1000 = g.MaxADFHeight1000;
  if (!g.SupportedDPIs.empty()) m.SupportedDPIs = g.SupportedDPIs;
  m.StatusText = g.StatusText;
  m.Online = g.Online;
  m.LastCheckedUnix = g.LastCheckedUnix;
  // The probe's name only fills a gap; a name that is already stored wins.
  if (m.Name.empty()) m.Name = g.Name;
  protocol::EnsureDefaults(m);
  return m;
}

}  // namespace

void Store::UpsertScanner(const std::optional<protocol::ScannerInfo>& profile) {
  if (!profile) return;
  protocol::ScannerInfo given = *profile;
  protocol::EnsureDefaults(given);
  WriteLock lock(*this);
  // Only the first match is merged, and the return keeps the device from being added again below.
  for (auto& s : config_.Scanners) {
    if (sameDevice(s, given)) {
      s = mergeProbe(s, given);
      saveConfigLocked();
      return;
    }
  }
  config_.Scanners.push_back(given);
  saveConfigLocked();
}

void Store::RemoveScanner(std::string_view id) {
  WriteLock lock(*this);
  // An unknown identifier removes nothing, yet the file is still written and the settings version
  // still moves.
  std::erase_if(config_.Scanners, [&](const protocol::ScannerInfo& s) { return s.ID == id; });
  saveConfigLocked();
}

// Returns a copy, since a reference into config_ would outlive the shared lock.
std::optional<protocol::ScannerInfo> Store::GetScanner(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& s : config_.Scanners)
    if (s.ID == id) return s;
  return std::nullopt;
}

std::vector<protocol::ScannerInfo> Store::ListScanners() const {
  std::shared_lock lock(mu_);
  return config_.Scanners;
}

}  // namespace pelorix::storage
