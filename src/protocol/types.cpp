#include "protocol/types.h"

#include "core/text.h"

#include <array>

namespace pelorix::protocol {

namespace {

int Convert(int mm, double per_inch) { return static_cast<int>(static_cast<double>(mm) * per_inch / 25.4 + 0.5); }

const std::array<PaperSpec, 5>& PaperTable() {
  static const std::array<PaperSpec, 5> table = {{
      {"a4", 210, 297},
      {"letter", 216, 279},
      {"a5", 148, 210},
      {"legal", 216, 356},
      {"auto", 216, 297},
  }};
  return table;
}

}  // namespace

int PaperSpec::Width300ths() const { return Convert(WidthMM, 300); }
int PaperSpec::Height300ths() const { return Convert(HeightMM, 300); }
int PaperSpec::WidthThousandths() const { return Convert(WidthMM, 1000); }
int PaperSpec::HeightThousandths() const { return Convert(HeightMM, 1000); }

PaperSpec GetPaperSpec(std::string_view key) {
  std::string k = core::ToLowerASCII(core::TrimSpace(key));
  for (const auto& p : PaperTable())
    if (p.ID == k) return p;
  return PaperTable()[0];
}

std::string sanitizeID(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    out += '_';
    // One "_" per character: skip the continuation bytes of a well-formed multi-byte character.
    size_t n = 1;
    if (c >= 0xC0) {
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      while (n < want && i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
      if (n != want) n = 1;
    }
    i += n;
  }
  if (out.size() > 36) out.resize(36);
  return out;
}

void EnsureDefaults(ScannerInfo& s) {
  if (s.NativePort < 1) s.NativePort = 54921;
  if (s.Icon.empty()) s.Icon = s.HasWIA ? "usb" : s.SupportsADF ? "mfp" : "scanner";
  if (s.PreferredProtocol.empty()) s.PreferredProtocol = s.HasWIA ? "wia" : "auto";
  if (s.DefaultSource.empty()) s.DefaultSource = "platen";
  if (s.DefaultColorMode.empty()) s.DefaultColorMode = "color";
  if (s.DefaultPaperSize.empty()) s.DefaultPaperSize = "a4";
  if (s.DefaultDPI < 75 || s.DefaultDPI > 1200) s.DefaultDPI = 300;
  if (s.MaxPlatenWidth1000 < 1) s.MaxPlatenWidth1000 = 8500;
  if (s.MaxPlatenHeight1000 < 1) s.MaxPlatenHeight1000 = 11700;
  if (s.MaxADFWidth1000 < 1) s.MaxADFWidth1000 = 8500;
  if (s.MaxADFHeight1000 < 1) s.MaxADFHeight1000 = 14000;
  if (s.SupportedDPIs.empty()) s.SupportedDPIs = {100, 150, 200, 300, 600};
  if (s.ID.empty()) {
    if (s.HasWIA && !s.WIADeviceID.empty()) s.ID = "wia_" + sanitizeID(s.WIADeviceID);
    else if (!s.IP.empty()) s.ID = "prof_" + sanitizeID(s.IP) + "_" + NewUUID().substr(0, 4);
    else s.ID = "prof_" + NewUUID().substr(0, 8);
  }
}

void Normalize(ScanSettings& s) {
  if (s.Protocol.empty()) s.Protocol = "auto";
  if (s.Source.empty()) s.Source = "platen";
  if (s.ColorMode.empty()) s.ColorMode = "color";
  if (s.PaperSize.empty()) s.PaperSize = "a4";
  if (s.DPI < 75 || s.DPI > 1200) s.DPI = 300;
  if (s.Brightness < -50) s.Brightness = -50;
  if (s.Brightness > 50) s.Brightness = 50;
  if (s.Contrast < -50) s.Contrast = -50;
  if (s.Contrast > 50) s.Contrast = 50;
}

core::Json ToJson(const ScannerInfo& s) {
  core::Json j = core::Json::object();
  j["id"] = s.ID;
  j["ip"] = s.IP;
  j["name"] = s.Name;
  j["model"] = s.Model;
  j["manufacturer"] = s.Manufacturer;
  j["serial"] = s.Serial;
  j["icon"] = s.Icon;
  j["location"] = s.Location;
  j["preferredProtocol"] = s.PreferredProtocol;
  j["defaultSource"] = s.DefaultSource;
  j["defaultColorMode"] = s.DefaultColorMode;
  j["defaultPaperSize"] = s.DefaultPaperSize;
  j["defaultDpi"] = s.DefaultDPI;
  j["wsdDeviceUrl"] = s.WSDDeviceURL;
  j["wsdScanUrl"] = s.WSDScanURL;
  j["esclBaseUrl"] = s.ESCLBaseURL;
  j["nativePort"] = s.NativePort;
  if (!s.WIADeviceID.empty()) j["wiaDeviceId"] = s.WIADeviceID;
  j["hasWsd"] = s.HasWSD;
  j["hasNative54921"] = s.HasNative54921;
  j["hasEscl"] = s.HasESCL;
  j["hasWia"] = s.HasWIA;
  j["supportsPlaten"] = s.SupportsPlaten;
  j["supportsAdf"] = s.SupportsADF;
  j["supportsDuplex"] = s.SupportsDuplex;
  j["maxPlatenWidth1000"] = s.MaxPlatenWidth1000;
  j["maxPlatenHeight1000"] = s.MaxPlatenHeight1000;
  j["maxAdfWidth1000"] = s.MaxADFWidth1000;
  j["maxAdfHeight1000"] = s.MaxADFHeight1000;
  if (s.SupportedDPIs.empty()) j["supportedDpis"] = nullptr;
  else j["supportedDpis"] = s.SupportedDPIs;
  j["statusText"] = s.StatusText;
  j["discoverySource"] = s.DiscoverySource;
  j["online"] = s.Online;
  j["lastCheckedUnix"] = s.LastCheckedUnix;
  if (s.DefaultSkipBlankPages) j["defaultSkipBlankPages"] = true;
  if (s.DefaultUpright) j["defaultUpright"] = true;
  return j;
}

core::Json ToJson(const ScanSettings& s) {
  core::Json j = core::Json::object();
  j["protocol"] = s.Protocol;
  j["source"] = s.Source;
  j["colorMode"] = s.ColorMode;
  j["paperSize"] = s.PaperSize;
  j["dpi"] = s.DPI;
  j["brightness"] = s.Brightness;
  j["contrast"] = s.Contrast;
  j["maxPages"] = s.MaxPages;
  if (s.SkipBlankPages) j["skipBlankPages"] = true;
  if (s.Straighten) j["straighten"] = true;
  if (s.Upright) j["upright"] = true;
  return j;
}

Status FromJson(const core::Json& j, ScannerInfo& s) {
  core::JsonReader r(j, "ScannerInfo");
  r.Str("id", s.ID).Str("ip", s.IP).Str("name", s.Name).Str("model", s.Model);
  r.Str("manufacturer", s.Manufacturer).Str("serial", s.Serial).Str("icon", s.Icon);
  r.Str("location", s.Location).Str("preferredProtocol", s.PreferredProtocol);
  r.Str("defaultSource", s.DefaultSource).Str("defaultColorMode", s.DefaultColorMode);
  r.Str("defaultPaperSize", s.DefaultPaperSize).Int("defaultDpi", s.DefaultDPI);
  r.Str("wsdDeviceUrl", s.WSDDeviceURL).Str("wsdScanUrl", s.WSDScanURL).Str("esclBaseUrl", s.ESCLBaseURL);
  r.Int("nativePort", s.NativePort).Str("wiaDeviceId", s.WIADeviceID);
  r.Bool("hasWsd", s.HasWSD).Bool("hasNative54921", s.HasNative54921).Bool("hasEscl", s.HasESCL);
  r.Bool("hasWia", s.HasWIA).Bool("supportsPlaten", s.SupportsPlaten).Bool("supportsAdf", s.SupportsADF);
  r.Bool("supportsDuplex", s.SupportsDuplex);
  r.Int("maxPlatenWidth1000", s.MaxPlatenWidth1000).Int("maxPlatenHeight1000", s.MaxPlatenHeight1000);
  r.Int("maxAdfWidth1000", s.MaxADFWidth1000).Int("maxAdfHeight1000", s.MaxADFHeight1000);
  r.IntList("supportedDpis", s.SupportedDPIs);
  r.Str("statusText", s.StatusText).Str("discoverySource", s.DiscoverySource);
  r.Bool("online", s.Online).Int64("lastCheckedUnix", s.LastCheckedUnix);
  r.Bool("defaultSkipBlankPages", s.DefaultSkipBlankPages).Bool("defaultUpright", s.DefaultUpright);
  return r.status();
}

Status FromJson(const core::Json& j, ScanSettings& s) {
  core::JsonReader r(j, "ScanSettings");
  r.Str("protocol", s.Protocol).Str("source", s.Source).Str("colorMode", s.ColorMode);
  r.Str("paperSize", s.PaperSize).Int("dpi", s.DPI).Int("brightness", s.Brightness);
  r.Int("contrast", s.Contrast).Int("maxPages", s.MaxPages);
  r.Bool("skipBlankPages", s.SkipBlankPages).Bool("straighten", s.Straighten).Bool("upright", s.Upright);
  return r.status();
}

}  // namespace pelorix::protocol
