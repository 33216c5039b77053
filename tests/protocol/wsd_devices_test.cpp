// The WS-Scan driver and probe against simulated devices that behave as real ones are known
// to; each case names the device or document that showed the behaviour.
#include "devsim/wsd_device.h"
#include "core/text.h"
#include "imgproc/imgproc.h"
#include "protocol/wsd_probe.h"
#include "protocol/wsd_scan.h"
#include "protocol/xml.h"
#include "scan_recorder.h"

#include <gtest/gtest.h>

namespace pelorix::protocol {
namespace {

using devsim::Request;
using devsim::WSDDeviceOptions;
using testing::ScanRecorder;

std::string actionOf(const Request& r) { return XMLFirst(r.Body, "Action"); }

std::vector<Request> withAction(const std::vector<Request>& reqs, const std::string& op) {
  std::vector<Request> out;
  for (const auto& r : reqs)
    if (core::HasSuffix(actionOf(r), "/" + op)) out.push_back(r);
  return out;
}

WSDTiming fast() {
  WSDTiming t;
  t.WarmUp = std::chrono::milliseconds(20);
  t.NextPage = std::chrono::milliseconds(500);
  t.Cancel = std::chrono::milliseconds(500);
  return t;
}

ScanSettings job(std::string source, std::string color = "color") {
  ScanSettings s;
  s.Source = std::move(source);
  s.ColorMode = std::move(color);
  s.DPI = 300;
  return s;
}

struct Run {
  ScanResult result;
  ScanRecorder rec;
  std::vector<Request> reqs;
};

std::unique_ptr<Run> scan(WSDDeviceOptions o, const ScanSettings& s, std::string model = "") {
  o.Port = 0;
  o.Discovery = false;
  auto dev = devsim::StartWSDDevice(testing::FreePortAddress(), o);
  EXPECT_TRUE(dev.ok());
  if (!dev.ok()) return nullptr;
  auto run = std::make_unique<Run>();
  ScannerInfo info;
  info.IP = testing::FreePortAddress();
  info.WSDScanURL = (*dev)->ScanURL();
  info.Model = std::move(model);
  run->result = ScanWSDWithTiming(core::Context::Background(), info, run->rec.Callbacks(), nullptr, s, fast());
  (*dev)->Stop();
  run->reqs = (*dev)->Log().All();
  return run;
}

// Canon TR7500 refuses a ticket without the optional JobInformation (ClientErrorInvalidArgs),
// the reduced ticket included (sane-airscan's note on its CreateScanJob request).
TEST(WSDDevices, TicketsCarryJobInformation) {
  WSDDeviceOptions o;
  o.RequireJobInformation = true;
  auto run = scan(o, job("platen"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(run->rec.pages.size(), 1u);
  auto creates = withAction(run->reqs, "CreateScanJob");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(XMLFirst(creates[0].Body, "JobInformation"), "PelorixHub");
  EXPECT_NE(buildCreateScanJobXML("http://127.0.1.1/WSD/Scan", {}, true, job("adf")).find(
                "<wscn:JobInformation>PelorixHub</wscn:JobInformation>"),
            std::string::npos);
}

TEST(WSDDevices, DuplexTicketDescribesBothSides) {
  std::string x = buildCreateScanJobXML("http://127.0.1.1/WSD/Scan", {}, false, job("adf_duplex", "grayscale"));
  std::string sides = XMLFirst(x, "MediaSides");
  EXPECT_EQ(XMLFirst(sides, "MediaFront"), XMLFirst(sides, "MediaBack"));
  EXPECT_NE(XMLFirst(sides, "MediaBack").find("Grayscale8"), std::string::npos);
  EXPECT_TRUE(XMLFirst(buildCreateScanJobXML("http://127.0.1.1/WSD/Scan", {}, false, job("adf")), "MediaBack").empty());
}

// A scanner that calibrates or warms its lamp (ScannerStateReason Calibrating / LampWarming)
// refuses jobs for a few seconds: the full ticket is asked again, not reduced at once.
TEST(WSDDevices, CalibratingScannerIsWaitedForWithTheFullTicket) {
  WSDDeviceOptions o;
  o.WarmUpFaults = 3;
  auto run = scan(o, job("platen"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  auto creates = withAction(run->reqs, "CreateScanJob");
  ASSERT_EQ(creates.size(), 4u);
  for (const auto& c : creates) EXPECT_NE(c.Body.find("MustHonor"), std::string::npos);
  EXPECT_NE(std::find(run->rec.statuses.begin(), run->rec.statuses.end(),
                      "Сканер калибруется или прогревает лампу, ожидание..."),
            run->rec.statuses.end());
}

TEST(WSDDevices, WarmUpWaitIsBounded) {
  WSDDeviceOptions o;
  o.WarmUpFaults = 1000;
  auto run = scan(o, job("platen"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message().rfind("сканер отклонил задание WSD: Calibrating", 0), 0u)
      << run->result.Err->Message();
  EXPECT_EQ(withAction(run->reqs, "CreateScanJob").size(), 32u);  // 1 + 30 waits, then the reduced ticket
}

// A scanner whose elements list no 1-bit colour entry refuses a BlackAndWhite1 ticket.
TEST(WSDDevices, BlackAndWhiteOnAScannerWithoutItIsScannedGreyAndThresholded) {
  WSDDeviceOptions o;
  o.ColorEntries = "Grayscale8 RGB24";
  auto run = scan(o, job("adf", "bw"));
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  ASSERT_EQ(run->rec.pages.size(), 3u);
  auto creates = withAction(run->reqs, "CreateScanJob");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(XMLFirst(creates[0].Body, "ColorProcessing"), "Grayscale8");
  auto img = imgproc::decodeJPEG(run->rec.pages[0].Data);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Channels, 1);
}

// Brother MFC-L2720DW lists only RGB24 (sane-airscan issue 49): when its elements cannot be
// read before the job, the named quirk still keeps the ticket to colour.
TEST(WSDDevices, ColourOnlyModelIsAskedForColourEvenWithoutItsElements) {
  WSDDeviceOptions o;
  o.ColorEntries = "RGB24";
  o.ElementsFault = true;
  auto run = scan(o, job("platen", "grayscale"), "Brother MFC-L2720DW series");
  ASSERT_TRUE(run);
  ASSERT_FALSE(run->result.Err) << run->result.Err->Message();
  EXPECT_EQ(XMLFirst(withAction(run->reqs, "CreateScanJob").at(0).Body, "ColorProcessing"), "RGB24");
  auto img = imgproc::decodeJPEG(run->rec.pages.at(0).Data);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->Channels, 1);
}

// A simplex device takes a duplex ticket and scans fronts; its elements say it cannot.
TEST(WSDDevices, DuplexOnASimplexScannerIsRefusedBeforeAnyJob) {
  auto run = scan(WSDDeviceOptions{}, job("adf_duplex"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message(),
            "сканер не умеет сканировать обе стороны листа (дуплекс): выберите источник «АПД» для одной стороны");
  EXPECT_TRUE(withAction(run->reqs, "CreateScanJob").empty());
}

TEST(WSDDevices, DuplexTakenAsSimplexIsAnErrorNotAOneSidedDocument) {
  WSDDeviceOptions o;
  o.ElementsFault = true;  // nothing known before the job
  auto run = scan(o, job("adf_duplex"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message().rfind("сканер принял двустороннее задание как одностороннее", 0), 0u)
      << run->result.Err->Message();
  EXPECT_TRUE(run->rec.pages.empty());
  EXPECT_EQ(withAction(run->reqs, "CancelJob").size(), 1u);
}

TEST(WSDDevices, FeederOnAFlatbedOnlyScannerIsRefusedBeforeAnyJob) {
  WSDDeviceOptions o;
  o.Adf = false;
  auto run = scan(o, job("adf"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message(), "у сканера нет автоподатчика (АПД): выберите источник «Планшет»");
}

// The device announced three pages; the second never comes within the limit.
TEST(WSDDevices, AnnouncedPageThatNeverComesIsAnError) {
  WSDDeviceOptions o;
  o.FinalImages = "3";
  o.HangAtPage = 2;
  auto run = scan(o, job("adf"));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->result.Err);
  EXPECT_EQ(run->result.Err->Message().rfind(
                "WSD: страница 2 из 3 не пришла от сканера — документ неполный, получено страниц: 1", 0),
            0u)
      << run->result.Err->Message();
  EXPECT_EQ(run->result.Pages, 1);
  EXPECT_EQ(withAction(run->reqs, "CancelJob").size(), 1u);
}

// WSDAPI addresses a Get to the device's endpoint reference (urn:uuid:...), which devices
// may require; the unicast WS-Discovery answer names it.
TEST(WSDDevices, MetadataGetNamesTheEndpointReference) {
  WSDDeviceOptions o;
  o.Port = 80;
  o.Multicast = false;
  o.RequireEndpointTo = true;
  auto dev = devsim::StartWSDDevice("127.0.1.110", o);
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  ScannerInfo info;
  ASSERT_TRUE(ProbeWSD(core::Context::Background(), "127.0.1.110", "", info, nullptr));
  EXPECT_EQ(info.WSDDeviceURL, "http://127.0.1.110:80/WSD/DEVICE");
  EXPECT_EQ(info.Manufacturer, "Pelorix Labs");
  EXPECT_EQ(ParseEndpointAddress(
                "<wsd:ProbeMatch><wsa:EndpointReference><wsa:Address> urn:uuid:ab-cd </wsa:Address>"
                "</wsa:EndpointReference><wsd:XAddrs>http://127.0.1.110/x</wsd:XAddrs></wsd:ProbeMatch>"),
            "urn:uuid:ab-cd");
  EXPECT_EQ(ParseEndpointAddress("<wsd:XAddrs>http://127.0.1.110/x</wsd:XAddrs>"), "");
}

}  // namespace
}  // namespace pelorix::protocol
