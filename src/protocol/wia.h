// Scanners attached to the hub's own PC. On Windows they are reached through Windows Image
// Acquisition, driven by generated PowerShell scripts (wia_windows.cpp); on other systems the
// same two operations run SANE's scanimage (wia_posix.cpp). The protocol key stays "wia" and
// the profile fields (WIADeviceID, HasWIA) are the same on both; only the product name in the
// user-facing texts differs ("Windows WIA" or "SANE").
//
// The platform-neutral pieces (script texts, output parsing, profile building, the temporary
// folder and page collection) live in wia.cpp so that every platform's tests can check them.
#pragma once

#include "core/context.h"
#include "protocol/driver.h"
#include "protocol/logger.h"
#include "protocol/types.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelorix::protocol {

// Lists the local scanners as profiles (possibly none; never an error).
std::vector<ScannerInfo> DiscoverLocalWIAScanners(const core::Context& ctx, Logger* log);

// Scans with the profile's local device; pages are delivered after the scan program has ended.
ScanResult ScanWIA(const core::Context& ctx, const ScannerInfo& info, const ProgressCallbacks& cb, Logger* log,
                   const ScanSettings& settings);

// ---- shared pieces

// The product words of the texts: "Windows WIA" / "WIA" on Windows, "SANE" / "SANE" elsewhere.
struct wiaProduct {
  std::string Long;
  std::string Short;
};
const wiaProduct& wiaPlatformProduct();
wiaProduct wiaWindowsProduct();
wiaProduct wiaSaneProduct();

std::string wiaDefaultName(const wiaProduct& p);           // "Windows WIA Сканер"
std::string wiaReadyStatus(const wiaProduct& p);           // "Готов (Windows WIA)"
std::string wiaDiscoverySource(const wiaProduct& p);       // "Windows WIA (USB/Локальный)"
std::string wiaScanStatus(const wiaProduct& p, std::string_view source);
std::string wiaRunError(const wiaProduct& p, std::string_view output, const std::optional<core::Error>& err);
std::string wiaNoImages(const wiaProduct& p);              // "Windows WIA не вернул изображений"
std::string wiaFeederNotSwitched(const wiaProduct& p);     // the feeder text of the scan script

struct wiaDeviceEntry {
  std::string ID;
  std::string Name;
  std::string Manufacturer;
};

struct wiaScanParams {
  std::string DeviceID;
  std::string Folder;
  int DPI = 300;
  int Intent = 1;  // 1 colour, 2 greyscale, 4 text
  bool UseFeeder = false;
  bool UseDuplex = false;
  int PageLimit = 1;
};

// Settings must be normalised.
wiaScanParams wiaParamsFor(const ScannerInfo& info, const ScanSettings& settings, const std::string& folder);

// A PowerShell single-quoted literal of s: every quote character PowerShell accepts as a
// single quote (also the typographic ones) is doubled, so the text is taken literally.
std::string psQuote(std::string_view s);
std::string BuildWIAListScript();
std::string BuildWIAScanScript(const wiaScanParams& p);
// The PowerShell command line of a script (program first).
std::vector<std::string> wiaPowerShellArgv(const std::string& script);

// The listing script's output: "[]", empty, one object or a list of objects. Anything that is
// not such JSON gives no entries.
std::vector<wiaDeviceEntry> parseWIAListOutput(std::string_view out);

// "wia_" and the sanitised device identifier; when sanitising cuts the identifier short, the
// cut part and a hash of the whole, so that devices differing only at the end stay apart.
std::string wiaProfileID(std::string_view deviceID);

// Profiles for the entries with an identifier, in order, each logged.
std::vector<ScannerInfo> wiaProfilesFrom(const std::vector<wiaDeviceEntry>& entries, const wiaProduct& p,
                                         Logger* log);

// A new folder "pelorix-wia-<random>" in the system's temporary directory, owner-only; removed
// with everything in it when the holder goes away.
class wiaTempFolder {
 public:
  static core::Result<wiaTempFolder> Create();
  wiaTempFolder(wiaTempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  wiaTempFolder& operator=(wiaTempFolder&&) = delete;
  wiaTempFolder(const wiaTempFolder&) = delete;
  ~wiaTempFolder();
  const std::filesystem::path& Path() const { return path_; }

 private:
  explicit wiaTempFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Delivers the folder's "page_*.jpg" files in name order, skipping files that cannot be read
// or hold fewer than 100 bytes.
ScanResult deliverWIAPages(const std::filesystem::path& folder, int dpi, const ProgressCallbacks& cb,
                           const wiaProduct& p);

#ifndef _WIN32
// ---- the SANE side: which of the device's option values stand for the requested source and
// colour, read from "scanimage --all-options".
struct saneChoices {
  bool Known = false;  // false: the options could not be read; the scan then names common values
  std::vector<std::string> Sources;
  std::vector<std::string> Modes;
  std::vector<int> Resolutions;  // a list ("75|150|300dpi"), or empty when a range is given
  int ResolutionMin = 0, ResolutionMax = 0, ResolutionStep = 0;  // a range ("50..1200dpi (in steps of 1)")
  double MaxWidthMM = 0, MaxHeightMM = 0;  // the upper ends of -x and -y, 0 when not given
};
saneChoices parseSaneChoices(std::string_view allOptions);
// The resolution the backend will scan at for a request: the nearest listed value, or the
// request clamped to the range and put on its steps; the request itself when nothing is known.
int chooseSaneResolution(const saneChoices& c, int dpi);
// The resolutions a profile offers: the listed ones, or the usual steps inside the range.
std::vector<int> saneOfferedResolutions(const saneChoices& c);
// The width and height to pass as -x and -y for a paper key, in millimetres, within what the
// device can scan ("auto": all of it). Zero when the device gives no area.
std::pair<double, double> saneScanArea(const saneChoices& c, const std::string& paper);
// The --mode value for an intent (1 colour, 2 greyscale, 4 text); greyscale stands in for text
// where the device has no line-art mode.
std::string chooseSaneMode(const saneChoices& c, int intent);
// The --source value ("" leaves the device's default); false when a feeder is asked and the
// device lists none, or duplex is asked and the device lists no duplex source.
bool chooseSaneSource(const saneChoices& c, const wiaScanParams& p, std::string& out);
#endif

}  // namespace pelorix::protocol
