#include "queue/job.h"

namespace pelorix::queue {

core::Json ToJson(const Job& j) {
  core::Json o = core::Json::object();
  o["id"] = j.ID;
  o["position"] = j.Position;
  o["scannerId"] = j.ScannerID;
  o["scannerName"] = j.ScannerName;
  o["author"] = j.Author;
  o["clientHost"] = j.ClientHost;
  o["docTitle"] = j.DocTitle;
  if (!j.AppendDocID.empty()) o["appendDocId"] = j.AppendDocID;
  if (!j.TargetDocID.empty()) o["targetDocId"] = j.TargetDocID;
  o["priority"] = j.Priority;
  o["settings"] = protocol::ToJson(j.Settings);
  o["status"] = j.Status;
  o["statusMessage"] = j.StatusMessage;
  o["pagesScanned"] = j.PagesScanned;
  if (!j.Error.empty()) o["error"] = j.Error;
  o["createdAt"] = j.CreatedAt;
  if (j.StartedAt != 0) o["startedAt"] = j.StartedAt;
  if (j.FinishedAt != 0) o["finishedAt"] = j.FinishedAt;
  if (j.BlankPagesSkipped > 0) o["blankPagesSkipped"] = j.BlankPagesSkipped;
  return o;
}

core::Json ToJson(const EnqueueRequest& r) {
  core::Json o = core::Json::object();
  o["scannerId"] = r.ScannerID;
  o["author"] = r.Author;
  o["clientHost"] = r.ClientHost;
  o["docTitle"] = r.DocTitle;
  o["appendDocId"] = r.AppendDocID;
  o["priority"] = r.Priority;
  o["settings"] = protocol::ToJson(r.Settings);
  return o;
}

namespace {

// The settings are decoded with the nested field path in error texts, as the request body's
// decoder names them ("EnqueueRequest.settings.dpi").
core::Status settingsFromJson(const core::Json& j, protocol::ScanSettings& s) {
  if (!j.is_object()) return core::JsonTypeError("EnqueueRequest", "settings", j, "protocol.ScanSettings", false);
  core::JsonReader r(j, "EnqueueRequest.settings");
  r.Str("protocol", s.Protocol).Str("source", s.Source).Str("colorMode", s.ColorMode);
  r.Str("paperSize", s.PaperSize).Int("dpi", s.DPI).Int("brightness", s.Brightness);
  r.Int("contrast", s.Contrast).Int("maxPages", s.MaxPages);
  r.Bool("skipBlankPages", s.SkipBlankPages).Bool("straighten", s.Straighten).Bool("upright", s.Upright);
  return r.status();
}

}  // namespace

core::Status FromJson(const core::Json& j, EnqueueRequest& out) {
  core::JsonReader r(j, "EnqueueRequest");
  r.Str("scannerId", out.ScannerID).Str("author", out.Author).Str("clientHost", out.ClientHost);
  r.Str("docTitle", out.DocTitle).Str("appendDocId", out.AppendDocID).Int("priority", out.Priority);
  if (!r.ok()) return r.status();
  if (const core::Json* s = r.Raw("settings")) return settingsFromJson(*s, out.Settings);
  return core::OK();
}

}  // namespace pelorix::queue
