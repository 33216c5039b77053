#include "protocol/escl.h"

#include "core/text.h"
#include "protocol/color_plan.h"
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

int areaTo300ths(int thousandths) { return static_cast<int>(static_cast<double>(thousandths) * 300.0 / 1000.0 + 0.5); }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

esclSourceCaps sourceCaps(std::string_view xml) {
  esclSourceCaps c;
  if (xml.empty()) return c;
  c.Present = true;
  for (std::string& m : XMLAll(xml, "ColorMode"))
    if (!m.empty() && !contains(c.ColorModes, m)) c.ColorModes.push_back(std::move(m));
  if (auto v = parseInt(XMLFirst(xml, "MaxWidth"))) c.MaxWidth = *v;
  if (auto v = parseInt(XMLFirst(xml, "MaxHeight"))) c.MaxHeight = *v;
  return c;
}

// The settings document for maxima already in three-hundredths of an inch.
std::string settingsXML(const ScanSettings& s, int maxW, int maxH, const std::string& colorMode) {
  bool feeder = s.Source == "adf" || s.Source == "adf_duplex";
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
  x += fmt::format("<scan:ColorMode>{}</scan:ColorMode>", colorMode);
  // eSCL 2.1 moved the format into scan:DocumentFormatExt; devices of that generation read
  // only the new element and answer in their default format (often PDF) without it, older
  // ones read only pwg:DocumentFormat. Both are sent, as long-lived clients do.
  x += "<pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat>";
  x += "<scan:DocumentFormatExt>image/jpeg</scan:DocumentFormatExt>";
  x += fmt::format("<scan:XResolution>{}</scan:XResolution><scan:YResolution>{}</scan:YResolution>", s.DPI, s.DPI);
  x += "</scan:ScanSettings>";
  return x;
}


bool startsWithBytes(std::string_view body, std::string_view sig) { return body.substr(0, sig.size()) == sig; }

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

esclCaps parseESCLSourceCaps(std::string_view xml) {
  esclCaps c;
  if (xml.find("ScannerCapabilities") == std::string_view::npos) return c;
  c.Known = true;
  c.Platen = sourceCaps(XMLFirst(xml, "PlatenInputCaps"));
  std::string adf = XMLFirst(xml, "Adf");
  c.Adf = sourceCaps(XMLFirst(adf, "AdfSimplexInputCaps"));
  c.AdfDuplex = sourceCaps(XMLFirst(adf, "AdfDuplexInputCaps"));
  // A feeder that lists only its duplex caps still feeds single sides.
  if (!c.Adf.Present && c.AdfDuplex.Present) c.Adf = c.AdfDuplex;
  return c;
}

std::string esclJobURL(const std::string& jobsURL, const std::string& location) {
  std::string lower = core::ToLowerASCII(location);
  std::string path;
  if (core::HasPrefix(lower, "http://") || core::HasPrefix(lower, "https://")) {
    // Devices name hosts the hub cannot reach: "localhost", their own default name, or an
    // IPv6 host cut short ("https://[FD00:443/eSCL/ScanJobs/..." from an HP MFP M182, which
    // no URL parser accepts). The job lives where the hub created it; only the path counts.
    size_t slash = location.find('/', location.find("://") + 3);
    if (slash == std::string::npos) return "";
    path = location.substr(slash);
  } else if (core::HasPrefix(location, "/")) {
    path = location;
  } else {
    return ResolveRelativeURL(jobsURL, location);
  }
  size_t hostStart = jobsURL.find("://");
  size_t originEnd = hostStart == std::string::npos ? std::string::npos : jobsURL.find('/', hostStart + 3);
  std::string origin = originEnd == std::string::npos ? jobsURL : jobsURL.substr(0, originEnd);
  return origin + path;
}

std::string esclPageMediaType(std::string_view contentType, std::string_view body) {
  std::string ct(contentType);
  if (core::HasPrefix(core::ToLowerASCII(ct), "image/")) return std::string(core::TrimSpace(ct.substr(0, ct.find(';'))));
  if (startsWithBytes(body, "\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWithBytes(body, "\x89PNG\r\n\x1A\n")) return "image/png";
  return "";
}

std::string buildESCLSettingsXML(ScannerInfo info, const ScanSettings& s) {
  EnsureDefaults(info);
  bool feeder = s.Source == "adf" || s.Source == "adf_duplex";
  int areaW = feeder ? info.MaxADFWidth1000 : info.MaxPlatenWidth1000;
  int areaH = feeder ? info.MaxADFHeight1000 : info.MaxPlatenHeight1000;
  return settingsXML(s, areaTo300ths(areaW), areaTo300ths(areaH), DeviceColorName(s.ColorMode));
}

namespace {

// One scan job from creation to the DELETE that every exit sends.
class esclScan {
 public:
  esclScan(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
           const ScanSettings& s, const ESCLTiming& t)
      : ctx_(ctx), info_(info), cb_(cb), log_(log), s_(s), t_(t), client_(NewScannerHTTPClient(ms(kScanTimeout))) {
    client_.SpoolAbove = kSpoolPageBodiesAbove;  // NextDocument brings the pages
    base_ = trimSlashes(info.ESCLBaseURL);
    if (base_.empty()) base_ = "http://" + info.IP + "/eSCL";
    platen_ = s.Source == "platen";
    feeder_ = s.Source == "adf" || s.Source == "adf_duplex";
  }

  ScanResult Run() {
    Logger::Info(log_, "eSCL", "Старт eSCL: {} dpi={} source={} color={}", base_, s_.DPI, s_.Source, s_.ColorMode);
    status("Создание задания eSCL...");
    std::string body;
    if (auto err = prepare(body)) return {0, *err};

    const std::string jobsURL = base_ + "/ScanJobs";
    HTTPResponse created;
    for (int attempt = 1;; ++attempt) {
      created = DoHTTP(ctx_, client_, "POST", jobsURL, "text/xml; charset=utf-8", body);
      if (created.Err) {
        if (ctx_.Done()) return {0, canceledError()};
        return {0, core::Wrapf(*created.Err, "ошибка связи eSCL: {}", *created.Err)};
      }
      // A device still busy with its previous job or warming up answers 503 for a while (HP
      // LaserJet MFP M28w needs several seconds); sane-airscan waits 10 x 1 s as well.
      if (created.Status != 503 || attempt >= t_.CreateAttempts) break;
      if (!ctx_.SleepFor(t_.Retry)) return {0, canceledError()};
    }
    if (created.Status != 200 && created.Status != 201)
      return {0, core::Errorf("eSCL отклонил ScanJobs (HTTP {})", created.Status)};
    std::string location = created.Header("Location");
    if (location.empty()) return {0, core::Error("eSCL не вернул Location")};
    jobURL_ = esclJobURL(jobsURL, location);
    if (jobURL_.empty()) return {0, core::Errorf("eSCL вернул Location без пути задания: {}", location)};
    if (jobURL_ != ResolveRelativeURL(jobsURL, location))
      Logger::Warn(log_, "eSCL", "Location {} указывает на другой адрес — задание берём по {}", location, jobURL_);

    // The device keeps a job until it is deleted: every exit from here on deletes it, under a
    // limit of its own so that it still goes out after the job was cancelled.
    struct Deleter {
      const std::string& url;
      ~Deleter() {
        core::Context dctx = core::Context::Background().WithTimeout(kDeleteTimeout);
        (void)DoHTTP(dctx, NewScannerHTTPClient(ms(kDeleteTimeout)), "DELETE", url, "", std::nullopt);
      }
    } deleter{jobURL_};
    return pages();
  }

 private:
  void status(const std::string& text) const {
    if (cb_.OnStatus) cb_.OnStatus(text);
  }

  // Reads the device's capabilities for the chosen source and builds the settings document.
  std::optional<core::Error> prepare(std::string& body) {
    ScannerInfo info = info_;
    EnsureDefaults(info);
    int maxW = areaTo300ths(feeder_ ? info.MaxADFWidth1000 : info.MaxPlatenWidth1000);
    int maxH = areaTo300ths(feeder_ ? info.MaxADFHeight1000 : info.MaxPlatenHeight1000);
    HTTPResponse r = DoHTTP(ctx_, NewScannerHTTPClient(ms(kProbeTimeout)), "GET", base_ + "/ScannerCapabilities", "",
                            std::nullopt);
    if (ctx_.Done()) return canceledError();
    esclCaps caps;
    if (!r.Err && r.Status == 200) caps = parseESCLSourceCaps(r.Body);
    const esclSourceCaps* src = nullptr;
    if (caps.Known) {
      if (feeder_ && !caps.Adf.Present)
        return core::Error("у сканера нет автоподатчика (АПД): выберите источник «Планшет»");
      if (s_.Source == "adf_duplex" && !caps.AdfDuplex.Present)
        return core::Error("сканер не умеет сканировать обе стороны листа (дуплекс): выберите источник «АПД» "
                           "для одной стороны");
      if (!feeder_ && !caps.Platen.Present && caps.Adf.Present)
        return core::Error("у сканера нет планшета: выберите источник «АПД»");
      src = s_.Source == "adf_duplex" ? &caps.AdfDuplex : feeder_ ? &caps.Adf : &caps.Platen;
      // The region never exceeds what the chosen source can scan, whatever the profile says.
      if (src->MaxWidth > 300) maxW = std::min(maxW, src->MaxWidth);
      if (src->MaxHeight > 300) maxH = std::min(maxH, src->MaxHeight);
    }
    color_ = PlanColorMode(src ? src->ColorModes : std::vector<std::string>{}, s_.ColorMode);
    if (!color_.Convert.empty())
      Logger::Info(log_, "eSCL", "Сканер не предлагает режим {}: сканируем в {} и переводим страницы в {}",
                   DeviceColorName(s_.ColorMode), color_.Request, color_.Convert);
    body = settingsXML(s_, maxW, maxH, color_.Request);
    return std::nullopt;
  }

  // The device's state while a job that delivered nothing answers 404: "Processing" (and
  // HP's warm-up state "Testing") mean the page is still on its way.
  bool deviceStillWorking() const {
    HTTPResponse r =
        DoHTTP(ctx_, NewScannerHTTPClient(ms(kProbeTimeout)), "GET", base_ + "/ScannerStatus", "", std::nullopt);
    if (r.Err || r.Status != 200) return false;
    std::string state = XMLFirst(r.Body, "State");
    Logger::Info(log_, "eSCL", "ScannerStatus: State={} AdfState={}", state, XMLFirst(r.Body, "AdfState"));
    return core::EqualFoldASCII(state, "Processing") || core::EqualFoldASCII(state, "Testing");
  }

  ScanResult pages() {
    const int limit = platen_ ? 1 : (s_.MaxPages >= 1 ? s_.MaxPages : 100);
    const std::string nextURL = trimSlashes(jobURL_) + "/NextDocument";
    int count = 0;
    std::chrono::steady_clock::duration lastLoad{};
    while (count < limit) {
      if (ctx_.Done()) return {count, canceledError()};
      status(platen_ ? std::string("Сканирование страницы (eSCL)...")
                     : fmt::format("Сканирование страницы {} (АПД / eSCL)...", count + 1));
      if (count > 0) {
        // Brother MFC-L2710DW answers a false 404 (and reports its feeder empty) when the next
        // page is asked for the moment the previous one arrived. A pause of half the last
        // page's transfer, at most NextLoadDelay, avoids it without slowing fast devices.
        auto pause = std::min<std::chrono::steady_clock::duration>(t_.NextLoadDelay, lastLoad / 2);
        if (!ctx_.SleepFor(pause)) return {count, canceledError()};
      }
      HTTPResponse r;
      for (int attempt = 1;; ++attempt) {
        if (ctx_.Done()) return {count, canceledError()};
        auto started = std::chrono::steady_clock::now();
        r = DoHTTP(ctx_, client_, "GET", nextURL, "", std::nullopt);
        lastLoad = std::chrono::steady_clock::now() - started;
        if (r.Err) {
          if (ctx_.Done()) return {count, canceledError()};
          return {count, core::Wrapf(*r.Err, "ошибка NextDocument: {}", *r.Err)};
        }
        if (attempt >= t_.LoadAttempts) break;
        // 503: the page is not ready. A 404 before the first page can also mean that: some
        // devices have not set the job up yet, and their status then still says Processing.
        bool wait = r.Status == 503 || (count == 0 && (r.Status == 404 || r.Status == 204) && deviceStillWorking());
        if (!wait) break;
        if (!ctx_.SleepFor(t_.Retry)) return {count, canceledError()};
      }
      if (r.Status == 204 || r.Status == 404) break;
      if (r.Status == 200) {
        bool handed = false;
        if (auto err = deliver(std::move(r), count + 1, handed)) return {handed ? count + 1 : count, *err};
        ++count;
        if (platen_) break;
        continue;
      }
      if (count >= 1 && !platen_) break;
      return {count, core::Errorf("ошибка eSCL NextDocument: HTTP {}", r.Status)};
    }
    if (count >= 1) return {count, std::nullopt};
    return {0, core::Error("eSCL: нет страниц для сканирования")};
  }

  // Checks one page and hands it to OnPage (then `handed` is set: an OnPage error counts the
  // page). A body that is no image is an error of its own: an empty 200 is how devices answer
  // a job they accepted but cannot scan.
  std::optional<core::Error> deliver(HTTPResponse r, int number, bool& handed) {
    std::string ct = r.Header("Content-Type");
    const std::string_view body = r.BodyBytes();
    if (body.size() < 100)
      return core::Errorf("eSCL вернул пустую страницу #{} ({} байт) — сканер не выдал изображение",
                                      number, body.size());
    std::string mime = esclPageMediaType(ct, body);
    if (mime.empty()) {
      if (startsWithBytes(body, "%PDF"))
        return core::Errorf("eSCL вернул PDF вместо изображения страницы #{}: сканер не выдал JPEG", number);
      return core::Errorf("eSCL вернул не изображение вместо страницы #{} (Content-Type: {})", number,
                                      ct.empty() ? std::string("нет") : ct);
    }
    Logger::Info(log_, "eSCL", "Страница #{}: {} байт ({})", number, body.size(), mime);
    std::string data = r.Spooled ? std::string() : std::move(r.Body);
    std::shared_ptr<const core::SpoolFile> spooled = std::move(r.Spooled);
    if (!color_.Convert.empty()) {
      // The reduction decodes the whole page anyway: a spooled one is read into memory for it.
      if (spooled) data = std::string(spooled->View()), spooled.reset();
      auto converted = ReducePage(color_, std::move(data));
      if (!converted)
        return core::Wrapf(converted.error(), "не удалось перевести страницу #{} в режим {}: {}", number,
                                       color_.Convert, converted.error());
      data = std::move(*converted);
      mime = "image/jpeg";
    }
    handed = true;
    if (!cb_.OnPage) return std::nullopt;
    if (Status st = cb_.OnPage(ScannedPage{std::move(data), mime, number, s_.DPI, "escl", std::move(spooled)}); !st.ok())
      return st.error();
    return std::nullopt;
  }

  const core::Context& ctx_;
  const ScannerInfo& info_;
  const ProgressCallbacks& cb_;
  Logger* log_;
  const ScanSettings& s_;
  const ESCLTiming& t_;
  HTTPClient client_;
  std::string base_;
  std::string jobURL_;
  bool platen_ = false;
  bool feeder_ = false;
  ColorPlan color_;
};

}  // namespace

ScanResult ScanESCL(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
                    const ScanSettings& settings) {
  return ScanESCLWithTiming(ctx, info, cb, log, settings, ESCLTiming{});
}

ScanResult ScanESCLWithTiming(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                              Logger* log, const ScanSettings& in, const ESCLTiming& timing) {
  ScanSettings s = in;
  Normalize(s);
  return esclScan(ctx, info, cb, log, s, timing).Run();
}

}  // namespace pelorix::protocol
