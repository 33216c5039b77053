#include "protocol/escl.h"

#include "core/text.h"
#include "protocol/http_client.h"
#include "protocol/url.h"
#include "protocol/xml.h"

#include <algorithm>
#include <set>

namespace pelorix::protocol {

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kScanTimeout = std::chrono::seconds(120);
constexpr auto kDeleteTimeout = std::chrono::seconds(3);
constexpr int kBusyAttempts = 15;
constexpr std::string_view kCanceledText = "сканирование отменено";

constexpr std::string_view kNsESCL = "http://schemas.hp.com/imaging/escl/2011/05/03";
constexpr std::string_view kNsPWG = "http://www.pwg.org/schemas/2010/12/sm";

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<int> parseInt(std::string_view s) { return core::ParseInt(core::TrimSpace(s)); }

void updateArea(std::string_view text, int& field) {
  if (auto v = parseInt(text); v && *v > 300) field = static_cast<int>(static_cast<double>(*v) * 1000.0 / 300.0 + 0.5);
}

std::chrono::milliseconds ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

core::Error canceledError() { return core::Error(std::string(kCanceledText), core::ErrorKind::Canceled); }

}  // namespace

void parseESCLCapabilities(std::string_view xml, ScannerInfo& info) {
  if (std::string model = XMLFirst(xml, "MakeAndModel"); !model.empty()) {
    info.Model = model;
    if (info.Name.empty() || core::HasPrefix(info.Name, "Сканер (")) info.Name = model;
  }
  if (std::string serial = XMLFirst(xml, "SerialNumber"); !serial.empty()) info.Serial = serial;
  if (std::string platen = XMLFirst(xml, "Platen"); !platen.empty()) {
    info.SupportsPlaten = true;
    updateArea(XMLFirst(platen, "MaxWidth"), info.MaxPlatenWidth1000);
    updateArea(XMLFirst(platen, "MaxHeight"), info.MaxPlatenHeight1000);
  }
  if (std::string adf = XMLFirst(xml, "Adf"); !adf.empty()) {
    info.SupportsADF = true;
    info.SupportsDuplex = adf.find("AdfDuplexInputCaps") != std::string::npos;
    updateArea(XMLFirst(adf, "MaxWidth"), info.MaxADFWidth1000);
    updateArea(XMLFirst(adf, "MaxHeight"), info.MaxADFHeight1000);
  }
  std::set<int> dpis;
  for (const std::string& r : XMLAll(xml, "XResolution"))
    if (auto v = parseInt(r); v && *v >= 75 && *v <= 1200) dpis.insert(*v);
  if (!dpis.empty()) info.SupportedDPIs.assign(dpis.begin(), dpis.end());
}

bool ProbeESCL(const core::Context& ctx, const std::string& ip, const std::string& baseURLHint, ScannerInfo& info,
               Logger* log) {
  std::vector<std::string> candidates;
  auto add = [&](std::string c) {
    c = trimSlashes(std::move(c));
    if (c.empty() || std::find(candidates.begin(), candidates.end(), c) != candidates.end()) return;
    candidates.push_back(std::move(c));
  };
  add(baseURLHint);
  add("http://" + ip + "/eSCL");
  add("http://" + ip + ":8080/eSCL");
  add("https://" + ip + "/eSCL");

  HTTPClient client = NewScannerHTTPClient(ms(kProbeTimeout));
  for (const std::string& base : candidates) {
    if (ctx.Done()) return false;
    HTTPResponse r = DoHTTP(ctx, client, "GET", base + "/ScannerCapabilities", "", std::nullopt);
    if (r.Err || r.Status != 200 || r.Body.find("ScannerCapabilities") == std::string::npos) continue;
    info.HasESCL = true;
    info.ESCLBaseURL = base;
    parseESCLCapabilities(r.Body, info);
    Logger::Info(log, "eSCL", "Обнаружен eSCL: {} (model={})", base, info.Model);
    return true;
  }
  return false;
}

std::string buildESCLSettingsXML(ScannerInfo info, const ScanSettings& s) {
  EnsureDefaults(info);
  bool feeder = s.Source == "adf" || s.Source == "adf_duplex";
  int areaW = feeder ? info.MaxADFWidth1000 : info.MaxPlatenWidth1000;
  int areaH = feeder ? info.MaxADFHeight1000 : info.MaxPlatenHeight1000;
  std::string color = s.ColorMode == "bw" ? "BlackAndWhite1" : s.ColorMode == "grayscale" ? "Grayscale8" : "RGB24";
  int maxW = static_cast<int>(static_cast<double>(areaW) * 300.0 / 1000.0 + 0.5);
  int maxH = static_cast<int>(static_cast<double>(areaH) * 300.0 / 1000.0 + 0.5);
  int w = maxW, h = maxH;
  if (s.PaperSize != "auto") {
    PaperSpec p = GetPaperSpec(s.PaperSize);
    w = std::min(p.Width300ths(), maxW);
    h = std::min(p.Height300ths(), maxH);
  }
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  x += fmt::format("<scan:ScanSettings xmlns:scan=\"{}\" xmlns:pwg=\"{}\">", kNsESCL, kNsPWG);
  x += "<pwg:Version>2.0</pwg:Version><scan:Intent>Document</scan:Intent>";
  x += fmt::format(
      "<pwg:ScanRegions><pwg:ScanRegion><pwg:Height>{}</pwg:Height>"
      "<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>"
      "<pwg:Width>{}</pwg:Width><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>"
      "</pwg:ScanRegion></pwg:ScanRegions>",
      h, w);
  x += fmt::format("<pwg:InputSource>{}</pwg:InputSource>", feeder ? "Feeder" : "Platen");
  if (s.Source == "adf_duplex") x += "<scan:Duplex>true</scan:Duplex>";
  x += fmt::format("<scan:ColorMode>{}</scan:ColorMode>", color);
  x += "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>";
  x += fmt::format("<scan:XResolution>{}</scan:XResolution><scan:YResolution>{}</scan:YResolution>", s.DPI, s.DPI);
  x += "</scan:ScanSettings>";
  return x;
}

ScanResult ScanESCL(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
                    const ScanSettings& in) {
  ScanSettings s = in;
  Normalize(s);
  auto status = [&](const std::string& text) {
    if (cb.OnStatus) cb.OnStatus(text);
  };
  std::string base = trimSlashes(info.ESCLBaseURL);
  if (base.empty()) base = "http://" + info.IP + "/eSCL";
  Logger::Info(log, "eSCL", "Старт eSCL: {} dpi={} source={} color={}", base, s.DPI, s.Source, s.ColorMode);
  status("Создание задания eSCL...");

  HTTPClient client = NewScannerHTTPClient(ms(kScanTimeout));
  const std::string jobsURL = base + "/ScanJobs";
  HTTPResponse created = DoHTTP(ctx, client, "POST", jobsURL, "text/xml; charset=utf-8", buildESCLSettingsXML(info, s));
  if (created.Err) {
    if (ctx.Done()) return {0, canceledError()};
    return {0, core::Wrapf(*created.Err, "ошибка связи eSCL: {}", *created.Err)};
  }
  if (created.Status != 200 && created.Status != 201)
    return {0, core::Errorf("eSCL отклонил ScanJobs (HTTP {})", created.Status)};
  std::string location = created.Header("Location");
  if (location.empty()) return {0, core::Error("eSCL не вернул Location")};
  const std::string jobURL = ResolveRelativeURL(jobsURL, location);

  // The device keeps a job until it is deleted: every exit from here on deletes it, under a
  // limit of its own so that it still goes out after the job was cancelled.
  struct Deleter {
    std::string url;
    ~Deleter() {
      core::Context dctx = core::Context::Background().WithTimeout(kDeleteTimeout);
      (void)DoHTTP(dctx, NewScannerHTTPClient(ms(kDeleteTimeout)), "DELETE", url, "", std::nullopt);
    }
  } deleter{jobURL};

  const bool platen = s.Source == "platen";
  const int limit = platen ? 1 : (s.MaxPages >= 1 ? s.MaxPages : 100);
  const std::string nextURL = trimSlashes(jobURL) + "/NextDocument";
  int pages = 0;
  while (pages < limit) {
    if (ctx.Done()) return {pages, canceledError()};
    status(platen ? std::string("Сканирование страницы (eSCL)...")
                  : fmt::format("Сканирование страницы {} (АПД / eSCL)...", pages + 1));
    HTTPResponse r;
    for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
      if (ctx.Done()) return {pages, canceledError()};
      r = DoHTTP(ctx, client, "GET", nextURL, "", std::nullopt);
      if (r.Err) {
        if (ctx.Done()) return {pages, canceledError()};
        return {pages, core::Wrapf(*r.Err, "ошибка NextDocument: {}", *r.Err)};
      }
      if (r.Status != 503) break;
      if (attempt < kBusyAttempts && !ctx.SleepFor(std::chrono::seconds(1))) return {pages, canceledError()};
    }
    if (r.Status == 204 || r.Status == 404) break;
    if (r.Status == 200 && r.Body.size() >= 100) {
      std::string mime = "image/jpeg";
      std::string ct = r.Header("Content-Type");
      if (core::HasPrefix(core::ToLowerASCII(ct), "image/")) mime = std::string(core::TrimSpace(ct.substr(0, ct.find(';'))));
      ++pages;
      Logger::Info(log, "eSCL", "Страница #{}: {} байт ({})", pages, r.Body.size(), mime);
      if (cb.OnPage) {
        if (Status st = cb.OnPage(ScannedPage{std::move(r.Body), mime, pages, s.DPI, "escl"}); !st.ok())
          return {pages, st.error()};
      }
      if (platen) break;
      continue;
    }
    if (pages >= 1 && !platen) break;
    return {pages, core::Errorf("ошибка eSCL NextDocument: HTTP {}", r.Status)};
  }
  if (pages >= 1) return {pages, std::nullopt};
  return {0, core::Error("eSCL: нет страниц для сканирования")};
}

}  // namespace pelorix::protocol
