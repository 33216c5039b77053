/*
 * Translates between the hub's own scanner and job types and the XML of eSCL, by plain string
 * building in one direction and lookups of single elements in the other. CapabilitiesXML and
 * ParseScanSettings share resolutions() and offersPlaten(), so that what a client is offered and
 * what is later accepted from it follow the same rules; a change to one side belongs in those
 * helpers. Both work on a copy of the profile completed by EnsureDefaults. The functions keep no
 * state, and text taken from a profile is escaped before it enters a document.
 */
#include "esclserver/escl_xml.h"

#include "protocol/xml.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace pelorix::esclserver {

namespace {

constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kNamespaces =
    " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
    " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";
constexpr std::string_view kVersion = "2.63";

// One FNV-1a pass that starts from h instead of a fixed basis, so that calls can be chained: the
// hash of one string becomes the seed for the next. The multiplication is meant to wrap at 64
// bits.
uint64_t fnv1a(std::string_view s, uint64_t h) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// From thousandths to the 300ths that eSCL measures in, rounded to the nearest: 8500 gives 2550,
// and 11693 gives 3507.9 and so 3508.
int to300(int thousandths) { return static_cast<int>(thousandths * 300.0 / 1000.0 + 0.5); }

// Sorted, free of duplicates and never empty. Callers rely on that when they take front() as the
// lowest and back() as the highest resolution.
std::vector<int> resolutions(const protocol::ScannerInfo& p) {
  std::set<int> dpis;
  for (int d : p.SupportedDPIs)
    if (d >= 75 && d <= 1200) dpis.insert(d);
  // Reached when the profile lists no resolution, or none between 75 and 1200.
  if (dpis.empty()) dpis = {100, 150, 200, 300, 600};
  return {dpis.begin(), dpis.end()};
}

// The capabilities of one source. Platen and feeder differ only in the largest width and height;
// formats, colour modes and resolutions are the same for both.
std::string inputCaps(const protocol::ScannerInfo& p, int width1000, int height1000) {
  std::string x;
  x += fmt::format("<scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>{}</scan:MaxWidth>", to300(width1000));
  x += fmt::format("<scan:MinHeight>16</scan:MinHeight><scan:MaxHeight>{}</scan:MaxHeight>", to300(height1000));
  x += "<scan:MaxScanRegions>1</scan:MaxScanRegions>";
  x += "<scan:SettingProfiles><scan:SettingProfile><scan:ColorModes>";
  for (auto m : {"BlackAndWhite1", "Grayscale8", "RGB24"}) x += fmt::format("<scan:ColorMode>{}</scan:ColorMode>", m);
  x += "</scan:ColorModes><scan:DocumentFormats>";
  for (auto f : {"image/jpeg", "application/pdf"})
    x += fmt::format("<pwg:DocumentFormat>{0}</pwg:DocumentFormat><scan:DocumentFormatExt>{0}</scan:DocumentFormatExt>", f);
  x += "</scan:DocumentFormats><scan:SupportedResolutions><scan:DiscreteResolutions>";
  std::vector<int> dpis = resolutions(p);
  for (int d : dpis)
    x += fmt::format("<scan:DiscreteResolution><scan:XResolution>{0}</scan:XResolution>"
                     "<scan:YResolution>{0}</scan:YResolution></scan:DiscreteResolution>", d);
  x += "</scan:DiscreteResolutions></scan:SupportedResolutions>";
  x += "<scan:ColorSpaces><scan:ColorSpace>RGB</scan:ColorSpace></scan:ColorSpaces>";
  x += "</scan:SettingProfile></scan:SettingProfiles>";
  x += "<scan:SupportedIntents><scan:Intent>Document</scan:Intent><scan:Intent>TextAndGraphic</scan:Intent>"
       "<scan:Intent>Photo</scan:Intent><scan:Intent>Preview</scan:Intent></scan:SupportedIntents>";
  x += fmt::format("<scan:MaxOpticalXResolution>{0}</scan:MaxOpticalXResolution>"
                   "<scan:MaxOpticalYResolution>{0}</scan:MaxOpticalYResolution>", dpis.back());
  return x;
}

// A profile that was never probed says nothing of its sources; the hub then scans the glass.
bool offersPlaten(const protocol::ScannerInfo& p) { return p.SupportsPlaten || !p.SupportsADF; }

// The whole text must be a number that fits an int: "300" gives 300, while "", "300dpi", " 300"
// and a number too large give the fallback. The check of ptr is what turns away trailing
// characters.
int parseInt(std::string_view s, int fallback) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : fallback;
}

}  // namespace

std::string ProfileUUID(std::string_view profileId) {
  // Two differently seeded hashes of the same id supply the 128 bits. Changing a seed or the hash
  // gives every profile a new UUID, and clients would no longer recognise scanners they remember.
  uint64_t a = fnv1a(profileId, fnv1a("pelorix-escl-a", 14695981039346656037ull));
  uint64_t b = fnv1a(profileId, fnv1a("pelorix-escl-b", 14695981039346656037ull));
  // Shaped as a name-based UUID (version 5 bits, RFC 4122 variant) so strict readers take it.
  a = (a & ~0xF000ull) | 0x5000ull;
  // The top two bits become 10, so the fourth group starts with 8, 9, a or b; the line before
  // makes the third group start with 5.
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  // a is cut into 32, 16 and 16 bits, b into 16 and 48, which gives the usual groups of 8, 4, 4, 4
  // and 12 digits.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", uint32_t(a >> 32), uint32_t((a >> 16) & 0xFFFF),
                     uint32_t(a & 0xFFFF), uint32_t(b >> 48), b & 0xFFFFFFFFFFFFull);
}

std::string CapabilitiesXML(const protocol::ScannerInfo& profile, std::string_view adminURL) {
  // EnsureDefaults changes its argument, hence the copy of the caller's profile.
  protocol::ScannerInfo p = profile;
  protocol::EnsureDefaults(p);
  std::string name = p.Name.empty() ? p.Model : p.Name;
  std::string x(kHeader);
  x += fmt::format("<scan:ScannerCapabilities{}>", kNamespaces);
  x += fmt::format("<pwg:Version>{}</pwg:Version>", kVersion);
  x += fmt::format("<pwg:MakeAndModel>{}</pwg:MakeAndModel>", protocol::EscapeXML(name));
  if (!p.Serial.empty()) x += fmt::format("<pwg:SerialNumber>{}</pwg:SerialNumber>", protocol::EscapeXML(p.Serial));
  x += fmt::format("<scan:UUID>{}</scan:UUID>", ProfileUUID(p.ID));
  if (!adminURL.empty()) x += fmt::format("<scan:AdminURI>{}</scan:AdminURI>", protocol::EscapeXML(adminURL));
  if (offersPlaten(p))
    x += "<scan:Platen><scan:PlatenInputCaps>" + inputCaps(p, p.MaxPlatenWidth1000, p.MaxPlatenHeight1000) +
         "</scan:PlatenInputCaps></scan:Platen>";
  if (p.SupportsADF) {
    // One set of limits serves both sides of the feeder; the duplex block repeats it and appears
    // only when the device can turn the sheet. Duplex without a feeder is not announced at all.
    std::string caps = inputCaps(p, p.MaxADFWidth1000, p.MaxADFHeight1000);
    x += "<scan:Adf><scan:AdfSimplexInputCaps>" + caps + "</scan:AdfSimplexInputCaps>";
    if (p.SupportsDuplex) x += "<scan:AdfDuplexInputCaps>" + caps + "</scan:AdfDuplexInputCaps>";
    x += "<scan:FeederCapacity>50</scan:FeederCapacity><scan:AdfOptions>"
         "<scan:AdfOption>DetectPaperLoaded</scan:AdfOption>";
    if (p.SupportsDuplex) x += "<scan:AdfOption>Duplex</scan:AdfOption>";
    x += "</scan:AdfOptions></scan:Adf>";
  }
  x += "</scan:ScannerCapabilities>";
  return x;
}

std::string_view JobStateName(JobState s) {
  switch (s) {
    case JobState::Pending: return "Pending";
    case JobState::Processing: return "Processing";
    case JobState::Completed: return "Completed";
    case JobState::Canceled: return "Canceled";
    case JobState::Aborted: return "Aborted";
  }
  // Reached only by a value outside the enum; the switch covers each named state.
  return "Pending";
}

std::string StatusXML(const ScannerStatus& s) {
  std::string x(kHeader);
  x += fmt::format("<scan:ScannerStatus{}>", kNamespaces);
  x += fmt::format("<pwg:Version>{}</pwg:Version>", kVersion);
  x += fmt::format("<pwg:State>{}</pwg:State>", s.processing ? "Processing" : "Idle");
  // airscan ends a feeder batch cleanly only on an empty tray; with no word on the tray a
  // failed job reads as an input/output error, which is what it was.
  if (s.hasFeeder && !s.feederUnknown)
    x += fmt::format("<scan:AdfState>{}</scan:AdfState>", s.feederLoaded ? "ScannerAdfLoaded" : "ScannerAdfEmpty");
  if (!s.jobs.empty()) {
    x += "<scan:Jobs>";
    for (const auto& j : s.jobs) {
      x += "<scan:JobInfo>";
      x += fmt::format("<pwg:JobUri>{}</pwg:JobUri><pwg:JobUuid>{}</pwg:JobUuid>", protocol::EscapeXML(j.uri), j.uuid);
      x += fmt::format("<scan:Age>{}</scan:Age>", j.ageSeconds);
      x += fmt::format("<pwg:ImagesCompleted>{}</pwg:ImagesCompleted>", j.imagesCompleted);
      x += fmt::format("<pwg:ImagesToTransfer>{}</pwg:ImagesToTransfer>", j.imagesToTransfer);
      x += fmt::format("<pwg:JobState>{}</pwg:JobState>", JobStateName(j.state));
      x += "<pwg:JobStateReasons>";
      for (const auto& r : j.reasons) x += fmt::format("<pwg:JobStateReason>{}</pwg:JobStateReason>", protocol::EscapeXML(r));
      x += "</pwg:JobStateReasons></scan:JobInfo>";
    }
    x += "</scan:Jobs>";
  }
  x += "</scan:ScannerStatus>";
  return x;
}

std::string PaperForRegion(int w, int h) {
  std::string best = "auto";
  // Within 1 % of a paper on both sides: the whole A4-sized glass (2550 × 3510) is no A4 sheet.
  double bestMiss = 0.01;
  for (auto key : {"a4", "letter", "a5", "legal"}) {
    protocol::PaperSpec ps = protocol::GetPaperSpec(key);
    double mw = std::abs(w - ps.Width300ths()) / double(ps.Width300ths());
    double mh = std::abs(h - ps.Height300ths()) / double(ps.Height300ths());
    double miss = std::max(mw, mh);
    // The worse of the two sides decides, and it must beat the best paper so far, starting from 1
    // %. A region of 2550 × 3300 against a paper of 2480 × 3508 misses by 2.8 % in width and 5.9 %
    // in height, so 5.9 % counts and that paper is out. On a tie the earlier key stays.
    if (miss < bestMiss) {
      bestMiss = miss;
      best = key;
    }
  }
  return best;
}

core::Result<ClientSettings> ParseScanSettings(std::string_view xml, const protocol::ScannerInfo& profile) {
  auto invalid = [](std::string msg) { return core::Error(std::move(msg), core::ErrorKind::Invalid); };
  // A cheap test that turns away foreign bodies before single elements are looked up; it does not
  // check that the document is well formed.
  if (xml.find("ScanSettings") == std::string_view::npos) return invalid("eSCL: тело запроса не ScanSettings");
  protocol::ScannerInfo p = profile;
  protocol::EnsureDefaults(p);
  ClientSettings out;
  protocol::ScanSettings& s = out.settings;
  s.Protocol = p.PreferredProtocol.empty() ? "auto" : p.PreferredProtocol;

  std::string source = protocol::XMLFirst(xml, "InputSource");
  std::string duplex = protocol::XMLFirst(xml, "Duplex");
  // A request that names no source means the glass. Duplex matters only for the feeder and is
  // ignored here.
  if (source.empty() || source == "Platen") {
    if (!offersPlaten(p)) return invalid("eSCL: у сканера нет планшета");
    s.Source = "platen";
  } else if (source == "Feeder") {
    if (!p.SupportsADF) return invalid("eSCL: у сканера нет автоподатчика");
    bool both = duplex == "true" || duplex == "1";
    if (both && !p.SupportsDuplex) return invalid("eSCL: сканер не сканирует с двух сторон");
    s.Source = both ? "adf_duplex" : "adf";
  } else {
    return invalid(fmt::format("eSCL: неизвестный источник {}", source));
  }

  std::string mode = protocol::XMLFirst(xml, "ColorMode");
  // Sixteen-bit modes are accepted and scanned as their eight-bit counterparts; no mode at all
  // means colour.
  if (mode.empty() || mode == "RGB24" || mode == "RGB48") s.ColorMode = "color";
  else if (mode == "Grayscale8" || mode == "Grayscale16") s.ColorMode = "grayscale";
  else if (mode == "BlackAndWhite1") s.ColorMode = "bw";
  else return invalid(fmt::format("eSCL: неизвестный цветовой режим {}", mode));

  std::vector<int> dpis = resolutions(p);
  int dpi = parseInt(protocol::XMLFirst(xml, "XResolution"), 0);
  // Zero stands for a missing or unreadable resolution. The default is 300 where offered,
  // otherwise the lowest: a profile with 100, 200 and 600 gives 100. A resolution the client did
  // name is not rounded to a neighbour but refused below.
  if (dpi == 0) dpi = std::find(dpis.begin(), dpis.end(), 300) != dpis.end() ? 300 : dpis.front();
  if (std::find(dpis.begin(), dpis.end(), dpi) == dpis.end())
    return invalid(fmt::format("eSCL: разрешение {} dpi не поддерживается", dpi));
  s.DPI = dpi;

  std::string region = protocol::XMLFirst(xml, "ScanRegion");
  // Width and height are looked up inside the region's own text, not in the whole document. Unless
  // both are positive the size falls back to A4; a region that matches no paper gives "auto"
  // instead.
  int w = parseInt(protocol::XMLFirst(region, "Width"), 0), h = parseInt(protocol::XMLFirst(region, "Height"), 0);
  s.PaperSize = w > 0 && h > 0 ? PaperForRegion(w, h) : "a4";

  // The newer element wins when a client sends both.
  std::string format = protocol::XMLFirst(xml, "DocumentFormatExt");
  if (format.empty()) format = protocol::XMLFirst(xml, "DocumentFormat");
  if (format.empty() || format == "image/jpeg") out.format = "image/jpeg";
  else if (format == "application/pdf") out.format = "application/pdf";
  else return invalid(fmt::format("eSCL: формат {} не поддерживается", format));
  // Comes last, once source, mode, resolution and paper are all filled in.
  protocol::Normalize(s);
  return out;
}

}  // namespace pelorix::esclserver
