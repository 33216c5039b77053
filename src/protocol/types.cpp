/*
 * Completes and bounds scanner profiles and job settings, looks up paper sizes and converts both
 * records to and from JSON. EnsureDefaults and Normalize repair a record in place and touch only
 * empty or out-of-range values, so a second run changes nothing. The JSON functions hand over to
 * the header's field tables and apply no defaults, so a decoded record still needs its repair
 * step.
 */
#include "protocol/types.h"

#include "core/text.h"

#include <array>

namespace pelorix::protocol {

namespace {

// Adding a half before the cast rounds to the nearest unit: 297 mm at 300 per inch is 3507.87 and
// gives 3508. This holds only for sizes that are not negative.
int Convert(int mm, double per_inch) { return static_cast<int>(static_cast<double>(mm) * per_inch / 25.4 + 0.5); }

// Entry 0 is also GetPaperSpec's fallback, so a4 must stay first, and IDs must be lower case to
// match the lowered key. "auto" joins letter's width with A4's height, enough to hold either
// sheet.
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
    // The lead byte announces the length; when the continuation bytes fall short, only this byte
    // is consumed and the next one is judged afresh.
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
  // The WIA form repeats for the same device, while the other two hold a fresh random part on each
  // call.
  if (s.ID.empty()) {
    if (s.HasWIA && !s.WIADeviceID.empty()) s.ID = "wia_" + sanitizeID(s.WIADeviceID);
    else if (!s.IP.empty()) s.ID = "prof_" + sanitizeID(s.IP) + "_" + NewUUID().substr(0, 4);
    else s.ID = "prof_" + NewUUID().substr(0, 8);
  }
}

// An unusable DPI falls back to 300, while brightness and contrast move to the nearest limit: DPI
// 1300 becomes 300, brightness 80 becomes 50.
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

core::Json ToJson(const ScannerInfo& s) { return core::RecordToJson(s); }
core::Json ToJson(const ScanSettings& s) { return core::RecordToJson(s); }
Status FromJson(const core::Json& j, ScannerInfo& s) { return core::RecordFromJson(j, s); }
Status FromJson(const core::Json& j, ScanSettings& s) { return core::RecordFromJson(j, s); }

}  // namespace pelorix::protocol
