// The parsers over replies that real devices sent (tests/testdata/devices, sources in the
// README there), and the drivers against the simulators replaying those replies, so that a
// mistake the drivers share with the simulators' own rendering still shows.
#include "devsim/escl_device.h"
#include "devsim/replay.h"
#include "devsim/wsd_device.h"
#include "protocol/escl.h"
#include "protocol/wsd_probe.h"
#include "protocol/xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace pelorix;
using namespace pelorix::protocol;

namespace {

std::string fixtureDir(const std::string& model) {
  const char* src = std::getenv("PELORIX_SOURCE_DIR");
  return std::string(src ? src : PELORIX_SOURCE_DIR_DEFAULT) + "/tests/testdata/devices/" + model;
}

devsim::ReplayFiles load(const std::string& model) {
  auto r = devsim::LoadReplay(fixtureDir(model));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : devsim::ReplayFiles{};
}

// The hub's colour keys for what a reply offers (eSCL ColorMode, WS-Scan ColorEntry).
std::set<std::string> colorModes(std::string_view xml) {
  std::set<std::string> out;
  for (const char* element : {"ColorMode", "ColorEntry"})
    for (const std::string& m : XMLAll(xml, element)) {
      if (m == "RGB24") out.insert("color");
      if (m == "Grayscale8") out.insert("grayscale");
      if (m == "BlackAndWhite1") out.insert("bw");
    }
  return out;
}

struct Expect {
  const char* dir;
  const char* model;
  bool platen, adf, duplex;
  int platenW, platenH, adfW, adfH;  // thousandths of an inch; 0: not offered
  std::vector<int> dpis;
  std::set<std::string> colors;
};

// What each device's ScannerCapabilities must give. Sizes: three-hundredths × 1000 / 300,
// rounded half up (2550 → 8500, 2551 → 8503, 3507 → 11690, 3508 → 11693, 4205 → 14017).
const std::vector<Expect>& esclCases() {
  static const std::vector<Expect> c = {
      {"brother-mfc-j480dw", "Brother MFC-J480DW", true, true, false, 8503, 11690, 8503, 14000,
       {100, 200, 300, 600}, {"color", "grayscale", "bw"}},
      // Feeder only, long-paper mode: the simplex feeder goes to 36600 (122 inches); duplex to 4200.
      {"brother-ds-940dw", "DS-940DW", false, true, true, 0, 0, 8500, 122000,
       {100, 150, 200, 300, 400, 600}, {"color", "grayscale", "bw"}},
      {"canon-ts5300", "Canon TS5300 series", true, false, false, 8500, 11693, 0, 0,
       {75, 100, 150, 200, 300, 600, 1200}, {"color", "grayscale"}},
      {"canon-ts7400", "Canon TS7400 series", true, true, false, 8500, 11693, 8500, 14000,
       {75, 100, 150, 200, 300, 600, 1200}, {"color", "grayscale"}},
      {"hp-deskjet-2700", "DeskJet 2700 All-in-One Printer series", true, false, false, 8500, 11693, 0, 0,
       {75, 100, 200, 300, 600, 1200}, {"color", "grayscale", "bw"}},
      // Setting profiles at the top level as well as inside each source.
      {"hp-color-laser-mfp-179fnw", "HP Color Laser MFP 179fnw", true, true, false, 8500, 11690, 8500, 14000,
       {100, 200, 300}, {"color", "grayscale", "bw"}},
      {"hp-laserjet-mfp-m426fdn", "HP LaserJet MFP M426fdn", true, true, true, 8500, 11693, 8500, 15000,
       {75, 200, 300, 600, 1200}, {"color", "grayscale"}},
      // Resolutions of 200 x 100 and 200 x 400 besides square ones: only X counts.
      {"kyocera-ecosys-m2040dn", "Kyocera ECOSYS M2040dn", true, true, true, 8503, 11693, 8503, 14017,
       {200, 300, 400, 600}, {"color", "grayscale", "bw"}},
      {"kyocera-ecosys-m5521cdn", "Kyocera ECOSYS M5521cdn", true, true, false, 8503, 11693, 8503, 14017,
       {200, 300, 400, 600}, {"color", "grayscale", "bw"}},
      // A ColorMode inside each SupportedResolutions, naming the colour the list is for.
      {"xerox-b235", "Xerox(R) B235 MFP", true, true, false, 8500, 11693, 8500, 14000,
       {75, 150, 200, 300, 400, 600}, {"color", "grayscale", "bw"}},
  };
  return c;
}

void expectProfile(const ScannerInfo& info, const Expect& e) {
  EXPECT_EQ(info.Model, e.model);
  EXPECT_EQ(info.Name, e.model);  // the generic probe name gives way to the device's
  EXPECT_EQ(info.SupportsPlaten, e.platen);
  EXPECT_EQ(info.SupportsADF, e.adf);
  EXPECT_EQ(info.SupportsDuplex, e.duplex);
  EXPECT_EQ(info.MaxPlatenWidth1000, e.platenW);
  EXPECT_EQ(info.MaxPlatenHeight1000, e.platenH);
  EXPECT_EQ(info.MaxADFWidth1000, e.adfW);
  EXPECT_EQ(info.MaxADFHeight1000, e.adfH);
  EXPECT_EQ(info.SupportedDPIs, e.dpis);
}

ScannerInfo probeRecord(const std::string& ip) {
  ScannerInfo s;
  s.IP = ip;
  s.Name = "Сканер (" + ip + ")";
  return s;
}

}  // namespace

TEST(DeviceFixtures, ESCLCapabilitiesOfRealDevices) {
  for (const Expect& e : esclCases()) {
    SCOPED_TRACE(e.dir);
    devsim::ReplayFiles f = load(e.dir);
    ASSERT_FALSE(f.ESCLCapabilities.empty());
    ScannerInfo info = probeRecord("127.0.7.1");
    parseESCLCapabilities(f.ESCLCapabilities, info);
    expectProfile(info, e);
    EXPECT_EQ(colorModes(f.ESCLCapabilities), e.colors);
  }
}

TEST(DeviceFixtures, ESCLStatusOfARealDevice) {
  devsim::ReplayFiles f = load("kyocera-ecosys-m2040dn");
  EXPECT_EQ(XMLFirst(f.ESCLStatus, "State"), "Processing");
  EXPECT_EQ(XMLFirst(f.ESCLStatus, "AdfState"), "ScannerAdfProcessing");
  EXPECT_EQ(XMLAll(f.ESCLStatus, "JobInfo").size(), 5u);
  EXPECT_EQ(XMLFirst(XMLFirst(f.ESCLStatus, "JobInfo"), "JobUri"),
            "/eSCL/ScanJobs/urn:uuid:4509a320-00a0-008f-00b6-00559a327d32");
}

// Kyocera's WS-Scan answer gives its maximum sizes long side first (14016 x 8504): read turned,
// as its own DefaultScanTicket (8266 x 11690 for A4) shows the axes.
TEST(DeviceFixtures, WSDScannerElementsOfARealDevice) {
  devsim::ReplayFiles f = load("kyocera-ecosys-m2040dn");
  ASSERT_FALSE(f.WSDElements.empty());
  ScannerInfo info;
  info.StatusText = "before";
  parseWSDElements(f.WSDElements, info);
  EXPECT_TRUE(info.SupportsPlaten);
  EXPECT_TRUE(info.SupportsADF);
  EXPECT_TRUE(info.SupportsDuplex);
  EXPECT_EQ(info.MaxPlatenWidth1000, 8504);
  EXPECT_EQ(info.MaxPlatenHeight1000, 14016);
  EXPECT_EQ(info.MaxADFWidth1000, 8504);
  EXPECT_EQ(info.MaxADFHeight1000, 14016);
  EXPECT_EQ(info.SupportedDPIs, (std::vector<int>{200, 300, 400, 600}));
  EXPECT_EQ(info.StatusText, "before");  // no ScannerStatus element in this answer
  EXPECT_EQ(colorModes(f.WSDElements), (std::set<std::string>{"color", "grayscale", "bw"}));
}

// The eSCL driver against a simulator that serves each device's own capabilities: the probe
// finds it at the announced base address and fills the profile as the parser does; a scan of
// one page from the source the device has completes.
TEST(DeviceFixtures, ESCLDriverAgainstReplayedDevices) {
  int host = 10;
  for (const Expect& e : esclCases()) {
    SCOPED_TRACE(e.dir);
    devsim::ReplayFiles f = load(e.dir);
    devsim::ESCLDeviceOptions o;
    o.Port = 0;
    o.ReplayCapabilities = f.ESCLCapabilities;
    o.ReplayStatus = f.ESCLStatus;
    const std::string ip = "127.0.7." + std::to_string(host++);
    auto dev = devsim::StartESCLDevice(ip, o);
    ASSERT_TRUE(dev.ok()) << dev.error().Message();
    ScannerInfo info = probeRecord(ip);
    ASSERT_TRUE(ProbeESCL(core::Context::Background(), ip, (*dev)->BaseURL(), info, nullptr));
    EXPECT_TRUE(info.HasESCL);
    EXPECT_EQ(info.ESCLBaseURL, (*dev)->BaseURL());
    expectProfile(info, e);

    ScanSettings s;
    s.Protocol = "escl";
    s.Source = e.platen ? "platen" : "adf";
    s.MaxPages = 1;
    int pages = 0;
    ProgressCallbacks cb;
    cb.OnPage = [&pages](ScannedPage) {
      ++pages;
      return core::OK();
    };
    ScanResult r = ScanESCL(core::Context::Background(), info, cb, nullptr, s);
    EXPECT_FALSE(r.Err) << (r.Err ? r.Err->Message() : "");
    EXPECT_EQ(pages, 1);
    (*dev)->Stop();
  }
}

TEST(DeviceFixtures, WSDProbeAgainstAReplayedDevice) {
  devsim::ReplayFiles f = load("kyocera-ecosys-m2040dn");
  devsim::WSDDeviceOptions o;
  o.Port = 0;
  o.Discovery = false;
  o.ReplayElements = f.WSDElements;
  const std::string ip = "127.0.7.40";
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), ip, (*dev)->DeviceURL(), info, nullptr));
  EXPECT_EQ(info.WSDScanURL, (*dev)->ScanURL());
  EXPECT_EQ(info.MaxPlatenWidth1000, 8504);
  EXPECT_EQ(info.MaxPlatenHeight1000, 14016);
  EXPECT_EQ(info.SupportedDPIs, (std::vector<int>{200, 300, 400, 600}));
  EXPECT_TRUE(info.SupportsDuplex);
  (*dev)->Stop();
}
