#include "storage/records.h"

#include "core/text.h"

namespace pelorix::storage {

Config DefaultConfig() {
  Config c;
  c.HubName = "Pelorix Hub (Общий сканер)";
  c.ListenAddr = "0.0.0.0:8787";
  protocol::Normalize(c.DefaultSettings);
  return c;
}

core::Json ToJson(const Config& c) {
  core::Json j = core::Json::object();
  j["hubName"] = c.HubName;
  j["listenAddr"] = c.ListenAddr;
  j["accessPin"] = c.AccessPIN;
  j["adminPin"] = c.AdminPIN;
  j["retentionHours"] = c.RetentionHours;
  j["defaultSettings"] = protocol::ToJson(c.DefaultSettings);
  core::Json scanners = core::Json::array();
  for (const auto& s : c.Scanners) scanners.push_back(protocol::ToJson(s));
  j["scanners"] = std::move(scanners);
  if (!c.TextRecognition) j["textRecognition"] = false;
  if (!c.DeliveryFolder.empty()) j["deliveryFolder"] = c.DeliveryFolder;
  if (!c.DeliveryPattern.empty()) j["deliveryPattern"] = c.DeliveryPattern;
  if (!c.DeliveryFormat.empty()) j["deliveryFormat"] = c.DeliveryFormat;
  if (!c.AllowedOrigins.empty()) j["allowedOrigins"] = c.AllowedOrigins;
  if (!c.HostNames.empty()) j["hostNames"] = c.HostNames;
  if (c.ESCLServer) j["esclServer"] = true;
  if (c.ESCLWithoutPIN) j["esclWithoutPin"] = true;
  if (c.ESCLSkipInbox) j["esclSkipInbox"] = true;
  return j;
}

core::Json ToJson(const PageMeta& p) {
  core::Json j = core::Json::object();
  j["id"] = p.ID;
  j["origFile"] = p.OrigFile;
  j["editFile"] = p.EditFile;
  j["thumbFile"] = p.ThumbFile;
  j["width"] = p.Width;
  j["height"] = p.Height;
  j["dpi"] = p.DPI;
  j["protocol"] = p.Protocol;
  j["rotationDeg"] = p.RotationDeg;
  j["filter"] = p.Filter;
  j["version"] = p.Version;
  j["createdAt"] = p.CreatedAt;
  if (p.Straighten) j["straighten"] = true;
  if (p.StraightenPending) j["straightenPending"] = true;
  if (p.UprightPending) j["uprightPending"] = true;
  return j;
}

core::Json ToJson(const Document& d) {
  core::Json j = core::Json::object();
  j["id"] = d.ID;
  j["title"] = d.Title;
  j["author"] = d.Author;
  j["scannerId"] = d.ScannerID;
  j["scannerName"] = d.ScannerName;
  j["createdAt"] = d.CreatedAt;
  j["updatedAt"] = d.UpdatedAt;
  core::Json pages = core::Json::array();
  for (const auto& p : d.Pages) pages.push_back(ToJson(p));
  j["pages"] = std::move(pages);
  if (!d.DeliveredFile.empty()) j["deliveredFile"] = d.DeliveredFile;
  if (!d.DeliveryError.empty()) j["deliveryError"] = d.DeliveryError;
  if (d.DeliveryDue) j["deliveryDue"] = true;
  return j;
}

namespace {

core::Error listTypeError(std::string_view type, std::string_view key, const core::Json& v, std::string_view want) {
  return core::JsonTypeError(type, key, v, want, false);
}

}  // namespace

core::Status FromJson(const core::Json& j, Config& c) {
  core::JsonReader r(j, "Config");
  r.Str("hubName", c.HubName).Str("listenAddr", c.ListenAddr).Str("accessPin", c.AccessPIN);
  r.Str("adminPin", c.AdminPIN).Int("retentionHours", c.RetentionHours);
  r.Bool("textRecognition", c.TextRecognition).Str("deliveryFolder", c.DeliveryFolder);
  r.Str("deliveryPattern", c.DeliveryPattern).Str("deliveryFormat", c.DeliveryFormat);
  r.Bool("esclServer", c.ESCLServer).Bool("esclWithoutPin", c.ESCLWithoutPIN).Bool("esclSkipInbox", c.ESCLSkipInbox);
  if (!r.ok()) return r.status();
  if (const core::Json* ds = r.Raw("defaultSettings")) {
    if (auto st = protocol::FromJson(*ds, c.DefaultSettings); !st) return st;
  }
  if (const core::Json* list = r.Raw("scanners")) {
    if (!list->is_array()) return listTypeError("Config", "scanners", *list, "[]protocol.ScannerInfo");
    std::vector<protocol::ScannerInfo> out;
    for (const auto& e : *list) {
      if (e.is_null()) continue;  // no profile to keep
      protocol::ScannerInfo s;
      if (auto st = protocol::FromJson(e, s); !st) return st;
      out.push_back(std::move(s));
    }
    c.Scanners = std::move(out);
  }
  for (auto [key, dst] : {std::pair{"allowedOrigins", &c.AllowedOrigins}, std::pair{"hostNames", &c.HostNames}}) {
    const core::Json* list = r.Raw(key);
    if (!list) continue;
    if (!list->is_array()) return listTypeError("Config", key, *list, "[]string");
    std::vector<std::string> out;
    for (const auto& e : *list) {
      if (!e.is_string()) return listTypeError("Config", key, e, "string");
      out.push_back(e.get<std::string>());
    }
    *dst = std::move(out);
  }
  return core::OK();
}

core::Status FromJson(const core::Json& j, PageMeta& p) {
  core::JsonReader r(j, "PageMeta");
  r.Str("id", p.ID).Str("origFile", p.OrigFile).Str("editFile", p.EditFile).Str("thumbFile", p.ThumbFile);
  r.Int("width", p.Width).Int("height", p.Height).Int("dpi", p.DPI).Str("protocol", p.Protocol);
  r.Int("rotationDeg", p.RotationDeg).Str("filter", p.Filter).Int("version", p.Version);
  r.Int64("createdAt", p.CreatedAt).Bool("straighten", p.Straighten);
  r.Bool("straightenPending", p.StraightenPending).Bool("uprightPending", p.UprightPending);
  return r.status();
}

core::Status FromJson(const core::Json& j, Document& d) {
  core::JsonReader r(j, "Document");
  r.Str("id", d.ID).Str("title", d.Title).Str("author", d.Author).Str("scannerId", d.ScannerID);
  r.Str("scannerName", d.ScannerName).Int64("createdAt", d.CreatedAt).Int64("updatedAt", d.UpdatedAt);
  r.Str("deliveredFile", d.DeliveredFile).Str("deliveryError", d.DeliveryError).Bool("deliveryDue", d.DeliveryDue);
  if (!r.ok()) return r.status();
  d.Pages.clear();
  if (const core::Json* list = r.Raw("pages")) {
    if (!list->is_array()) return listTypeError("Document", "pages", *list, "[]storage.PageMeta");
    for (const auto& e : *list) {
      if (e.is_null()) continue;
      PageMeta p;
      if (auto st = FromJson(e, p); !st) return st;
      d.Pages.push_back(std::move(p));
    }
  }
  return core::OK();
}

std::string SafeFileName(std::string_view title) {
  std::string out(core::TrimSpace(title));
  if (out.empty()) return "Pelorix_Document";
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // ":" too: on Windows "C:x" names a path relative to another drive.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

size_t CharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

core::Error NameTooLong(std::string_view what) {
  return core::Error(fmt::format("{} слишком длинное: допускается не больше {} символов", what, kMaxNameChars),
                     core::ErrorKind::Invalid);
}

std::string_view CutName(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && n++ == kMaxNameChars) return text.substr(0, i);
  }
  return text;
}

}  // namespace pelorix::storage
