/*
 * Lists and runs local scanners by generating PowerShell scripts for Windows WIA, and turns their
 * results into profiles and pages. Listing output goes through parseWIAListOutput to
 * wiaProfilesFrom. For a scan, wiaParamsFor feeds BuildWIAScanScript, whose script saves numbered
 * files that deliverWIAPages reads back. Running the scripts is the caller's part, and a
 * wiaTempFolder used for the files must live until delivery ends. The wiaProduct argument only
 * changes wording, so SANE can share the messages and the profile code.
 */
#include "protocol/wia.h"

#include "core/hash.h"
#include "core/path.h"
#include "core/json.h"
#include "core/text.h"
#include "core/uuid.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace pelorix::protocol {

namespace fs = std::filesystem;

wiaProduct wiaWindowsProduct() { return {"Windows WIA", "WIA"}; }
wiaProduct wiaSaneProduct() { return {"SANE", "SANE"}; }

std::string wiaDefaultName(const wiaProduct& p) { return p.Long + " Сканер"; }
std::string wiaReadyStatus(const wiaProduct& p) { return "Готов (" + p.Long + ")"; }
std::string wiaDiscoverySource(const wiaProduct& p) { return p.Long + " (USB/Локальный)"; }
std::string wiaScanStatus(const wiaProduct& p, std::string_view source) {
  return source == "platen" ? "Сканирование с планшета (" + p.Long + ")..." : "Сканирование из АПД (" + p.Long + ")...";
}
// A run without an error value prints "<nil>" in the brackets, so the message keeps its shape.
std::string wiaRunError(const wiaProduct& p, std::string_view output, const std::optional<core::Error>& err) {
  return "ошибка " + p.Long + ": " + std::string(core::TrimSpace(output)) + " (" +
         (err ? err->Message() : std::string("<nil>")) + ")";
}
std::string wiaNoImages(const wiaProduct& p) { return p.Long + " не вернул изображений"; }
std::string wiaFeederNotSwitched(const wiaProduct& p) {
  return "Драйвер " + p.Long +
         " не переключился на АПД (автоподатчик не найден или не поддерживается этим драйвером). Попробуйте сетевой "
         "протокол WSD или Brother 54921.";
}

// Expects settings that went through Normalize, since DPI is passed on unchecked. Any source other
// than the two feeder ones means the glass, and any unknown colour mode gets the colour intent.
wiaScanParams wiaParamsFor(const ScannerInfo& info, const ScanSettings& s, const std::string& folder) {
  wiaScanParams p;
  p.DeviceID = info.WIADeviceID;
  p.Folder = folder;
  p.DPI = s.DPI;
  p.Intent = s.ColorMode == "grayscale" ? 2 : s.ColorMode == "bw" ? 4 : 1;
  p.UseFeeder = s.Source == "adf" || s.Source == "adf_duplex";
  p.UseDuplex = s.Source == "adf_duplex";
  // The glass gives one page whatever MaxPages says. A feeder with MaxPages 0 gets 100, which
  // keeps the script's loop bounded; with 5 it gets 5.
  p.PageLimit = p.UseFeeder ? (s.MaxPages >= 1 ? s.MaxPages : 100) : 1;
  return p;
}

// Makes a PowerShell literal: it's becomes 'it''s'. Single-quoted text expands neither $ nor
// backticks, so quotes are all that needs doubling. Any outside text put into a script has to pass
// through here.
std::string psQuote(std::string_view s) {
  // PowerShell ends a single-quoted string at ' and at the typographic quotes U+2018..U+201B.
  static const std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  for (size_t i = 0; i < s.size();) {
    bool matched = false;
    for (auto q : quotes) {
      if (s.substr(i, q.size()) == q) {
        // The quote is doubled as the character it is, so PowerShell reads back the same one.
        out += q;
        out += q;
        i += q.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  out += "'";
  return out;
}

namespace {

// Helpers shared by both scripts. The scripts use single quotes only, so that no double quote
// has to survive the Windows command line.
constexpr std::string_view kPrelude = R"PS($ErrorActionPreference = 'Stop'
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
function Set-WiaProp($props, [int]$id, $value) {
  foreach ($p in $props) {
    if ($p.PropertyID -eq $id) {
      try { $p.Value = $value; return $true } catch { return $false }
    }
  }
  return $false
}
function Get-WiaProp($props, [int]$id) {
  foreach ($p in $props) {
    if ($p.PropertyID -eq $id) {
      try { return $p.Value } catch { return $null }
    }
  }
  return $null
}
)PS";

// Needs Get-WiaProp from kPrelude. Name and maker are read by property number first, then by
// property name if that gave nothing. An empty list is written out as '[]' explicitly, and a
// single device leaves ConvertTo-Json as a bare object, which parseWIAListOutput wraps.
constexpr std::string_view kListBody = R"PS($dm = New-Object -ComObject WIA.DeviceManager
$list = @()
foreach ($info in $dm.DeviceInfos) {
  if ($info.Type -ne 1) { continue }
  $name = [string](Get-WiaProp $info.Properties 7)
  $maker = [string](Get-WiaProp $info.Properties 3)
  if ([string]::IsNullOrEmpty($name)) { try { $name = [string]$info.Properties.Item('Name').Value } catch {} }
  if ([string]::IsNullOrEmpty($maker)) { try { $maker = [string]$info.Properties.Item('Manufacturer').Value } catch {} }
  $list += [pscustomobject]@{ id = [string]$info.DeviceID; name = $name; manufacturer = $maker }
}
if ($list.Count -eq 0) { Write-Output '[]' } else { Write-Output ($list | ConvertTo-Json -Compress) }
)PS";

// Runs after kPrelude and the variables BuildWIAScanScript assigns. Without a feeder item, the
// device-level switch counts only if property 3088 reads back with bit 1 set (duplex writes 5,
// which has it too); otherwise the script throws rather than scan from the glass. From the second
// page on, a cleared bit 1 in property 3087 ends the loop. A failed first transfer is retried as
// BMP, while a later failure ends the batch and keeps the pages already saved. Numbers are padded
// to three digits, page_001.jpg, so that names sort in page order.
constexpr std::string_view kScanBody = R"PS($jpegFormat = '{B96B3CAE-0728-11D3-9D7B-0000F81EF32E}'
$bmpFormat = '{B96B3CAB-0728-11D3-9D7B-0000F81EF32E}'
$feederCategory = '{FE131934-F84C-42AD-8DA4-6129CDDD7288}'
$flatbedCategory = '{FB607B1F-43F3-488B-855B-FB703EC342A6}'
$dm = New-Object -ComObject WIA.DeviceManager
$info = $null
foreach ($d in $dm.DeviceInfos) {
  if ([string]$d.DeviceID -ceq $deviceId) { $info = $d; break }
}
if ($null -eq $info) { throw 'WIA scanner not found' }
$device = $info.Connect()
$handling = 2
if ($useFeeder -eq 1) { $handling = 1; if ($useDuplex -eq 1) { $handling = 5 } }
$handlingSet = Set-WiaProp $device.Properties 3088 $handling
if ($useFeeder -eq 1) { [void](Set-WiaProp $device.Properties 3096 1) }
$firstItem = $null
$feederItem = $null
$flatbedItem = $null
foreach ($it in $device.Items) {
  if ($null -eq $firstItem) { $firstItem = $it }
  $category = [string](Get-WiaProp $it.Properties 4125)
  $itemName = [string](Get-WiaProp $it.Properties 4098)
  if (($category -ieq $feederCategory) -or ($itemName -imatch 'feeder|adf|автоподат')) { $feederItem = $it }
  elseif (($category -ieq $flatbedCategory) -or ($itemName -imatch 'flatbed|platen|планшет')) { $flatbedItem = $it }
}
$item = $firstItem
if ($useFeeder -eq 1) {
  if ($null -ne $feederItem) {
    $item = $feederItem
    [void](Set-WiaProp $item.Properties 3088 $handling)
    [void](Set-WiaProp $item.Properties 3096 1)
  } elseif ($handlingSet -and (([int](Get-WiaProp $device.Properties 3088)) -band 1)) {
    $item = $firstItem
  } else {
    throw $feederText
  }
} elseif ($null -ne $flatbedItem) {
  $item = $flatbedItem
}
[void](Set-WiaProp $item.Properties 6146 $intent)
[void](Set-WiaProp $item.Properties 6147 $dpi)
[void](Set-WiaProp $item.Properties 6148 $dpi)
$convert = New-Object -ComObject WIA.ImageProcess
$convert.Filters.Add($convert.FilterInfos.Item('Convert').FilterID)
$convert.Filters.Item(1).Properties.Item('FormatID').Value = $jpegFormat
$convert.Filters.Item(1).Properties.Item('Quality').Value = 90
$count = 0
while ($count -lt $pageLimit) {
  if (($useFeeder -eq 1) -and ($count -ge 1)) {
    $paper = Get-WiaProp $device.Properties 3087
    if ($null -eq $paper) { $paper = Get-WiaProp $item.Properties 3087 }
    if (($null -ne $paper) -and -not (([int]$paper) -band 1)) { break }
  }
  $image = $null
  try {
    $image = $item.Transfer($jpegFormat)
  } catch {
    if ($count -eq 0) { $image = $item.Transfer($bmpFormat) } else { break }
  }
  if ($null -eq $image) { break }
  $count++
  $page = $image
  try { $page = $convert.Apply($image) } catch { $page = $image }
  $page.SaveFile((Join-Path $outDir ('page_{0:D3}.jpg' -f $count)))
  if ($useFeeder -ne 1) { break }
}
Write-Output $count
)PS";

}  // namespace

std::string BuildWIAListScript() { return std::string(kPrelude) + std::string(kListBody); }

// The assignments must stand before kScanBody, which reads them by these exact names. Strings go
// through psQuote; flags are written as 1 or 0 because the script compares them with -eq 1.
std::string BuildWIAScanScript(const wiaScanParams& p) {
  std::string s(kPrelude);
  s += "$deviceId = " + psQuote(p.DeviceID) + "\n";
  s += "$outDir = " + psQuote(p.Folder) + "\n";
  s += "$dpi = " + std::to_string(p.DPI) + "\n";
  s += "$intent = " + std::to_string(p.Intent) + "\n";
  s += "$useFeeder = " + std::string(p.UseFeeder ? "1" : "0") + "\n";
  s += "$useDuplex = " + std::string(p.UseDuplex ? "1" : "0") + "\n";
  s += "$pageLimit = " + std::to_string(p.PageLimit) + "\n";
  // The script throws this text itself, so the explanation for the user comes from the run's own
  // output.
  s += "$feederText = " + psQuote(wiaFeederNotSwitched(wiaWindowsProduct())) + "\n";
  s += kScanBody;
  return s;
}

// The whole script is one argument after -Command. -NoProfile keeps a user's profile script from
// adding output that would spoil the parsing, and -NonInteractive makes a prompt fail instead of
// waiting for an answer.
std::vector<std::string> wiaPowerShellArgv(const std::string& script) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", script};
}

// Malformed output gives an empty list, the same as no devices, so a caller cannot tell the two
// apart here.
std::vector<wiaDeviceEntry> parseWIAListOutput(std::string_view out) {
  std::string text(core::TrimSpace(out));
  if (text.empty() || text == "[]") return {};
  // One device arrives as a bare object; wrapping it lets a single loop handle both forms.
  if (text[0] == '{') text = "[" + text + "]";
  auto parsed = core::ParseJson(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<wiaDeviceEntry> entries;
  for (const auto& item : *parsed) {
    // A null becomes an entry without an ID, which wiaProfilesFrom later skips.
    if (item.is_null()) {
      entries.push_back({});
      continue;
    }
    if (!item.is_object()) return {};
    wiaDeviceEntry e;
    core::JsonReader r(item, "wiaDeviceEntry");
    r.Str("id", e.ID).Str("name", e.Name).Str("manufacturer", e.Manufacturer);
    if (!r.ok()) return {};  // like a decoder error: the whole listing is unusable
    entries.push_back(std::move(e));
  }
  return entries;
}

// A short identifier keeps its sanitised text. A longer one keeps 27 characters, then "_" and 8
// hex digits, 36 in all, which is the same length sanitizeID allows.
std::string wiaProfileID(std::string_view deviceID) {
  std::string part = sanitizeID(deviceID);
  size_t chars = 0;
  // Counts characters by leaving out UTF-8 continuation bytes, to match the one "_" sanitizeID
  // writes per character. An identifier of 40 characters yields only 36, so it takes the hashed
  // form.
  for (unsigned char c : deviceID) chars += (c & 0xC0) != 0x80;
  if (chars <= part.size()) return "wia_" + part;  // nothing was cut off
  // WIA identifiers are the imaging class GUID and an instance number
  // ("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\0000"): cut to the sanitised length alone they
  // would name every local scanner alike. A hash of the whole identifier keeps them apart and
  // stays the same from one search to the next.
  return fmt::format("wia_{}_{:08x}", part.substr(0, 27), core::Fnv1a32(deviceID));
}

std::vector<ScannerInfo> wiaProfilesFrom(const std::vector<wiaDeviceEntry>& entries, const wiaProduct& p,
                                         Logger* log) {
  std::vector<ScannerInfo> out;
  // Taken once, so all profiles of one listing carry the same check time.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const auto& e : entries) {
    if (e.ID.empty()) continue;
    ScannerInfo s;
    // A label for display, not an address: the device is reached through WIADeviceID.
    s.IP = "USB / Локальный";
    s.Name = e.Name.empty() ? wiaDefaultName(p) : e.Name;
    s.Model = s.Name;
    s.Manufacturer = e.Manufacturer;
    s.WIADeviceID = e.ID;
    s.HasWIA = true;
    s.SupportsPlaten = true;
    // Both sources are assumed, as the listing does not report them. A missing feeder shows up
    // only when the scan script fails to switch to it.
    s.SupportsADF = true;
    s.Online = true;
    s.StatusText = wiaReadyStatus(p);
    s.DiscoverySource = wiaDiscoverySource(p);
    s.LastCheckedUnix = now;
    // Must come before EnsureDefaults, which would fill an empty ID from the cut text alone and
    // give devices with a long common beginning the same one.
    s.ID = wiaProfileID(e.ID);
    EnsureDefaults(s);
    Logger::Info(log, "WIA", "Обнаружен локальный {} сканер: {} ({})", p.Short, s.Model, e.ID);
    out.push_back(std::move(s));
  }
  return out;
}

// Makes a new folder under the system's temporary directory, trying up to 16 random names before
// giving up.
core::Result<wiaTempFolder> wiaTempFolder::Create() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return core::Error(core::ErrorCodeText(ec));
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path p = base / ("pelorix-wia-" + core::NewUUID().substr(0, 8) + core::NewUUID().substr(0, 8));
    // An existing directory gives false with no error code, which leads to another name; a real
    // failure sets ec and ends the attempts below.
    if (fs::create_directory(p, ec)) {
      // Limits the folder to its owner, as scanned pages will lie in it. The result is not
      // checked, so a refusal here does not stop the scan.
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      return wiaTempFolder(p);
    }
    if (ec) return core::Error(core::ErrorCodeText(ec));
  }
  return core::Error("mkdir " + core::Utf8FromPath(base / "pelorix-wia-*") + ": file exists");
}

// An empty path means there is no folder to remove. Removal errors are dropped, since a destructor
// has no way to return them.
wiaTempFolder::~wiaTempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Page numbers count delivered files, not file names: if page_002.jpg is unreadable or under 100
// bytes, page_003.jpg arrives as page 2. The files stay in place, and removing them is left to the
// folder's owner.
ScanResult deliverWIAPages(const fs::path& folder, int dpi, const ProgressCallbacks& cb, const wiaProduct& p) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = core::FileNameOf(it->path());
    if (core::HasPrefix(name, "page_") && core::HasSuffix(name, ".jpg") && name.size() >= 9) names.push_back(name);
  }
  // A listing that breaks off midway is treated like an empty one, so a partial set of pages is
  // not passed off as the whole scan.
  if (ec || names.empty()) return {0, core::Error(wiaNoImages(p))};
  // Directory order is unspecified; the zero-padded names restore the order of scanning.
  std::sort(names.begin(), names.end());
  int count = 0;
  for (const auto& name : names) {
    std::ifstream f(folder / name, std::ios::binary);
    if (!f) continue;
    std::ostringstream buf;
    buf << f.rdbuf();
    if (f.bad()) continue;
    std::string data = std::move(buf).str();
    // Also catches an empty file, which reads without a stream error but holds no image.
    if (data.size() < 100) continue;
    // Raised before the callback, so when OnPage refuses a page the returned count includes it.
    // Without a callback the pages are only counted.
    ++count;
    if (!cb.OnPage) continue;
    ScannedPage page;
    page.Data = std::move(data);
    page.MimeType = "image/jpeg";
    page.PageNumber = count;
    page.DPI = dpi;
    page.UsedProtocol = "wia";
    if (auto st = cb.OnPage(std::move(page)); !st) return {count, st.error()};
  }
  return {count, std::nullopt};
}

}  // namespace pelorix::protocol
