// Hub settings and the log clear, both admin-only.
#include "core/json.h"
#include "protocol/logger.h"
#include "protocol/manager.h"
#include "server/respond.h"
#include "server/server.h"
#include "storage/store.h"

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
  if (!v->is_array())
    return core::Errorf("json: cannot unmarshal {} into Go struct field settingsRequest.{} of type []string",
                        core::JsonKindName(*v), key);
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string())
      return core::Errorf("json: cannot unmarshal {} into Go struct field settingsRequest.{} of type string",
                          core::JsonKindName(e), key);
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
  if (!v->is_string())
    return core::Errorf("json: cannot unmarshal {} into Go struct field settingsRequest.{} of type string",
                        core::JsonKindName(*v), key);
  out = v->get<std::string>();
  return core::OK();
}

core::Status decodeSettings(const std::string& body, SettingsRequest& q) {
  auto j = core::ParseJson(body);
  // The parser's own message quotes the text it choked on, which may be a PIN.
  if (!j) return core::Error("json: неверный JSON в теле запроса");
  if (!j->is_object())
    return core::Errorf("json: cannot unmarshal {} into Go value of type server.settingsRequest",
                        core::JsonKindName(*j));
  if (auto st = pinField(*j, "accessPin", q.accessPin, q.setAccess); !st) return st;
  if (auto st = pinField(*j, "adminPin", q.adminPin, q.setAdmin); !st) return st;
  core::JsonReader rd(*j, "server.settingsRequest");
  rd.Str("hubName", q.hubName).Int("retentionHours", q.retentionHours);
  if (!rd.ok()) return rd.status();
  if (auto st = textList(*j, "allowedOrigins", q.names.AllowedOrigins); !st) return st;
  if (auto st = textList(*j, "hostNames", q.names.HostNames); !st) return st;
  if (const core::Json* d = core::FindKey(*j, "defaultSettings")) {
    protocol::ScanSettings s;
    if (auto st = protocol::FromJson(*d, s); !st) return st;
    q.defaults = s;
  }
  return core::OK();
}

}  // namespace

core::Status Server::handleSettings(ResponseWriter& w, HttpRequest& r) {
  SettingsRequest q;
  if (auto st = decodeSettings(r.body, q); !st) return core::WithKind(st.error(), core::ErrorKind::Invalid);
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

core::Status Server::handleClearLogs(ResponseWriter& w, HttpRequest&) {
  if (auto* l = logger()) l->Clear();
  BroadcastState();
  WriteJSON(w, 200, SortedObject({{"ok", true}}));
  return core::OK();
}

}  // namespace pelorix::server
