// The eSCL documents the hub writes and reads as a scanner: capabilities made from a profile,
// a client's scan settings mapped onto a queue job, the stable per-profile UUID.
#include "esclserver/escl_xml.h"

#include "protocol/xml.h"

#include <gtest/gtest.h>

#include <regex>

namespace pelorix::esclserver {
namespace {

// Calls the eSCL XML functions directly, with no server or queue. Profiles built here go into the
// capabilities writer, and into the settings parser together with documents from settingsXML. The
// results are compared with tables of cases, each check printing its case name. The UUID and
// status tests stand apart and need no profile. The glass is 8500 by 11700 in the profile's units,
// and the expected sizes in the tests follow from these two numbers.
protocol::ScannerInfo profile(bool platen, bool adf, bool duplex, std::vector<int> dpis = {150, 300}) {
  protocol::ScannerInfo p;
  p.ID = "prof_x";
  p.Name = "Сканер «Бухгалтерия» & Co";
  p.SupportsPlaten = platen;
  p.SupportsADF = adf;
  p.SupportsDuplex = duplex;
  p.SupportedDPIs = std::move(dpis);
  p.MaxPlatenWidth1000 = 8500;
  p.MaxPlatenHeight1000 = 11700;
  return p;
}

// The first three flags build the profile; the want flags tell which input sections the document
// must contain. They differ in the unprobed row, where no source is set and the platen is still
// expected.
struct CapsCase {
  std::string name;
  bool platen, adf, duplex;
  bool wantPlaten, wantAdf, wantDuplex;
};

TEST(EsclXml, CapabilitiesOfferOnlyWhatTheProfileHas) {
  const std::vector<CapsCase> cases = {
      {"flatbed only", true, false, false, true, false, false},
      {"feeder only", false, true, false, false, true, false},
      {"both, one-sided feeder", true, true, false, true, true, false},
      {"both, duplex feeder", true, true, true, true, true, true},
      // A profile that was never probed names no source: the hub scans its glass.
      {"unprobed", false, false, false, true, false, false},
  };
  for (const auto& c : cases) {
    std::string x = CapabilitiesXML(profile(c.platen, c.adf, c.duplex), "http://hub:8787/");
    EXPECT_EQ(x.find("<scan:PlatenInputCaps>") != std::string::npos, c.wantPlaten) << c.name;
    EXPECT_EQ(x.find("<scan:AdfSimplexInputCaps>") != std::string::npos, c.wantAdf) << c.name;
    EXPECT_EQ(x.find("<scan:AdfDuplexInputCaps>") != std::string::npos, c.wantDuplex) << c.name;
    // The ampersand must come out escaped, while the Cyrillic letters and the quotation marks pass
    // through unchanged.
    EXPECT_NE(x.find("<pwg:MakeAndModel>Сканер «Бухгалтерия» &amp; Co</pwg:MakeAndModel>"), std::string::npos) << c.name;
  }
  // The resolutions go in unsorted and with 150 twice; they are expected in rising order, each
  // once.
  std::string x = CapabilitiesXML(profile(true, false, false, {600, 150, 300, 150}), "");
  std::vector<std::string> res = protocol::XMLAll(x, "XResolution");
  EXPECT_EQ(res, (std::vector<std::string>{"150", "300", "600"}));
  // Sizes are written in 1/300 inch: 8500 thousandths × 300 / 1000 = 2550, and 11700 × 300 / 1000
  // = 3510.
  EXPECT_EQ(protocol::XMLFirst(x, "MaxWidth"), "2550");
  EXPECT_EQ(protocol::XMLFirst(x, "MaxHeight"), "3510");
}

// An empty argument leaves its element out altogether, which is how the cases reach the parser's
// defaults. Width and height are in 1/300 inch whatever the dpi, so a letter page is 2550 by 3300
// at 150 dpi as well.
std::string settingsXML(std::string source, std::string mode, int dpi, int w, int h, std::string format = "",
                        std::string duplex = "") {
  std::string x = "<?xml version=\"1.0\"?><scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
                  "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:Version>2.0</pwg:Version>"
                  "<pwg:ScanRegions><pwg:ScanRegion><pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches"
                  "</pwg:ContentRegionUnits><pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset>";
  x += "<pwg:Width>" + std::to_string(w) + "</pwg:Width><pwg:Height>" + std::to_string(h) +
       "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>";
  if (!source.empty()) x += "<pwg:InputSource>" + source + "</pwg:InputSource>";
  if (!mode.empty()) x += "<scan:ColorMode>" + mode + "</scan:ColorMode>";
  if (!format.empty()) x += "<pwg:DocumentFormat>" + format + "</pwg:DocumentFormat>";
  x += "<scan:XResolution>" + std::to_string(dpi) + "</scan:XResolution><scan:YResolution>" + std::to_string(dpi) +
       "</scan:YResolution>";
  if (!duplex.empty()) x += "<scan:Duplex>" + duplex + "</scan:Duplex>";
  return x + "</scan:ScanSettings>";
}

// For a refused document only ok matters, so those rows leave the remaining fields empty.
struct SettingsCase {
  std::string name, xml;
  bool ok;
  std::string source, color, paper, format;
  int dpi = 0;
};

TEST(EsclXml, ScanSettingsMapOntoJobSettings) {
  // Paper is recognised from the region: 2480 by 3508 is A4 (8.27 by 11.69 inches at 300 per
  // inch), while 2550 by 3510 is the profile's entire glass and gives "auto". 1200 dpi is refused
  // because the profile lists 150 and 300.
  const std::vector<SettingsCase> cases = {
      {"A4 colour flatbed", settingsXML("Platen", "RGB24", 300, 2480, 3508), true, "platen", "color", "a4", "image/jpeg", 300},
      {"grey feeder, letter", settingsXML("Feeder", "Grayscale8", 150, 2550, 3300), true, "adf", "grayscale", "letter",
       "image/jpeg", 150},
      {"black and white, whole glass", settingsXML("Platen", "BlackAndWhite1", 150, 2550, 3510), true, "platen", "bw",
       "auto", "image/jpeg", 150},
      {"duplex feeder as PDF", settingsXML("Feeder", "RGB24", 300, 2480, 3508, "application/pdf", "true"), true,
       "adf_duplex", "color", "a4", "application/pdf", 300},
      {"no source: the glass", settingsXML("", "", 300, 2480, 3508), true, "platen", "color", "a4", "image/jpeg", 300},
      {"resolution the profile lacks", settingsXML("Platen", "RGB24", 1200, 2480, 3508), false},
      {"camera", settingsXML("Camera", "RGB24", 300, 2480, 3508), false},
      {"unknown format", settingsXML("Platen", "RGB24", 300, 2480, 3508, "image/tiff"), false},
      {"not a scan settings document", "<foo/>", false},
  };
  // This profile has all the sources, so a refusal in the table comes from the document and not
  // from a missing feeder or glass.
  auto p = profile(true, true, true);
  for (const auto& c : cases) {
    auto r = ParseScanSettings(c.xml, p);
    // Stops the test on a mismatch, because the lines below read either the error or the value and
    // need the matching kind of result.
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().Kind(), core::ErrorKind::Invalid) << c.name;
      continue;
    }
    EXPECT_EQ(r->settings.Source, c.source) << c.name;
    EXPECT_EQ(r->settings.ColorMode, c.color) << c.name;
    EXPECT_EQ(r->settings.PaperSize, c.paper) << c.name;
    EXPECT_EQ(r->settings.DPI, c.dpi) << c.name;
    EXPECT_EQ(r->format, c.format) << c.name;
  }
  // Sources the device lacks are refused, not quietly swapped for another.
  EXPECT_FALSE(ParseScanSettings(settingsXML("Feeder", "RGB24", 300, 2480, 3508), profile(true, false, false)).ok());
  // A one-sided feeder is not enough for a duplex request. The empty string keeps the format's
  // place in the argument list.
  EXPECT_FALSE(ParseScanSettings(settingsXML("Feeder", "RGB24", 300, 2480, 3508, "", "true"), profile(true, true, false)).ok());
  // The reverse case: a feeder-only profile refuses the glass.
  EXPECT_FALSE(ParseScanSettings(settingsXML("Platen", "RGB24", 300, 2480, 3508), profile(false, true, false)).ok());
}

TEST(EsclXml, ProfileUUIDIsStableAndDistinct) {
  // The third group starts with 5, the version of name-based SHA-1 UUIDs, and the fourth with 8,
  // 9, a or b, the standard variant.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_EQ(ProfileUUID("prof_a"), ProfileUUID("prof_a"));
  EXPECT_NE(ProfileUUID("prof_a"), ProfileUUID("prof_b"));
  // The empty id is included: it too must give a well-formed UUID.
  for (auto id : {"prof_a", "demo_hp_escl", "wia_x", ""}) EXPECT_TRUE(std::regex_match(ProfileUUID(id), shape)) << id;
  // Written down once: a client that stored the scanner must find it again after an update.
  EXPECT_EQ(ProfileUUID("demo_hp_escl"), "47dac3d3-7f22-534e-a0f3-b050210022bb");
}

// One status object is changed step by step, so each check also depends on the flags set before
// it.
TEST(EsclXml, StatusTellsTheFeederOnlyWhenKnown) {
  ScannerStatus s;
  s.hasFeeder = true;
  EXPECT_NE(StatusXML(s).find("<scan:AdfState>ScannerAdfEmpty</scan:AdfState>"), std::string::npos);
  s.feederLoaded = true;
  s.processing = true;
  EXPECT_NE(StatusXML(s).find("ScannerAdfLoaded"), std::string::npos);
  EXPECT_NE(StatusXML(s).find("<pwg:State>Processing</pwg:State>"), std::string::npos);
  // feederLoaded is still true here: an unknown feeder outweighs it and the element is left out.
  s.feederUnknown = true;
  EXPECT_EQ(StatusXML(s).find("AdfState"), std::string::npos);
  // With no feeder the element is absent too, even though feederLoaded is still set.
  s.hasFeeder = false;
  s.feederUnknown = false;
  EXPECT_EQ(StatusXML(s).find("AdfState"), std::string::npos);
}

}  // namespace
}  // namespace pelorix::esclserver
