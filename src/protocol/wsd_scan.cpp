/*
 * Drives a WS-Scan device over SOAP, from reading its elements to handing over the last page.
 * ScanWSDWithTiming first checks the wanted source against those elements and plans the colour
 * mode, then gets a ticket accepted, then asks for pages one at a time until the count is reached,
 * the device reports no more images, or an error ends the job. The JobId and JobToken of the
 * accepted ticket are the state that ties the later requests to it, so no page can be asked for
 * before CreateScanJob succeeds. Pages go out through cb.OnPage as they arrive, and the result
 * carries the page count with an optional error.
 */
#include "protocol/wsd_scan.h"

#include "core/text.h"
#include "protocol/color_plan.h"
#include "protocol/http_client.h"
#include "protocol/multipart.h"
#include "protocol/quirks.h"
#include "protocol/soap.h"
#include "protocol/wsd_probe.h"
#include "protocol/xml.h"

#include <algorithm>

namespace pelorix::protocol {

namespace {

constexpr std::string_view kCanceledText = "сканирование отменено";

std::string scanAction(std::string_view op) { return std::string(kNsWSScan) + "/" + std::string(op); }

// The content goes in as it is, which is what lets calls nest. Text that did not come from tag
// itself has to pass through EscapeXML first. The reserve fits in one go: the fixed characters
// come to 15 and each name is written twice.
std::string tag(std::string_view name, std::string_view content) {
  std::string s;
  s.reserve(content.size() + 2 * name.size() + 16);
  s += "<wscn:";
  s += name;
  s += '>';
  s += content;
  s += "</wscn:";
  s += name;
  s += '>';
  return s;
}

std::optional<int> parseInt(std::string_view s) { return core::ParseInt(core::TrimSpace(s)); }

// Only the text is lower-cased, so a needle with a capital letter would never match.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  std::string lower = core::ToLowerASCII(text);
  for (auto n : needles)
    if (lower.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

// A plain substring search, so a whole reply body can be passed without reading the fault out of
// it first. ScanWSDWithTiming takes a match as the normal end of the document, not as a failure.
bool isNoMoreImagesFault(std::string_view text) {
  return containsAny(text, {"clienterrornoimagesavailable", "noimagesavailable", "inputsourceempty", "adfempty"});
}

bool isWarmingUpFault(std::string_view text) {
  // ScannerStateReason values Calibrating and LampWarming, and the wording devices put into the
  // fault reason for the same states.
  return containsAny(text, {"calibrat", "lampwarming", "warming", "warmup", "warm-up", "warm up"});
}

wsdSourceCaps parseWSDSourceCaps(std::string_view elements, const std::string& source) {
  wsdSourceCaps c;
  std::string config = XMLFirst(elements, "ScannerConfiguration");
  // Known stays false here, and the caller then skips its source checks. An answer that was read
  // but lacks the source gives Known without Present, which is the case that refuses the job.
  if (config.empty()) return c;
  c.Known = true;
  bool feeder = source == "adf" || source == "adf_duplex";
  std::string part = XMLFirst(config, feeder ? "ADF" : "Platen");
  if (part.empty()) return c;
  c.Present = true;
  // XML Schema booleans may be written as a word or as a digit, so both forms of true count.
  std::string duplex = core::ToLowerASCII(XMLFirst(part, "ADFSupportsDuplex"));
  c.Duplex = duplex == "true" || duplex == "1";
  // For a feeder the colours come from its front side alone, also for a duplex job. Repeated
  // entries are dropped and the device's order is kept, since the list goes on to PlanColorMode.
  std::string colors = feeder ? XMLFirst(part, "ADFFront") : part;
  for (std::string& e : XMLAll(colors, "ColorEntry"))
    if (!e.empty() && std::find(c.ColorEntries.begin(), c.ColorEntries.end(), e) == c.ColorEntries.end())
      c.ColorEntries.push_back(std::move(e));
  return c;
}

// States that a simpler ticket would not cure: the second CreateScanJob attempt is skipped when
// the last fault names one of them.
bool isFatalWSDDeviceFault(std::string_view text) { return containsAny(text, {"busy", "notready", "coveropen", "jam"}); }

// Gives a readable reason whatever the reply holds. A Text of "Busy" with a Value of "wscn:X"
// gives "Busy (wscn:X)", one of them alone is returned as it is, and a 503 reply with neither
// gives "HTTP 503".
std::string extractSoapFault(std::string_view body, int status) {
  std::string text = XMLFirst(body, "Text");
  std::string value = XMLFirst(body, "Value");
  if (!text.empty() && !value.empty()) return text + " (" + value + ")";
  if (!text.empty()) return text;
  if (!value.empty()) return value;
  return fmt::format("HTTP {}", status);
}

// The compatible form leaves out what a strict device may refuse: ImagesToTransfer, the MustHonor
// mark, Exposure and ScanRegion. Source, content type, colour and resolution stay in both forms.
// The info argument is a copy, so the defaults filled in here do not reach the caller's scanner
// record.
std::string buildCreateScanJobXML(const std::string& scanURL, ScannerInfo info, bool compatible,
                                  const ScanSettings& settings) {
  EnsureDefaults(info);
  std::string inputSource = "Platen";
  int maxW = info.MaxPlatenWidth1000, maxH = info.MaxPlatenHeight1000;
  if (settings.Source == "adf" || settings.Source == "adf_duplex") {
    inputSource = settings.Source == "adf" ? "ADF" : "ADFDuplex";
    maxW = info.MaxADFWidth1000;
    maxH = info.MaxADFHeight1000;
  }
  std::string contentType = "Mixed", colorProcessing = "RGB24";
  if (settings.ColorMode == "bw") {
    contentType = "Text";
    colorProcessing = "BlackAndWhite1";
  } else if (settings.ColorMode == "grayscale") {
    contentType = "Text";
    colorProcessing = "Grayscale8";
  }
  int width = maxW, height = maxH;
  // The region never exceeds what the source can take. With a limit of 8500, paper 8270 wide gives
  // 8270 and paper 11690 wide gives 8500; "auto" keeps the full area of the source.
  if (settings.PaperSize != "auto") {
    PaperSpec p = GetPaperSpec(settings.PaperSize);
    width = std::min(p.WidthThousandths(), maxW);
    height = std::min(p.HeightThousandths(), maxH);
  }

  std::string params = tag("Format", "jfif");
  if (!compatible) {
    // In WS-Scan an image count of 0 asks for everything in the feeder. A feeder job with MaxPages
    // 5 sends 5, one without a page limit sends 0, and the platen sends 1 whatever MaxPages says.
    int images = settings.Source == "platen" ? 1 : (settings.MaxPages >= 1 ? settings.MaxPages : 0);
    params += tag("ImagesToTransfer", std::to_string(images));
    params += "<wscn:InputSource wscn:MustHonor=\"true\">" + inputSource + "</wscn:InputSource>";
  } else {
    params += tag("InputSource", inputSource);
  }
  params += tag("ContentType", contentType);
  // Exposure is sent only when at least one value differs from zero, and then both go out
  // together. A brightness of 10 with a contrast of 0 is sent as 200 and 0.
  if (!compatible && (settings.Brightness != 0 || settings.Contrast != 0)) {
    params += tag("Exposure", tag("ExposureSettings", tag("Brightness", std::to_string(settings.Brightness * 20)) +
                                                          tag("Contrast", std::to_string(settings.Contrast * 20))));
  }
  std::string front;
  if (!compatible) {
    front += tag("ScanRegion", tag("ScanRegionXOffset", "0") + tag("ScanRegionYOffset", "0") +
                                   tag("ScanRegionWidth", std::to_string(width)) +
                                   tag("ScanRegionHeight", std::to_string(height)));
  }
  front += tag("ColorProcessing", colorProcessing);
  front += tag("Resolution", tag("Width", std::to_string(settings.DPI)) + tag("Height", std::to_string(settings.DPI)));
  // Both sides of a duplex job are described: a device given MediaFront alone scans fronts.
  std::string sides = tag("MediaFront", front);
  if (settings.Source == "adf_duplex") sides += tag("MediaBack", front);
  params += tag("MediaSides", sides);

  // JobInformation is optional in WS-Scan, but the Canon TR7500 refuses a ticket without it
  // (ClientErrorInvalidArgs, sane-airscan's note); the reduced ticket needs it just as much.
  std::string ticket = tag("JobDescription", tag("JobName", "PelorixHub") + tag("JobOriginatingUserName", "Pelorix") +
                                                 tag("JobInformation", "PelorixHub")) +
                       tag("DocumentParameters", params);
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Scan;
  m.To = scanURL;
  m.Action = scanAction("CreateScanJob");
  m.ReplyTo = true;
  m.Body = tag("CreateScanJobRequest", tag("ScanTicket", ticket));
  return BuildSOAPEnvelope(m);
}

std::string buildRetrieveImageXML(const std::string& scanURL, const std::string& jobID, const std::string& jobToken,
                                  const std::string& documentName) {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Scan;
  m.To = scanURL;
  m.Action = scanAction("RetrieveImage");
  m.ReplyTo = true;
  // XMLFirst has decoded the job values on the way in, so they must be escaped again on the way
  // out: a token read as "a&b" would otherwise break the request.
  m.Body = tag("RetrieveImageRequest", tag("JobId", EscapeXML(jobID)) + tag("JobToken", EscapeXML(jobToken)) +
                                           tag("DocumentDescription", tag("DocumentName", EscapeXML(documentName))));
  return BuildSOAPEnvelope(m);
}

// Best effort: the reply and any error are dropped, and the log line says only that the request
// was made. The call blocks until the device answers or the timeout passes, so the caller's own
// result waits for it.
void cancelWSDJob(const std::string& scanURL, const std::string& jobID, Logger* log,
                  std::chrono::milliseconds timeout) {
  SOAPMessage m;
  m.Namespaces = SOAPNamespaces::Scan;
  m.To = scanURL;
  m.Action = scanAction("CancelJob");
  m.Body = tag("CancelJobRequest", tag("JobId", EscapeXML(jobID)));
  // Its own short limit: the job's context is usually cancelled already.
  core::Context ctx = core::Context::Background().WithTimeout(timeout);
  HTTPClient client = NewScannerHTTPClient(timeout);
  (void)DoHTTP(ctx, client, "POST", scanURL, kSOAPContentType, BuildSOAPEnvelope(m));
  Logger::Info(log, "WSD", "Отправлен CancelJob для JobId={}", jobID);
}

// Tries the most certain source first: a reply that is itself an image, then a part labelled as
// one, then a part that is at least not XML, and last JPEG data found in the raw body. Parts of
// 100 bytes or fewer are passed over as too small for a page. Empty Data means that nothing was
// found.
WSDImage extractWSDImage(std::string_view contentType, std::string_view body) {
  std::string lowerCT = core::ToLowerASCII(contentType);
  // Drops the parameters of a content type: "image/jpeg; name=x" gives "image/jpeg". Without a ";"
  // the find gives npos and the whole text is kept.
  auto firstPiece = [](std::string_view s) {
    return std::string(core::TrimSpace(s.substr(0, s.find(';'))));
  };
  if (core::HasPrefix(lowerCT, "image/")) return {std::string(body), firstPiece(lowerCT)};
  // The original header is passed on, not the lower-cased copy, because a multipart boundary is
  // case-sensitive.
  std::vector<MimePart> parts = ParseMultipart(body, contentType);
  for (const MimePart& p : parts) {
    auto it = p.Headers.find("content-type");
    std::string ct = it == p.Headers.end() ? std::string() : core::ToLowerASCII(it->second);
    if (core::HasPrefix(ct, "image/") && p.Body.size() > 100) return {p.Body, firstPiece(ct)};
  }
  // A part with no content type at all also lands here, as its empty type contains neither word.
  // The type is then assumed to be JPEG, the format the ticket asked for.
  for (const MimePart& p : parts) {
    auto it = p.Headers.find("content-type");
    std::string ct = it == p.Headers.end() ? std::string() : core::ToLowerASCII(it->second);
    if (ct.find("xml") == std::string::npos && ct.find("soap") == std::string::npos && p.Body.size() > 100)
      return {p.Body, "image/jpeg"};
  }
  std::string jpeg = ExtractJPEGBytes(body);
  if (jpeg.size() > 100) return {std::move(jpeg), "image/jpeg"};
  return {};
}

ScanResult ScanWSD(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
                   const ScanSettings& settings) {
  return ScanWSDWithTiming(ctx, info, cb, log, settings, WSDTiming{});
}

ScanResult ScanWSDWithTiming(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb,
                             Logger* log, const ScanSettings& in, const WSDTiming& timing) {
  ScanSettings s = in;
  // Works on the copy and has to come first, since the rest of the function compares Source,
  // ColorMode and MaxPages directly.
  Normalize(s);
  auto status = [&](const std::string& text) {
    if (cb.OnStatus) cb.OnStatus(text);
  };
  const std::string url = info.WSDScanURL.empty() ? "http://" + info.IP + "/WSD/Scan" : info.WSDScanURL;
  Logger::Info(log, "WSD", "Старт WSD: url={} source={} dpi={} color={}", url, s.Source, s.DPI, s.ColorMode);
  status("Отправка задания WSD на сканер...");

  HTTPClient longClient = NewScannerHTTPClient(timing.Long);
  HTTPClient nextClient = NewScannerHTTPClient(timing.NextPage);
  // RetrieveImage brings the pages: their bodies go to a file as they arrive; the image part
  // alone is then copied out of it.
  longClient.SpoolAbove = nextClient.SpoolAbove = kSpoolPageBodiesAbove;
  // For the stretch before a JobId is known, when there is no job that CancelJob could name. Once
  // the ticket is accepted, the canceled lambda further down takes over.
  auto cancelledResult = [](int pages) {
    return ScanResult{pages, core::Error(std::string(kCanceledText), core::ErrorKind::Canceled)};
  };

  // The scanner's own elements say which sources and colour modes it has; a device asked for
  // what it lacks either refuses the ticket or quietly scans something else.
  wsdSourceCaps caps;
  {
    core::Context ectx = ctx.WithTimeout(timing.Elements);
    auto elements = sendGetScannerElements(ectx, NewScannerHTTPClient(timing.Elements), url);
    // Tells a cancelled scan from a mere timeout of this lookup. Only the first ends the job;
    // after the second caps keeps its defaults, and the ticket is sent without the source checks.
    if (ctx.Done()) return cancelledResult(0);
    if (elements) caps = parseWSDSourceCaps(*elements, s.Source);
  }
  const bool feeder = s.Source == "adf" || s.Source == "adf_duplex";
  if (caps.Known && feeder && !caps.Present)
    return {0, core::Error("у сканера нет автоподатчика (АПД): выберите источник «Планшет»")};
  if (caps.Known && s.Source == "adf_duplex" && !caps.Duplex)
    return {0, core::Error("сканер не умеет сканировать обе стороны листа (дуплекс): выберите источник «АПД» для "
                           "одной стороны")};
  std::vector<std::string> offered = caps.ColorEntries;
  // Without the elements, a model known to scan only in colour is still not asked for grey.
  if (offered.empty() && HasQuirk(info.Model, Quirk::WSDColorOnly)) offered = {"RGB24"};
  ColorPlan color = PlanColorMode(offered, s.ColorMode);
  // The ticket follows the planned request while s keeps the user's choice. If the plan asks for
  // RGB24 to serve a grayscale job, the ticket says "color" and color.Convert tells the page loop
  // what to turn each page into.
  ScanSettings ticket = s;
  ticket.ColorMode = color.Request == "BlackAndWhite1" ? "bw" : color.Request == "Grayscale8" ? "grayscale" : "color";
  if (!color.Convert.empty())
    Logger::Info(log, "WSD", "Сканер не предлагает режим {}: сканируем в {} и переводим страницы в {}",
                 DeviceColorName(s.ColorMode), color.Request, color.Convert);

  std::string jobID, jobToken, finalSource, finalImages, lastFault;
  bool created = false;
  int warmUps = 0;
  // Attempt 1 sends the full ticket and attempt 2 the reduced one. Waiting for a warm-up does not
  // use up an attempt, so with the default of 30 waits a device may be asked up to 32 times: 31
  // full tickets and one reduced.
  for (int attempt = 1; attempt <= 2 && !created; ++attempt) {
    if (attempt == 2) {
      if (isFatalWSDDeviceFault(lastFault)) break;
      status("Повтор с совместимыми параметрами WSD...");
    }
    HTTPResponse r = DoHTTP(ctx, longClient, "POST", url, kSOAPContentType,
                            buildCreateScanJobXML(url, info, attempt == 2, ticket));
    // A transport error ends the job at once. The reduced ticket is kept for a device that
    // answered and refused.
    if (r.Err) {
      if (ctx.Done()) return cancelledResult(0);
      return {0, core::Wrapf(*r.Err, "ошибка связи WSD: {}", *r.Err)};
    }
    if (r.Status >= 200 && r.Status <= 299) {
      jobID = XMLFirst(r.Body, "JobId");
      jobToken = XMLFirst(r.Body, "JobToken");
      finalSource = XMLFirst(r.Body, "InputSource");
      finalImages = XMLFirst(r.Body, "ImagesToTransfer");
      // A success status alone is not enough, because the pages cannot be requested without both
      // values. A 2xx reply lacking either one is handled as a refusal.
      if (!jobID.empty() && !jobToken.empty()) {
        Logger::Info(log, "WSD", "CreateScanJob OK (attempt={}): JobId={} finalSource={} finalImages={}", attempt,
                     jobID, core::Quote(finalSource), core::Quote(finalImages));
        created = true;
        break;
      }
    }
    lastFault = extractSoapFault(r.Body, r.Status);
    Logger::Warn(log, "WSD", "CreateScanJob attempt {} failed: {}", attempt, lastFault);
    // A scanner that calibrates or warms its lamp refuses every ticket for a few seconds; the
    // full ticket is asked again until it is ready, before anything is taken away from it.
    if (attempt == 1 && isWarmingUpFault(lastFault) && warmUps < timing.WarmUpAttempts) {
      ++warmUps;
      status("Сканер калибруется или прогревает лампу, ожидание...");
      if (!ctx.SleepFor(timing.WarmUp)) return cancelledResult(0);
      // Undoes the loop's own increment, so the next round is attempt 1 again with the full
      // ticket.
      --attempt;
    }
  }
  if (!created) return {0, core::Errorf("сканер отклонил задание WSD: {}", lastFault)};
  // Compares what the device says it will do with what was asked. A reply without InputSource
  // matches neither this check nor the Platen one below, and the job goes on as requested.
  if (s.Source == "adf_duplex" && core::EqualFoldASCII(finalSource, "ADF")) {
    // The device took the duplex ticket as a single-sided one: its document would be fronts only.
    cancelWSDJob(url, jobID, log, timing.Cancel);
    return {0, core::Error("сканер принял двустороннее задание как одностороннее (InputSource=ADF): двустороннее "
                           "сканирование этим сканером не поддерживается, выберите источник «АПД»")};
  }

  bool single = s.Source == "platen";
  if (!single && core::EqualFoldASCII(finalSource, "Platen")) {
    single = true;
    Logger::Warn(log, "WSD",
                 "Сканер вернул DocumentFinalParameters InputSource=Platen вместо {} (проверьте бумагу в АПД) — "
                 "завершаем после 1 стр.",
                 s.Source);
  }
  int count = 1;
  int announced = 0;  // pages the device said it will deliver, 0 when it did not say
  if (!single) {
    // Sets how many pages to ask for. A reply of 10 with MaxPages 3 gives announced 10 and count
    // 3. A reply of 0, or none, leaves announced at 0 and count at MaxPages, or at 100 when no
    // limit is set, so the loop is bounded even if the device never reports an end.
    auto n = parseInt(finalImages);
    if (n && *n >= 1) {
      announced = *n;
      count = *n;
      if (s.MaxPages >= 1 && s.MaxPages <= count) count = s.MaxPages;
    } else {
      count = s.MaxPages >= 1 ? s.MaxPages : 100;
    }
  }

  int delivered = 0;
  // Captures by reference, so the result holds the pages delivered up to the moment of the call.
  // The device is told first, as otherwise it could go on feeding paper.
  auto canceled = [&] {
    cancelWSDJob(url, jobID, log, timing.Cancel);
    return ScanResult{delivered, core::Error(std::string(kCanceledText), core::ErrorKind::Canceled)};
  };
  // The normal end of a job. An end without a single page is turned into an error, so an empty
  // feeder is not reported as a finished scan.
  auto finish = [&]() -> ScanResult {
    if (delivered > 0) return {delivered, std::nullopt};
    return {0, core::Error("в сканере нет страниц для сканирования")};
  };
  for (int n = 1; n <= count; ++n) {
    if (ctx.Done()) return canceled();
    status(single ? std::string("Сканирование страницы (WSD)...")
                  : fmt::format("Сканирование страницы {} (АПД / WSD)...", n));
    // From the second feeder page on, a failure may simply mean that the paper ran out. This flag
    // therefore picks the shorter time limit and lets errors end the batch; the first page gets
    // the long limit and its errors are reported.
    bool laterFeederPage = !single && n >= 2;
    auto asked = std::chrono::steady_clock::now();
    HTTPResponse r = DoHTTP(ctx, laterFeederPage ? nextClient : longClient, "POST", url, kSOAPContentType,
                            buildRetrieveImageXML(url, jobID, jobToken, fmt::format("SCAN_{:03d}.JPG", n)),
                            {{"Accept", "multipart/related, application/soap+xml, image/jpeg, */*"}});
    if (r.Err) {
      if (ctx.Done()) return canceled();
      if (laterFeederPage) {
        // Silence ends a batch whose length the device left open; a page it announced that
        // does not come within the limit is lost, and the document would be silently short.
        bool timedOut = std::chrono::steady_clock::now() - asked >= timing.NextPage * 9 / 10;
        if (timedOut && n <= announced) {
          Logger::Warn(log, "WSD", "Страница {} из {} не пришла за {} мс: {}", n, announced, timing.NextPage.count(),
                       *r.Err);
          cancelWSDJob(url, jobID, log, timing.Cancel);
          return {delivered, core::Wrapf(*r.Err,
                                         "WSD: страница {} из {} не пришла от сканера — документ неполный, "
                                         "получено страниц: {}",
                                         n, announced, delivered)};
        }
        Logger::Warn(log, "WSD", "Завершение АПД после {} стр. (таймаут/закрытие следующего RetrieveImage: {})",
                     delivered, *r.Err);
        cancelWSDJob(url, jobID, log, timing.Cancel);
        return finish();
      }
      return {delivered, core::Wrapf(*r.Err, "ошибка RetrieveImage: {}", *r.Err)};
    }
    if (r.Status < 400) {
      WSDImage img = extractWSDImage(r.Header("Content-Type"), r.BodyBytes());
      // Some replies carry a fault under a success status, so the text is checked for the end of
      // the document before the missing image is called an error.
      if (img.Data.size() < 100) {
        if (isNoMoreImagesFault(r.BodyBytes())) return finish();
        return {delivered, core::Error("WSD вернул пустое изображение")};
      }
      Logger::Info(log, "WSD", "Получена страница #{}: {} байт ({})", n, img.Data.size(), img.MimeType);
      // Done before OnPage, so the receiver gets pages in the planned mode only. A page that
      // cannot be converted stops the job and is not passed on in the wrong colours.
      if (!color.Convert.empty()) {
        auto reduced = ReducePage(color, std::move(img.Data));
        if (!reduced)
          return {delivered, core::Wrapf(reduced.error(), "не удалось перевести страницу #{} в режим {}: {}", n,
                                         color.Convert, reduced.error())};
        img.Data = std::move(*reduced);
        img.MimeType = "image/jpeg";
      }
      if (cb.OnPage) {
        ScannedPage page{std::move(img.Data), img.MimeType, n, s.DPI, "wsd", nullptr};
        if (Status st = cb.OnPage(std::move(page)); !st.ok()) return {n, st.error()};
      }
      // Counted only after OnPage has accepted the page. As n rises by one and each failure leaves
      // the loop, delivered is also the number of pages handed over.
      delivered = n;
      if (single) return finish();
      continue;
    }
    if (isNoMoreImagesFault(r.BodyBytes())) {
      Logger::Info(log, "WSD", "Конец документа (ClientErrorNoImagesAvailable)");
      return finish();
    }
    // Any HTTP error on a later feeder page closes the document with the pages already received.
    // On the first page there is nothing to keep, so the fault text is returned.
    if (laterFeederPage) return finish();
    return {delivered, core::Errorf("ошибка WSD RetrieveImage: {}", extractSoapFault(r.BodyBytes(), r.Status))};
  }
  // Reached when count pages came without the device reporting an end, for example three pages
  // with MaxPages 3.
  return finish();
}

}  // namespace pelorix::protocol
