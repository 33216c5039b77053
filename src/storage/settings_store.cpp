#include "storage/settings_store.h"

#include "core/path.h"
#include "core/json.h"
#include "core/text.h"
#include "storage/atomic_file.h"
#include "storage/file_commit.h"
#include "storage/pin.h"
#include "storage/store_internal.h"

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
  if (pin.empty() || core::HasPrefix(pin, kPINPrefix) || detail::blank(pin)) return pin;
  std::optional<std::string> hashed = HashPIN(pin);
  return hashed ? *hashed : pin;
}

constexpr size_t kMaxListedNames = 50;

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
    if (o.empty()) continue;
    size_t sep = o.find("://");
    std::string_view scheme = sep == std::string::npos ? std::string_view() : std::string_view(o).substr(0, sep);
    std::string_view rest = sep == std::string::npos ? std::string_view() : std::string_view(o).substr(sep + 3);
    bool ok = (scheme == "http" || scheme == "https") && !rest.empty() && rest.size() <= 260 &&
              std::all_of(rest.begin(), rest.end(), hostChar);
    if (!ok)
      return core::Error(fmt::format("Неверный адрес сайта «{}»: нужен вид http://имя или http://имя:порт",
                                     std::string(CutName(raw))),
                         core::ErrorKind::Invalid);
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

SettingsStore::SettingsStore(std::string configPath, protocol::Logger* logger)
    : current_(std::make_shared<const Config>(DefaultConfig())), configPath_(std::move(configPath)), logger_(logger) {}

void SettingsStore::warn(const std::string& message) const { detail::warn(logger_.load(), message); }

// One change of the settings: the next record starts as the current one; the change is
// handed out only once Publish is called, and the warnings and the observer are told once
// the change lock is released.
class SettingsStore::Change {
 public:
  explicit Change(SettingsStore& s) : s_(s), lock_(s.changeMu_), next_(*s.Settings()) {}
  ~Change() {
    std::function<void(const std::string&)> observer = tellDocuments_ ? s_.observer_ : nullptr;
    lock_.unlock();
    for (const auto& w : warnings_) s_.warn(w);
    if (observer) observer("");
  }
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;

  Config& Next() { return next_; }

  // Writes the next record as config.json; an error of kind Storage when it could not be
  // written.
  core::Status Save() {
    if (s_.configBroken_) moveBrokenConfigAside();
    // A save that dies half-way must not cost every profile and both PINs: the file is
    // replaced whole through a flushed temporary file.
    core::Status st = WriteFileAtomic(s_.configPath_, core::DumpIndented(ToJson(next_)), true);
    if (!st) {
      warnings_.push_back(fmt::format("не удалось сохранить config.json: {}", st.error().Message()));
      return core::Error::Wrap(fmt::format("не удалось сохранить настройки: {}", st.error().Message()), st.error(),
                               core::ErrorKind::Storage);
    }
    return core::OK();
  }

  // Hands the next record out (the change's last step); tellDocuments: the document workers
  // follow this setting.
  Config Publish(bool tellDocuments = false) {
    auto record = std::make_shared<const Config>(std::move(next_));
    {
      std::lock_guard lk(s_.mu_);
      s_.current_ = record;
    }
    // Raised after the record is in place: a reader that sees the new count reads it.
    s_.version_.fetch_add(1, std::memory_order_release);
    tellDocuments_ = tellDocuments_ || tellDocuments;
    return *record;
  }

 private:
  void moveBrokenConfigAside() {
    s_.configBroken_ = false;
    std::string aside = fmt::format("{}.broken-{}", s_.configPath_, detail::nowSeconds());
    std::error_code ec;
    fs::rename(core::PathFromUtf8(s_.configPath_), core::PathFromUtf8(aside), ec);
    if (ec) {
      warnings_.push_back(
          fmt::format("не удалось сохранить нечитаемый config.json как {}: {}", aside, core::ErrorCodeText(ec)));
      return;
    }
    warnings_.push_back(fmt::format("нечитаемый config.json сохранён как {}", aside));
  }

  SettingsStore& s_;
  std::unique_lock<std::mutex> lock_;
  Config next_;
  std::vector<std::string> warnings_;
  bool tellDocuments_ = false;
};

void SettingsStore::Load() {
  std::error_code ec;
  const fs::path dir = core::PathFromUtf8(configPath_).parent_path();
  // A save killed before its rename leaves its temporary file; only ours are removed, the
  // data directory may hold other things.
  std::vector<fs::path> stray;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::FileNameOf(it->path());
    if (name.starts_with(".config.json.tmp-") && IsTempFileName(name)) stray.push_back(it->path());
  }
  for (const auto& f : stray) RemoveFileQuietly(core::Utf8FromPath(f));
  ec.clear();
  if (!fs::exists(core::PathFromUtf8(configPath_), ec) && !ec) return;  // first start: defaults
  core::Result<std::string> text = ReadWholeFile(configPath_);
  std::optional<core::Error> problem;
  Config fresh;
  if (!text) {
    problem = text.error();
  } else if (auto parsed = core::ParseJson(*text); !parsed) {
    problem = parsed.error();
  } else if (auto st = FromJson(*parsed, fresh); !st) {
    problem = st.error();
  }
  if (problem) {
    // The defaults stay; the file is kept aside at the first save instead of being overwritten.
    {
      std::lock_guard change(changeMu_);
      configBroken_ = true;
    }
    warn(fmt::format("config.json не загружен ({}): используются настройки по умолчанию", problem->Message()));
    return;
  }
  Config c = DefaultConfig();
  if (!fresh.HubName.empty()) c.HubName = fresh.HubName;
  if (!fresh.ListenAddr.empty()) c.ListenAddr = fresh.ListenAddr;
  c.AccessPIN = storedFormOf(fresh.AccessPIN);
  c.AdminPIN = storedFormOf(fresh.AdminPIN);
  c.RetentionHours = fresh.RetentionHours;
  protocol::Normalize(fresh.DefaultSettings);
  c.DefaultSettings = fresh.DefaultSettings;
  for (auto& s : fresh.Scanners) protocol::EnsureDefaults(s);
  c.Scanners = std::move(fresh.Scanners);
  c.AllowedOrigins = std::move(fresh.AllowedOrigins);
  c.HostNames = std::move(fresh.HostNames);
  c.TextRecognition = fresh.TextRecognition;
  c.DeliveryFolder = fresh.DeliveryFolder;
  c.DeliveryPattern = fresh.DeliveryPattern;
  c.DeliveryFormat = fresh.DeliveryFormat;
  c.ESCLServer = fresh.ESCLServer;
  c.ESCLWithoutPIN = fresh.ESCLWithoutPIN;
  c.ESCLSkipInbox = fresh.ESCLSkipInbox;
  auto record = std::make_shared<const Config>(std::move(c));
  std::lock_guard change(changeMu_);
  std::lock_guard lk(mu_);
  current_ = std::move(record);
}

std::shared_ptr<const Config> SettingsStore::Settings() const {
  std::lock_guard lk(mu_);
  return current_;
}

SettingsStore::PINForms SettingsStore::GetPINForms() const {
  std::shared_ptr<const Config> c = Settings();
  return {c->AccessPIN, c->AdminPIN};
}

void SettingsStore::SetDocumentObserver(std::function<void(const std::string&)> observer) {
  std::lock_guard change(changeMu_);
  observer_ = std::move(observer);
}

core::Result<Config> SettingsStore::UpdateHubSettingsFull(std::string_view hubName, std::string_view accessPIN,
                                                  bool setAccessPIN, std::string_view adminPIN, bool setAdminPIN,
                                                  int retentionHours,
                                                  const std::optional<protocol::ScanSettings>& defaultSettings,
                                                  const AccessNames& names) {
  if (CharCount(core::TrimSpace(hubName)) > kMaxNameChars) return NameTooLong("Название хаба");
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
  Change change(*this);
  // The change is made on a copy and takes effect only once it is on disk: a PIN that a
  // restart would forget must not guard the hub for now and leave it open later.
  Config& next = change.Next();
  if (std::string_view name = core::TrimSpace(hubName); !name.empty()) next.HubName = std::string(name);
  if (setAccessPIN) {
    if (!access) return core::Error("не удалось вычислить ключ PIN доступа: PIN не изменён", core::ErrorKind::Storage);
    next.AccessPIN = *access;
  }
  if (setAdminPIN) {
    if (!admin) return core::Error("не удалось вычислить ключ PIN администратора: PIN не изменён", core::ErrorKind::Storage);
    next.AdminPIN = *admin;
  }
  if (retentionHours >= 0) next.RetentionHours = retentionHours;
  if (defaultSettings) {
    protocol::ScanSettings s = *defaultSettings;
    protocol::Normalize(s);
    next.DefaultSettings = s;
  }
  if (origins) next.AllowedOrigins = std::move(*origins);
  if (hosts) next.HostNames = std::move(*hosts);
  if (core::Status st = change.Save(); !st) return st.error();
  return change.Publish();
}

core::Result<Config> SettingsStore::UpdateDocumentSettings(bool textRecognition, std::string_view deliveryFolder,
                                                           std::string_view deliveryPattern,
                                                           std::string_view deliveryFormat) {
  Change change(*this);
  Config& next = change.Next();
  next.TextRecognition = textRecognition;
  next.DeliveryFolder = std::string(deliveryFolder);
  next.DeliveryPattern = std::string(deliveryPattern);
  next.DeliveryFormat = std::string(deliveryFormat);
  // A setting that a restart would forget is not taken now either.
  if (core::Status st = change.Save(); !st) return st.error();
  return change.Publish(true);
}

core::Result<Config> SettingsStore::UpdateESCLSettings(bool server, bool withoutPIN, bool skipInbox) {
  Change change(*this);
  Config& next = change.Next();
  next.ESCLServer = server;
  next.ESCLWithoutPIN = withoutPIN;
  next.ESCLSkipInbox = skipInbox;
  if (core::Status st = change.Save(); !st) return st.error();
  return change.Publish(true);
}

std::optional<protocol::ScannerInfo> SettingsStore::SaveProfile(const std::optional<protocol::ScannerInfo>& profile) {
  if (!profile) return std::nullopt;
  protocol::ScannerInfo p = *profile;
  protocol::EnsureDefaults(p);
  if (detail::blank(p.Name)) {
    if (!p.Model.empty()) p.Name = p.Model;
    else if (!p.IP.empty()) p.Name = "Сканер " + p.IP;
    else p.Name = "Новый сканер";
  }
  if (detail::blank(p.Model)) p.Model = p.Name;
  Change change(*this);
  std::vector<protocol::ScannerInfo>& scanners = change.Next().Scanners;
  bool replaced = false;
  for (auto& s : scanners) {
    if (s.ID == p.ID) {
      s = p;
      replaced = true;
      break;
    }
  }
  if (!replaced) scanners.push_back(p);
  // Profiles keep the designed behaviour: memory holds the change even when the file lags.
  (void)change.Save();
  change.Publish();
  return p;
}

namespace {

bool sameDevice(const protocol::ScannerInfo& stored, const protocol::ScannerInfo& given) {
  if (stored.ID == given.ID) return true;
  if (!given.HasWIA) return !given.IP.empty() && stored.IP == given.IP;
  return !given.WIADeviceID.empty() && stored.WIADeviceID == given.WIADeviceID;
}

// The device facts and state come from the probe; what a user set in the editor stays.
protocol::ScannerInfo mergeProbe(const protocol::ScannerInfo& stored, const protocol::ScannerInfo& g) {
  protocol::ScannerInfo m = stored;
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
  if (m.Name.empty()) m.Name = g.Name;
  protocol::EnsureDefaults(m);
  return m;
}

}  // namespace

void SettingsStore::UpsertScanner(const std::optional<protocol::ScannerInfo>& profile) {
  if (!profile) return;
  protocol::ScannerInfo given = *profile;
  protocol::EnsureDefaults(given);
  Change change(*this);
  std::vector<protocol::ScannerInfo>& scanners = change.Next().Scanners;
  auto same = std::find_if(scanners.begin(), scanners.end(),
                           [&](const protocol::ScannerInfo& s) { return sameDevice(s, given); });
  if (same != scanners.end()) *same = mergeProbe(*same, given);
  else scanners.push_back(given);
  (void)change.Save();
  change.Publish();
}

void SettingsStore::RemoveScanner(std::string_view id) {
  Change change(*this);
  std::erase_if(change.Next().Scanners, [&](const protocol::ScannerInfo& s) { return s.ID == id; });
  (void)change.Save();
  change.Publish();
}

std::optional<protocol::ScannerInfo> SettingsStore::GetScanner(std::string_view id) const {
  std::shared_ptr<const Config> c = Settings();
  for (const auto& s : c->Scanners)
    if (s.ID == id) return s;
  return std::nullopt;
}

std::vector<protocol::ScannerInfo> SettingsStore::ListScanners() const { return Settings()->Scanners; }

}  // namespace pelorix::storage
