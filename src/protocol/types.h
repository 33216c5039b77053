// The shared vocabulary of the scan model: scanner profiles, per-job settings, the paper
// table, pages delivered by drivers and the progress callbacks.
#pragma once

#include "core/error.h"
#include "core/spool_file.h"
#include "core/json.h"
#include "core/record_fields.h"
#include "core/uuid.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

using core::Error;
using core::Status;

struct ScannerInfo {
  std::string ID;
  std::string IP;
  std::string Name;
  std::string Model;
  std::string Manufacturer;
  std::string Serial;
  std::string Icon;
  std::string Location;
  std::string PreferredProtocol;
  std::string DefaultSource;
  std::string DefaultColorMode;
  std::string DefaultPaperSize;
  int DefaultDPI = 0;
  std::string WSDDeviceURL;
  std::string WSDScanURL;
  std::string ESCLBaseURL;
  int NativePort = 0;
  std::string WIADeviceID;
  bool HasWSD = false;
  bool HasNative54921 = false;
  bool HasESCL = false;
  bool HasWIA = false;
  bool SupportsPlaten = false;
  bool SupportsADF = false;
  bool SupportsDuplex = false;
  int MaxPlatenWidth1000 = 0;
  int MaxPlatenHeight1000 = 0;
  int MaxADFWidth1000 = 0;
  int MaxADFHeight1000 = 0;
  std::vector<int> SupportedDPIs;  // empty is written as null
  std::string StatusText;
  std::string DiscoverySource;
  bool Online = false;
  int64_t LastCheckedUnix = 0;
  bool DefaultSkipBlankPages = false;  // the profile's default for the job option
  bool DefaultUpright = false;         // ... and for turning pages upright

  bool operator==(const ScannerInfo&) const = default;
};

struct ScanSettings {
  std::string Protocol;
  std::string Source;
  std::string ColorMode;
  std::string PaperSize;
  int DPI = 0;
  int Brightness = 0;
  int Contrast = 0;
  int MaxPages = 0;
  // Beyond the designed options; both off unless asked for, and then written as keys that
  // older readers skip.
  bool SkipBlankPages = false;  // feeder backs and other empty pages are dropped
  bool Straighten = false;      // every page is turned straight and cut free of the backing
  bool Upright = false;         // a page whose text stands sideways or upside down is turned upright

  bool operator==(const ScanSettings&) const = default;
};

struct PaperSpec {
  std::string ID;
  int WidthMM = 0;
  int HeightMM = 0;

  int Width300ths() const;
  int Height300ths() const;
  int WidthThousandths() const;
  int HeightThousandths() const;
};

struct ScannedPage {
  std::string Data;  // encoded image bytes as received (empty when spooled)
  std::string MimeType;
  int PageNumber = 0;
  int DPI = 0;
  std::string UsedProtocol;
  // A large page body that went to a file as it arrived: the bytes are read from there.
  std::shared_ptr<const core::SpoolFile> Spooled;

  // The page's bytes wherever they are.
  std::string_view Bytes() const { return Spooled ? Spooled->View() : std::string_view(Data); }
};

// Both callbacks run on the executor's task, one call at a time, pages in page order.
struct ProgressCallbacks {
  std::function<void(const std::string&)> OnStatus;
  // An error means the page could not be stored: the executor stops and returns it.
  std::function<Status(ScannedPage)> OnPage;
};

void EnsureDefaults(ScannerInfo& s);
void Normalize(ScanSettings& s);
PaperSpec GetPaperSpec(std::string_view key);
std::string sanitizeID(std::string_view s);

// Kept in the one identifier maker of core; re-exported as the design's name.
inline std::string NewUUID() { return core::NewUUID(); }
inline Error DeviceStateError(std::string msg) { return core::DeviceStateError(std::move(msg)); }

}  // namespace pelorix::protocol

// The field tables, in key order (config.json, the API and the state alike).
namespace pelorix::core {

template <>
struct RecordTable<protocol::ScannerInfo> {
  using S = protocol::ScannerInfo;
  static constexpr std::string_view name = "ScannerInfo";
  static constexpr std::string_view goType = "protocol.ScannerInfo";
  static constexpr auto fields = std::tuple{
      Key("id", &S::ID),
      Key("ip", &S::IP),
      Key("name", &S::Name),
      Key("model", &S::Model),
      Key("manufacturer", &S::Manufacturer),
      Key("serial", &S::Serial),
      Key("icon", &S::Icon),
      Key("location", &S::Location),
      Key("preferredProtocol", &S::PreferredProtocol),
      Key("defaultSource", &S::DefaultSource),
      Key("defaultColorMode", &S::DefaultColorMode),
      Key("defaultPaperSize", &S::DefaultPaperSize),
      Key("defaultDpi", &S::DefaultDPI),
      Key("wsdDeviceUrl", &S::WSDDeviceURL),
      Key("wsdScanUrl", &S::WSDScanURL),
      Key("esclBaseUrl", &S::ESCLBaseURL),
      Key("nativePort", &S::NativePort),
      Key("wiaDeviceId", &S::WIADeviceID, Write::UnlessDefault),
      Key("hasWsd", &S::HasWSD),
      Key("hasNative54921", &S::HasNative54921),
      Key("hasEscl", &S::HasESCL),
      Key("hasWia", &S::HasWIA),
      Key("supportsPlaten", &S::SupportsPlaten),
      Key("supportsAdf", &S::SupportsADF),
      Key("supportsDuplex", &S::SupportsDuplex),
      Key("maxPlatenWidth1000", &S::MaxPlatenWidth1000),
      Key("maxPlatenHeight1000", &S::MaxPlatenHeight1000),
      Key("maxAdfWidth1000", &S::MaxADFWidth1000),
      Key("maxAdfHeight1000", &S::MaxADFHeight1000),
      Key("supportedDpis", &S::SupportedDPIs, Write::NullWhenEmpty),
      Key("statusText", &S::StatusText),
      Key("discoverySource", &S::DiscoverySource),
      Key("online", &S::Online),
      Key("lastCheckedUnix", &S::LastCheckedUnix),
      Key("defaultSkipBlankPages", &S::DefaultSkipBlankPages, Write::UnlessDefault),
      Key("defaultUpright", &S::DefaultUpright, Write::UnlessDefault),
  };
};

template <>
struct RecordTable<protocol::ScanSettings> {
  using S = protocol::ScanSettings;
  static constexpr std::string_view name = "ScanSettings";
  static constexpr std::string_view goType = "protocol.ScanSettings";
  static constexpr auto fields = std::tuple{
      Key("protocol", &S::Protocol),
      Key("source", &S::Source),
      Key("colorMode", &S::ColorMode),
      Key("paperSize", &S::PaperSize),
      Key("dpi", &S::DPI),
      Key("brightness", &S::Brightness),
      Key("contrast", &S::Contrast),
      Key("maxPages", &S::MaxPages),
      Key("skipBlankPages", &S::SkipBlankPages, Write::UnlessDefault),
      Key("straighten", &S::Straighten, Write::UnlessDefault),
      Key("upright", &S::Upright, Write::UnlessDefault),
  };
};

}  // namespace pelorix::core

namespace pelorix::protocol {

core::Json ToJson(const ScannerInfo& s);
core::Json ToJson(const ScanSettings& s);
// Strict decoding (wrong types are errors; unknown keys ignored; keys case-insensitive).
// Values absent from the object keep what `out` held.
Status FromJson(const core::Json& j, ScannerInfo& out);
Status FromJson(const core::Json& j, ScanSettings& out);

}  // namespace pelorix::protocol
