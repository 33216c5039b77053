/*
 * Scans through a list of drivers with fallback, and probes one address over several protocols at
 * once. Scan normalises the settings, gets the keys from protocolOrder and tries them in turn
 * until one succeeds or its failure rules out another attempt. ProbeIPWithPort lets every probe
 * fill a record of its own, waits for them together and only then merges the records, with WSD
 * taking precedence over eSCL and eSCL over Brother. Both methods are const and keep their working
 * state in local variables.
 */
#include "protocol/manager.h"

#include "core/text.h"
#include "protocol/url.h"

#include <ctime>
#include <thread>

namespace pelorix::protocol {

namespace {

constexpr int kStandardBrotherPort = 54921;

// A port of 0 or below counts as not set, so it is no custom port; neither is 54921 itself. A port
// such as 9100 is custom and moves the Brother driver ahead of WSD in protocolOrder.
bool customBrotherPort(const ScannerInfo& info) {
  return info.NativePort > 0 && info.NativePort != kStandardBrotherPort;
}

// A copy of the WSD answer into the result; the WSD probe is the richest source, so it
// decides the scan areas and capabilities outright.
void mergeWSD(ScannerInfo& r, const ScannerInfo& w) {
  r.HasWSD = true;
  r.WSDDeviceURL = w.WSDDeviceURL;
  r.WSDScanURL = w.WSDScanURL;
  r.SupportsPlaten = w.SupportsPlaten;
  r.SupportsADF = w.SupportsADF;
  r.SupportsDuplex = w.SupportsDuplex;
  r.MaxPlatenWidth1000 = w.MaxPlatenWidth1000;
  r.MaxPlatenHeight1000 = w.MaxPlatenHeight1000;
  r.MaxADFWidth1000 = w.MaxADFWidth1000;
  r.MaxADFHeight1000 = w.MaxADFHeight1000;
  // From here on an empty answer leaves the field as it was, so the placeholder name survives for
  // the web title to replace.
  if (!w.SupportedDPIs.empty()) r.SupportedDPIs = w.SupportedDPIs;
  if (!w.Model.empty()) r.Model = w.Model;
  if (!w.Name.empty()) r.Name = w.Name;
  if (!w.Manufacturer.empty()) r.Manufacturer = w.Manufacturer;
  if (!w.Serial.empty()) r.Serial = w.Serial;
  r.StatusText = w.StatusText;
}

// After a WSD answer only the protocol flag and the port are taken, so the WSD areas and status
// stay. The port is copied in both cases because protocolOrder needs it.
void mergeBrother(ScannerInfo& r, const ScannerInfo& b, bool wsdAnswered) {
  r.HasNative54921 = true;
  r.NativePort = b.NativePort;
  if (wsdAnswered) return;
  r.SupportsADF = b.SupportsADF;
  r.MaxPlatenWidth1000 = b.MaxPlatenWidth1000;
  r.MaxPlatenHeight1000 = b.MaxPlatenHeight1000;
  r.StatusText = b.StatusText;
}

// Called after mergeBrother, so without a WSD answer the eSCL values replace the feeder flag, the
// platen size and the status that the Brother probe left.
void mergeESCL(ScannerInfo& r, const ScannerInfo& e, bool wsdAnswered) {
  r.HasESCL = true;
  r.ESCLBaseURL = e.ESCLBaseURL;
  if (wsdAnswered) return;
  r.SupportsPlaten = e.SupportsPlaten;
  r.SupportsADF = e.SupportsADF;
  r.SupportsDuplex = e.SupportsDuplex;
  r.MaxPlatenWidth1000 = e.MaxPlatenWidth1000;
  r.MaxPlatenHeight1000 = e.MaxPlatenHeight1000;
  // The feeder is often shorter or narrower than the default feeder area: without its own
  // size a legal-size job would ask for more than the feeder scans.
  r.MaxADFWidth1000 = e.MaxADFWidth1000;
  r.MaxADFHeight1000 = e.MaxADFHeight1000;
  if (!e.SupportedDPIs.empty()) r.SupportedDPIs = e.SupportedDPIs;
  if (!e.Model.empty()) r.Model = e.Model;
  if (!e.Name.empty()) r.Name = e.Name;
  if (!e.Serial.empty()) r.Serial = e.Serial;
  r.StatusText = "Готов (eSCL)";
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The defaults go in before a probe sees the record, because the merges copy sizes and flags
// without checking whether the probe filled them.
ScannerInfo workingRecord(const std::string& ip, int port) {
  ScannerInfo s;
  s.IP = ip;
  s.NativePort = port;
  EnsureDefaults(s);
  return s;
}

}  // namespace

Manager::Manager(std::shared_ptr<Logger> logger) : Manager(std::move(logger), ManagerDrivers::Defaults()) {}

// logger_ is never null after this, so the log pointer handed to drivers and probes is valid as
// long as the manager lives.
Manager::Manager(std::shared_ptr<Logger> logger, ManagerDrivers drivers)
    : logger_(logger ? std::move(logger) : NewLogger(400)), drivers_(std::move(drivers)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<Logger> logger) {
  return std::make_shared<Manager>(std::move(logger));
}

// A protocol named in the settings is the only entry, which leaves Scan nothing to fall back to.
// With "auto", a profile with WSD, eSCL and Brother on 54921 gives wsd, brother_native, escl; the
// same profile on port 9100 gives brother_native, wsd, escl. The list is never empty.
std::vector<std::string> protocolOrder(const ScannerInfo& info, const ScanSettings& s) {
  if (s.Protocol != "auto") return {s.Protocol};
  bool custom = customBrotherPort(info);
  std::vector<std::string> list;
  if (info.HasWIA) list.push_back("wia");
  if (custom && info.HasNative54921) list.push_back("brother_native");
  if (info.HasWSD) list.push_back("wsd");
  if (!custom && info.HasNative54921) list.push_back("brother_native");
  if (info.HasESCL) list.push_back("escl");
  if (!list.empty()) return list;
  // Reached only when the profile has no protocol flag set; the preferred protocol is consulted
  // here and nowhere above.
  if (info.PreferredProtocol.empty() || info.PreferredProtocol == "auto") {
    if (custom) return {"brother_native", "wsd", "escl"};
    return {"wsd", "brother_native", "escl"};
  }
  return {info.PreferredProtocol};
}

ScanResult Manager::Scan(const core::Context& ctx, const ScannerInfo* info, const ScanSettings& settings,
                         const ProgressCallbacks& cb) const {
  if (!info) return {0, core::Error("сканер не выбран")};
  ScanSettings s = settings;
  Normalize(s);
  std::vector<std::string> keys = protocolOrder(*info, s);

  std::optional<core::Error> lastErr;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    if (ctx.Done()) return {0, core::Error("сканирование отменено")};

    bool delivered = false;
    ProgressCallbacks wrapped;
    wrapped.OnStatus = cb.OnStatus;
    // The flag is set before the caller's callback runs, so a page that the callback refuses also
    // rules out a fallback. The lambda holds references to locals of this loop pass and must not
    // be called after it.
    wrapped.OnPage = [&delivered, &cb](ScannedPage p) -> core::Status {
      delivered = true;
      if (cb.OnPage) return cb.OnPage(std::move(p));
      return core::OK();
    };

    ScanResult r;
    auto it = drivers_.Scanners.find(key);
    // An unknown key or an empty driver entry becomes an error result like that of a failed
    // driver, so the next protocol still gets its turn.
    if (it == drivers_.Scanners.end() || !it->second) {
      r = {0, core::Errorf("неизвестный протокол: {}", key)};
    } else {
      r = it->second(ctx, *info, wrapped, logger_.get(), s);
    }
    if (!r.Err) return r;

    // No other driver is tried after a cancellation, after a DeviceState error or once a page has
    // gone out: a new driver would start the job over and could deliver the same pages twice.
    if (ctx.Done() || delivered || r.Err->Is(core::ErrorKind::DeviceState)) return r;

    lastErr = r.Err;
    if (i + 1 < keys.size()) {
      const std::string& next = keys[i + 1];
      Logger::Warn(logger_.get(), "SCAN", "Протокол {} не сработал ({}), пробуем {}...", key, *r.Err, next);
      if (cb.OnStatus) cb.OnStatus("Переключение на протокол " + next + "...");
    }
  }
  // Every attempt failed before delivering a page, hence the count of 0; the error is that of the
  // last driver tried.
  return {0, lastErr};
}

ScannerInfo Manager::ProbeIPWithPort(const core::Context& ctx, std::string_view rawIP, const std::string& wsdHint,
                                     const std::string& esclHint, int nativePort, ProbeOptions opts) const {
  // An IPv6 address is accepted as users type it, with or without brackets: the profile keeps
  // it bare, the protocols that build URLs get it in brackets, the TCP one bare.
  const std::string ip = BareHost(rawIP);
  const std::string urlHost = URLHost(ip);
  const int port = nativePort < 1 ? kStandardBrotherPort : nativePort;
  Logger* log = logger_.get();

  ScannerInfo result;
  result.IP = ip;
  result.Name = "Сканер (" + ip + ")";
  result.NativePort = port;
  result.SupportsPlaten = true;
  result.SupportsADF = true;
  result.LastCheckedUnix = static_cast<int64_t>(std::time(nullptr));
  EnsureDefaults(result);

  Logger::Info(log, "PROBE", "Проверка {} (WSD + Brother TCP:{} + eSCL)...", ip, port);

  // The port is 0 in the WSD and eSCL records because their merges do not read it; only the
  // Brother record carries the real one.
  ScannerInfo wsdRec = workingRecord(ip, 0);
  ScannerInfo brRec = workingRecord(ip, port);
  ScannerInfo esclRec = workingRecord(ip, 0);
  bool wsdOK = false, brOK = false, esclOK = false;
  std::string title;
  {
    // Each task writes only its own record and result slot; the joins publish them.
    std::jthread tWSD([&] { wsdOK = drivers_.WSD && drivers_.WSD(ctx, urlHost, wsdHint, wsdRec, log); });
    std::jthread tBr([&] { brOK = drivers_.Brother && drivers_.Brother(ctx, ip, port, brRec, log); });
    std::jthread tESCL([&] { esclOK = drivers_.ESCL && drivers_.ESCL(ctx, urlHost, esclHint, esclRec, log); });
    // Closing the block joins all four threads, so the whole probe takes as long as its slowest
    // task, and the records must not be read before that point.
    std::jthread tTitle([&] {
      if (drivers_.WebTitle) title = drivers_.WebTitle(ctx, urlHost);
    });
  }

  // One address can serve several scanners under different eSCL paths (a scan server, a
  // multi-engine MFP). When the profile's own path is silent, the one that answered instead
  // is another scanner: the profile must not silently move to it.
  if (esclOK && opts.StayOnESCLBase && !esclHint.empty() && trimSlashes(esclRec.ESCLBaseURL) != trimSlashes(esclHint)) {
    Logger::Warn(log, "PROBE", "eSCL {} не ответил; по адресу {} отвечает другой сканер ({}) — профиль остаётся на своём",
                 esclHint, esclRec.ESCLBaseURL, esclRec.Model);
    // Clearing the flag skips mergeESCL altogether, so neither the address nor the capabilities of
    // the other scanner reach the profile.
    esclOK = false;
  }
  // The order matters: later merges overwrite earlier ones, and wsdOK tells them to add only their
  // flag and address or port.
  if (wsdOK) mergeWSD(result, wsdRec);
  if (brOK) mergeBrother(result, brRec, wsdOK);
  if (esclOK) mergeESCL(result, esclRec, wsdOK);
  // The page title only fills gaps: the model if no probe gave one, and the name if it still
  // begins with the placeholder prefix set above.
  if (!title.empty()) {
    if (result.Model.empty()) result.Model = title;
    if (core::HasPrefix(result.Name, "Сканер (")) result.Name = title;
  }
  // Comes after the title, which would otherwise never find the model empty.
  if (result.Model.empty()) result.Model = "Сетевой сканер " + ip;
  result.Online = result.HasWSD || result.HasNative54921 || result.HasESCL || result.HasWIA;
  if (!result.Online) result.StatusText = "Не отвечает";

  Logger::Info(log, "PROBE", "Результат {}: WSD={}, 54921={}, eSCL={}, model={}", ip, result.HasWSD,
               result.HasNative54921, result.HasESCL, result.Model);
  return result;
}

}  // namespace pelorix::protocol
