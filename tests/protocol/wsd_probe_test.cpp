// The WSD probe against the simulated device: which addresses it asks and in what order, what
// it fills into the profile, its log lines, and how it ends on silence and cancellation.
//
// Every device here sits on port 80, 443 or 5357 and UDP 3702 of an address of its own
// (127.0.1.40 to 127.0.1.99), so the probe's fixed address list reaches it and nothing else.
#include "devsim/wsd_device.h"
#include "protocol/logger.h"
#include "protocol/soap.h"
#include "protocol/wsd_probe.h"
#include "protocol/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace pelorix::protocol {
namespace {

using devsim::Request;
using devsim::WSDDeviceOptions;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string u(const std::string& ip, const std::string& rest) { return "http://" + ip + rest; }

// "path action" of each request the device received, in arrival order.
std::vector<std::string> seen(const std::vector<Request>& reqs) {
  // The result keeps arrival order and repeats, so comparing it with an expected list also fails
  // on a request too many or one asked twice.
  std::vector<std::string> out;
  for (const auto& r : reqs) {
    std::string a = XMLFirst(r.Body, "Action");
    // Keeps what follows the last slash of the action URI, so ".../2004/09/transfer/Get" becomes
    // "Get". If there is no slash, rfind returns npos and npos + 1 wraps to 0, which keeps the
    // whole text; an empty Action leaves just the path and a space.
    out.push_back(r.Path + " " + a.substr(a.rfind('/') + 1));
  }
  return out;
}

// The messages of the log lines, without their time stamps.
std::vector<std::string> messages(const Logger& log) {
  std::vector<std::string> out;
  // Cuts at the first space, so the level and "[WSD]" tags stay in the message and the expected
  // strings must contain them. A line without a space is kept whole, because npos + 1 is 0.
  for (const std::string& l : log.Lines()) out.push_back(l.substr(l.find(' ') + 1));
  return out;
}

// Returns a complete set of options. A case that writes o = quiet() must do so before it sets
// other fields, since the assignment overwrites them all.
WSDDeviceOptions quiet() {
  WSDDeviceOptions o;
  o.Discovery = false;  // nothing on UDP 3702: the unicast probe is refused at once
  return o;
}

// The cast drops the fraction, so 1049.9 ms counts as 1049. A lower limit checked with EXPECT_GE
// is therefore not met by rounding up.
long ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<milliseconds>(d).count()); }

// --- scenarios: the addresses asked, the profile's addresses and the log ---

struct ProbeCase {
  std::string name;
  std::string ip;
  // Changes the simulator's default options before the device starts. An empty function leaves
  // them as they are, since the test checks it before the call.
  std::function<void(WSDDeviceOptions&)> device;
  std::string hint;
  std::string presetScanURL;           // a WSDScanURL the record already holds
  // Expected both as the return value of ProbeWSD and as HasWSD in the record.
  bool found;
  // Stays empty when the scan service was found without metadata that names it, even if the device
  // did answer a Get.
  std::string deviceURL;               // WSDDeviceURL afterwards
  std::string scanURL;                 // WSDScanURL afterwards
  std::vector<std::string> requests;   // "path action" at the device, in order
  // Compared as a whole list, so an additional line, for example for an address that failed,
  // breaks the case.
  std::vector<std::string> log;        // the probe's log lines, in order
  std::string host;                    // Host header of every request, when given
};
// GoogleTest finds this function through the argument's namespace and uses it to print the
// parameter. Without it a failure would show the raw bytes of the struct.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeWSDTable : public ::testing::TestWithParam<ProbeCase> {};

// Starts one device per case, runs the probe once against it and then compares three views of the
// run: the record, the requests the device logged and the probe's own log lines.
TEST_P(ProbeWSDTable, AddressesProfileAndLog) {
  const ProbeCase& c = GetParam();
  WSDDeviceOptions o;
  if (c.device) c.device(o);
  auto dev = devsim::StartWSDDevice(c.ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  // Set before the probe because the record is both input and output: a scan address already in it
  // becomes one of the addresses to ask.
  info.WSDScanURL = c.presetScanURL;
  Logger log(100);
  bool found = ProbeWSD(core::Context::Background(), c.ip, c.hint, info, &log);
  (*dev)->Stop();
  EXPECT_EQ(found, c.found);
  EXPECT_EQ(info.HasWSD, c.found);
  EXPECT_EQ(info.WSDDeviceURL, c.deviceURL);
  EXPECT_EQ(info.WSDScanURL, c.scanURL);
  // Taken after the device has stopped, so the copy used for both the order check and the header
  // checks is the same finished list.
  auto reqs = (*dev)->Log().All();
  EXPECT_EQ(seen(reqs), c.requests);
  EXPECT_EQ(messages(log), c.log);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Header("content-type"), "application/soap+xml; charset=utf-8");
    EXPECT_EQ(r.Header("user-agent"), "PelorixHub/1.0");
    EXPECT_EQ(r.Header("connection"), "close");
    // An empty host means the case makes no statement about the Host header, not that the header
    // must be empty.
    if (!c.host.empty()) {
      EXPECT_EQ(r.Header("host"), c.host) << r.Path;
    }
  }
  // Identity and status are compared only when the last log line reports an elements reply. The
  // cases with a fault end on the WS-Transfer line and have no status text to check. The test for
  // an empty log must come first, because back() on an empty vector is undefined.
  if (c.found && !c.log.empty() && c.log.back().find("GetScannerElements OK") != std::string::npos) {
    EXPECT_EQ(info.Manufacturer, o.Manufacturer);
    EXPECT_EQ(info.Model, o.Model);
    EXPECT_EQ(info.StatusText, "Готов (WSD)");
  }
}

// The level tag is part of the text because messages() removes just the time stamp.
const std::string kTransferOK = "[INFO] [WSD] WS-Transfer OK: ";
const std::string kElementsOK = "[INFO] [WSD] GetScannerElements OK: ";

// Each entry is filled by position in the order of the ProbeCase fields. The two strings after the
// device function are the hint and the preset scan address, then come found, device address, scan
// address, requests, log and host. A new field in the struct has to go at the end or every entry
// shifts.
std::vector<ProbeCase> probeCases() {
  std::vector<ProbeCase> v;
  {
    const std::string ip = "127.0.1.40";
    // /dev/meta is not among the fixed addresses, so reaching it shows that the discovery answer
    // was used. The scan path is likewise known only from the metadata.
    v.push_back({"DiscoveryAnswerNamesTheMetadataAddress", ip,
                 [](auto& o) {
                   o.DevicePath = "/dev/meta";
                   o.ScanPath = "/dev/scan";
                 },
                 "", "", true, u(ip, ":80/dev/meta"), u(ip, ":80/dev/scan"),
                 {"/dev/meta Get", "/dev/scan GetScannerElements"},
                 {kTransferOK + u(ip, ":80/dev/meta") + " -> " + u(ip, ":80/dev/scan"),
                  kElementsOK + u(ip, ":80/dev/scan") + " (model=SimScan W200, adf=true)"}, ""});
  }
  {
    const std::string ip = "127.0.1.41";
    // The spelling shows where an address came from. The fixed list has no port, hence
    // "/WSD/DEVICE", while the device's metadata writes its port out, hence ":80/WSD/Scan". Both
    // reach the same listener, but the record keeps each as it was obtained.
    v.push_back({"NoDiscoveryFallsBackToTheFixedAddress", ip, [](auto& o) { o = quiet(); }, "", "", true,
                 u(ip, "/WSD/DEVICE"), u(ip, ":80/WSD/Scan"), {"/WSD/DEVICE Get", "/WSD/Scan GetScannerElements"},
                 {kTransferOK + u(ip, "/WSD/DEVICE") + " -> " + u(ip, ":80/WSD/Scan"),
                  kElementsOK + u(ip, ":80/WSD/Scan") + " (model=SimScan W200, adf=true)"}, ""});
  }
  {
    // The metadata address and the scan service both named on localhost:5357: asked at the
    // device's address on 5357 (no other address of the fixed list reaches these paths).
    const std::string ip = "127.0.1.42";
    v.push_back({"LocalhostAddressesAreAskedAtTheDevice", ip,
                 [](auto& o) {
                   o.Port = 5357;
                   o.AdvertisedHost = "localhost";
                   o.DevicePath = "/dev/meta";
                   o.ScanPath = "/dev/scan";
                 },
                 "", "", true, u(ip, ":5357/dev/meta"), u(ip, ":5357/dev/scan"),
                 {"/dev/meta Get", "/dev/scan GetScannerElements"},
                 {kTransferOK + u(ip, ":5357/dev/meta") + " -> " + u(ip, ":5357/dev/scan"),
                  kElementsOK + u(ip, ":5357/dev/scan") + " (model=SimScan W200, adf=true)"},
                 ip + ":5357"});
  }
  {
    const std::string ip = "127.0.1.43";
    // The device advertises a bare host name that a resolver need not know. The probe is expected
    // to put the address it was given in its place, for the metadata and for the scan service
    // alike.
    v.push_back({"BrotherHostNameIsAskedAtTheDevice", ip,
                 [](auto& o) {
                   o.AdvertisedHost = "BRN3C2AF4112233";
                   o.DevicePath = "/dev/meta";
                   o.ScanPath = "/dev/scan";
                 },
                 "", "", true, u(ip, ":80/dev/meta"), u(ip, ":80/dev/scan"),
                 {"/dev/meta Get", "/dev/scan GetScannerElements"},
                 {kTransferOK + u(ip, ":80/dev/meta") + " -> " + u(ip, ":80/dev/scan"),
                  kElementsOK + u(ip, ":80/dev/scan") + " (model=SimScan W200, adf=true)"},
                 ip});  // the default port is left out of the Host header
  }
  {
    // Hint first, then the answer's addresses in their order (the non-HTTP ones skipped);
    // each failing one only moves the probe on.
    const std::string ip = "127.0.1.44";
    // Of the three extra entries two are not HTTP and leave no request. That gives four requests:
    // the hint, /gone, the device's own metadata address and the scan service. The lambda captures
    // ip by value because it runs long after this block has ended.
    v.push_back({"FailingHintAndExtraAddressesAreTriedInOrder", ip,
                 [ip](auto& o) { o.ExtraXAddrs = "urn:uuid:5d2c0a1e soap.udp://" + ip + ":3702 " + u(ip, "/gone"); },
                 u(ip, "/nothing"), "", true, u(ip, ":80/WSD/DEVICE"), u(ip, ":80/WSD/Scan"),
                 {"/nothing Get", "/gone Get", "/WSD/DEVICE Get", "/WSD/Scan GetScannerElements"},
                 {kTransferOK + u(ip, ":80/WSD/DEVICE") + " -> " + u(ip, ":80/WSD/Scan"),
                  kElementsOK + u(ip, ":80/WSD/Scan") + " (model=SimScan W200, adf=true)"}, ""});
  }
  {
    const std::string ip = "127.0.1.45";
    // With discovery off, nothing but the hint leads to /dev/meta. The rewritten hint keeps its
    // explicit ":80", and that form is what ends up in WSDDeviceURL.
    v.push_back({"HintOnLocalhostIsRewrittenAndUsed", ip,
                 [](auto& o) {
                   o = quiet();
                   o.DevicePath = "/dev/meta";
                   o.ScanPath = "/dev/scan";
                 },
                 "http://localhost:80/dev/meta", "", true, u(ip, ":80/dev/meta"), u(ip, ":80/dev/scan"),
                 {"/dev/meta Get", "/dev/scan GetScannerElements"},
                 {kTransferOK + u(ip, ":80/dev/meta") + " -> " + u(ip, ":80/dev/scan"),
                  kElementsOK + u(ip, ":80/dev/scan") + " (model=SimScan W200, adf=true)"}, ""});
  }
  {
    const std::string ip = "127.0.1.46";
    // The metadata lists a printer service as well. Taking the first service in the reply would
    // send GetScannerElements to the wrong path, which the expected request list would show.
    v.push_back({"ScannerServiceChosenOverAnEarlierPrinterService", ip,
                 [](auto& o) {
                   o = quiet();
                   o.PrinterService = true;
                   o.ScanPath = "/svc/scanner";
                 },
                 "", "", true, u(ip, "/WSD/DEVICE"), u(ip, ":80/svc/scanner"),
                 {"/WSD/DEVICE Get", "/svc/scanner GetScannerElements"},
                 {kTransferOK + u(ip, "/WSD/DEVICE") + " -> " + u(ip, ":80/svc/scanner"),
                  kElementsOK + u(ip, ":80/svc/scanner") + " (model=SimScan W200, adf=true)"}, ""});
  }
  {
    const std::string ip = "127.0.1.47";
    // The device listens on 443 alone, so attempts on plain HTTP are refused and do not appear in
    // its request log. The expected list therefore starts with the first HTTPS address that works.
    v.push_back({"HttpsOnlyDeviceIsReachedOnTheHttpsAddresses", ip,
                 [](auto& o) {
                   o = quiet();
                   o.TLS = true;
                   o.Port = 443;
                 },
                 "", "", true, "https://" + ip + "/WSD/DEVICE", "https://" + ip + ":443/WSD/Scan",
                 {"/WSD/DEVICE Get", "/WSD/Scan GetScannerElements"},
                 {kTransferOK + "https://" + ip + "/WSD/DEVICE -> https://" + ip + ":443/WSD/Scan",
                  kElementsOK + "https://" + ip + ":443/WSD/Scan (model=SimScan W200, adf=true)"}, ""});
  }
  {
    // Every scan address fails: the one the metadata named is kept (the fixed addresses on
    // this device's port 80 are asked too, but not /WSD/Scan a second time: the metadata's
    // ":80/WSD/Scan" is that address; 5357 and 443 refuse).
    const std::string ip = "127.0.1.48";
    // Shared by the next two cases: the address from the metadata comes first, then the remaining
    // fixed ones, and each of them answers with a fault.
    const std::vector<std::string> asked = {"/WSD/DEVICE Get", "/WSD/Scan GetScannerElements",
                                            "/WSD/SCAN GetScannerElements",
                                            "/WebServices/ScannerService GetScannerElements"};
    // The result is still true, because metadata that names a scan service is enough for success.
    // The log then ends with the WS-Transfer line and has no line for the elements.
    v.push_back({"ElementsFaultKeepsTheMetadataScanService", ip,
                 [](auto& o) {
                   o = quiet();
                   o.ElementsFault = true;
                 },
                 "", "", true, u(ip, "/WSD/DEVICE"), u(ip, ":80/WSD/Scan"), asked,
                 {kTransferOK + u(ip, "/WSD/DEVICE") + " -> " + u(ip, ":80/WSD/Scan")}, ""});
    const std::string ip2 = "127.0.1.49";
    v.push_back({"FaultWithStatus200IsNoElementsReply", ip2,
                 [](auto& o) {
                   o = quiet();
                   o.ElementsFault = true;
                   // The fault now arrives with a success status. A probe that looked at the
                   // status alone would accept the first reply and stop at /WSD/Scan, so the same
                   // full list of requests as in the case before shows that the body is examined.
                   o.FaultsWithStatus200 = true;
                 },
                 "", "", true, u(ip2, "/WSD/DEVICE"), u(ip2, ":80/WSD/Scan"), asked,
                 {kTransferOK + u(ip2, "/WSD/DEVICE") + " -> " + u(ip2, ":80/WSD/Scan")}, ""});
  }
  {
    // Metadata without a scan service: every device address is asked, then every scan address.
    const std::string ip = "127.0.1.50";
    // The two switches differ: ScannerService takes the service out of the metadata,
    // ScanServiceAnswers makes the scan addresses themselves fail. With both off there is no
    // success, and the readable metadata replies give neither a stored address nor a log line.
    v.push_back({"NoScanServiceAnywhere", ip,
                 [](auto& o) {
                   o.ScannerService = false;
                   o.ScanServiceAnswers = false;
                 },
                 "", "", false, "", "",
                 // The answer's http://ip:80/WSD/DEVICE and the fixed http://ip/WSD/DEVICE are one address.
                 {"/WSD/DEVICE Get", "/WebServices/Device Get", "/wsd/device Get",
                  "/WSD/Scan GetScannerElements", "/WSD/SCAN GetScannerElements",
                  "/WebServices/ScannerService GetScannerElements"},
                 {}, ""});
  }
  {
    const std::string ip = "127.0.1.51";
    // Success without a device address: the metadata replies name no scan service, so WSDDeviceURL
    // stays empty, and the service is found by asking the fixed scan addresses. The URL has no
    // ":80" because it comes from that list and not from the device.
    v.push_back({"UnlistedScanServiceFoundAtAFixedAddress", ip,
                 [](auto& o) {
                   o = quiet();
                   o.ScannerService = false;
                 },
                 "", "", true, "", u(ip, "/WSD/Scan"),
                 {"/WSD/DEVICE Get", "/WebServices/Device Get", "/wsd/device Get", "/WSD/Scan GetScannerElements"},
                 {kElementsOK + u(ip, "/WSD/Scan") + " (model=SimScan W200, adf=true)"}, ""});
  }
  {
    const std::string ip = "127.0.1.52";
    // /custom/scan is neither in the metadata nor in the fixed list, so the request can come only
    // from the record. Once it answers, the fixed scan addresses are not asked.
    v.push_back({"ScanAddressAlreadyInTheRecordIsAskedBeforeTheFixedOnes", ip,
                 [](auto& o) {
                   o = quiet();
                   o.ScannerService = false;
                   o.ScanPath = "/custom/scan";
                 },
                 "", u(ip, "/custom/scan"), true, "", u(ip, "/custom/scan"),
                 {"/WSD/DEVICE Get", "/WebServices/Device Get", "/wsd/device Get",
                  "/custom/scan GetScannerElements"},
                 {kElementsOK + u(ip, "/custom/scan") + " (model=SimScan W200, adf=true)"}, ""});
  }
  return v;
}

// The name function uses the case name as the test's suffix. GoogleTest requires it to be unique
// within the suite and made of letters, digits and underscores, so a name with a space or a dash
// would not register.
INSTANTIATE_TEST_SUITE_P(Scenarios, ProbeWSDTable, ::testing::ValuesIn(probeCases()),
                         [](const auto& info) { return info.param.name; });

// --- GetScannerElements into the profile ---

struct ElementsCase {
  std::string name;
  std::string ip;
  std::function<void(WSDDeviceOptions&)> device;
  // Runs after simDefaults, so a case writes down just the fields in which it differs from the
  // simulator's defaults.
  std::function<void(ScannerInfo&)> expect;  // applied to the preset record: what must result
};
void PrintTo(const ElementsCase& c, std::ostream* os) { *os << c.name; }

class ProbeWSDElements : public ::testing::TestWithParam<ElementsCase> {};

// The record before the probe: what EnsureDefaults leaves, plus duplex claimed.
ScannerInfo preset() {
  ScannerInfo s;
  s.ID = "p1";
  // Not the address that is probed, so the comparison of the whole records also shows that the
  // probe leaves IP as it was.
  s.IP = "x";
  // Leaves the values that show through when a device value is missing or refused, such as a
  // platen height of 11700 and the resolutions 100, 150, 200, 300 and 600.
  EnsureDefaults(s);
  // Starting from true makes two outcomes distinguishable: a feeder without duplex must clear the
  // flag, while a device without a feeder must leave it set.
  s.SupportsDuplex = true;
  s.StatusText = "before";
  return s;
}

// What the simulator's defaults give on top of the preset record.
void simDefaults(ScannerInfo& s) {
  s.Manufacturer = "Pelorix Labs";
  s.Model = "SimScan W200";
  // Comes from the device's friendly name. When that is empty the model is used in its place.
  s.Name = "SimScan W200 (WSD)";
  s.Serial = "WSD-0001";
  s.StatusText = "Готов (WSD)";
  s.SupportsPlaten = true;
  s.SupportsADF = true;
  s.SupportsDuplex = false;
  s.MaxPlatenWidth1000 = 8500;
  // Differs by 10 from the 11700 of the preset record, so the height tells whether the device's
  // value was taken. The other three sizes are the same in both, and cases about them have to set
  // different numbers.
  s.MaxPlatenHeight1000 = 11690;
  s.MaxADFWidth1000 = 8500;
  s.MaxADFHeight1000 = 14000;
  // Replaces the preset list and does not add to it: 100, 150 and 200 must be gone.
  s.SupportedDPIs = {300, 600};
}

// Builds the expected record in layers (preset, simulator defaults, the case's changes, the WSD
// addresses) and compares it with what one probe makes of the same preset.
TEST_P(ProbeWSDElements, ProfileFields) {
  const ElementsCase& c = GetParam();
  WSDDeviceOptions o = quiet();
  c.device(o);
  auto dev = devsim::StartWSDDevice(c.ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info = preset();
  // A null logger is accepted; the probe does its work without writing lines.
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), c.ip, "", info, nullptr));
  ScannerInfo want = preset();
  simDefaults(want);
  c.expect(want);
  want.HasWSD = true;
  // Discovery is off, so the metadata address is the fixed one without a port, while the scan
  // address is the device's own with ":80".
  want.WSDDeviceURL = u(c.ip, "/WSD/DEVICE");
  want.WSDScanURL = u(c.ip, ":80/WSD/Scan");
  EXPECT_EQ(info.Manufacturer, want.Manufacturer);
  EXPECT_EQ(info.Model, want.Model);
  EXPECT_EQ(info.Name, want.Name);
  EXPECT_EQ(info.Serial, want.Serial);
  EXPECT_EQ(info.StatusText, want.StatusText);
  EXPECT_EQ(info.SupportsPlaten, want.SupportsPlaten);
  EXPECT_EQ(info.SupportsADF, want.SupportsADF);
  EXPECT_EQ(info.SupportsDuplex, want.SupportsDuplex);
  EXPECT_EQ(info.MaxPlatenWidth1000, want.MaxPlatenWidth1000);
  EXPECT_EQ(info.MaxPlatenHeight1000, want.MaxPlatenHeight1000);
  EXPECT_EQ(info.MaxADFWidth1000, want.MaxADFWidth1000);
  EXPECT_EQ(info.MaxADFHeight1000, want.MaxADFHeight1000);
  EXPECT_EQ(info.SupportedDPIs, want.SupportedDPIs);
  // The single comparisons above name the field that is wrong; this one catches a change in fields
  // they do not list, such as ID and IP.
  EXPECT_EQ(info, want);  // and nothing else changed
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeWSDElements,
    ::testing::Values(
        ElementsCase{"SimulatorDefaults", "127.0.1.60", [](auto&) {}, [](auto&) {}},
        ElementsCase{"StateIdleLowerCase", "127.0.1.61", [](auto& o) { o.State = "idle"; }, [](auto&) {}},
        ElementsCase{"StateStopped", "127.0.1.62", [](auto& o) { o.State = "Stopped"; },
                     [](auto& s) { s.StatusText = "Остановлен"; }},
        ElementsCase{"StateProcessingAnyCase", "127.0.1.63", [](auto& o) { o.State = "PROCESSING"; },
                     [](auto& s) { s.StatusText = "Сканирует"; }},
        ElementsCase{"UnknownStateShownAsReceived", "127.0.1.64", [](auto& o) { o.State = "WarmingUp"; },
                     [](auto& s) { s.StatusText = "WarmingUp"; }},
        ElementsCase{"DuplexFeeder", "127.0.1.65", [](auto& o) { o.Duplex = true; },
                     [](auto& s) { s.SupportsDuplex = true; }},
        ElementsCase{"FeederWithoutDuplexElementIsNoDuplex", "127.0.1.66",
                     [](auto& o) {
                       o.Duplex = true;
                       // The feeder is reported but says nothing about duplex. That counts as no
                       // duplex and clears the preset's true, unlike a reply with no feeder at
                       // all.
                       o.DuplexElement = false;
                     },
                     [](auto& s) { s.SupportsDuplex = false; }},
        ElementsCase{"NoFeederKeepsTheFeederFields", "127.0.1.67",
                     [](auto& o) {
                       o.Adf = false;
                       // 20000 lies inside the accepted range, so the height staying at 14000 is
                       // due to the missing feeder and not to a refused value.
                       o.AdfHeight = 20000;
                     },
                     [](auto& s) {
                       s.SupportsADF = false;
                       s.SupportsDuplex = true;  // no ADF element: duplex is not touched
                       s.MaxADFHeight1000 = 14000;
                     }},
        ElementsCase{"NoPlatenKeepsThePlatenFields", "127.0.1.68",
                     [](auto& o) {
                       o.Platen = false;
                       // An acceptable height that must not arrive, as the device reports no
                       // platen. The record keeps its own 11700 and not the simulator's usual
                       // 11690.
                       o.PlatenHeight = 11000;
                     },
                     [](auto& s) {
                       s.SupportsPlaten = false;
                       s.MaxPlatenHeight1000 = 11700;
                     }},
        ElementsCase{"PlatenHeightAboveItsRangeIgnored", "127.0.1.69",
                     [](auto& o) {
                       o.PlatenWidth = 8500;
                       // One step past the largest accepted height, 29999. The preset's 11700
                       // remains: a refused value is dropped and not cut down to the limit.
                       o.PlatenHeight = 30000;
                     },
                     [](auto& s) { s.MaxPlatenHeight1000 = 11700; }},
        ElementsCase{"RangeEdgesKept", "127.0.1.70",
                     [](auto& o) {
                       // The limits are exclusive. 19999, 29999, 1001 and 59999 are taken over
                       // here, while 20000, 30000, 1000 and 60000 are refused in the neighbouring
                       // cases.
                       o.PlatenWidth = 19999;
                       o.PlatenHeight = 29999;
                       o.AdfWidth = 1001;
                       o.AdfHeight = 59999;
                     },
                     [](auto& s) {
                       s.MaxPlatenWidth1000 = 19999;
                       s.MaxPlatenHeight1000 = 29999;
                       s.MaxADFWidth1000 = 1001;
                       s.MaxADFHeight1000 = 59999;
                     }},
        ElementsCase{"JustOutsideTheRangesIgnored", "127.0.1.71",
                     [](auto& o) {
                       // Each number sits exactly on a limit and is refused, so all four sizes
                       // keep the preset's values.
                       o.PlatenWidth = 20000;
                       o.PlatenHeight = 1000;
                       o.AdfWidth = 1000;
                       o.AdfHeight = 60000;
                     },
                     [](auto& s) {
                       s.MaxPlatenWidth1000 = 8500;
                       s.MaxPlatenHeight1000 = 11700;
                       s.MaxADFWidth1000 = 8500;
                       s.MaxADFHeight1000 = 14000;
                     }},
        ElementsCase{"PlainResolutionsSortedWithoutDuplicatesInRange", "127.0.1.72",
                     [](auto& o) {
                       o.PlainResolutions = true;
                       // 300 appears twice and is listed once, 2400 is above the range, and the
                       // rest comes out in ascending order: 300, 600, 1200. The two cases that
                       // follow show the lower edge, with 75 kept and 74 refused, and that 1201
                       // and "300dpi" are not usable either.
                       o.Resolutions = "600 300 300 1200 2400";
                     },
                     [](auto& s) { s.SupportedDPIs = {300, 600, 1200}; }},
        ElementsCase{"StandardPlatenAndFeederResolutions", "127.0.1.73",
                     [](auto& o) { o.Resolutions = "200 75 100 600"; },
                     [](auto& s) { s.SupportedDPIs = {75, 100, 200, 600}; }},
        ElementsCase{"NoUsableResolutionKeepsTheList", "127.0.1.74",
                     [](auto& o) { o.Resolutions = "50 74 1201 300dpi"; },
                     [](auto& s) { s.SupportedDPIs = {100, 150, 200, 300, 600}; }},
        ElementsCase{"NoFriendlyNameTakesTheModel", "127.0.1.75", [](auto& o) { o.FriendlyName = ""; },
                     [](auto& s) { s.Name = "SimScan W200"; }},
        ElementsCase{"EscapedIdentityIsDecoded", "127.0.1.76",
                     [](auto& o) {
                       // Both texts contain characters that XML must escape. The record has to
                       // hold them decoded, not as entities. The friendly name is left alone, so
                       // Name keeps the simulator's default.
                       o.Manufacturer = "A & B";
                       o.Model = "X<1>";
                     },
                     [](auto& s) {
                       s.Manufacturer = "A & B";
                       s.Model = "X<1>";
                     }}),
    [](const auto& info) { return info.param.name; });

// Only the duplex part lives inside the feeder; with the ADF present the feeder's own
// resolutions count too.
TEST(ProbeWSDElementsDirect, FeederResolutionsJoinThePlatenOnes) {
  // Feeds fragments straight to the parser, without a device. The platen gives 300 and the feeder
  // 150 and 300, which merge into one sorted list with 300 listed once.
  ScannerInfo s;
  parseWSDElements(
      "<Platen><PlatenResolutions><Widths><Width>300</Width></Widths></PlatenResolutions></Platen>"
      "<ADF><ADFFront><ADFResolutions><Widths><Width>150</Width><Width>300</Width></Widths></ADFResolutions>"
      "</ADFFront></ADF>",
      s);
  EXPECT_EQ(s.SupportedDPIs, (std::vector<int>{150, 300}));
  ScannerInfo t;
  parseWSDElements("<Resolutions><Width>600</Width></Resolutions><PlatenResolutions><Width>300</Width>"
                   "</PlatenResolutions>",
                   t);
  EXPECT_EQ(t.SupportedDPIs, (std::vector<int>{600}));  // a plain Resolutions list is read alone
}

// When GetScannerElements fails everywhere, the capabilities of the record stay as they were.
TEST(ProbeWSD, ElementsFaultLeavesCapabilitiesUnchanged) {
  const std::string ip = "127.0.1.77";
  WSDDeviceOptions o = quiet();
  o.ElementsFault = true;
  // The device has no feeder while the record claims one, and the record's only resolution is 150.
  // Any capability taken from this device would therefore show as a change.
  o.Adf = false;
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info = preset();
  info.SupportsADF = true;
  info.SupportedDPIs = {150};
  ScannerInfo before = info;
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), ip, "", info, nullptr));
  EXPECT_TRUE(info.HasWSD);
  EXPECT_EQ(info.WSDScanURL, u(ip, ":80/WSD/Scan"));
  EXPECT_EQ(info.StatusText, "before");
  EXPECT_EQ(info.SupportsADF, true);
  EXPECT_EQ(info.SupportsDuplex, true);
  EXPECT_EQ(info.SupportedDPIs, before.SupportedDPIs);
  EXPECT_EQ(info.MaxPlatenHeight1000, before.MaxPlatenHeight1000);
  EXPECT_EQ(info.Model, "SimScan W200");  // identity comes from the metadata
}

// Identity read from a metadata reply without a scan service stays when a later address
// brings the scan service with empty identity texts.
TEST(ProbeWSD, IdentityFromAnEarlierAddressIsKept) {
  // Two devices share the address on different ports: the hint leads to the first, the fixed list
  // to the second.
  const std::string ip = "127.0.1.78";
  WSDDeviceOptions first = quiet();
  // The port is not fixed here, so the hint must be read from DeviceURL() once the device runs.
  first.Port = 0;
  first.ScannerService = false;
  first.ScanServiceAnswers = false;
  first.Manufacturer = "First Maker";
  first.Model = "First Model";
  // With no friendly name, Name is derived from the model, which is why "First Model" is expected
  // for both.
  first.FriendlyName = "";
  first.Serial = "S-1";
  auto a = devsim::StartWSDDevice(ip, first);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  WSDDeviceOptions second = quiet();
  // Empty texts must not overwrite what the first reply brought; an empty model would also show in
  // the log line checked at the end.
  second.Manufacturer = second.Model = second.FriendlyName = second.Serial = "";
  auto b = devsim::StartWSDDevice(ip, second);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  ScannerInfo info;
  Logger log(100);
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), ip, (*a)->DeviceURL(), info, &log));
  EXPECT_EQ(info.Manufacturer, "First Maker");
  EXPECT_EQ(info.Model, "First Model");
  EXPECT_EQ(info.Name, "First Model");
  EXPECT_EQ(info.Serial, "S-1");
  EXPECT_EQ(info.WSDDeviceURL, u(ip, "/WSD/DEVICE"));
  EXPECT_EQ(seen((*a)->Log().All()), (std::vector<std::string>{"/WSD/DEVICE Get"}));
  EXPECT_EQ(seen((*b)->Log().All()), (std::vector<std::string>{"/WSD/DEVICE Get", "/WSD/Scan GetScannerElements"}));
  auto m = messages(log);
  // The first device adds no line, since its metadata has no scan service. The two lines are the
  // second device's WS-Transfer and its elements.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[1], kElementsOK + u(ip, ":80/WSD/Scan") + " (model=First Model, adf=true)");
}

// --- the messages as the device receives them ---

TEST(ProbeWSD, MessagesAsReceived) {
  const std::string ip = "127.0.1.79";
  auto dev = devsim::StartWSDDevice(ip, WSDDeviceOptions{});
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), ip, "", info, nullptr));
  (*dev)->Stop();

  auto probes = (*dev)->DiscoveryLog().All();
  ASSERT_EQ(probes.size(), 1u);
  const std::string& p = probes[0].Body;
  EXPECT_EQ(XMLFirst(p, "To"), "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  EXPECT_EQ(XMLFirst(p, "Action"), "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");
  // rfind with position 0 looks at the start of the text alone, so a result of 0 means "begins
  // with".
  EXPECT_EQ(XMLFirst(p, "MessageID").rfind("uuid:", 0), 0u);
  EXPECT_EQ(XMLFirst(XMLFirst(p, "Probe"), "Types"), "wsdp:Device");
  EXPECT_EQ(p.find("ReplyTo"), std::string::npos);

  auto reqs = (*dev)->Log().All();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string& get = reqs[0].Body;
  // The device answered WS-Discovery, so its endpoint reference is known and the Get names it.
  EXPECT_EQ(reqs[0].Path, "/WSD/DEVICE");
  EXPECT_EQ(XMLFirst(get, "To").rfind("urn:uuid:", 0), 0u) << XMLFirst(get, "To");
  EXPECT_EQ(XMLFirst(get, "Action"), "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get");
  EXPECT_EQ(XMLFirst(XMLFirst(get, "ReplyTo"), "Address"),
            "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
  // The Get carries an empty body directly after the header, and the check below expects no scan
  // namespace in it.
  EXPECT_NE(get.find("</soap:Header><soap:Body/></soap:Envelope>"), std::string::npos);
  EXPECT_EQ(get.find("xmlns:wscn"), std::string::npos);

  const std::string& gse = reqs[1].Body;
  // The scan request is addressed to the service's URL, unlike the Get above, whose To is the
  // device's endpoint reference.
  EXPECT_EQ(XMLFirst(gse, "To"), u(ip, ":80/WSD/Scan"));
  EXPECT_EQ(XMLFirst(gse, "Action"), "http://schemas.microsoft.com/windows/2006/08/wdp/scan/GetScannerElements");
  // Matched as literal text, so the namespace prefix, the order of the three names and the absence
  // of white space between the elements are all fixed by it.
  EXPECT_NE(gse.find("<soap:Body><wscn:GetScannerElementsRequest><wscn:RequestedElements>"
                     "<wscn:Name>wscn:ScannerDescription</wscn:Name><wscn:Name>wscn:ScannerConfiguration</wscn:Name>"
                     "<wscn:Name>wscn:ScannerStatus</wscn:Name></wscn:RequestedElements>"
                     "</wscn:GetScannerElementsRequest></soap:Body>"),
            std::string::npos);
  // Each message needs an identifier of its own; WS-Addressing relates a reply to its request
  // through it.
  EXPECT_NE(XMLFirst(get, "MessageID"), XMLFirst(gse, "MessageID"));
}

TEST(ProbeWSD, RequestErrorsReadHTTPStatusAndCause) {
  const std::string ip = "127.0.1.80";
  auto dev = devsim::StartWSDDevice(ip, quiet());
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  // The same 3.5 s limit per request that the timing tests below measure on the whole probe.
  HTTPClient client = NewScannerHTTPClient(milliseconds(3500));
  auto ctx = core::Context::Background();
  auto missing = sendWSTransferGet(ctx, client, u(ip, "/nothing"));
  ASSERT_FALSE(missing.ok());
  // A reply did arrive, so the status is given and the cause reads "<nil>".
  EXPECT_EQ(missing.error().Message(), "HTTP 404: <nil>");
  // This device listens on port 80, so the connection to 5357 is refused and there is no HTTP
  // status to report.
  auto refused = sendGetScannerElements(ctx, client, u(ip, ":5357/WSD/Scan"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("HTTP 0: ", 0), 0u) << refused.error().Message();
  // "HTTP 0: " is 8 characters long, so a longer message means that the cause follows it.
  EXPECT_GT(refused.error().Message().size(), 8u);
  auto ok = sendGetScannerElements(ctx, client, u(ip, "/WSD/Scan"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_NE(ok->find("GetScannerElementsResponse"), std::string::npos);
}

// --- the 1.1 s window, silence and cancellation ---

TEST(ProbeWSDTiming, SilentDiscoveryCostsTheWindowThenTheFixedAddressesAnswer) {
  const std::string ip = "127.0.1.81";
  WSDDeviceOptions o;
  // Unlike quiet(), the device receives and records the probe but sends no answer. Nothing tells
  // the sender to give up early, so the window runs to its end.
  o.DiscoverySilent = true;
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), ip, "", info, nullptr));
  EXPECT_EQ(info.WSDDeviceURL, u(ip, "/WSD/DEVICE"));
  auto probes = (*dev)->DiscoveryLog().All();
  auto reqs = (*dev)->Log().All();
  ASSERT_EQ(probes.size(), 1u);
  ASSERT_FALSE(reqs.empty());
  // Both times are taken at the device, so the gap leaves out the start of the test and the reply
  // to the Get.
  long gap = ms(reqs[0].Received - probes[0].Received);
  // The limit is 50 ms below the window to allow for the time the probe message takes to be
  // recorded.
  EXPECT_GE(gap, 1050) << "the unicast answer is awaited for 1.1 s";
  EXPECT_LT(gap, 3000) << "and no longer";
}

TEST(ProbeWSDTiming, DiscoveryAnswerEndsTheWindowAtOnce) {
  const std::string ip = "127.0.1.82";
  WSDDeviceOptions o;
  // Known only through the discovery answer, so the expected WSDDeviceURL proves that the window
  // ended with an answer and not by a refusal.
  o.DevicePath = "/dev/meta";
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), ip, "", info, nullptr));
  EXPECT_EQ(info.WSDDeviceURL, u(ip, ":80/dev/meta"));
  auto probes = (*dev)->DiscoveryLog().All();
  auto reqs = (*dev)->Log().All();
  ASSERT_EQ(probes.size(), 1u);
  ASSERT_FALSE(reqs.empty());
  EXPECT_LT(ms(reqs[0].Received - probes[0].Received), 1000);
}

// A device that takes every connection and answers nothing: the UDP window, then 3.5 s per
// HTTP address, until the caller's token ends the probe.
TEST(ProbeWSDTiming, DeviceAnsweringNothingCostsWindowAndRequestLimitUntilTheToken) {
  const std::string ip = "127.0.1.83";
  WSDDeviceOptions o;
  o.AnswerNothing = true;
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  ScannerInfo before = info;
  auto start = Clock::now();
  // Chosen to fall inside the second request: 1100 ms of window and 3500 ms for the first make
  // 4600, so the second has run for about 700 ms when the token ends at 5300. That is why exactly
  // two requests are expected below.
  auto ctx = core::Context::Background().WithTimeout(milliseconds(5300));
  EXPECT_FALSE(ProbeWSD(ctx, ip, "", info, nullptr));
  long took = ms(Clock::now() - start);
  EXPECT_GE(took, 5300);
  EXPECT_LT(took, 6300);
  // A probe that was cut off leaves the record as it found it.
  EXPECT_EQ(info, before);
  auto probes = (*dev)->DiscoveryLog().All();
  auto reqs = (*dev)->Log().All();
  ASSERT_EQ(probes.size(), 1u);
  ASSERT_EQ(seen(reqs), (std::vector<std::string>{"/WSD/DEVICE Get", "/WebServices/Device Get"}));
  EXPECT_GE(ms(reqs[0].Received - probes[0].Received), 1050);
  long perRequest = ms(reqs[1].Received - reqs[0].Received);
  EXPECT_GE(perRequest, 3450);
  EXPECT_LT(perRequest, 4300);
}

TEST(ProbeWSDTiming, CancelDuringARequestReturnsAtOnce) {
  const std::string ip = "127.0.1.84";
  WSDDeviceOptions o = quiet();
  o.AnswerNothing = true;
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  auto ctx = core::Context::Background().WithCancel();
  Clock::time_point cancelled;
  // Waits until the device has logged a request, so the cancel falls while the probe is waiting
  // for the reply. The wait has a limit of 10 s, after which the token is cancelled anyway and the
  // test cannot hang on it.
  std::thread canceller([&] {
    (*dev)->Log().WaitFor([](const auto& all) { return !all.empty(); }, std::chrono::seconds(10));
    cancelled = Clock::now();
    ctx.Cancel();
  });
  ScannerInfo info;
  bool found = ProbeWSD(ctx, ip, "", info, nullptr);
  // Taken before the join, so that waiting for the thread is not counted. `cancelled` may be read
  // only after the join, which makes the thread's write visible here.
  auto returned = Clock::now();
  canceller.join();
  EXPECT_FALSE(found);
  EXPECT_FALSE(info.HasWSD);
  // Well below the 3.5 s a request may take, so the probe cannot have waited for its ordinary
  // limit.
  EXPECT_LT(ms(returned - cancelled), 1000);
  EXPECT_EQ(seen((*dev)->Log().All()), (std::vector<std::string>{"/WSD/DEVICE Get"}));
}

// A cancel during the 1.1 s window ends the wait soon after, and no HTTP address is asked.
TEST(ProbeWSDTiming, CancelDuringTheWindowAsksNoHTTPAddress) {
  const std::string ip = "127.0.1.85";
  WSDDeviceOptions o;
  // Keeps the window open. An answer or a refusal would end it before the cancel could matter.
  o.DiscoverySilent = true;
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  auto ctx = core::Context::Background().WithCancel();
  std::atomic<std::chrono::steady_clock::rep> cancelledAt{0};
  std::thread canceller([&] {
    (*dev)->DiscoveryLog().WaitFor([](const auto& all) { return !all.empty(); }, std::chrono::seconds(10));
    // Stored before the cancel, so the measured wait includes the whole reaction of the probe. The
    // clock's tick count is kept because it fits into an atomic.
    cancelledAt = std::chrono::steady_clock::now().time_since_epoch().count();
    ctx.Cancel();
  });
  ScannerInfo info;
  EXPECT_FALSE(ProbeWSD(ctx, ip, "", info, nullptr));
  auto returned = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE((*dev)->Log().All().empty());
  // Turns the stored tick count back into a time point of the same clock, so the two can be
  // subtracted.
  auto waited = returned - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelledAt.load()));
  // The window would have run for about a second more; the wait looks at the token every 50 ms.
  EXPECT_LT(waited, std::chrono::milliseconds(700));
}

TEST(ProbeWSDTiming, CancelledTokenAsksNothing) {
  const std::string ip = "127.0.1.86";
  auto dev = devsim::StartWSDDevice(ip, WSDDeviceOptions{});
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  auto ctx = core::Context::Background().WithCancel();
  // Cancelled before the probe starts. The hint is an address at which the device would answer, so
  // the empty request log is due to the token alone.
  ctx.Cancel();
  ScannerInfo info;
  Logger log(10);
  EXPECT_FALSE(ProbeWSD(ctx, ip, u(ip, ":80/WSD/DEVICE"), info, &log));
  EXPECT_TRUE((*dev)->Log().All().empty());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_FALSE(info.HasWSD);
}

// --- the WS-Discovery answer reader ---

TEST(ParseXAddrs, PiecesInDocumentOrderOnlyHTTP) {
  EXPECT_EQ(ParseXAddrs("<d:XAddrs>http://127.0.1.95:5357/a  https://127.0.1.95/b\n soap.udp://127.0.1.95:3702 "
                        "HTTP://127.0.1.95/c</d:XAddrs><x/><XAddrs>http://127.0.1.96/d</XAddrs>"),
            (std::vector<std::string>{"http://127.0.1.95:5357/a", "https://127.0.1.95/b", "http://127.0.1.96/d"}));
  EXPECT_TRUE(ParseXAddrs("<XAddrs></XAddrs>").empty());
  EXPECT_TRUE(ParseXAddrs("no answer").empty());
}

TEST(ProbeWSDUnicastUDP, AddressesOfTheAnswerOrNone) {
  const std::string ip = "127.0.1.87";
  WSDDeviceOptions o;
  o.Port = 0;
  o.ExtraXAddrs = "soap.udp://x http://127.0.1.97/first";
  auto dev = devsim::StartWSDDevice(ip, o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  EXPECT_EQ(probeWSDUnicastUDP(ip, milliseconds(1100)),
            (std::vector<std::string>{"http://127.0.1.97/first", (*dev)->DeviceURL()}));
  EXPECT_TRUE(probeWSDUnicastUDP("127.0.1.88", milliseconds(1100)).empty());  // nothing there: refused
  // Text that is not an address gives an empty list, the same as silence or a refusal, so callers
  // have one case to handle.
  EXPECT_TRUE(probeWSDUnicastUDP("not an address", milliseconds(1100)).empty());
  auto probes = (*dev)->DiscoveryLog().All();
  // One message per call: the device saw the probe meant for it and nothing of the other two
  // calls.
  ASSERT_EQ(probes.size(), 1u);
}

}  // namespace
}  // namespace pelorix::protocol
