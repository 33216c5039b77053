// Hub settings and the log clear, both admin-only.
#include "core/json.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "server/respond.h"
#include "server/server.h"
#include "core/text.h"
#include "imgproc/ocr.h"
#include "storage/folder_check.h"
#include "storage/store.h"

#include <optional>

namespace pelorix::server {

namespace {

struct SettingsRequest {
  std::string hubName;
  std::string accessPin, adminPin;
  bool setAccess = false, setAdmin = false;
  int retentionHours = 0;
  std::optional<protocol::ScanSettings> defaults;
  storage::AccessNames names;
};

core::Status textList(const core::Json& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const core::Json* v = core::FindKey(obj, key);
  if (!v) return core::OK();
  if (!v->is_array()) return core::JsonTypeError("settingsRequest", key, *v, "[]string", false);
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return core::JsonTypeError("settingsRequest", key, e, "string", false, "[]string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return core::OK();
}

// A PIN of the wrong type is refused without echoing the value: a decoder's usual message
// would carry a number that was meant to be a secret.
core::Status pinField(const core::Json& obj, std::string_view key, std::string& out, bool& present) {
  const core::Json* v = core::FindKey(obj, key);
  present = v != nullptr;
  if (!v) return core::OK();
  if (!v->is_string()) return core::JsonTypeError("settingsRequest", key, *v, "string", false);
  out = v->get<std::string>();
  return core::OK();
}

core::Status decodeSettings(const std::string& body, SettingsRequest& q) {
  auto j = core::ParseJson(body);
  // The parser's own message quotes the text it choked on, which may be a PIN.
  if (!j) return core::Error("json: неверный JSON в теле запроса");
  if (!j->is_object()) return core::JsonShapeError("server.settingsRequest", *j);
  if (auto st = pinField(*j, "accessPin", q.accessPin, q.setAccess); !st) return st;
  if (auto st = pinField(*j, "adminPin", q.adminPin, q.setAdmin); !st) return st;
  core::JsonReader rd(*j, "server.settingsRequest");
  rd.Str("hubName", q.hubName).Int("retentionHours", q.retentionHours);
  if (!rd.ok()) return rd.status();
  if (auto st = textList(*j, "allowedOrigins", q.names.AllowedOrigins); !st) return st;
  if (auto st = textList(*j, "hostNames", q.names.HostNames); !st) return st;
  if (const core::Json* d = core::FindKey(*j, "defaultSettings")) {
    protocol::ScanSettings s;
    if (auto st = protocol::FromJson(*d, s); !st) return core::WithinField(st.error(), "defaultSettings");
    q.defaults = s;
  }
  return core::OK();
}

}  // namespace

core::Status Server::handleSettings(ResponseWriter& w, HttpRequest& r) {
  SettingsRequest q;
  // People read the rule the body broke; the decoder's own words stay behind it for the log.
  if (auto st = decodeSettings(r.body, q); !st)
    return core::WithKind(core::ForPeople(st.error()), core::ErrorKind::Invalid);
  // A change the disk did not take (Storage, 500) or a name refused (Invalid, 400) keeps its kind.
  auto saved = store_->UpdateHubSettingsFull(q.hubName, q.accessPin, q.setAccess, q.adminPin, q.setAdmin,
                                             q.retentionHours, q.defaults, q.names);
  if (!saved) return saved.error();
  const storage::Config& cfg = *saved;
  // Before the push: streams the new PIN does not open must not receive the next state.
  if (q.setAccess) closeStreamsWithoutPin(cfg.AccessPIN);
  BroadcastState();
  WriteJSON(w, 200,
            SortedObject({{"hubName", cfg.HubName},
                          {"pinEnabled", !cfg.AccessPIN.empty()},
                          {"adminPinEnabled", !cfg.AdminPIN.empty()},
                          {"retentionHours", cfg.RetentionHours}}));
  return core::OK();
}

namespace {

// What the settings page shows about text recognition and delivery.
// pagesWaitingForText only where the hub counts them.
core::Json documentSettingsJson(const storage::Config& c, std::optional<int> waiting = std::nullopt) {
  core::Json j = SortedObject({{"deliveryFolder", c.DeliveryFolder},
                               {"deliveryFormat", c.DeliveryFormat.empty() ? "pdf" : c.DeliveryFormat},
                               {"deliveryPattern", c.DeliveryPattern.empty() ? storage::kDefaultDeliveryPattern : c.DeliveryPattern},
                               {"textRecognition", c.TextRecognition},
                               {"textRecognitionAvailable", imgproc::ocr::Available()},
                               {"textRecognitionNote", imgproc::ocr::UnavailableReason()}});
  if (!waiting) return j;
  core::Json out = core::Json::object();
  for (auto& [k, v] : j.items()) {
    if (k == "textRecognition") out["pagesWaitingForText"] = *waiting;
    out[k] = v;
  }
  return out;
}

bool absolutePath(std::string_view p) {
  if (p.starts_with('/')) return true;
  // C:\ or C:/, and \\server\share.
  if (p.size() >= 3 && std::isalpha(uint8_t(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return p.starts_with("\\\\");
}

}  // namespace

core::Status Server::getDocumentSettings(ResponseWriter& w, HttpRequest&) {
  std::function<int()> waiting;
  {
    std::lock_guard lk(mu_);
    waiting = pagesWaitingForText_;
  }
  // Counted outside the lock: it reads the stored texts of the documents still queued.
  WriteJSON(w, 200, documentSettingsJson(*store_->Settings(), waiting ? std::optional<int>(waiting()) : std::nullopt));
  return core::OK();
}

// {"textRecognition", "deliveryFolder", "deliveryPattern", "deliveryFormat"}: keys left out keep
// their value; every value is checked before anything changes.
core::Status Server::handleDocumentSettings(ResponseWriter& w, HttpRequest& r) {
  auto j = core::ParseJson(r.body);
  if (!j || !j->is_object()) return core::Error("json: неверный JSON в теле запроса", core::ErrorKind::Invalid);
  // The four settings this route changes, not a copy of every profile.
  storage::Config c;
  {
    const std::shared_ptr<const storage::Config> now = store_->Settings();
    c.TextRecognition = now->TextRecognition;
    c.DeliveryFolder = now->DeliveryFolder;
    c.DeliveryPattern = now->DeliveryPattern;
    c.DeliveryFormat = now->DeliveryFormat;
  }
  core::JsonReader rd(*j, "server.documentSettingsRequest");
  rd.Bool("textRecognition", c.TextRecognition).Str("deliveryFolder", c.DeliveryFolder);
  rd.Str("deliveryPattern", c.DeliveryPattern).Str("deliveryFormat", c.DeliveryFormat);
  if (!rd.ok()) return core::WithKind(rd.status().error(), core::ErrorKind::Invalid);
  c.DeliveryFolder = std::string(core::TrimSpace(c.DeliveryFolder));
  c.DeliveryPattern = std::string(core::TrimSpace(c.DeliveryPattern));
  if (c.DeliveryFormat == "pdf") c.DeliveryFormat.clear();
  if (!c.DeliveryFormat.empty() && c.DeliveryFormat != "pdf-text")
    return core::Error("формат доставки должен быть «pdf» или «pdf-text»", core::ErrorKind::Invalid);
  if (c.DeliveryFolder.size() > 1024 || c.DeliveryPattern.size() > 200)
    return core::Error("слишком длинный путь или шаблон имени файла", core::ErrorKind::Invalid);
  // A NUL once passed here and failed only at delivery, as a misleading "File exists".
  if (core::HasControlChars(c.DeliveryPattern) || core::HasControlChars(c.DeliveryFolder))
    return core::Error("путь и шаблон имени файла не должны содержать управляющих символов", core::ErrorKind::Invalid);
  if (!c.DeliveryFolder.empty() && !absolutePath(c.DeliveryFolder))
    return core::Error("папку доставки нужно указать полным путём", core::ErrorKind::Invalid);
  // Refused now rather than at the next scan, when nobody who could mend it is looking.
  if (!c.DeliveryFolder.empty())
    if (core::Status st = storage::CheckFolderWritable(c.DeliveryFolder); !st) return st;
  if (c.DeliveryPattern == storage::kDefaultDeliveryPattern) c.DeliveryPattern.clear();
  core::Result<storage::Config> saved =
      store_->UpdateDocumentSettings(c.TextRecognition, c.DeliveryFolder, c.DeliveryPattern, c.DeliveryFormat);
  if (!saved) return saved.error();
  BroadcastState();
  WriteJSON(w, 200, documentSettingsJson(*saved));
  return core::OK();
}

core::Status Server::handleClearLogs(ResponseWriter& w, HttpRequest&) {
  if (auto* l = logger()) l->Clear();
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

}  // namespace pelorix::server
